// Writing fields through DBDK_FieldPutString, DBDK_FieldPutBCD,
// DBDK_FieldFill and DBDK_FieldMap on a hand-built file: lengths in
// characters, scales, the date rules and their errors, two-digit years with
// and without an epoch, overlaps spread over their fields, fill values,
// the record-state changes and the command-trace line of a put.
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trace.h"

#include "dbdk/field_read.h"
#include "dbdk/field_write.h"
#include "support/dbdk_field_test_support.h"

namespace {

using namespace field_test;

// Build, Set, Put, Get and Value come from the shared hand-built file, so each case starts from a
// freshly built field list.
class FieldWrite : public FieldFileTest {};

// Lengths count characters, not bytes: a length of 3 holds three two-byte characters, six bytes in
// all; a length of 2 keeps a three-byte and a two-byte character and drops the "x"; trailing
// blanks are not stored; binary is cut in bytes and keeps its embedded zero.
TEST_F(FieldWrite, TextIsCutToTheFieldsLengthInCharacters) {
    struct Case {
        int32_t dataType, fieldLength, bufferLength;
        std::string text, stored;
    };
    const std::vector<Case> cases = {
        {kDfAscii, 4, 20, "abcdef", "abcd"},
        {kDfAscii, 3, 16, "\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"},
        {kDfAscii, 2, 12, "\xE2\x82\xAC\xC3\xA9x", "\xE2\x82\xAC\xC3\xA9"},
        {kDfAscii, 4, 20, "ab  ", "ab"},
        {kDfText, 5, 20, "hello world", "hello"},
        {kDfBinary, 4, 4, std::string("a\0bcd", 5), std::string("a\0bc", 4)},
    };
    for (const Case& c : cases) {
        Build({{"f", c.dataType, c.fieldLength, c.bufferLength}});
        // The explicit size lets the embedded zero of the binary case reach the field.
        DBDK_FieldPutString(kHandle, 1, c.text.data(), 0, static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(Value(1), c.stored) << c.text;
    }
}

TEST_F(FieldWrite, NumbersTakeTheFieldsScale) {
    struct Case {
        int32_t scale;
        std::string text, stored;
    };
    // Extra digits are cut, not rounded: 12.345 at scale 2 stores 12.34, and -0.001 stores 0.00
    // without a sign.
    const std::vector<Case> cases = {
        {2, "12.5", "12.50"}, {2, "12.345", "12.34"}, {0, "12.5", "12"}, {2, "7", "7.00"},
        {2, "-0.001", "0.00"}, {3, "-1.5", "-1.500"},
    };
    for (const Case& c : cases) {
        Build({{"amount", kDfNumeric, 10, 12, 10, c.scale}});
        // A nonzero value stored first, so a result such as "0.00" must come from the put itself.
        Set(1, "1");
        Put(1, c.text);
        EXPECT_EQ(Value(1), c.stored) << c.text << " at scale " << c.scale;
    }
    // The runtime's decimal separator is read as the runtime reads it.
    FakeRuntime::decimalSeparator = ',';
    // Rebuilt after the separator changes, so "12,5" is read with the comma and stored with a
    // point as 12.50.
    Build({{"amount", kDfNumeric, 10, 12, 10, 2}});
    Put(1, "12,5");
    EXPECT_EQ(Value(1), "12.50");
    // The BCD put ends in the same stored form, 3.25 with a point.
    HostNumber n = Number("3,25");
    DBDK_FieldPutBCD(kHandle, 1, &n);
    EXPECT_EQ(Value(1), "3.25");
}

// The stored values show the server forms: style 2 is year-month-day, 1 is day-month-year and 0 is
// month-day-year; "0", the empty text and 01/01/0001 clear the field, and a bare number is taken
// as a day number, 730500 giving 2000-01-01.
TEST_F(FieldWrite, DatesInEveryFormatBecomeTheServersForm) {
    struct Case {
        int32_t serverFormat, format;
        char separator;
        std::string text, stored;
    };
    const std::vector<Case> cases = {
        {2, 0, '/', "02/29/2024", "2024-02-29"},
        {2, 1, '.', "29.02.2024", "2024-02-29"},
        {2, 2, '-', "2024-02-29", "2024-02-29"},
        {1, 0, '/', "02/29/2024", "29-02-2024"},
        {0, 1, '/', "29/02/2024", "02-29-2024"},
        {2, 0, '/', "0", ""},
        {2, 0, '/', "", ""},
        {2, 0, '/', "01/01/0001", ""},
        {2, 0, '/', "12/31/3000", "3000-12-31"},  // kept, never replaced
        {2, 1, '/', "31/12/9999", "9999-12-31"},
        {2, 0, '/', "730500", "2000-01-01"},  // a day number
    };
    for (const Case& c : cases) {
        Build({{"due", kDfDate, 6, 40}});
        // A prior value, so the cases that store "" prove the put cleared the field.
        Set(1, "1999-09-09");
        api_.SetDateStyle(c.serverFormat);
        FakeRuntime::dateFormat = c.format;
        FakeRuntime::separator = c.separator;
        Put(1, c.text);
        EXPECT_EQ(Value(1), c.stored) << c.text;
        // Clearing and far years raise no error.
        EXPECT_TRUE(FakeRuntime::errors.empty()) << c.text;
    }
}

TEST_F(FieldWrite, TwoDigitYearsFollowTheEpoch) {
    Build({{"due", kDfDate, 6, 40}});
    // Without EPOCH_YEAR every two-digit year is of the 20th century.
    Put(1, "01/02/50");
    EXPECT_EQ(Value(1), "1950-01-02");
    // With EPOCH_YEAR 60 (31 December 1960) years up to 60 are of the 21st.
    file_->epochDay = FakeRuntime::DayOf(1960, 12, 31);
    Put(1, "01/02/50");
    EXPECT_EQ(Value(1), "2050-01-02");
    Put(1, "12/31/60");
    EXPECT_EQ(Value(1), "2060-12-31");
    Put(1, "01/01/61");
    EXPECT_EQ(Value(1), "1961-01-01");
    // Day numbers through PutBCD follow the same rule.
    HostNumber n{};
    FakeRuntime::FromInteger(FakeRuntime::DayOf(1950, 1, 2) - 693975, &n);
    // A BCD day number follows the same epoch rule: 2050 while epochDay is set, 1950 once it is 0.
    DBDK_FieldPutBCD(kHandle, 1, &n);
    EXPECT_EQ(Value(1), "2050-01-02");
    file_->epochDay = 0;
    DBDK_FieldPutBCD(kHandle, 1, &n);
    EXPECT_EQ(Value(1), "1950-01-02");
    FakeRuntime::FromInteger(913491 + 5000, &n);
    DBDK_FieldPutBCD(kHandle, 1, &n);
    // A day past 2500 is stored as it is; the zero day number below clears the field.
    EXPECT_EQ(Value(1), "2514-09-10");  // a day past 2500 is kept
    FakeRuntime::FromInteger(0, &n);
    DBDK_FieldPutBCD(kHandle, 1, &n);
    EXPECT_EQ(Value(1), "");
}

// A scale of 3 keeps the milliseconds; a put without a time stores only a date; a date field
// flagged as a date-time column takes a time too.
TEST_F(FieldWrite, DateTimesKeepTheirTime) {
    Build({{"stamp", kDfDateTime, 23, 40}, {"exact", kDfDateTime, 23, 40, 23, 3}, {"day", kDfDate, 6, 40}});
    Put(1, "02/29/2024 13:45:10");
    EXPECT_EQ(Value(1), "2024-02-29 13:45:10");
    Put(2, "02/29/2024 13:45:10.250");
    EXPECT_EQ(Value(2), "2024-02-29 13:45:10.250");
    Put(1, "02/28/2024");  // without a time: a date
    EXPECT_EQ(Value(1), "2024-02-28");
    file_->fields[3].isDateTimeColumn = 1;
    Put(3, "02/29/2024 08:00:00");
    EXPECT_EQ(Value(3), "2024-02-29 08:00:00");
    EXPECT_TRUE(FakeRuntime::errors.empty());
}

// Each bad date raises exactly one error and leaves the old value: 16 for text too long, 4525 for
// a bad date, 4523 for a bad date-time, and 4525 again for a date-time column kept in a date
// field.
TEST_F(FieldWrite, BadDatesRaiseAndKeepTheValue) {
    struct Case {
        int32_t dataType;
        bool dateTimeColumn;
        std::string text;
        int32_t error;
    };
    const std::vector<Case> cases = {
        {kDfDate, false, std::string(32, '1'), 16},       // longer than 31
        {kDfDate, false, "02/29/2023", 4525},              // no such day
        {kDfDate, false, "13/45/2024", 4525},
        {kDfDateTime, false, "02/30/2024 10:00:00", 4523},
        {kDfDateTime, false, "02/29/2024 xx:yy", 4523},
        {kDfDate, true, "02/29/2024 zz", 4525},
    };
    for (const Case& c : cases) {
        Build({{"d", c.dataType, 6, 40}});
        file_->fields[1].isDateTimeColumn = c.dateTimeColumn ? 1 : 0;
        Set(1, "1999-09-09");
        // Cleared for each case, so ErrorNumbers holds only this put's errors.
        FakeRuntime::errors.clear();
        Put(1, c.text);
        EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{c.error}) << c.text;
        EXPECT_EQ(Value(1), "1999-09-09") << c.text;
    }
    // A date longer than the field's buffer.
    Build({{"d", kDfDate, 6, 8}});
    FakeRuntime::errors.clear();
    Put(1, "02/29/2024");
    EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{16});
    // A number into a date kept in a date-time column.
    Build({{"d", kDfDate, 6, 40}});
    // A number cannot go into a date kept in a date-time column; the put raises 25000 with the
    // text below.
    file_->fields[1].isDateTimeColumn = 1;
    FakeRuntime::errors.clear();
    HostNumber n = Number("730500");
    DBDK_FieldPutBCD(kHandle, 1, &n);
    ASSERT_EQ(FakeRuntime::errors.size(), 1u);
    EXPECT_EQ(FakeRuntime::errors[0].number, 25000);
    EXPECT_EQ(FakeRuntime::errors[0].text, "Datetime fields must be extracted to an ASCII field");
}

// Putting an equal value changes nothing; a different value marks a found record changed and sets
// bufferChanged.
TEST_F(FieldWrite, ChangesMarkTheFoundRecordChanged) {
    Build({{"name", kDfAscii, 4, 20}, {"qty", kDfNumeric, 4, 6}});
    Set(1, "ab");
    file_->recordState = kRecordFound;
    Put(1, "ab");
    EXPECT_EQ(file_->recordState, kRecordFound);
    EXPECT_EQ(file_->bufferChanged, 0);
    Put(1, "cd");
    EXPECT_EQ(file_->recordState, kRecordChanged);
    EXPECT_EQ(file_->bufferChanged, 1);
    // No current record: the state stays, the buffer holds values.
    file_->recordState = kNoRecord;
    file_->bufferChanged = 0;
    HostNumber n = Number("5");
    DBDK_FieldPutBCD(kHandle, 2, &n);
    EXPECT_EQ(Value(2), "5");
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(file_->bufferChanged, 1);
    // RECNUM put on a found record: a new record.
    file_->hasRecnum = 1;
    file_->recordState = kRecordFound;
    // A RECNUM put on a found record drops it to kNoRecord and remembers it in recordWasFound.
    Put(0, "17");
    EXPECT_EQ(Value(0), "17");
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(file_->recordWasFound, 1);
}

// Without RECNUM, field 0 writes the primary key: a one-field key takes the whole text, and "0"
// leaves it untouched.
TEST_F(FieldWrite, FieldZeroWithoutRecnumFillsTheKey) {
    Build({{"code", kDfAscii, 3, 16}, {"line", kDfNumeric, 4, 6}});
    PrimaryIndex({1});
    Put(0, "ab");
    EXPECT_EQ(Value(1), "ab");
    Put(0, "0");  // "0" changes nothing
    EXPECT_EQ(Value(1), "ab");
    PrimaryIndex({1, 2});
    // The text is split by buffer lengths: 16 characters for code, then 6 for line.
    Put(0, "xy" + std::string(14, ' ') + "12    ");
    EXPECT_EQ(Value(1), "xy");
    EXPECT_EQ(Value(2), "12");
    HostNumber n = Number("3");
    PrimaryIndex({2, 1});
    // With the key order 2 then 1, a BCD put on field 0 lands in field 2, the first key field.
    DBDK_FieldPutBCD(kHandle, 0, &n);
    EXPECT_EQ(Value(2), "3");
}

// A put into an overlap spreads its record bytes over the fields it covers, and reading the
// overlap gives the same bytes back.
TEST_F(FieldWrite, OverlapsSpreadOverTheirFieldsAndReadBack) {
    Build({{"code", kDfAscii, 3, 16},
           {"qty", kDfNumeric, 4, 6, 4, 0},
           {"due", kDfDate, 6, 40},
           {"price", kDfNumeric, 6, 8, 6, 2},
           {"all", kDfOverlap, 11, 64},
           {"inner", kDfOverlap, 3, 16}});
    Overlap(5, 1, 4);
    Overlap(6, 1, 2, 2, 1);
    const std::string bytes("xy \x10\x42\x83\x05\x01\x00\x07\x25", 11);
    DBDK_FieldPutString(kHandle, 5, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(Value(1), "xy");
    EXPECT_EQ(Value(2), "42");
    EXPECT_EQ(Value(3), "2000-01-02");
    EXPECT_EQ(Value(4), "-7.25");
    EXPECT_EQ(Get(5), bytes);
    // A partial overlap changes only its own bytes.
    DBDK_FieldPutString(kHandle, 6, "Z \x20", 0, 3);
    EXPECT_EQ(Value(1), "xZ");
    EXPECT_EQ(Value(2), "1042");  // its first record byte became 0x20
    EXPECT_EQ(Get(6), std::string("Z \x20", 3));
}

// A low value of 1 asks for the lowest value and 0 for the highest; numbers take their digits and
// scale, so 6 digits at scale 2 give 9999.99, and 10 digits give the int32 limits.
TEST_F(FieldWrite, FillsGiveEachTypesLowestAndHighestValue) {
    Build({{"name", kDfAscii, 3, 16},
           {"id", kDfAscii, 36, 148, 36, 0, 2950},
           {"amount", kDfNumeric, 6, 8, 6, 2, 1700},
           {"count", kDfNumeric, 10, 11, 10, 0, 23},
           {"due", kDfDate, 6, 40},
           {"stamp", kDfDateTime, 23, 40},
           {"both", kDfOverlap, 9, 40}});
    Overlap(7, 1, 4);
    // The connection's lowest and highest characters feed the text fills; the high text fill
    // repeats the highest character once per character of the length, 3 here.
    api_.ConnectionManager().m_LowestCharacter = 0x20;
    api_.ConnectionManager().m_HighestCharacter = 0xBFBFEF;  // U+FFFF as UTF-8
    struct Case {
        int32_t field, low;
        std::string value;
    };
    const std::vector<Case> cases = {
        {1, 1, ""},  // one blank: the empty text
        {1, 0, "\xEF\xBF\xBF\xEF\xBF\xBF\xEF\xBF\xBF"},
        {2, 1, "00000000-0000-0000-0000-000000000000"},
        {2, 0, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {3, 1, "-9999.99"},
        {3, 0, "9999.99"},
        {4, 1, "-2147483648"},
        {4, 0, "2147483647"},
        {5, 1, ""},
        {5, 0, "2500-12-31"},
        {6, 1, ""},  // the empty date-time
        {6, 0, "2500-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        DBDK_FieldFill(kHandle, c.field, c.low);
        EXPECT_EQ(Value(c.field), c.value) << "field " << c.field << (c.low ? " low" : " high");
    }
    // Filling the overlap fills each field it covers, here fields 1 to 4 with their highest
    // values.
    DBDK_FieldFill(kHandle, 7, 0);
    EXPECT_EQ(Value(1), "\xEF\xBF\xBF\xEF\xBF\xBF\xEF\xBF\xBF");
    EXPECT_EQ(Value(4), "2147483647");
    // Field 0 without RECNUM is left alone; RECNUM takes eight nines.
    DBDK_FieldFill(kHandle, 0, 1);
    EXPECT_EQ(Value(0), "");
    file_->hasRecnum = 1;
    DBDK_FieldFill(kHandle, 0, 0);
    EXPECT_EQ(Value(0), "99999999");
    // BuildFillText returns the count written, capped at 63999 however many are asked for.
    EXPECT_EQ(BuildFillText(3, 'a'), 3);
    EXPECT_STREQ(FillText(), "aaa");
    EXPECT_EQ(BuildFillText(100000, 'a'), 63999);
}

// Names match without regard to case; "recnum" maps to field 0 but raises 4100 while the file has
// no RECNUM; an empty name and a nonzero third argument both return 0, the latter raising 4110.
TEST_F(FieldWrite, FieldMapFindsFieldsByName) {
    Build({{"Name", kDfAscii, 4, 20}, {"qty", kDfNumeric, 4, 6}});
    EXPECT_EQ(DBDK_FieldMap(kHandle, "QTY", 0), 2);
    EXPECT_EQ(DBDK_FieldMap(kHandle, "name", 0), 1);
    EXPECT_TRUE(FakeRuntime::errors.empty());
    file_->fields[0].fieldName = strdup("RECNUM");
    EXPECT_EQ(DBDK_FieldMap(kHandle, "recnum", 0), 0);
    EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{4100});
    file_->hasRecnum = 1;
    FakeRuntime::errors.clear();
    EXPECT_EQ(DBDK_FieldMap(kHandle, "recnum", 0), 0);
    EXPECT_TRUE(FakeRuntime::errors.empty());
    EXPECT_EQ(DBDK_FieldMap(kHandle, "", 0), 0);
    EXPECT_EQ(DBDK_FieldMap(kHandle, "name", 1), 0);
    EXPECT_EQ(ErrorNumbers(), (std::vector<int32_t>{4100, 4110}));
}

// OEM text is stored in its ANSI form and turned back to OEM on read, padded to the length of 4.
TEST_F(FieldWrite, OemTextIsStoredAsAnsi) {
    Build({{"name", kDfAscii, 4, 20}});
    file_->oemToAnsi = 1;
    Put(1, "\x82t\x82");
    EXPECT_EQ(Value(1), "\xE9t\xE9");
    EXPECT_EQ(Get(1), "\x82t\x82 ");
}

// The command trace and the trace of the field entry points, as a replayed
// program and a reader see them.
class FieldTrace : public FieldFileTest {
protected:
    // The trace files are named after the test in the temporary folder; the trace lock is held
    // while they are removed and the sinks are replaced.
    void SetUp() override {
        FieldFileTest::SetUp();
        const std::string base = ::testing::TempDir() + "field_trace_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        commands_ = base + "_cmd.txt";
        main_ = base + ".txt";
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        // Left by an earlier run: these sinks write no header to know them by.
        std::remove(commands_.c_str());
        std::remove(main_.c_str());
        g_Tracer.m_CommandSink = MakeTraceSink(commands_.c_str());
        g_Tracer.m_MainSink = MakeTraceSink(main_.c_str());
        g_Tracer.m_On = true;
        g_Tracer.m_Level = 1;
    }
    // The tracer is closed before the base fixture tears the file down.
    void TearDown() override {
        g_Tracer.Close();
        FieldFileTest::TearDown();
    }
    // Both sinks are flushed so the file holds every line, then the " hh:mm:ss.mmm> " stamp at
    // each line start is removed so the expected text can be fixed.
    static std::string Read(const std::string& path) {
        g_Tracer.m_CommandSink->Flush();
        g_Tracer.m_MainSink->Flush();
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return std::regex_replace(text.str(), std::regex(R"((^|\n) \d\d:\d\d:\d\d\.\d\d\d> )"), "$1");
    }
    std::string commands_, main_;
};

// Each entry point writes one command line; quotes and line ends in a put become Character terms,
// so the replayed program sees the same value.
TEST_F(FieldTrace, EveryCallIsOneLineOfTheReplayedProgram) {
    Build({{"name", kDfAscii, 10, 44}, {"due", kDfDate, 6, 40}});
    Put(1, "say \"hi\"\nnow");
    Get(1);
    HostNumber n = Number("730500");
    DBDK_FieldPutBCD(kHandle, 2, &n);
    DBDK_FieldFill(kHandle, 2, 1);
    Put(2, "12/31/3000");
    EXPECT_EQ(Read(commands_),
              "Set_field_value 7 1 to (\"say \" + Character(34) + \"hi\" + Character(34) + Character(10) + \"now\")\n"
              "Get_Field_Value 7 1 to VarStr\n"
              "Set_field_value 7 2 to 730500\n"
              "fill_field 7 2 with 1\n"
              "Set_field_value 7 2 to \"12/31/3000\"\n");
    const std::string trace = Read(main_);
    // The main trace writes the raw value, so its line end splits the entry.
    EXPECT_NE(trace.find("PutString: (7,1) orders.name =\"say \"hi\"\n"), std::string::npos) << trace;
    // The read value is cut to the field's length of 10 characters.
    EXPECT_NE(trace.find("GetString: (7,1) orders.name ='say \"hi\"\nn'\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("StringLength: '10'\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("PutBCD: (7,2) orders.due ='730500'\nDF_DATE_FORMAT: DF_DATE_USA\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("FieldFill: due LOWVALUE\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("is been replaced"), std::string::npos) << "a date past 2500 is kept: " << trace;
}

// Plain text is quoted as it is; each quote, line end or zero byte becomes Character(n), joined
// with "+" and wrapped in parentheses; the size argument counts the bytes, so an embedded zero is
// included and the empty text gives "".
TEST(CommandTraceLiteral, QuotesAndLineEndsCannotChangeTheReplayedProgram) {
    EXPECT_EQ(CommandTraceLiteral("abc", 3), "\"abc\"");
    EXPECT_EQ(CommandTraceLiteral("a\"b", 3), "(\"a\" + Character(34) + \"b\")");
    EXPECT_EQ(CommandTraceLiteral("\"\n", 2), "(Character(34) + Character(10))");
    EXPECT_EQ(CommandTraceLiteral("x\"\nabort", 8), "(\"x\" + Character(34) + Character(10) + \"abort\")");
    EXPECT_EQ(CommandTraceLiteral(std::string("a\0b", 3).c_str(), 3), "(\"a\" + Character(0) + \"b\")");
    EXPECT_EQ(CommandTraceLiteral("", 0), "\"\"");
}

}  // namespace
