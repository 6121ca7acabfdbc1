// The test host's runtime as the driver sees it through its callback table:
// numbers, attributes, errors, file data, RowID buffers, day numbers and
// date texts, and the trace files read back.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/day_numbers.h"
#include "lib/runtime.h"
#include "lib/session.h"
#include "lib/trace_files.h"

namespace {

using kvxhost::Runtime;

// All calls in this file go through the one static callback table. The runtime tests below show
// that its callbacks act on Runtime::Current().
LoaderGlobals& Slots() {
    return *Runtime::Table();
}

// The number is seeded with nonzero parts, so a parse that left it untouched would not print as 0.
// The output is prefilled with 'z', so any byte the conversion does not write shows up.
std::string RoundTripNumber(const char* text) {
    HostNumber number{123, 456};
    Slots().TextToNumber(text, &number);
    char out[64];
    std::memset(out, 'z', sizeof out);
    Slots().NumberToText(&number, out, 0, 0);
    return out;
}

// The canonical text drops a plus sign, blanks, leading zeros and trailing fraction zeros, and it
// prints -0 as 0. Fraction digits beyond the eighth are cut, not rounded: 1.123456789 gives
// 1.12345678, and -0.000000009 becomes zero with no sign. Text that does not parse leaves the
// number 0, as does a 31-digit integer part, one digit past the 30 that are accepted.
TEST(HostNumber, TextRoundTripsExactlyAndCanonically) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"0", "0"},
        {"12345678901234.12345678", "12345678901234.12345678"},
        {"-12345678901234.12345678", "-12345678901234.12345678"},
        {"99999999999999.99999999", "99999999999999.99999999"},
        {"-0.00000001", "-0.00000001"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"1.50", "1.5"},
        {"100.000", "100"},
        {"5.", "5"},
        {".25", "0.25"},
        {"-.25", "-0.25"},
        {"+7", "7"},
        {"-0", "0"},
        {"007", "7"},
        {"  42 ", "42"},
        {"1.123456789", "1.12345678"},     // ninth fraction digit dropped
        {"-0.000000009", "0"},
        // Not numbers: the number is 0.
        {"", "0"},
        {"abc", "0"},
        {"1.2.3", "0"},
        {"1e5", "0"},
        {"--1", "0"},
        {"1,5", "0"},
        {"1234567890123456789012345678901", "0"},  // 31 integer digits
    };
    for (const Case& c : cases) EXPECT_EQ(RoundTripNumber(c.text), c.canonical) << "text \"" << c.text << "\"";
}

// INT32_MIN goes to a number and back unchanged. Fractions are cut toward zero (-2.9 gives -2,
// -0.5 gives 0). Values outside int32 clamp to INT32_MAX or INT32_MIN.
TEST(HostNumber, IntegerConversionsTruncateTowardZero) {
    HostNumber number;
    Slots().IntegerToNumber(INT32_MIN, &number);
    char out[64];
    Slots().NumberToText(&number, out, 0, 0);
    EXPECT_STREQ(out, "-2147483648");
    EXPECT_EQ(Slots().NumberToInteger(&number), INT32_MIN);

    struct Case {
        const char* text;
        int32_t integer;
    };
    const Case cases[] = {{"2.99999999", 2}, {"-2.9", -2}, {"-0.5", 0}, {"730500", 730500},
                          {"99999999999999", INT32_MAX}, {"-99999999999999", INT32_MIN}};
    for (const Case& c : cases) {
        Slots().TextToNumber(c.text, &number);
        EXPECT_EQ(Slots().NumberToInteger(&number), c.integer) << c.text;
    }
}

// Only the latest error is pending, but every report is logged. A null text is logged as an empty
// string.
TEST(HostRuntime, LatestErrorIsPendingAndEveryErrorIsLogged) {
    Runtime rt;
    Slots().ReportError(4099, "first");
    Slots().ReportError(25000, nullptr);
    EXPECT_EQ(Slots().GetLastError(), 25000);
    ASSERT_EQ(rt.Errors().size(), 2u);
    EXPECT_EQ(rt.Errors()[0], (kvxhost::RaisedError{4099, "first"}));
    EXPECT_EQ(rt.Errors()[1], (kvxhost::RaisedError{25000, ""}));

    // The driver's buffer holds KVX_HOST_ERROR_TEXT_SIZE bytes; a longer text
    // is cut, never written past it.
    std::string longText(3000, 'e');
    Slots().ReportError(4245, longText.c_str());
    // The buffer is 16 bytes longer than the limit and filled with '#', so a write past
    // KVX_HOST_ERROR_TEXT_SIZE bytes would change buffer[KVX_HOST_ERROR_TEXT_SIZE].
    std::vector<char> buffer(KVX_HOST_ERROR_TEXT_SIZE + 16, '#');
    int16_t number = 0;
    Slots().GetErrorText(&number, buffer.data());
    EXPECT_EQ(number, 4245);
    // KVX_HOST_ERROR_TEXT_SIZE - 1 characters plus the terminating NUL fill the limit exactly.
    EXPECT_EQ(std::strlen(buffer.data()), KVX_HOST_ERROR_TEXT_SIZE - 1u);
    EXPECT_EQ(buffer[KVX_HOST_ERROR_TEXT_SIZE], '#');

    // Clearing empties the pending number and text but leaves the log at three entries.
    Slots().ClearError();
    EXPECT_EQ(Slots().GetLastError(), 0);
    Slots().GetErrorText(&number, buffer.data());
    EXPECT_EQ(number, 0);
    EXPECT_STREQ(buffer.data(), "");
    EXPECT_EQ(rt.Errors().size(), 3u);
}

// A new Runtime becomes current. Destroying it makes the enclosing one current again, so the later
// report reaches outer.
TEST(HostRuntime, CallbacksActOnTheNewestRuntime) {
    Runtime outer;
    {
        Runtime inner;
        Slots().ReportError(42, "inner");
        EXPECT_EQ(inner.LastError(), 42);
        EXPECT_EQ(outer.LastError(), 0);
    }
    EXPECT_EQ(Runtime::Current(), &outer);
    Slots().ReportError(43, "outer");
    EXPECT_EQ(outer.LastError(), 43);
}

// The 15-character path needs 16 bytes with its NUL, so 16 fits and 15 raises
// kErrorTextDoesNotFit.
TEST(HostRuntime, AttributeTextThatDoesNotFitRaises4101) {
    Runtime rt;
    rt.SetOpenPath("/data;/work/int");  // 15 characters
    char buffer[32];

    std::memset(buffer, 'z', sizeof buffer);
    Slots().AttributeGetString(0, 0, 0, DF_OPEN_PATH, buffer, 16);
    EXPECT_STREQ(buffer, "/data;/work/int");
    EXPECT_EQ(rt.LastError(), 0);

    std::memset(buffer, 'z', sizeof buffer);
    Slots().AttributeGetString(0, 0, 0, DF_OPEN_PATH, buffer, 15);
    EXPECT_EQ(rt.LastError(), kvxhost::kErrorTextDoesNotFit);
    // On a misfit only an empty string is written: buffer[0] is NUL and buffer[1] keeps its 'z'.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(buffer[1], 'z');

    // The driver reads a handle's driver name into 20 bytes.
    rt.ClearError();
    // A handle allocated with no name reports KVX_PG as its driver, and one allocated with a name
    // reports that name. A 20-character name needs 21 bytes, so the 20-byte read fails.
    int32_t mine = rt.AllocateHandle();
    int32_t other = rt.AllocateHandle("DATAFLEX");
    Slots().AttributeGetString(mine, 0, 0, DF_FILE_DRIVER, buffer, 20);
    EXPECT_STREQ(buffer, "KVX_PG");
    Slots().AttributeGetString(other, 0, 0, DF_FILE_DRIVER, buffer, 20);
    EXPECT_STREQ(buffer, "DATAFLEX");
    rt.SetFileDriver(other, "A_DRIVER_NAME_OF_20C");
    Slots().AttributeGetString(other, 0, 0, DF_FILE_DRIVER, buffer, 20);
    EXPECT_EQ(rt.LastError(), kvxhost::kErrorTextDoesNotFit);
}

TEST(HostRuntime, NumericAttributesAreSetThroughTheTable) {
    Runtime rt;
    // Defaults: month-day-year order, '/' between date parts, '.' for decimals and ',' for
    // thousands.
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_DATE_FORMAT), kvxhost::kDateMdy);
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_DATE_SEPARATOR), '/');
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_DECIMAL_SEPARATOR), '.');
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_THOUSANDS_SEPARATOR), ',');

    Slots().AttributeSetNumeric(0, 0, 0, DF_DATE_FORMAT, kvxhost::kDateYmd);
    Slots().AttributeSetNumeric(0, 0, 0, DF_DATE_SEPARATOR, '-');
    Slots().AttributeSetNumeric(0, 0, 0, DF_REPORT_UNSUPPORTED_ATTRIBUTES, 1);
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_DATE_FORMAT), kvxhost::kDateYmd);
    EXPECT_EQ(Slots().AttributeGetNumeric(0, 0, 0, DF_REPORT_UNSUPPORTED_ATTRIBUTES), 1);
    // The date conversions follow at once.
    char text[32];
    // With year-month-day order and '-', day 730500 prints as 2000-01-01 right after the set.
    Slots().DateNumberToText(730500, text);
    EXPECT_STREQ(text, "2000-01-01");
}

// File data is kept only for handles 1 to 4095 and for -1, a file being created. For any other
// handle Set stores nothing and Get returns null. Releasing -1 or 1 clears only that slot.
TEST(HostRuntime, FileDataOnlyForHandlesOneTo4095AndFilesBeingCreated) {
    Runtime rt;
    int a = 0, b = 0, c = 0;
    Slots().SetFileData(1, &a);
    Slots().SetFileData(4095, &b);
    Slots().SetFileData(-1, &c);  // a file being created: apart from handle 1
    EXPECT_EQ(Slots().GetFileData(-1), &c);
    Slots().ReleaseFileData(-1);
    EXPECT_EQ(Slots().GetFileData(-1), nullptr);
    for (int32_t outside : {0, -4096, 4096, INT32_MAX, INT32_MIN}) {
        Slots().SetFileData(outside, &a);
        EXPECT_EQ(Slots().GetFileData(outside), nullptr) << outside;
    }
    EXPECT_EQ(Slots().GetFileData(1), &a);
    EXPECT_EQ(Slots().GetFileData(4095), &b);
    EXPECT_EQ(Slots().GetFileData(2), nullptr);
    Slots().ReleaseFileData(1);
    EXPECT_EQ(Slots().GetFileData(1), nullptr);
    EXPECT_EQ(Slots().GetFileData(4095), &b);
}

// The runtime holds 4095 handles, taken 1 upward. With all of them in use the next allocation
// returns 0. Freeing 17 and then 5 still hands out 5 first. A freed handle's driver name is empty
// until it is allocated again.
TEST(HostRuntime, HandlesAreTakenLowestFreeFirst) {
    Runtime rt;
    for (int32_t h = 1; h <= 4095; ++h) ASSERT_EQ(rt.AllocateHandle(), h);
    EXPECT_EQ(rt.AllocateHandle(), 0);
    rt.ReleaseHandle(17);
    rt.ReleaseHandle(5);
    EXPECT_EQ(rt.FileDriver(5), "");
    EXPECT_EQ(rt.AllocateHandle("DATAFLEX"), 5);
    EXPECT_EQ(rt.FileDriver(5), "DATAFLEX");
    EXPECT_EQ(rt.AllocateHandle(), 17);
}

// A RowID with length 0 and null bytes counts as null. Resizing allocates and keeps the leading
// bytes: growing 5 to 8 appends three zero bytes, and shrinking to 3 keeps "ABC". SetRowIdNull and
// a resize to 0 both make it null again. A buffer from MakeRowId is handed back with FreeRowId.
TEST(HostRuntime, RowIdBuffersGrowShrinkAndBecomeNull) {
    HostRowId rid{0, nullptr};
    EXPECT_NE(Slots().IsRowIdNull(&rid), 0);

    Slots().ResizeRowId(&rid, 5);
    ASSERT_EQ(rid.length, 5);
    ASSERT_NE(rid.bytes, nullptr);
    EXPECT_EQ(Slots().IsRowIdNull(&rid), 0);
    EXPECT_EQ(Runtime::RowIdBytes(rid), std::string(5, '\0'));
    std::memcpy(rid.bytes, "ABCDE", 5);

    Slots().ResizeRowId(&rid, 8);  // kept bytes, new ones zero
    EXPECT_EQ(Runtime::RowIdBytes(rid), std::string("ABCDE\0\0\0", 8));
    Slots().ResizeRowId(&rid, 3);
    EXPECT_EQ(Runtime::RowIdBytes(rid), "ABC");

    Slots().SetRowIdNull(&rid);
    EXPECT_NE(Slots().IsRowIdNull(&rid), 0);
    EXPECT_EQ(rid.length, 0);
    EXPECT_EQ(rid.bytes, nullptr);

    HostRowId made = Runtime::MakeRowId("  42");
    EXPECT_EQ(Runtime::RowIdBytes(made), "  42");
    Slots().ResizeRowId(&made, 0);
    EXPECT_NE(Slots().IsRowIdNull(&made), 0);
    Runtime::FreeRowId(made);
}

// The result is 2 when the texts are equal ignoring case, 0 when the first sorts lower ("abc"
// before "ABD") and 1 when it sorts higher ("USED" after "IGNORED"). Two empty texts count as
// equal.
TEST(HostRuntime, CompareTextIgnoresCase) {
    EXPECT_EQ(Slots().CompareText(0, "Ascending", "ASCENDING", 0), 2);
    EXPECT_EQ(Slots().CompareText(0, "abc", "ABD", 0), 0);
    EXPECT_EQ(Slots().CompareText(0, "USED", "IGNORED", 0), 1);
    EXPECT_EQ(Slots().CompareText(0, "", "", 0), 2);
}

// Format sets the runtime attributes directly rather than through the table. Text prefills its
// buffer with 'z' so an unterminated result would show.
class DayNumbers : public ::testing::Test {
protected:
    void Format(int32_t format, char separator) {
        rt_.SetAttribute(DF_DATE_FORMAT, format);
        rt_.SetAttribute(DF_DATE_SEPARATOR, separator);
    }
    int32_t Number(const char* text) { return Slots().DateTextToNumber(text); }
    std::string Text(int32_t day) {
        char text[32];
        std::memset(text, 'z', sizeof text);
        Slots().DateNumberToText(day, text);
        return text;
    }
    Runtime rt_;
};

// 0001-01-01 reads as 0, the same number as an invalid date. 2000-03-01 is 60 days after
// 2000-01-01, because 2000 has a 29-day February (31 + 29). The day numbers jump from 694339 to
// 694341 across the start of 1901.
TEST_F(DayNumbers, KnownPoints) {
    Format(kvxhost::kDateYmd, '-');
    struct Case {
        const char* date;
        int32_t day;
    };
    const Case cases[] = {
        {"0001-01-01", 0},       {"0001-01-02", 367},     {"0100-01-01", 36525},
        {"1900-01-01", 693975},  {"1900-12-31", 694339},  {"1901-01-01", 694341},
        {"1999-12-31", 730499},  {"2000-01-01", 730500},  {"2000-03-01", 730560},
        {"9999-12-31", 3652499},
    };
    for (const Case& c : cases) EXPECT_EQ(Number(c.date), c.day) << c.date;
    // 694340 belongs to no date: it reads as the next one.
    EXPECT_EQ(Text(694340), "1901-01-01");
}

// Rejected texts include a February 29 in 2023 and in 1900 (not a leap year), month 13 or 0, April
// 31, year 0, a missing or extra part, trailing text, a five-digit year, a doubled separator and a
// time part. Day 0, negative days and days past 3652499 print as an empty string.
TEST_F(DayNumbers, InvalidTextsAreDayZero) {
    Format(kvxhost::kDateYmd, '-');
    for (const char* text : {"2023-02-29", "1900-02-29", "2000-13-01", "2000-00-10", "2000-04-31", "0000-01-01",
                             "", "2000-01", "2000-01-01x", "10000-01-01", "2000-1-1-1", "2000--01-01",
                             "2000-01-01 10:00"})
        EXPECT_EQ(Number(text), 0) << "\"" << text << "\"";
    EXPECT_EQ(Text(0), "");
    EXPECT_EQ(Text(-5), "");
    EXPECT_EQ(Text(3652500), "");
}

// Every day of years around century changes, in each of the three formats:
// day numbers rise by one a day, and text and number convert both ways.
TEST_F(DayNumbers, TextRoundTripInEachFormat) {
    struct Layout {
        int32_t format;
        char separator;
        // Positional conversions let every layout take its arguments in the same year, month, day
        // order.
        const char* pattern;  // y, m, d order for snprintf
    };
    const Layout layouts[] = {{kvxhost::kDateMdy, '/', "%2$02d/%3$02d/%1$04d"},
                              {kvxhost::kDateDmy, '.', "%3$02d.%2$02d.%1$04d"},
                              {kvxhost::kDateYmd, '-', "%1$04d-%2$02d-%3$02d"}};
    // The years cover the first and last accepted years, 1582, century years that are leap (1600,
    // 2000) and not (1700, 1800, 1900, 2100), and their neighbours.
    const int years[] = {100, 1582, 1600, 1700, 1800, 1801, 1899, 1900, 1901, 1999, 2000, 2001, 2100, 2101, 9999};
    for (const Layout& layout : layouts) {
        Format(layout.format, layout.separator);
        for (int year : years) {
            // previous is reset for each year, so the rise-by-one check runs within a year, across
            // its month ends.
            int32_t previous = 0;
            for (int month = 1; month <= 12; ++month) {
                // IsValidDate ends each month at its real length, leap Februaries included.
                for (int day = 1; kvxhost::IsValidDate(year, month, day); ++day) {
                    char text[32];
                    std::snprintf(text, sizeof text, layout.pattern, year, month, day);
                    int32_t n = Number(text);
                    ASSERT_GT(n, 0) << text;
                    if (previous != 0) {
                        ASSERT_EQ(n, previous + 1) << text;
                    }
                    ASSERT_EQ(Text(n), text);
                    previous = n;
                }
            }
        }
    }
}

// On input any single non-digit separates the parts, whatever separator is set, and surrounding
// blanks are ignored. Output uses the set separator.
TEST_F(DayNumbers, AnySingleNonDigitSeparatesOnInput) {
    Format(kvxhost::kDateDmy, '/');
    EXPECT_EQ(Number("31.12.1999"), 730499);
    EXPECT_EQ(Number("31-12/1999"), 730499);
    EXPECT_EQ(Number(" 1/1/2000 "), 730500);
    EXPECT_EQ(Text(730499), "31/12/1999");
}

// Numbers 1 to 36524 are dates of two-digit years, counted from 1900-01-01.
TEST_F(DayNumbers, TwoDigitYears) {
    Format(kvxhost::kDateMdy, '/');
    // With two-digit years, 01/02/00 is day 1 and 12/31/99 is day 36524.
    EXPECT_EQ(Number("01/02/00"), 1);
    EXPECT_EQ(Number("12/31/99"), 36524);
    EXPECT_EQ(Number("1/1/00"), 0);  // 1900-01-01 is "no date" as well
    int32_t n = Number("03/15/24");
    // A two-digit-year date gets the number of its 19xx date minus kTwoDigitYearBase, and it
    // prints back with two digits.
    EXPECT_EQ(n, Number("03/15/1924") - kvxhost::kTwoDigitYearBase);
    EXPECT_EQ(Text(n), "03/15/24");
    // 36525 lies past the two-digit range, so it prints with the four-digit year 0100.
    EXPECT_EQ(Text(36525), "01/01/0100");
}

// Date-times follow the runtime's date order and separator. A fraction of .5 reads as 500
// milliseconds.
TEST(HostDateTime, TextsInTheRuntimeDateFormat) {
    Runtime rt;
    rt.SetAttribute(DF_DATE_FORMAT, kvxhost::kDateDmy);
    rt.SetAttribute(DF_DATE_SEPARATOR, '-');

    DateTimeParts v{};
    ASSERT_NE(Slots().DateTimeTextToValue("31-12-1999 23:59:58.5", &v), 0);
    EXPECT_EQ(v.year, 1999);
    EXPECT_EQ(v.month, 12);
    EXPECT_EQ(v.day, 31);
    EXPECT_EQ(v.hour, 23);
    EXPECT_EQ(v.minute, 59);
    EXPECT_EQ(v.second, 58);
    EXPECT_EQ(v.milliseconds, 500u);

    char text[40];
    // The returned length leaves out the NUL. A size of 23 leaves no room for it, so the result is
    // 0 and the text is empty.
    EXPECT_EQ(Slots().DateTimeValueToText(text, &v, 40), 23);
    EXPECT_STREQ(text, "31-12-1999 23:59:58.500");
    EXPECT_EQ(Slots().DateTimeValueToText(text, &v, 23), 0);  // no room for the NUL
    EXPECT_STREQ(text, "");

    ASSERT_NE(Slots().DateTimeTextToValue("01-02-2024", &v), 0);
    EXPECT_EQ(v.hour + v.minute + v.second + v.milliseconds, 0u);
    // A date without a time reads as midnight and prints without a fraction part when the
    // milliseconds are zero.
    EXPECT_EQ(Slots().DateTimeValueToText(text, &v, 40), 19);
    EXPECT_STREQ(text, "01-02-2024 00:00:00");

    // Rejected: hour 24, minute 60, an hour without minutes, February 30, a dot with no digits,
    // and year-first order in a day-first runtime.
    for (const char* bad : {"31-12-1999 24:00:00", "31-12-1999 10:60", "31-12-1999 10", "30-02-2024 10:00",
                            "31-12-1999 10:00:00.", "1999-12-31 10:00:00"})
        EXPECT_EQ(Slots().DateTimeTextToValue(bad, &v), 0) << bad;
}

// Only a prefix of a blank, a two-digit hour, ":mm:ss.mmm>" and one blank is removed. Anything
// shorter or unblanked is left as it is.
TEST(HostTrace, TimeStampIsStrippedOnlyWhereThereIsOne) {
    struct Case {
        const char* line;
        const char* stripped;
    };
    const Case cases[] = {
        {" 09:15:02.123> Login - Begin", "Login - Begin"},
        {" 23:59:59.999> ", ""},
        {" 09:15:02.123>  indented", " indented"},
        {"string VarStr 255 VarStr1 255 VarStr2 255", "string VarStr 255 VarStr1 255 VarStr2 255"},
        {" 9:15:02.123> short hour", " 9:15:02.123> short hour"},
        {" 09:15:02.12> two digits", " 09:15:02.12> two digits"},
        {"09:15:02.123> no blank", "09:15:02.123> no blank"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kvxhost::StripTimeStamp(c.line), c.stripped) << c.line;
}

// The driver opens its trace from the environment at its first call; the
// session sets it up before and takes it down afterwards.
TEST(HostTrace, SessionTraceReachesTheDriverAtItsFirstCall) {
    // TRACE_ON and TRACE_ON_CMD are read before and after the session, to show that it puts them
    // back as they were, unset included.
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> traceBefore = variable("TRACE_ON");
    const std::optional<std::string> commandsBefore = variable("TRACE_ON_CMD");
    {
        kvxhost::Session s(KVX_PG_MODULE_PATH);
        s.EnableTrace(3);
        s.Initialize();
        // Enabling the trace after Initialize throws std::logic_error.
        EXPECT_THROW(s.EnableTrace(1), std::logic_error);

        std::vector<std::string> lines = s.TraceLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("KVX_PG ", 0), 0u) << lines.front();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Trace Level: 3"), lines.end());

        std::vector<std::string> commands = s.CommandTraceLines();
        ASSERT_GE(commands.size(), 3u);
        EXPECT_EQ(commands[0], "string VarStr 255 VarStr1 255 VarStr2 255");
        EXPECT_EQ(commands[1], "integer VarInt hFile hIndex");
        EXPECT_EQ(commands[2], "number VarNum");
    }
    EXPECT_EQ(variable("TRACE_ON"), traceBefore);
    EXPECT_EQ(variable("TRACE_ON_CMD"), commandsBefore);
}

// CALL_DRIVER 15 from a folder four levels deep, naming a file four
// levels up: a file there that is no trace (planted here in a temporary
// folder, owned by the running user, root in CI) is left byte for byte and
// with its mode, and the call answers -1 with the reason; a new name gets
// the trace, and so does that trace again.
TEST(HostTrace, CallDriver15NeverEmptiesAFileThatIsNoTrace) {
    // The file is planted four folders above the working folder, so the relative name
    // ../../../../passwd reaches it.
    char pattern[] = "/tmp/kvx_trace15_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string top = pattern;
    const std::string deep = top + "/a/b/c/d";
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
    const std::string planted = top + "/passwd";
    const std::string precious = "root:x:0:0:root:/root:/bin/bash\n";
    {
        FILE* out = std::fopen(planted.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs(precious.c_str(), out);
        std::fclose(out);
    }
    ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
    // A file that cannot be opened reads as an empty string.
    auto read = [](const std::string& path) {
        std::string text;
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
            std::fclose(in);
        }
        return text;
    };
    // The working folder is saved so it can be restored before the temporary tree is removed.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    {
        kvxhost::Session s(KVX_PG_MODULE_PATH);
        // Refused, and the program hears why.
        EXPECT_EQ(s.CallDriver(0, 15, std::string("../../../../passwd"), std::string("3")).result, -1);
        EXPECT_EQ(s.LastError(), 25000);
        EXPECT_NE(s.LastErrorText().find("is not a trace"), std::string::npos) << s.LastErrorText();
        s.CallDriver(0, 17, std::string("a line for the trace"), std::nullopt);
        s.CallDriver(0, 15, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(read(planted), precious);
        struct stat info {};
        ASSERT_EQ(stat(planted.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);

        // The second round names the file the first round wrote, which is now a trace, so it is
        // accepted again. Each round checks for a "> KVX_PG " line and for its own round line.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(s.CallDriver(0, 15, std::string("../../../../fresh.tra"), std::string("3")).result, 0);
            s.CallDriver(0, 17, std::string("round ") + std::to_string(round), std::nullopt);
            s.CallDriver(0, 15, std::nullopt, std::nullopt, 1);
            const std::string trace = read(top + "/fresh.tra");
            EXPECT_NE(trace.find("> KVX_PG "), std::string::npos) << trace;
            EXPECT_NE(trace.find("round " + std::to_string(round)), std::string::npos) << trace;
        }
    }
    // After the session is gone the planted file is checked once more, then the tree is removed.
    EXPECT_EQ(chdir(before), 0);
    EXPECT_EQ(read(planted), precious);
    std::system(("rm -rf '" + top + "'").c_str());
}

// Binding throws BindError for a path that does not load and for a library that loads but is no
// driver. With CallRoute::Exports the Login slot is the exported PGSQLLogin symbol.
TEST(HostModule, BindingRefusesWhatIsNoDriver) {
    Runtime rt;
    EXPECT_THROW(kvxhost::DriverModule("/nonexistent/kvx_pg.so", Runtime::Table()), kvxhost::BindError);
    EXPECT_THROW(kvxhost::DriverModule("libm.so.6", Runtime::Table()), kvxhost::BindError);
    kvxhost::DriverModule viaExports(KVX_PG_MODULE_PATH, Runtime::Table(), kvxhost::CallRoute::Exports);
    EXPECT_EQ(reinterpret_cast<void*>(viaExports.Calls().Login), viaExports.Symbol("PGSQLLogin"));
    EXPECT_NE(viaExports.Calls().FieldLength, nullptr);
}

}  // namespace

namespace {

// CALL_DRIVER 15 naming what is no regular file (a named pipe of the
// program's own with a reader, a character node taking what is written)
// writes nothing there: it answers -1 and the program's error says which
// file and why. A new file still takes the trace.
TEST(HostTrace, CallDriver15RefusesAFileThatIsNotRegular) {
    // The FIFO keeps its own nonblocking reader open, so a write into it would succeed and show up
    // in the read below.
    char folder[] = "/tmp/kvx_trace_node_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string top = folder;
    const std::string fifo = top + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> targets = {fifo};
    // The character node is only made when the test runs as root.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((top + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
        targets.push_back(top + "/zero");
    }
    {
        kvxhost::Session s(KVX_PG_MODULE_PATH);
        for (const std::string& target : targets) {
            SCOPED_TRACE(target);
            EXPECT_EQ(s.CallDriver(0, 15, target, std::string("3")).result, -1);
            EXPECT_EQ(s.LastError(), 25000);
            EXPECT_NE(s.LastErrorText().find(target), std::string::npos) << s.LastErrorText();
            EXPECT_NE(s.LastErrorText().find("not a regular file"), std::string::npos) << s.LastErrorText();
            char byte;
            // read returns 0 or -1 when nothing was written. A positive count would mean the
            // driver wrote into the FIFO.
            EXPECT_LE(read(reader, &byte, 1), 0);  // no writer left: 0, else nothing to read
        }
        // A new regular file in the same folder still takes the trace, and it exists once the
        // trace is closed.
        EXPECT_EQ(s.CallDriver(0, 15, top + "/fresh.tra", std::string("3")).result, 0);
        s.CallDriver(0, 15, std::nullopt, std::nullopt, 1);
        struct stat info {};
        EXPECT_EQ(stat((top + "/fresh.tra").c_str(), &info), 0);
    }
    close(reader);
    std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
