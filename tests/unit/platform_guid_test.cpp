// GUIDs name the embedded-SQL prepared statements: each must be new, of the
// random kind, and written in the one braced upper-case form.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/guid.h"

namespace {

TEST(PlatformGuid, FreshRandomGuidsInTheBracedForm) {
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        PlatformGuid guid{};
        ASSERT_TRUE(CoCreateGuid(&guid));
        const std::string text = StringFromCLSID(guid);
        ASSERT_EQ(text.size(), 38u);
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
    EXPECT_FALSE(CoCreateGuid(nullptr));
}

TEST(PlatformGuid, FieldsAreWrittenInTheirByteOrder) {
    const PlatformGuid guid{0x324DFC92, 0x0228, 0x492C, {0x9B, 0x49, 0x8F, 0x4A, 0x5D, 0xCF, 0x68, 0xEB}};
    EXPECT_EQ(StringFromCLSID(guid), "{324DFC92-0228-492C-9B49-8F4A5DCF68EB}");
}

}  // namespace
