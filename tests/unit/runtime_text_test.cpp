/*
 * Unit tests pin down the runtime's text helpers by exact output: the growing CBuffer and
 * SqlTextBuffer builders with their identifier and literal quoting, bytea escaping and decoding,
 * SQL literal escaping, hex decoding, path splitting, fixed-decimal padding, unique names and
 * small string utilities. Buffer tests check capacity and length after each step, and length
 * always counts the terminating zero byte. One test points the global driver function table at a
 * local DriverState to see the error that a failed growth records, then clears the pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "runtime/driver_state.h"
#include "runtime/sql_text.h"
#include "runtime/text_helpers.h"

namespace {

// Appending 1022 bytes gives length 1023 and keeps 1024, while 1023 bytes give length 1024 and
// double to 2048; 5000 bytes give length 5001, reached by doubling 1024 to 2048, 4096 and 8192.
TEST(CBuffer, GrowsOnlyWhenTheTerminatorNoLongerFits) {
    CBuffer fresh;
    EXPECT_EQ(fresh.capacity, 1024u);
    EXPECT_EQ(fresh.length, 1u);
    EXPECT_STREQ(fresh.Text(), "");

    CBuffer fits;
    fits.Append(1022);
    EXPECT_EQ(fits.capacity, 1024u);

    CBuffer grows;
    grows.Append(1023);
    EXPECT_EQ(grows.capacity, 2048u);
    EXPECT_EQ(grows.length, 1024u);

    CBuffer jumps;
    jumps.Append(5000);
    EXPECT_EQ(jumps.capacity, 8192u);
}

// 300 appends pass the first 1024 bytes, so growth must carry the text over intact; after Reset
// the length is back to 1, and "SELECT 1" makes it 9.
TEST(CBuffer, TextSurvivesGrowthAndReset) {
    CBuffer buffer;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string part = "col" + std::to_string(i) + ", ";
        buffer.AppendText(part.c_str());
        expected += part;
    }
    EXPECT_EQ(buffer.Text(), expected);
    EXPECT_EQ(buffer.length, expected.size() + 1);
    EXPECT_EQ(buffer.end, buffer.data + expected.size());
    buffer.Reset();
    buffer.AppendText("SELECT 1");
    EXPECT_STREQ(buffer.Text(), "SELECT 1");
    EXPECT_EQ(buffer.length, 9u);
}

// One quoting case: input text, a byte count (0 in the rows where the whole text is read), and the
// expected output.
struct QuoteCase {
    std::string text;
    uint32_t count;
    std::string expected;
};

// Identifiers are wrapped in double quotes with each inner double quote doubled, so odd"name
// becomes "odd""name".
TEST(CBuffer, QuotedIdentifiers) {
    for (const QuoteCase& c : std::vector<QuoteCase>{{"customer", 0, "\"customer\""},
                                                     {"odd\"name", 0, "\"odd\"\"name\""},
                                                     {"\"\"", 0, "\"\"\"\"\"\""},
                                                     {"", 0, "\"\""}}) {
        CBuffer buffer;
        buffer.AppendText("FROM ");
        buffer.AppendQuoted(c.text.c_str());
        EXPECT_EQ(buffer.Text(), "FROM " + c.expected);
        EXPECT_EQ(buffer.length, std::strlen(buffer.Text()) + 1) << c.text;  // reservation exact
    }
}

// Single quotes are doubled; a backslash is doubled and adds the e prefix, so C:\dir\o'k becomes
// e'C:\\dir\\o''k'. A count of 3 cuts abcdef to abc, and a zero byte ends the text before the
// count does.
TEST(CBuffer, LiteralsReadBackExactly) {
    const std::vector<QuoteCase> cases = {
        {"it's", 4, "'it''s'"},
        {"it's", 0, "'it''s'"},
        {"plain", 0, "'plain'"},
        {"", 0, "''"},
        {"abcdef", 3, "'abc'"},
        {std::string("ab\0cd", 5), 5, "'ab'"},  // a zero byte ends the text
        {"C:\\dir\\o'k", 0, "e'C:\\\\dir\\\\o''k'"},
        {"\\", 1, "e'\\\\'"},
        {"line\nbreak\r", 0, "'line\nbreak\r'"},  // nothing else is escaped
    };
    for (const QuoteCase& c : cases) {
        CBuffer buffer;
        buffer.AppendText("x = ");
        buffer.AppendLiteral(c.text.data(), c.count);
        EXPECT_EQ(buffer.Text(), "x = " + c.expected) << c.text;
        EXPECT_EQ(buffer.length, std::strlen(buffer.Text()) + 1) << c.text;
    }
}

// Each of the 3000 quotes doubles, giving 6000 characters plus two enclosing quotes, 6002; length
// 6003 needs doubling from 1024 up to 8192.
TEST(CBuffer, LongLiteralGrowsTheBuffer) {
    std::string text(3000, '\'');
    CBuffer buffer;
    buffer.AppendLiteral(text.c_str(), 0);
    EXPECT_EQ(std::strlen(buffer.Text()), 6002u);
    EXPECT_EQ(buffer.capacity, 8192u);
}

// Each test gets a fresh 16384-byte SqlTextBuffer; SetUp asserts that initialization succeeded and
// TearDown frees it.
class SqlText : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SqlTextBufferInit(&buffer_, 16384)); }
    void TearDown() override { SqlTextBufferFree(&buffer_); }
    SqlTextBuffer buffer_{};
};

// Unlike CBuffer, 16383 characters fill all 16384 bytes with the terminator without growing; one
// byte more doubles the capacity to 32768.
TEST_F(SqlText, DoublesOnlyWhenTheTextNoLongerFits) {
    EXPECT_EQ(buffer_.length, 1);
    std::string full(16383, 'a');
    siDFSQLAppend(&buffer_, full.c_str());
    EXPECT_EQ(buffer_.capacity, 16384);
    EXPECT_EQ(buffer_.length, 16384);
    siDFSQLAppend(&buffer_, "b");
    EXPECT_EQ(buffer_.capacity, 32768);
    EXPECT_EQ(buffer_.length, 16385);
    EXPECT_EQ(buffer_.data, full + "b");
    EXPECT_EQ(buffer_.end, buffer_.data + 16384);
    EXPECT_FALSE(buffer_.failed);

    // Growth stops at the first doubling that holds the text exactly.
    SqlTextBufferReset(&buffer_);
    // After the reset, 32767 characters fill 32768 bytes exactly; 32768 more make length 65536,
    // which one doubling holds, so capacity stops there.
    siDFSQLAppend(&buffer_, std::string(32767, 'c').c_str());
    EXPECT_EQ(buffer_.capacity, 32768);
    siDFSQLAppend(&buffer_, std::string(65535 - 32767, 'd').c_str());
    EXPECT_EQ(buffer_.capacity, 65536);
}

// Reset empties the text, returns end to data and length to 1.
TEST_F(SqlText, QuotedNamesAndReset) {
    siDFSQLAppendQuoted(&buffer_, "abc");
    EXPECT_STREQ(buffer_.data, "\"abc\"");
    EXPECT_EQ(buffer_.length, 6);
    siDFSQLAppend(&buffer_, ".");
    siDFSQLAppendQuoted(&buffer_, "a\"b");
    EXPECT_STREQ(buffer_.data, "\"abc\".\"a\"\"b\"");
    EXPECT_EQ(buffer_.length, static_cast<int32_t>(std::strlen(buffer_.data)) + 1);
    SqlTextBufferReset(&buffer_);
    EXPECT_STREQ(buffer_.data, "");
    EXPECT_EQ(buffer_.length, 1);
    EXPECT_EQ(buffer_.end, buffer_.data);
}

// A block of 1 GiB that is only reserved: doubling it passes what the 32-bit
// capacity can hold, so the growth fails without exhausting memory.
TEST(SqlTextFailure, FailedGrowthMarksTheBufferAndLeavesErrorTen) {
    // The hand-built buffer uses the mapped block as data with length one short of capacity, so
    // appending " x = 1" forces the growth that fails.
    const int32_t capacity = 1 << 30;
    void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    SqlTextBuffer buffer{};
    buffer.data = static_cast<char*>(block);
    std::strcpy(buffer.data, "UPDATE t SET");
    buffer.end = buffer.data + 12;
    buffer.capacity = capacity;
    buffer.length = capacity - 1;  // as if almost full

    // The preset code 25000 and text "old" show that the failure overwrites both; the global
    // pointer is cleared before the checks so nothing later reaches this stack object.
    DriverState state{};
    state.lastErrorCode = 25000;
    std::strcpy(state.lastErrorText, "old");
    g_DriverFuncTable.state = &state;
    siDFSQLAppend(&buffer, " x = 1");
    g_DriverFuncTable.state = nullptr;

    // On failure the buffer keeps its text and capacity and sets failed; Reset clears the flag and
    // sets length back to 1.
    EXPECT_TRUE(buffer.failed);
    EXPECT_EQ(state.lastErrorCode, 10);
    EXPECT_STREQ(state.lastErrorText, "");
    EXPECT_STREQ(buffer.data, "UPDATE t SET");  // nothing appended
    EXPECT_EQ(buffer.capacity, capacity);
    SqlTextBufferReset(&buffer);
    EXPECT_FALSE(buffer.failed);
    EXPECT_EQ(buffer.length, 1);
    munmap(block, capacity);
}

// Only quote, zero byte, newline, carriage return, 0x1a (written \Z) and backslash get a
// backslash; tab, double quote, % and _ pass through.
TEST(EscapeBytea, EscapesTheSixBytesOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"it's", "it\\'s"},
        {std::string("a\0b", 3), "a\\0b"},
        {"\n\r\x1a\\", "\\n\\r\\Z\\\\"},
        {"\t\"%_\x7f\xff", "\t\"%_\x7f\xff"},
    };
    for (const Case& c : cases) {
        // The output has room for every byte doubled plus a zero byte; '#' filler shows the zero
        // byte is written right after the returned count.
        std::vector<char> out(2 * c.in.size() + 1, '#');
        uint32_t written = EscapeBytea(out.data(), c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(written, c.out.size());
        EXPECT_EQ(std::string(out.data(), written), c.out);
        EXPECT_EQ(out[written], '\0');
    }
}

// The server's two bytea texts; room cuts the bytes, never a byte in half.
TEST(DecodeBytea, HexAndEscapeFormsWithinRoom) {
    struct Case {
        std::string text;
        size_t room;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"\\x", 8, ""},
        {"\\x00ff41", 8, std::string("\0\xff" "A", 3)},
        {"\\xAbcD", 8, "\xab\xcd"},
        {"\\x414243", 2, "AB"},
        {"\\x41zz42", 8, "A"},  // a bad digit ends the value
        {"\\x414", 8, "A"},     // a half pair is no byte
        {"a\\\\b", 8, "a\\b"},
        {"\\000\\377x", 8, std::string("\0\xffx", 3)},
        {"\\38", 8, "\\38"},    // not three octal digits: taken as it is
        {"ab\\101", 3, "abA"},
        {"ab\\101", 2, "ab"},
    };
    for (const Case& c : cases) {
        // The '#' filler lets out[written] prove that nothing past the reported count was written.
        std::string out(16, '#');
        size_t written = DecodeBytea(c.text.data(), c.text.size(), out.data(), c.room);
        EXPECT_EQ(out.substr(0, written), c.bytes) << c.text;
        EXPECT_EQ(out[written], '#') << c.text;
    }
}

TEST(EscapeSqlLiteral, QuotesAndBackslashes) {
    struct Case {
        const char* text;
        int extended;
        const char* expected;
    };
    // Quotes are doubled in both modes; extended adds the e prefix even without a backslash, and
    // any backslash forces it and is doubled.
    for (const Case& c : {Case{"", 0, "''"}, Case{"", 1, "e''"}, Case{"O'Brien", 0, "'O''Brien'"},
                          Case{"O'Brien", 1, "e'O''Brien'"}, Case{"a\\b", 0, "e'a\\\\b'"},
                          Case{"a\\b", 1, "e'a\\\\b'"}}) {
        char* escaped = EscapeSqlLiteral(c.text, c.extended);
        ASSERT_NE(escaped, nullptr);
        EXPECT_STREQ(escaped, c.expected) << c.text << " " << c.extended;
        std::free(escaped);
    }
}

// Pairs decode in either case; an odd length reads as if led by a zero, so abc gives 0x0a 0xbc.
TEST(HexDecode, PairsAndOddLengths) {
    EXPECT_EQ(HexDecode("4a6B"), "\x4a\x6b");
    EXPECT_EQ(HexDecode("abc"), "\x0a\xbc");
    EXPECT_EQ(HexDecode("ff00"), std::string("\xff\x00", 2));
    EXPECT_EQ(HexDecode(""), "");
}

TEST(PathParts, BothSeparators) {
    struct Case {
        const char* path;
        const char* parent;
        const char* leaf;
    };
    for (const Case& c : {Case{"C:\\data\\orvane.ini", "C:\\data", "orvane.ini"},
                          Case{"/etc/kvx/orvane.ini", "/etc/kvx", "orvane.ini"},
                          Case{"C:\\data/sub\\x.td", "C:\\data/sub", "x.td"},
                          Case{"orvane.ini", "", "orvane.ini"},
                          Case{"/etc/kvx/", "/etc/kvx", ""},
                          Case{"", "", ""}}) {
        EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
        EXPECT_EQ(LeafName(c.path), c.leaf) << c.path;
    }
}

TEST(PadDigits, FixedFractionWithoutRounding) {
    struct Case {
        const char* number;
        int32_t point;
        int32_t decimals;
        const char* expected;
    };
    for (const Case& c : {Case{"7.", 1, 2, "700"}, Case{"12.5", 2, 3, "12500"},
                          Case{"12.3456", 2, 2, "1234"}, Case{"12.99", 2, 0, "12"},
                          Case{"12.99", 2, -1, "12"}, Case{"-0.5", 2, 1, "-05"},
                          Case{"42", 2, 2, "4200"}}) {
        char text[32] = {};
        std::strcpy(text, c.number);
        PadDigits(text, c.point, c.decimals);
        EXPECT_STREQ(text, c.expected) << c.number << " " << c.decimals;
    }
}

// Two calls must differ; each name is five distinct letters from a to y and then digits,
// distinctness checked by sorting and adjacent_find.
TEST(UniqueName, FreshLettersAndNumber) {
    std::string first = UniqueName();
    std::string second = UniqueName();
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        EXPECT_TRUE(std::regex_match(name, std::regex("[a-y]{5}[0-9]+"))) << name;
        std::string letters = name.substr(0, 5);
        std::sort(letters.begin(), letters.end());
        EXPECT_EQ(std::adjacent_find(letters.begin(), letters.end()), letters.end()) << name;
    }
}

TEST(SmallTextHelpers, CaseBlanksAndConcat) {
    EXPECT_EQ(ToLowerCopy("ORVANE.Ini \xC4"), "orvane.ini \xC4");  // only A to Z change
    // TrimBlanks strips space, tab, vertical tab, form feed, CR and LF at both ends, so all-blank
    // input gives "".
    EXPECT_EQ(TrimBlanks(" \t\v\fkey = value\r\n"), "key = value");
    EXPECT_EQ(TrimBlanks(" \t\r\n"), "");
    char out[32];
    // ConcatStrings joins its arguments up to nullptr and returns a pointer to the terminating
    // zero; with none it writes an empty string.
    char* end = ConcatStrings(out, "ab", "", "cd", nullptr);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(end, out + 4);
    EXPECT_EQ(ConcatStrings(out, nullptr), out);
    EXPECT_STREQ(out, "");
}

}  // namespace
