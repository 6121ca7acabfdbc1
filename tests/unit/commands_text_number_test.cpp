// The column and field numbers the driver commands read from a program's
// text: TextNumber answers what std::atoi answers for every form of text.
#include <cstdlib>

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

}  // namespace
