// Reading fields through DBDK_FieldGetString and DBDK_FieldGetBCD on a
// hand-built file: padding, offsets and sizes, dates in every runtime
// format, the year cap and the two-digit-year display, date-times, overlap
// fields as packed record bytes, OEM text (one switch with the filters)
// and the deselected-field error.
// Every read checks that nothing lands behind the caller's size + 1 bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/field_read.h"
#include "dbdk/table_filter.h"
#include "support/dbdk_field_test_support.h"
#include "runtime/settings.h"

namespace {

using namespace field_test;

class FieldRead : public FieldFileTest {};

TEST_F(FieldRead, AsciiPadsByCharactersWithinOffsetAndSize) {
    struct Case {
        int32_t fieldLength;
        std::string value;
        int32_t offset, size;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {10, "abc", 0, 0, "abc       "},
        {10, "abc", 0, 5, "abc  "},
        {10, "abc", 1, 0, "bc        "},
        {10, "abcdef", 0, 4, "abcd"},
        {3, "\xC3\xA9" "b", 0, 0, "\xC3\xA9" "b "},  // two characters in three bytes, one blank
        {4, "\xC3\xA9\xC3\xA9", 0, 3, "\xC3\xA9\xC3"},
        // Characters that straddle or follow the eight-byte steps of the count.
        {12, "abcdefg\xC3\xA9hij", 0, 0, "abcdefg\xC3\xA9hij "},
        {20, "abcdefghijklmno\xC3\xA9\xC3\xA9", 0, 0, "abcdefghijklmno\xC3\xA9\xC3\xA9   "},
        {10, "abc", 3, 0, ""},
        {10, "abc", 7, 0, ""},
        {5, "", 0, 0, "     "},
    };
    for (const Case& c : cases) {
        Build({{"name", kDfAscii, c.fieldLength, 4 * c.fieldLength + 4}});
        Set(1, c.value);
        const int32_t size = c.size ? c.size : 64;  // the guard sits behind size + 1 bytes
        std::vector<char> buffer(static_cast<size_t>(size) + 17, '#');
        const int32_t n = DBDK_FieldGetString(kHandle, 1, buffer.data(), c.offset, c.size);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), c.expected) << c.value << " " << c.offset;
        EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
        for (size_t i = static_cast<size_t>(size) + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
    }
}

TEST_F(FieldRead, NumbersAndTextsAreNotPadded) {
    Build({{"amount", kDfNumeric, 8, 10, 8, 2}, {"notes", kDfText, 100, 404}, {"data", kDfBinary, 10, 10}});
    Set(1, "-12.50");
    Set(2, "line one\nline two");
    Set(3, std::string("a\0b", 3));
    EXPECT_EQ(Get(1), "-12.50");
    EXPECT_EQ(Get(1, 3), ".50");
    EXPECT_EQ(Get(1, 0, 3), "-12");
    EXPECT_EQ(Get(2, 0, 8), "line one");
    EXPECT_EQ(Get(3), std::string("a\0b", 3));
    file_->fields[2].valueState = kValueEmpty;  // an emptied text reads as nothing
    EXPECT_EQ(Get(2), "");
}

TEST_F(FieldRead, DatesInTheRuntimesFormat) {
    struct Case {
        int32_t serverFormat;
        std::string value;
        int32_t format;
        char separator;
        bool twoDigits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {2, "2024-02-29", 0, '/', false, "02/29/2024"},
        {2, "2024-02-29", 1, '.', false, "29.02.2024"},
        {2, "2024-02-29", 2, '-', false, "2024-02-29"},
        {1, "29-02-2024", 0, '/', false, "02/29/2024"},
        {0, "02-29-2024", 1, '/', false, "29/02/2024"},
        {2, "0001-01-01", 0, '/', false, ""},
        {1, "01-01-0001", 0, '/', false, ""},
        {2, "2024-1", 0, '/', false, ""},
        {2, "3000-06-01", 0, '/', false, "06/01/3000"},  // kept, not read as 2500
        {2, "3000-06-01", 2, '-', false, "3000-06-01"},
        // The two-digit-year display: the 20th and 21st centuries only.
        {2, "1950-03-04", 0, '/', true, "03/04/50"},
        {2, "2024-02-29", 0, '/', true, "02/29/24"},
        {2, "2000-01-01", 0, '/', true, "01/01/2000"},
        {2, "2000-01-02", 0, '/', true, "01/02/00"},
        {2, "1850-07-01", 0, '/', true, "07/01/1850"},
        {2, "2150-07-01", 0, '/', true, "07/01/2150"},
    };
    for (const Case& c : cases) {
        Build({{"due", kDfDate, 6, 40}});
        api_.SetDateStyle(c.serverFormat);
        FakeRuntime::dateFormat = c.format;
        FakeRuntime::separator = c.separator;
        file_->fields[1].twoDigitYear = c.twoDigits ? 1 : 0;
        Set(1, c.value);
        EXPECT_EQ(Get(1), c.expected) << c.value << " in format " << c.format;
    }
    // Offset and size cut the runtime's text.
    api_.SetDateStyle(2);
    FakeRuntime::dateFormat = 0;
    FakeRuntime::separator = '/';
    file_->fields[1].twoDigitYear = 0;
    Set(1, "2024-02-29");
    EXPECT_EQ(Get(1, 3, 0), "29/2024");
    EXPECT_EQ(Get(1, 0, 5), "02/29");
    // The table's own switch works like the field's.
    file_->twoDigitYear = 1;
    EXPECT_EQ(Get(1), "02/29/24");
}

TEST_F(FieldRead, DateTimesInTheUsersOrderAndCutToTheBuffer) {
    Build({{"stamp", kDfDateTime, 23, 40}, {"day", kDfDate, 6, 40}});
    Set(1, "2024-02-29 13:45:10.250");
    EXPECT_EQ(Get(1), "02/29/2024 13:45:10.250");
    setenv("KVX_DATE_ORDER", "1", 1);
    FakeRuntime::separator = '.';
    EXPECT_EQ(Get(1), "29.02.2024 13:45:10.250");
    EXPECT_EQ(Get(1, 0, 10), "29.02.2024");
    EXPECT_EQ(Get(1, 0, 1), "2");
    Set(1, "");
    EXPECT_EQ(Get(1), "");
    // A date kept in a date-time column reads in the runtime's date format.
    file_->fields[2].isDateTimeColumn = 1;
    Set(2, "2024-02-29 00:00:00");
    EXPECT_EQ(Get(2), "02.29.2024 00:00:00");
}

TEST_F(FieldRead, OverlapsReadAsTheRecordBytesOfTheirFields) {
    Build({{"code", kDfAscii, 3, 16},
           {"qty", kDfNumeric, 4, 6, 4, 0},
           {"due", kDfDate, 6, 40},
           {"price", kDfNumeric, 6, 8, 6, 2},
           {"all", kDfOverlap, 14, 64},
           {"qtyonly", kDfOverlap, 2, 8},
           {"inner", kDfOverlap, 4, 16}});
    Overlap(5, 1, 4);
    Overlap(6, 2, 2);
    Overlap(7, 1, 2, 2, 1);  // from byte 2 of code to byte 1 of qty
    Set(1, "ab");
    Set(2, "12");
    Set(3, "2000-01-01");
    Set(4, "-3.5");
    EXPECT_EQ(Get(6), std::string("\x10\x12", 2));
    EXPECT_EQ(Get(5), std::string("ab \x10\x12\x83\x05\x00\x00\x03\x50", 11));
    EXPECT_EQ(Get(7), std::string("b \x10", 3));
    EXPECT_EQ(Get(5, 3), std::string("\x10\x12\x83\x05\x00\x00\x03\x50", 8));
    // Empty fields: blanks for text, zero for numbers and dates.
    Set(1, "");
    Set(2, "");
    Set(3, "");
    EXPECT_EQ(Get(5).substr(0, 8), std::string("   \x10\x00\x10\x00\x00", 8));
}

TEST_F(FieldRead, OemTablesTranslateTextButNotBinaryOrOverlaps) {
    Build({{"name", kDfAscii, 4, 20}, {"data", kDfBinary, 4, 4}});
    Set(1, "\xE9t\xE9");  // "été" in the ANSI code page
    Set(2, "\xE9");
    EXPECT_EQ(Get(1), "\xE9t\xE9 ");
    file_->oemToAnsi = 1;
    EXPECT_EQ(Get(1), "\x82t\x82 ");
    EXPECT_EQ(Get(2), "\xE9");
    file_->oemToAnsi = 0;
    g_DriverSettings.m_AnsiFormat = false;
    EXPECT_EQ(Get(1), "\x82t\x82 ");
    g_DriverSettings.m_AnsiFormat = true;
}

TEST_F(FieldRead, OneCharacterFormatTurnsFieldReadsAndFiltersTogether) {
    Build({{"name", kDfAscii, 4, 20}});
    Set(1, "\xE9t\xE9");  // "\xE9t\xE9" is "été" in the ANSI code page, '\x81' is "ü" in OEM
    struct Case {
        bool ansi;
        std::string read, filter;
    };
    const Case cases[] = {{true, "\xE9t\xE9 ", "and (name = '\x81')"}, {false, "\x82t\x82 ", "and (name = '\xFC')"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ansi ? "Ansi" : "OEM");
        g_DriverSettings.m_AnsiFormat = c.ansi;
        EXPECT_EQ(Get(1), c.read);
        SetTableFilter(file_, "name = '\x81'");
        EXPECT_EQ(std::string(file_->filterText ? file_->filterText : ""), c.filter);
    }
    g_DriverSettings.m_AnsiFormat = true;
}

TEST_F(FieldRead, DeselectedFieldRaisesUnlessSilenced) {
    Build({{"name", kDfAscii, 4, 20}});
    Set(1, "ab");
    file_->fields[1].deselected = 1;
    EXPECT_EQ(Get(1), "ab  ");
    ASSERT_EQ(FakeRuntime::errors.size(), 1u);
    EXPECT_EQ(FakeRuntime::errors[0].number, 25000);
    EXPECT_EQ(FakeRuntime::errors[0].text, "orders.name was defined to do not receive a value during a FIND");
    FakeRuntime::errors.clear();
    FieldReadExclusionSwitch = 1;
    EXPECT_EQ(Get(1), "ab  ");
    FieldReadExclusionSwitch = 0;
    EXPECT_TRUE(FakeRuntime::errors.empty());
}

TEST_F(FieldRead, FieldZeroReadsRecnumOrTheKey) {
    Build({{"code", kDfAscii, 3, 16}, {"line", kDfNumeric, 4, 6}});
    file_->hasRecnum = 1;
    EXPECT_EQ(Get(0), "0");
    Set(0, "42");
    EXPECT_EQ(Get(0), "42");
    // Without RECNUM a one-field primary key stands behind field 0 ...
    file_->hasRecnum = 0;
    PrimaryIndex({1});
    Set(1, "ab");
    EXPECT_EQ(Get(0), "ab ");
    // ... and a longer one reads as the RowID, cut to the buffer.
    PrimaryIndex({1, 2});
    Set(2, "7");
    EXPECT_EQ(Get(0), "ab" + std::string(14, ' ') + "7" + std::string(5, ' '));
    EXPECT_EQ(Get(0, 0, 5), "ab  ");  // size - 1 bytes
}

TEST_F(FieldRead, GetBcdGivesTheRuntimesNumbers) {
    Build({{"amount", kDfNumeric, 8, 10, 8, 2}, {"due", kDfDate, 6, 40}, {"name", kDfAscii, 4, 20}});
    auto bcd = [&](int32_t k) {
        HostNumber n{};
        n.hi = -1;
        DBDK_FieldGetBCD(kHandle, k, &n);
        return Text(n);
    };
    Set(1, "-12.50");
    EXPECT_EQ(bcd(1), "-12.5");
    FakeRuntime::decimalSeparator = ',';
    EXPECT_EQ(bcd(1), "-12,5");
    FakeRuntime::decimalSeparator = '.';
    Set(2, "2000-01-01");
    EXPECT_EQ(bcd(2), "730500");
    Set(2, "2000-01-02");
    file_->fields[2].twoDigitYear = 1;
    EXPECT_EQ(bcd(2), "1");
    Set(2, "0001-01-01");
    EXPECT_EQ(bcd(2), "0");
    Set(2, "3000-01-01");
    file_->fields[2].twoDigitYear = 0;
    EXPECT_EQ(bcd(2), std::to_string(FakeRuntime::DayOf(3000, 1, 1)));
    Set(3, "12");
    EXPECT_EQ(bcd(3), "0");
    FakeRuntime::dateFormat = 1;  // the runtime's date format does not change the number
    Set(2, "2024-02-29");
    EXPECT_EQ(bcd(2), std::to_string(FakeRuntime::DayOf(2024, 2, 29)));
}

TEST_F(FieldRead, RowIdRefreshIsNeededOnlyForAFoundRowsMissingColumns) {
    Build({{"name", kDfAscii, 4, 20}});
    EXPECT_FALSE(NeedsRowIdRefresh(file_, 1));
    char rowId[] = "x";
    file_->currentRowId = strdup(rowId);
    file_->currentRowIdLength = 1;
    EXPECT_FALSE(NeedsRowIdRefresh(file_, 1));
    file_->fields[1].valueState = kValueStale;
    EXPECT_TRUE(NeedsRowIdRefresh(file_, 1));
    file_->fields[1].deselected = 1;
    EXPECT_FALSE(NeedsRowIdRefresh(file_, 1));
    file_->fields[1].deselected = 0;
    file_->fields[1].nativeField = -1;
    EXPECT_FALSE(NeedsRowIdRefresh(file_, 1));
}

TEST_F(FieldRead, TwoDigitYearDisplayKeepsDatesOutsideTheTwoCenturies) {
    EXPECT_EQ(TwoDigitYearDisplay(730501), 1);
    EXPECT_EQ(TwoDigitYearDisplay(730500), 730500);
    EXPECT_EQ(TwoDigitYearDisplay(693976), 1);
    EXPECT_EQ(TwoDigitYearDisplay(693975), 693975);
    EXPECT_EQ(TwoDigitYearDisplay(730500 + 36524), 36524);
    EXPECT_EQ(TwoDigitYearDisplay(730500 + 36525), 730500 + 36525);
    EXPECT_EQ(TwoDigitYearDisplay(0), 0);
}

}  // namespace
