// Date and date-time texts: layout changes, parsing, formatting for the
// server and the runtime, and the user's date order.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "platform/locale_date_order.h"
#include "runtime/driver_state.h"
#include "support/address_sanitizer.h"
#include "support/neutral_dbms.h"
#include "support/runtime_test_support.h"

#ifdef KVX_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::SplitLines;
using runtime_test::TempDir;

// Type codes for date and date-time as ParseDateWithHostFormat and FormatDateText take them; these
// tests use only these two.
constexpr int32_t kDate = 2;
constexpr int32_t kDateTime = 7;

// A runtime with date attributes and an error log, installed for one test.
class FakeRuntime {
public:
    // Registers itself in current_ so the captureless lambdas below, which must convert to plain
    // function pointers, can reach this object. Only one FakeRuntime may be live at a time, and
    // each newer one replaces the earlier.
    FakeRuntime(int32_t dateFormat, char separator) {
        current_ = this;
        attributes_[DF_DATE_FORMAT] = dateFormat;
        attributes_[DF_DATE_SEPARATOR] = separator;
        // operator[] answers 0 for any id other than the two set above.
        globals_.AttributeGetNumeric = [](int32_t, int32_t, int32_t, int32_t id) { return current_->attributes_[id]; };
        // A null message is recorded as "<null>", which is what the FormatDateText error checks
        // compare against.
        globals_.ReportError = [](int32_t number, const char* text) {
            current_->errors_.emplace_back(number, text ? text : "<null>");
        };
        g_LoaderGlobals = &globals_;
    }
    ~FakeRuntime() {
        // Leaves g_LoaderGlobals null rather than restoring an earlier value, so the next
        // FakeRuntime must install its own.
        g_LoaderGlobals = nullptr;
        current_ = nullptr;
    }
    // Lets a test add runtime entry points after construction, as the FindByRowId test does.
    LoaderGlobals& Globals() { return globals_; }
    std::vector<std::pair<int32_t, std::string>>& Errors() { return errors_; }

private:
    static inline FakeRuntime* current_ = nullptr;
    LoaderGlobals globals_{};
    std::map<int32_t, int32_t> attributes_;
    std::vector<std::pair<int32_t, std::string>> errors_;
};

// The user's date order left unanswered, so that DF_DATE_FORMAT serves.
struct NoUserDateOrder {
    // Unsets KVX_DATE_ORDER and sets LC_ALL to C. With both, GetUserDateOrder answers 0 and the
    // runtime's DF_DATE_FORMAT decides.
    ScopedEnv order{"KVX_DATE_ORDER", nullptr};
    ScopedEnv all{"LC_ALL", "C"};
};

// Assertion lines written while an object lives.
class AssertFile {
public:
    // env_ is built from dir_, so dir_ must stay declared before env_. Members are constructed in
    // declaration order, and the other order would use the folder before it exists.
    AssertFile() : env_("KVX_ASSERT_FILE", dir_.File("dfassert.tra").c_str()) {}
    std::string Text() const { return ReadFile(dir_.File("dfassert.tra")); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// Fills the buffer with 'x' so that a missing terminator or a stray byte makes strlen disagree
// with the returned count, which the check reports against the source text.
std::string Normalize(const char* source, int32_t from, int32_t to, char separator, int32_t* length = nullptr) {
    char out[kNormalizedDateTextSize];
    std::memset(out, 'x', sizeof out);
    int32_t written = NormalizeDateText(source, from, out, to, separator);
    EXPECT_EQ(written, static_cast<int32_t>(std::strlen(out))) << source;
    if (length) *length = written;
    return out;
}

// Prints fields unpadded, so {2023, 1, 5, 10, 20, 30, 500} reads "2023-1-5 10:20:30.500".
std::string Parts(const DateTimeParts& p) {
    char text[96];
    std::snprintf(text, sizeof text, "%d-%u-%u %u:%u:%u.%u", p.year, p.month, p.day, p.hour, p.minute, p.second,
                  p.milliseconds);
    return text;
}

TEST(NormalizeDateText, EveryLayoutAndShortForm) {
    struct Case {
        const char* source;
        int32_t from, to;
        char separator;
        const char* expected;
    };
    // From these rows, format 0 is month/day/year, 1 day/month/year and 2 year/month/day. The
    // result uses the given separator for the date and keeps the time text, and any text that fits
    // no form gives "".
    const Case cases[] = {
        {"2023-01-05", 2, 0, '/', "01/05/2023"},
        {"2023-01-05", 2, 1, '.', "05.01.2023"},
        {"2023-01-05 10:20:30.123", 2, 1, '.', "05.01.2023 10:20:30.123"},
        {"01/05/2023 23:59:59", 0, 1, '-', "05-01-2023 23:59:59"},
        {"05/01/2023", 1, 2, '-', "2023-01-05"},
        {"05.01.2023 08:00:00", 1, 0, '/', "01/05/2023 08:00:00"},
        // Same format: only the separators change.
        {"2023/01/05 10:00:00", 2, 2, '-', "2023-01-05 10:00:00"},
        {"01/05/2023", 0, 0, '.', "01.05.2023"},
        // YYYYMMDD; nine digits fit no form.
        {"20230105", 2, 2, '-', "2023-01-05"},
        {"20230105", 2, 0, '/', "01/05/2023"},
        {"202301050", 2, 2, '-', ""},
        // Short years get zeros, no century.
        {"01-05-23", 0, 2, '-', "0023-01-05"},
        {"05.01.023", 1, 2, '-', "0023-01-05"},
        {"23-01-05", 2, 0, '/', "01/05/0023"},
        {"01/05/23 10:00", 0, 2, '-', "0023-01-05 10:00"},
        // A short last part is padded; parts elsewhere fit no form.
        {"2023-01-5 10:00", 2, 2, '-', "2023-01-05 10:00"},
        {"2023-1-05", 2, 2, '-', ""},
        {"2023-1-05 10:00", 2, 2, '-', ""},
        {"1/5/2023", 0, 2, '-', ""},
        {"2023-01-055 10:00", 2, 2, '-', ""},
        {"2023-01", 2, 0, '/', ""},
        {"", 2, 0, '/', ""},
        // Only the first 40 characters count, and all 40 are kept.
        {"2023-01-05 10:20:30.123456789012345678901234", 2, 2, '-', "2023-01-05 10:20:30.12345678901234567890"},
        {"2023-01-05 10:20:30.123456789012345678901234", 2, 0, '/', "01/05/2023 10:20:30.12345678901234567890"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Normalize(c.source, c.from, c.to, c.separator), c.expected) << c.source << " " << c.from << ">" << c.to;
}

TEST(NormalizeDateText, ServerTimeZoneOffsetOfEitherSignIsDropped) {
    struct Case {
        const char* source;
        int32_t to;
        char separator;
        const char* expected;
    };
    // The offset is dropped only after the time: fraction digits before it stay, as in
    // "10:00:00.25-03:30", and a three-part offset such as +00:19:32 goes as well.
    const Case cases[] = {
        {"2024-03-01 10:00:00+05:30", 0, '/', "03/01/2024 10:00:00"},
        {"2024-03-01 10:00:00-08", 2, '-', "2024-03-01 10:00:00"},
        {"2024-03-01 10:00:00.25-03:30", 1, '.', "01.03.2024 10:00:00.25"},
        {"1900-01-01 12:00:00+00:19:32", 1, '.', "01.01.1900 12:00:00"},
        {"2024-03-01 10:00:00+00", 2, '-', "2024-03-01 10:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(Normalize(c.source, 2, c.to, c.separator), c.expected) << c.source;
}

// Format 3 is outside 0 to 2. NormalizeDateText writes an empty text, ParseDatePart zeroes the
// date while keeping the time parts preset here, and each call adds one assertion line to the
// file.
TEST(DateTexts, FormatOutsideTheThreeIsAssertedAndGivesNothing) {
    AssertFile asserts;
    int32_t length = -1;
    EXPECT_EQ(Normalize("2023-01-05", 3, 0, '/', &length), "");
    EXPECT_EQ(length, 0);
    DateTimeParts parts{2000, 2, 3, 4, 5, 6, 7};
    ParseDatePart("2023-01-05", 10, -1, &parts);
    EXPECT_EQ(Parts(parts), "0-0-0 4:5:6.7");
    std::vector<std::string> lines = SplitLines(asserts.Text());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_NE(line.find("ASSERT ERROR: sqlfield("), std::string::npos) << line;
}

TEST(ParseDatePart, ReadsEachFormatAndWidensLooseDates) {
    struct Case {
        const char* text;
        int32_t length, format;
        const char* expected;
    };
    // ParseDatePart reads only the date and, for a length of 8 or more, sets the time parts to 0.
    // Separators may sit anywhere among the first 10 characters, so one-digit months and days are
    // read, and a two- or three-digit year is kept as written, without a century.
    const Case cases[] = {
        {"01/05/2023", 10, 0, "2023-1-5 0:0:0.0"},
        {"05/01/2023", 10, 1, "2023-1-5 0:0:0.0"},
        {"2023-01-05 10:20:30", 10, 2, "2023-1-5 0:0:0.0"},
        {"2023-01-05", 40, 2, "2023-1-5 0:0:0.0"},
        // Separators anywhere among the first 10 characters.
        {"1/5/2023 10:00", 10, 0, "2023-1-5 0:0:0.0"},
        {"5.1.2023 1", 10, 1, "2023-1-5 0:0:0.0"},
        {"2023-1-5 10:00", 10, 2, "2023-1-5 0:0:0.0"},
        {"23-1-5 10:00", 10, 2, "23-1-5 0:0:0.0"},
        // Short years.
        {"01-05-23", 8, 0, "23-1-5 0:0:0.0"},
        {"05-01-023", 9, 1, "23-1-5 0:0:0.0"},
        {"23-01-05", 8, 2, "23-1-5 0:0:0.0"},
        // No separators to find: nothing read.
        {"2023010 10:00", 13, 2, "0-0-0 0:0:0.0"},
    };
    for (const Case& c : cases) {
        // Preset to nonzero values so that every zero in the result was written by the parse.
        DateTimeParts parts{1, 1, 1, 9, 9, 9, 9};
        ParseDatePart(c.text, c.length, c.format, &parts);
        EXPECT_EQ(Parts(parts), c.expected) << c.text;
    }
    // Below 8 characters the time is left alone; a length beyond the text's
    // end reads only the text.
    DateTimeParts parts{1, 1, 1, 9, 9, 9, 9};
    ParseDatePart("2023-01-05", 7, 2, &parts);
    EXPECT_EQ(Parts(parts), "0-0-0 9:9:9.9");
    ParseDatePart("1/5/23", 10, 0, &parts);
    EXPECT_EQ(Parts(parts), "0-0-0 9:9:9.9");
}

TEST(ParseTimePart, GroupsSeparatorsFractionAndMarker) {
    struct Case {
        const char* text;
        int32_t ok;
        const char* expected;  // hour:minute:second.milliseconds
    };
    // ParseTimePart needs three groups of digits, the first two of one or two digits. A fraction
    // gives milliseconds from its first three digits, so .5 is 500 and .123456 is 123. A pm marker
    // after the seconds adds 12 to hours below 12 and turns 24 into 0, and a text of 23 characters
    // is refused whole.
    const Case cases[] = {
        {"10:30", 0, ""},
        {"10:30:15", 1, "10:30:15.0"},
        {"1:2:3", 1, "1:2:3.0"},
        {"10:30:15.5", 1, "10:30:15.500"},
        {"10:30:15.12", 1, "10:30:15.120"},
        {"10:30:15.123456", 1, "10:30:15.123"},
        {"10:30:15.123:4", 1, "10:30:15.123"},
        {"10:30:15.1.2.3", 0, ""},
        {"10:30:15.pm", 1, "22:30:15.0"},
        {"10:30:15.PM", 1, "22:30:15.0"},
        {"12:30:15.pm", 1, "12:30:15.0"},
        {"24:00:00.pm", 1, "0:0:0.0"},
        {"10:30:15.am", 1, "10:30:15.0"},
        {"10:30:15pm", 1, "22:30:15.0"},
        {"10:30:15 pm", 1, "10:30:15.0"},  // only the text up to the blank counts
        {"10:30:15.p", 0, ""},
        {"10:30:15.pmx", 0, ""},
        {"10:30:1a5", 0, ""},
        {"100:30:15", 0, ""},
        {"10:300:15", 0, ""},
        {"10:30:150", 1, "10:30:150.0"},  // the last group may be long
        {"10:30:150.5", 0, ""},
        {"10::15", 0, ""},
        {":10:30:15", 0, ""},
        {"10-30-15", 1, "10:30:15.0"},
        {"10:30:15.12345678901234", 0, ""},  // 23 characters
        // A time-zone offset of either sign ends the time.
        {"10:00:00+05:30", 1, "10:0:0.0"},
        {"10:00:00.5-08", 1, "10:0:0.500"},
        {"23:59:59.999+00:19:32", 1, "23:59:59.999"},
        {"10:00:00-08:00", 1, "10:0:0.0"},
    };
    for (const Case& c : cases) {
        // The year is preset to 2023 and checked afterwards, so a time parse is seen to leave the
        // date alone.
        DateTimeParts parts{2023, 1, 5, 7, 7, 7, 7};
        EXPECT_EQ(ParseTimePart(c.text, static_cast<int32_t>(std::strlen(c.text)), &parts), c.ok) << c.text;
        if (!c.ok) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%u:%u:%u.%u", parts.hour, parts.minute, parts.second, parts.milliseconds);
        EXPECT_EQ(std::string(text), c.expected) << c.text;
        EXPECT_EQ(parts.year, 2023);
    }
    DateTimeParts parts{};
    // The length bounds the text: 8 stops before ".5", so milliseconds are 0. A length of 5 leaves
    // only "10:30", too few groups, and a null text gives 0.
    EXPECT_EQ(ParseTimePart("10:30:15.5", 8, &parts), 1);  // "10:30:15" within the length
    EXPECT_EQ(Parts(parts), "0-0-0 10:30:15.0");
    EXPECT_EQ(ParseTimePart("10:30:15", 5, &parts), 0);
    EXPECT_EQ(ParseTimePart(nullptr, 8, &parts), 0);
}

TEST(ParseDateWithHostFormat, RuntimeFormatAndTimePart) {
    NoUserDateOrder noLocale;
    FakeRuntime runtime(1, '/');
    struct Case {
        const char* text;
        int32_t ok;
        const char* expected;
    };
    // Runtime format 1 with '/' reads day first. A date-time without seconds or with a trailing
    // blank is refused, and both type codes give the same answers for these texts.
    const Case cases[] = {
        {"05/01/2023", 1, "2023-1-5 0:0:0.0"},
        {"05/01/2023 10:20:30", 1, "2023-1-5 10:20:30.0"},
        {"05/01/2023 10:20:30.5", 1, "2023-1-5 10:20:30.500"},
        {"5/1/2023 10:20:30", 1, "2023-1-5 10:20:30.0"},
        {"05/01/2023 10:20", 0, ""},
        {"05/01/2023 ", 0, ""},
        // A year of five digits is not cut to four; a day number is no date.
        {"01/01/10000 10:11:12.345", 0, ""},
        {"1/1/10000 10:11:12", 0, ""},
        {"10000/1/1 10:11:12", 0, ""},
        {"3652499 23:59:59.123", 0, ""},
        {"00/00/0000 10:20:30", 1, "0-0-0 10:20:30.0"},
    };
    for (int32_t type : {kDate, kDateTime}) {
        for (const Case& c : cases) {
            DateTimeParts parts{9, 9, 9, 9, 9, 9, 9};
            EXPECT_EQ(ParseDateWithHostFormat(c.text, &parts, type), c.ok) << c.text << " type " << type;
            if (c.ok) {
                EXPECT_EQ(Parts(parts), c.expected) << c.text;
            }
        }
    }
    // The user's date order comes before the runtime's format.
    ScopedEnv order("KVX_DATE_ORDER", "2");
    DateTimeParts parts{};
    // With order 2 this year-first text parses although the runtime format is 1.
    EXPECT_EQ(ParseDateWithHostFormat("2023/01/05 10:20:30", &parts, kDateTime), 1);
    EXPECT_EQ(Parts(parts), "2023-1-5 10:20:30.0");
}

// ParseDateWithHostFormat hands date-time texts to DateTimeTextToValue only once FindByRowId is
// also set. It then returns that function's result, 5 here, unchanged along with the parts it
// filled.
TEST(ParseDateWithHostFormat, NewerRuntimeReadsDateTimesItself) {
    NoUserDateOrder noLocale;
    FakeRuntime runtime(2, '-');
    // Static so the captureless lambda can record the text it was given.
    static std::string seen;
    runtime.Globals().DateTimeTextToValue = [](const char* text, DateTimeParts* value) -> int32_t {
        seen = text;
        *value = DateTimeParts{1999, 12, 31, 23, 59, 58, 1};
        return 5;
    };
    DateTimeParts parts{};
    // Without the find by RowID the runtime is an older one.
    EXPECT_EQ(ParseDateWithHostFormat("2023-01-05 10:20:30", &parts, kDateTime), 1);
    EXPECT_EQ(Parts(parts), "2023-1-5 10:20:30.0");
    EXPECT_TRUE(seen.empty());

    runtime.Globals().FindByRowId = [](int32_t, HostRowId*) {};
    EXPECT_EQ(ParseDateWithHostFormat("2023-01-05 10:20:30", &parts, kDateTime), 5);
    EXPECT_EQ(Parts(parts), "1999-12-31 23:59:58.1");
    EXPECT_EQ(seen, "2023-01-05 10:20:30");
    // Dates stay with the driver.
    EXPECT_EQ(ParseDateWithHostFormat("2023-01-05", &parts, kDate), 1);
    EXPECT_EQ(Parts(parts), "2023-1-5 0:0:0.0");
}

TEST(FormatDateText, ServerDateFormatFractionAndFailures) {
    NoUserDateOrder noLocale;
    FakeRuntime runtime(1, '/');
    // Only the server's DateStyle matters here.
    struct DateStyleDbms : NeutralDbms {
        int32_t m_DateStyle = 2;
        int32_t GetDateStyle() override { return m_DateStyle; }
    } api;
    struct Case {
        int32_t style, withFraction;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {2, 0, "05/01/2023 10:20:30", "2023-01-05 10:20:30"},
        {2, 1, "05/01/2023 10:20:30", "2023-01-05 10:20:30.000"},
        {2, 1, "05/01/2023 10:20:30.25", "2023-01-05 10:20:30.250"},
        {0, 0, "05/01/2023 10:20:30.25", "01-05-2023 10:20:30"},
        {1, 1, "05/01/2023 10:20:30", "05-01-2023 10:20:30.000"},
        {2, 0, "05/01/2023", "2023-01-05 00:00:00"},
        {2, 0, "31/12/0001 23:59:59.pm", "0001-12-31 23:59:59"},
    };
    // withFraction 1 always adds three millisecond digits (.000 when the text has none), and 0
    // drops a fraction the text had. A pm after 23 leaves the hour at 23.
    for (const Case& c : cases) {
        api.m_DateStyle = c.style;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", c.text);
        int32_t length = -1;
        // One buffer as text and out, as the parameter binding passes it.
        EXPECT_EQ(FormatDateText(&api, kDateTime, c.withFraction, buffer, buffer, sizeof buffer, &length), 0);
        EXPECT_EQ(std::string(buffer), c.expected) << c.text;
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.expected)));
    }
    EXPECT_TRUE(runtime.Errors().empty());

    // A zero date gives an empty text and no error.
    char out[64] = "unchanged";
    int32_t length = -1;
    // A zero date with kDate gives length 0 and returns 0 without reporting anything.
    EXPECT_EQ(FormatDateText(&api, kDate, 0, "00/00/0000", out, sizeof out, &length), 0);
    EXPECT_EQ(std::string(out), "");
    EXPECT_EQ(length, 0);

    // An unreadable text raises 4523 for a date-time, 4525 for a date.
    std::snprintf(out, sizeof out, "unchanged");
    length = -1;
    // "05/01/2023 10:20" has no seconds, so both calls fail to read it and report 4523 and 4525
    // with a null message.
    EXPECT_EQ(FormatDateText(&api, kDateTime, 0, "05/01/2023 10:20", out, sizeof out, &length), -1);
    EXPECT_EQ(FormatDateText(&api, kDate, 0, "05/01/2023 10:20", out, sizeof out, &length), -1);
    // A result that does not fit is refused, not cut.
    EXPECT_EQ(FormatDateText(&api, kDate, 1, "05/01/2023", out, 23, &length), -1);
    EXPECT_EQ(std::string(out), "unchanged");
    EXPECT_EQ(length, -1);
    EXPECT_EQ(runtime.Errors(), (std::vector<std::pair<int32_t, std::string>>{
                                    {4523, "<null>"}, {4525, "<null>"}, {4525, "<null>"}}));
    // The 24-byte buffer fits the text and its terminator exactly.
    EXPECT_EQ(FormatDateText(&api, kDate, 1, "05/01/2023", out, 24, &length), 0);
    EXPECT_EQ(std::string(out), "2023-01-05 00:00:00.000");

    // Without a login the server date format is year first.
    EXPECT_EQ(FormatDateText(nullptr, kDate, 0, "05/01/2023", out, sizeof out, &length), 0);
    EXPECT_EQ(std::string(out), "2023-01-05 00:00:00");
}

TEST(FormatDateTimeForHost, RuntimeOrderAndSeparator) {
    NoUserDateOrder noLocale;
    struct Case {
        int32_t format;
        char separator;
        DateTimeParts parts;
        const char* expected;
    };
    // FormatDateTimeForHost writes the date in the runtime's format and separator, then a blank
    // and the time. Milliseconds are added as three digits only when nonzero, and a format outside
    // 0 to 2 leaves the date part empty.
    const Case cases[] = {
        {2, '-', {1, 1, 1, 0, 0, 0, 0}, "0001-01-01 00:00:00"},
        {0, '/', {2023, 1, 5, 10, 20, 30, 5}, "01/05/2023 10:20:30.005"},
        {1, '.', {2023, 1, 5, 10, 20, 30, 0}, "05.01.2023 10:20:30"},
        {9, '/', {2023, 1, 5, 10, 20, 30, 0}, " 10:20:30"},
    };
    for (const Case& c : cases) {
        FakeRuntime runtime(c.format, c.separator);
        char out[64];
        int32_t length = FormatDateTimeForHost(&c.parts, out, sizeof out);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.expected)));
    }
    FakeRuntime runtime(2, '-');
    DateTimeParts parts{2023, 1, 5, 10, 20, 30, 0};
    char out[19];
    // The 19-character result needs 20 bytes, so a 19-byte buffer returns 0 and an empty string.
    EXPECT_EQ(FormatDateTimeForHost(&parts, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "");
    // The user's date order comes before the runtime's format.
    ScopedEnv order("KVX_DATE_ORDER", "1");
    char full[32];
    // Order 1 puts the day first while the runtime's '-' separator stays.
    EXPECT_EQ(FormatDateTimeForHost(&parts, full, sizeof full), 19);
    EXPECT_EQ(std::string(full), "05-01-2023 10:20:30");
}

// For each runtime format, text written by FormatDateTimeForHost parses back to the same parts,
// including the year 1 and milliseconds of 999 and 1.
TEST(FormatDateTimeForHost, ReadsBackThroughTheRuntimeFormat) {
    NoUserDateOrder noLocale;
    const DateTimeParts values[] = {{1, 1, 1, 0, 0, 0, 0}, {2024, 2, 29, 23, 59, 59, 999}, {1999, 12, 31, 12, 0, 0, 1}};
    for (int32_t format : {0, 1, 2}) {
        // Format 1 uses '.' and the others '/', so the separator also changes with the order.
        FakeRuntime runtime(format, format == 1 ? '.' : '/');
        for (const DateTimeParts& value : values) {
            char text[64];
            FormatDateTimeForHost(&value, text, sizeof text);
            DateTimeParts back{};
            EXPECT_EQ(ParseDateWithHostFormat(text, &back, kDateTime), 1) << text;
            EXPECT_EQ(Parts(back), Parts(value)) << text;
        }
    }
}

TEST(UserDateOrder, OrderOfStrftimeFormats) {
    struct Case {
        const char* format;
        int32_t order;
    };
    // DateOrderOfFormat answers from the order of the day, month and year conversions: %D counts
    // as month first and %F as year first, and O and E modifiers and the '-' flag are skipped. -1
    // comes for year/day/month, a format lacking the year, one with no date, and the empty text.
    const Case cases[] = {
        {"%m/%d/%Y", 0}, {"%m/%d/%y", 0}, {"%D", 0},          {"%b %d, %Y", 0},
        {"%d.%m.%Y", 1}, {"%d/%m/%y", 1}, {"%e-%m-%Y", 1},    {"%Od/%Om/%Ey", 1}, {"%-d/%-m/%Y", 1},
        {"%Y-%m-%d", 2}, {"%F", 2},       {"%Y年%m月%d日", 2}, {"%Y. %m. %d.", 2},
        {"%Y/%d/%m", -1}, {"%d.%m.", -1}, {"%H:%M", -1},      {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(DateOrderOfFormat(c.format), c.order) << c.format;
    EXPECT_EQ(DateOrderOfFormat(nullptr), -1);
}

TEST(UserDateOrder, SettingFirstThenNoAnswer) {
    ScopedEnv all("LC_ALL", "C");
    // Preset to "zzz" so an unchanged buffer shows nothing was written.
    char buffer[4] = "zzz";
    {
        ScopedEnv order("KVX_DATE_ORDER", "1");
        // A valid setting is written as its digit and terminator, and the count returned includes
        // the terminator. A buffer of 1 cannot hold both, so the answer is 0.
        EXPECT_EQ(GetUserDateOrder(buffer, 2), 2);
        EXPECT_STREQ(buffer, "1");
        EXPECT_EQ(GetUserDateOrder(buffer, 1), 0);
    }
    std::strcpy(buffer, "zzz");
    // A digit outside the three orders, two digits, the empty text and an unset variable each
    // answer 0.
    for (const char* setting : {"7", "12", "", static_cast<const char*>(nullptr)}) {
        ScopedEnv order("KVX_DATE_ORDER", setting);
        EXPECT_EQ(GetUserDateOrder(buffer, 2), 0) << (setting ? setting : "unset");
    }
    ScopedEnv order("KVX_DATE_ORDER", nullptr);
    ScopedEnv missing("LC_ALL", "xx_YY.UTF-8");
    // A locale that does not exist also answers 0 and leaves the buffer as "zzz".
    EXPECT_EQ(GetUserDateOrder(buffer, 2), 0);
    EXPECT_STREQ(buffer, "zzz");
}

// Locales that define only their time category, compiled into a private
// folder (LOCPATH): one day first, one year first.
TEST(UserDateOrder, FromTheEnvironmentsTimeLocale) {
    TempDir dir;
    const std::pair<const char*, const char*> locales[] = {{"xx_DM", "%d.%m.%Y"}, {"xx_YM", "%Y-%m-%d"}};
    for (const auto& [name, format] : locales) {
        std::string source = dir.File(std::string(name) + ".def");
        std::FILE* file = std::fopen(source.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // In this template %% becomes % in the file, so the other time formats stay literal and
        // only d_fmt takes the case's format through %s.
        std::fprintf(file,
                     "LC_TIME\n"
                     "abday \"Su\";\"Mo\";\"Tu\";\"We\";\"Th\";\"Fr\";\"Sa\"\n"
                     "day \"Su\";\"Mo\";\"Tu\";\"We\";\"Th\";\"Fr\";\"Sa\"\n"
                     "abmon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
                     "mon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
                     "d_t_fmt \"%%c\"\nd_fmt \"%s\"\nt_fmt \"%%T\"\nam_pm \"\";\"\"\nt_fmt_ampm \"\"\n"
                     "END LC_TIME\n",
                     format);
        std::fclose(file);
        // Output is discarded and the exit code ignored; whether compiling worked is judged by the
        // LC_TIME file it leaves in the locale folder.
        std::string command = "localedef -c -i " + source + " -f ANSI_X3.4-1968 " + dir.File(name) + " >/dev/null 2>&1";
        (void)std::system(command.c_str());  // answers 1 for the categories it leaves out
        ASSERT_TRUE(std::ifstream(dir.File(name) + "/LC_TIME").good()) << command;
    }
    // LOCPATH makes locale lookups search this folder for xx_DM and xx_YM.
    ScopedEnv path("LOCPATH", dir.Path().c_str());
#ifdef KVX_ASAN
    // glibc does not free the folder list it splits LOCPATH into for newlocale.
    struct LeaksIgnored {
        LeaksIgnored() { __lsan_disable(); }
        ~LeaksIgnored() { __lsan_enable(); }
    } leaksIgnored;
#endif
    // ScopedEnv objects restore in reverse order at the end of the test, so these settings are
    // undone before LOCPATH.
    ScopedEnv order("KVX_DATE_ORDER", nullptr);
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv timeLocale("LC_TIME", "xx_YM");
    ScopedEnv lang("LANG", "xx_DM");
    // Room for one digit and its terminator, the size GetUserDateOrder writes.
    char buffer[2];
    // LC_TIME beats LANG here, so the year-first locale answers 2.
    EXPECT_EQ(GetUserDateOrder(buffer, 2), 2);
    EXPECT_EQ(buffer[0], '2');
    {
        ScopedEnv noTime("LC_TIME", nullptr);
        // Without LC_TIME the date order falls back to LANG and its day-first locale.
        EXPECT_EQ(GetUserDateOrder(buffer, 2), 2);
        EXPECT_EQ(buffer[0], '1');
    }
    // LC_ALL overrides LC_TIME, which still names the year-first locale.
    ScopedEnv allSet("LC_ALL", "xx_DM");
    EXPECT_EQ(GetUserDateOrder(buffer, 2), 2);
    EXPECT_EQ(buffer[0], '1');
    // KVX_DATE_ORDER comes before any locale setting.
    ScopedEnv setting("KVX_DATE_ORDER", "0");
    EXPECT_EQ(GetUserDateOrder(buffer, 2), 2);
    EXPECT_EQ(buffer[0], '0');
}

}  // namespace
