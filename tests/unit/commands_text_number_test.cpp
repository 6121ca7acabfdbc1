// What the driver commands read from a program's texts: the column and field
// numbers (TextNumber answers what std::atoi answers for every form of text)
// and texts without their trailing blanks.
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "commands/call_driver.h"

namespace {

TEST(TextNumber, AnswersAsAtoiDoes) {
    const char* const cases[] = {
        "1", "10", "7 ", "12abc", "999999999", "1234567890", "99999999999", "",  " 7", "\t3",
        "-3", "+5", "abc", "0", "007", "2147483647", "2147483648", "  ",
    };
    for (const char* text : cases) EXPECT_EQ(TextNumber(text), std::atoi(text)) << '"' << text << '"';
}

TEST(CutTrailingBlanks, KeepsOneBlankOfBlanksOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, ""}, {"", ""}, {" ", " "}, {"   ", " "}, {"a", "a"}, {"a  ", "a"}, {" a b ", " a b"}, {"a\t ", "a\t"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CutTrailingBlanks(text), expected) << '"' << (text ? text : "null") << '"';
}

}  // namespace
