// Storing values into fields, the values of inverse-key columns, overlap
// values and the reading of a column again, on a hand-built file record
// with a small stand-in for the runtime.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"

namespace {

// The runtime's side: errors, date attributes and day numbers (0001-01-01
// is day 0, 2000-01-01 day 730500).
struct FakeHost {
    // Numbers that the code under test passes to ReportError, in call order. The tests compare
    // this list to learn whether a put was refused and with which error.
    static inline std::vector<int32_t> errors;
    static inline int32_t dateFormat = 2;
    static inline int32_t separator = '-';
    static inline std::vector<int32_t> formatsSet;
    static inline std::vector<std::string> datesRead;

    static void Report(int32_t number, const char*) { errors.push_back(number); }
    // Answers only the date-format and date-separator attributes from the statics, and 0 for any
    // other id, so the tests steer date reading by setting dateFormat and separator.
    static int32_t Get(int32_t, int32_t, int32_t, int32_t id) {
        return id == DF_DATE_FORMAT ? dateFormat : id == DF_DATE_SEPARATOR ? separator : 0;
    }
    // Records only writes of the date format, and keeps dateFormat in step so later DayNumber
    // calls read in the order just set.
    static void Set(int32_t, int32_t, int32_t, int32_t id, int32_t value) {
        if (id != DF_DATE_FORMAT) return;
        formatsSet.push_back(value);
        dateFormat = value;
    }
    // Reads three numbers joined by any single characters (s1 and s2 are never checked). Format 2
    // reads year-month-day, 1 day-month-year and 0 month-day-year. Text that does not give five
    // items, or a month or day out of range, yields 0.
    static int32_t DayNumber(const char* text) {
        datesRead.push_back(text);
        int a = 0, b = 0, c = 0;
        char s1 = 0, s2 = 0;
        if (std::sscanf(text, "%d%c%d%c%d", &a, &s1, &b, &s2, &c) != 5) return 0;
        int y = dateFormat == 2 ? a : c, m = dateFormat == 0 ? a : b, d = dateFormat == 0 ? b : dateFormat == 1 ? a : c;
        if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
        long aa = (14 - m) / 12, yy = y + 4800 - aa, mm = m + 12 * aa - 3;
        long julian = d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
        if (julian == 1721426) return 0;
        int century = (y - 1) / 100;
        return static_cast<int32_t>(julian - 1721060 + century - century / 4);
    }
    // Only hi carries the value, and ToText prints just hi as a decimal integer, so numbers pass
    // through these two unchanged as whole numbers.
    static void FromInteger(int32_t value, HostNumber* number) { number->hi = value; }
    static void ToText(const HostNumber* number, char* text, int32_t, int32_t) {
        std::snprintf(text, 32, "%lld", static_cast<long long>(number->hi));
    }
};

// A login whose server read answers from the test.
class FakeApi : public CPgSqlApi {
public:
    // A null answer makes the server read find nothing, which LoadColumnValue turns into an empty
    // value; databases and columns record each call's argument in order.
    const char* answer = nullptr;
    std::vector<int32_t> databases, columns;
    bool SelectDatabaseByIndex(int32_t index) override {
        databases.push_back(index);
        return true;
    }
    const char* SelectWhere(CTableDefinition*, int32_t column) override {
        columns.push_back(column);
        return answer;
    }
};

struct FieldShape {
    const char* name;
    int32_t dataType;
    int32_t typeOid;
    // A single length sets both fieldLength and dfPrecision, so a numeric of length 4 and scale 2
    // allows two integer digits.
    int32_t length;  // fieldLength and dfPrecision
    int32_t scale;
    int32_t bufferLength;
};

class FieldValuesTest : public ::testing::Test {
protected:
    // The statics outlive each test, so they are reset here before the function pointers are
    // installed and globals_ replaces the global table; the previous table is saved for TearDown.
    void SetUp() override {
        FakeHost::errors.clear();
        FakeHost::formatsSet.clear();
        FakeHost::datesRead.clear();
        FakeHost::dateFormat = 2;
        FakeHost::separator = '-';
        globals_.ReportError = &FakeHost::Report;
        globals_.AttributeGetNumeric = &FakeHost::Get;
        globals_.AttributeSetNumeric = &FakeHost::Set;
        globals_.DateTextToNumber = &FakeHost::DayNumber;
        globals_.IntegerToNumber = &FakeHost::FromInteger;
        globals_.NumberToText = &FakeHost::ToText;
        saved_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
    }
    void TearDown() override {
        FreeDriverFile(file_);
        g_LoaderGlobals = saved_;
    }

    // Fields 1..n; field 0 is the placeholder.
    void Build(const std::vector<FieldShape>& shapes) {
        // The array holds numFields plus one entries, because field 0 is the placeholder and
        // fields 1 to n are used.
        file_->numFields = static_cast<int32_t>(shapes.size());
        file_->fields = static_cast<CDriverField*>(std::calloc(shapes.size() + 1, sizeof(CDriverField)));
        for (size_t i = 0; i <= shapes.size(); ++i) {
            CDriverField& f = file_->fields[i];
            f.fieldNum = static_cast<int32_t>(i);
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            if (i == 0) continue;
            const FieldShape& s = shapes[i - 1];
            f.fieldName = strdup(s.name);
            f.dataType = s.dataType;
            f.nativeDataType = s.typeOid;
            f.fieldLength = f.dfPrecision = s.length;
            f.dfScale = s.scale;
            f.bufferLength = s.bufferLength;
            // Field i reads column i minus 1; field 1's re-read therefore asks for column 0.
            f.nativeField = static_cast<int32_t>(i) - 1;
            // The buffer gets one byte more than bufferLength and is zeroed, so a full value is
            // still terminated.
            f.value = static_cast<char*>(std::calloc(static_cast<size_t>(s.bufferLength) + 1, 1));
        }
    }
    // Gives field k an inverse-key column of the kind, of the column type.
    void AddKey(int32_t k, int32_t kind, int32_t typeOid, int32_t bufferLength = 8) {
        // The entry takes the next free slot; the array grows by one on each call and the new slot
        // is zeroed, leaving valueLength at 0.
        int32_t entry = file_->numInvKFields++;
        file_->inverseKeyColumns = static_cast<CInverseKeyColumn*>(
            std::realloc(file_->inverseKeyColumns, sizeof(CInverseKeyColumn) * static_cast<size_t>(entry + 1)));
        CInverseKeyColumn& c = file_->inverseKeyColumns[entry];
        std::memset(&c, 0, sizeof c);
        c.invkName = strdup("key");
        c.value = static_cast<char*>(std::calloc(static_cast<size_t>(bufferLength) + 1, 1));
        c.bufferLength = bufferLength;
        c.nativeDataType = typeOid;
        c.invFromFieldNum = k;
        CDriverField& f = file_->fields[k];
        // inverseKeyField always points at the newest entry, while the kind picks the slot: 0
        // upper case, 1 descending, 2 both.
        f.inverseKeyField = entry;
        (kind == 0 ? f.inverseKeyC : kind == 1 ? f.inverseKeyD : f.inverseKeyB) = entry;
    }
    void SetValue(int32_t k, const char* text) {
        CDriverField& f = file_->fields[k];
        // strcpy needs text that fits the field's buffer; an empty text marks the field empty but
        // still not null, and clears changed.
        std::strcpy(f.value, text);
        f.valueLength = static_cast<int32_t>(std::strlen(text));
        f.valueState = f.valueLength ? kValueSet : kValueEmpty;
        f.notNull = 1;
        f.changed = 0;
    }
    int32_t Put(int32_t k, const std::string& text) {
        // The explicit length lets text with embedded zero bytes reach PutFieldValue whole.
        return PutFieldValue(file_, k, text.c_str(), static_cast<int32_t>(text.size()));
    }
    std::string Value(int32_t k) const {
        const CDriverField& f = file_->fields[k];
        return std::string(f.value, static_cast<size_t>(f.valueLength));
    }
    std::string Key(int32_t k, int32_t kind) const {
        const CDriverField& f = file_->fields[k];
        // Reads the entry for one kind; that kind must have been added with AddKey, else the index
        // is -1.
        int32_t entry = kind == 0 ? f.inverseKeyC : kind == 1 ? f.inverseKeyD : f.inverseKeyB;
        const CInverseKeyColumn& c = file_->inverseKeyColumns[entry];
        return std::string(c.value, static_cast<size_t>(c.valueLength));
    }
    std::string KeyOf(int32_t k, int32_t kind, const std::string& value, int32_t emptyLow = 0) {
        // One call fills every inverse-key column of field k; the helper then returns only the
        // kind asked for.
        ComputeInverseKeyValues(file_, value.c_str(), static_cast<int32_t>(value.size()), k, emptyLow);
        return Key(k, kind);
    }

    LoaderGlobals globals_{};
    LoaderGlobals* saved_ = nullptr;
    FakeApi api_;
    CDriverFile* file_ = nullptr;
};

// ---- storing values ----

TEST_F(FieldValuesTest, NumericChangesAreDecidedDigitByDigit) {
    // AMOUNT is numeric(22,8) in a 24-byte buffer; PRICE is numeric(8,2) in a 10-byte buffer.
    Build({{"AMOUNT", kDfNumeric, kPgNumeric, 22, 8, 24}, {"PRICE", kDfNumeric, kPgNumeric, 8, 2, 10}});
    struct Case {
        int32_t field;
        const char* current;
        const char* text;
        int32_t changed;
        const char* stored;
    };
    // For example "1.239" into PRICE is cut to the scale of 2 as "1.23". That differs from "1.5"
    // digit by digit, so it is stored and marked changed. "5.001" cuts to "5.00", which equals the
    // current value, so nothing changes.
    const std::vector<Case> cases = {
        {2, "5.00", "5", 0, "5.00"},
        {2, "5.00", "5.001", 0, "5.00"},  // decimals beyond the scale are cut
        {2, "1.5", "1.239", 1, "1.23"},
        {2, "0.00", "-0", 0, "0.00"},
        {2, "12.30", "12.3", 0, "12.30"},
        // Beyond the 15th significant digit a double would call these equal.
        {1, "12345678901234.12345678", "12345678901234.12345679", 1, "12345678901234.12345679"},
        {1, "123456789012.3456", "123456789012.3457", 1, "123456789012.3457"},
        {1, "0.00000001", "0.00000002", 1, "0.00000002"},
        {1, "-7.10000000", "-7.1", 0, "-7.10000000"},
        {1, "3", "0.", 1, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " <- " + c.text);
        // Each case starts from a fresh value with changed cleared, so the flag checked below
        // comes from this put alone.
        SetValue(c.field, c.current);
        EXPECT_EQ(Put(c.field, c.text), c.changed);
        EXPECT_EQ(file_->fields[c.field].changed, c.changed);
        EXPECT_EQ(Value(c.field), c.stored);
    }
    // No case here is out of range, so a rounded or cut value never counts as an error.
    EXPECT_TRUE(FakeHost::errors.empty());
}

TEST_F(FieldValuesTest, NumbersBeyondTheFieldOrColumnAreErrorEleven) {
    struct Case {
        int32_t typeOid, length, scale;
        const char* text;
        bool accepted;
    };
    // On a refused number the field keeps "1". Leading zeros do not count as digits, so
    // "-00000000000000000012" fits length 14. Both float columns have length 6, yet float4 stops
    // at six digits and float8 accepts fifteen.
    const std::vector<Case> cases = {
        {kPgNumeric, 14, 0, "99999999999999", true},
        {kPgNumeric, 14, 0, "12345678901234567", false},
        {kPgNumeric, 14, 0, "-00000000000000000012", true},
        {kPgNumeric, 4, 2, "99.99", true},
        {kPgNumeric, 4, 2, "123.4", false},  // numeric(4,2) takes no 3 integer digits
        {kPgNumeric, 4, 4, "0.1234", true},
        {kPgNumeric, 4, 4, "1.5", false},
        // Integer columns take exactly their type's range, whatever the length.
        {kPgInt8, 14, 0, "12345678901234567", true},
        {kPgInt8, 14, 0, "9223372036854775807", true},
        {kPgInt8, 14, 0, "9223372036854775808", false},
        {kPgInt8, 14, 0, "-9223372036854775808", true},
        {kPgInt8, 14, 0, "-9223372036854775809", false},
        {kPgInt2, 6, 0, "32767", true},
        {kPgInt2, 6, 0, "32768", false},
        {kPgInt2, 6, 0, "-32768", true},
        {kPgInt4, 11, 0, "2147483648", false},
        {kPgInt4, 11, 0, "-2147483648", true},
        {kPgFloat4, 6, 0, "999999", true},
        {kPgFloat4, 6, 0, "1000000", false},
        {kPgFloat8, 6, 0, "-999999999999999", true},
        {kPgFloat8, 6, 0, "-1000000000000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on type " + std::to_string(c.typeOid));
        Build({{"N", kDfNumeric, c.typeOid, c.length, c.scale, 40}});
        SetValue(1, "1");
        FakeHost::errors.clear();
        EXPECT_EQ(Put(1, c.text), c.accepted ? 1 : 0);
        EXPECT_EQ(Value(1), c.accepted ? c.text : "1");
        EXPECT_EQ(FakeHost::errors, c.accepted ? std::vector<int32_t>{} : std::vector<int32_t>{11});
        // Each case builds a new array, so the previous one is freed first.
        FreeFieldArray(file_);
    }
}

TEST_F(FieldValuesTest, TextIsCutToTheBufferAtAWholeCharacter) {
    // NAME has a 5-byte buffer; RAW is binary with a 4-byte buffer.
    Build({{"NAME", kDfAscii, kPgVarchar, 2, 0, 5}, {"RAW", kDfBinary, kPgBytea, 4, 0, 4}});
    // "abcé" + "xyz": é takes bytes 4 and 5, the buffer holds 5.
    EXPECT_EQ(Put(1, "abc\xC3\xA9xyz"), 1);
    EXPECT_EQ(Value(1), "abc\xC3\xA9");
    // Here the fifth byte would be the first byte of é, so the cut falls before it and keeps four
    // bytes.
    EXPECT_EQ(Put(1, "abcd\xC3\xA9"), 1);
    EXPECT_EQ(Value(1), "abcd");
    // Binary keeps its trailing zeros and blanks, up to the buffer.
    EXPECT_EQ(PutFieldValue(file_, 2, "a\0 b\0\0", 6), 1);
    EXPECT_EQ(Value(2), std::string("a\0 b", 4));
    // The same four bytes as now stored give no change.
    EXPECT_EQ(PutFieldValue(file_, 2, "a\0 b", 4), 0);
}

TEST_F(FieldValuesTest, EmptyValuesAndRecordState) {
    Build({{"NAME", kDfAscii, kPgVarchar, 10, 0, 44}, {"QTY", kDfNumeric, kPgNumeric, 6, 0, 8},
           {"STAMP", kDfDateTime, kPgTimestamp, 23, 0, 40}});
    SetValue(1, "Smith");
    // An empty text on a set field counts as a change and leaves the field null.
    EXPECT_EQ(Put(1, ""), 1);
    EXPECT_EQ(file_->fields[1].valueLength, 0);
    EXPECT_EQ(file_->fields[1].notNull, 0);
    // Blanks compare equal to the empty value, so nothing changes, yet the field becomes not null.
    EXPECT_EQ(Put(1, "   "), 0);
    EXPECT_EQ(file_->fields[1].notNull, 1);

    // 0 into an empty number: no change without a record...
    SetValue(2, "");
    file_->fields[2].notNull = 0;
    // Without a record, 0 into a null number is no change.
    EXPECT_EQ(Put(2, "0"), 0);
    EXPECT_EQ(file_->fields[2].changed, 0);
    // ...but a found record's NULL becomes 0.
    file_->recordState = kRecordFound;
    SetValue(2, "");
    EXPECT_EQ(Put(2, "0"), 1);
    EXPECT_EQ(file_->fields[2].changed, 1);
    EXPECT_EQ(Value(2), "0");

    // A date without time matches the date-time of that day, a shorter text
    // does not.
    SetValue(3, "2023-01-05 10:00:00");
    EXPECT_EQ(Put(3, "2023-01-05"), 0);
    EXPECT_EQ(Put(3, "2023-01-0"), 1);

    // The server computes this one: the put changes no record, but the
    // field is marked for the save to refuse it.
    file_->fields[1].isComputed = 1;
    SetValue(1, "a");
    EXPECT_EQ(Put(1, "b"), 0);
    EXPECT_EQ(file_->fields[1].changed, 1);
    EXPECT_EQ(Value(1), "b");
}

// ---- inverse-key values ----

TEST_F(FieldValuesTest, TextKeysInvertWholeCharacters) {
    Build({{"NAME", kDfAscii, kPgVarchar, 10, 0, 44}});
    AddKey(1, 0, kPgVarchar);
    AddKey(1, 1, kPgVarchar);
    AddKey(1, 2, kPgVarchar);
    struct Case {
        const char* value;
        const char* upper;
        const char* descending;
        const char* both;
    };
    const std::vector<Case> cases = {
        {"AB", "AB", "\xC2\xBF\xC2\xBE", "\xC2\xBF\xC2\xBE"},
        {"AbC  ", "ABC", "\xC2\xBF\xC2\x9E\xC2\xBD", "\xC2\xBF\xC2\xBE\xC2\xBD"},
        // é (233) is no letter of the server's table; ç (231) is mapped.
        {"\xC3\xA9\xC3\xA7", "\xC3\xA9\xC3\xA8", "\x17\x19", "\x17\x18"},
        {"", " ", "\xC3\xA0", "\xC3\xA0"},
        // Beyond code 255 nothing inverts: the lowest code stands in.
        {"\xE2\x82\xAC", "\xE2\x82\xAC", "\x01", "\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // All three kinds are computed from one value by one call, then read back separately.
        ComputeInverseKeyValues(file_, c.value, static_cast<int32_t>(std::strlen(c.value)), 1, 0);
        EXPECT_EQ(Key(1, 0), c.upper);
        EXPECT_EQ(Key(1, 1), c.descending);
        EXPECT_EQ(Key(1, 2), c.both);
    }
    EXPECT_EQ(KeyOf(1, 1, " ", 1), "\x01") << "an empty key that starts before every record";
    // The short values of the cases fit the 8-byte key buffer, so it keeps its size.
    EXPECT_EQ(file_->inverseKeyColumns[1].bufferLength, 8);

    // Every code of 1..255 inverts to valid UTF-8 that reads back.
    std::string all;
    // Builds the UTF-8 text of every code from 1 to 255. Codes below 0x80 take one byte; the rest
    // take the two-byte form, so code 233 gives 0xC3 0xA9.
    for (uint32_t code = 1; code < 256; ++code) {
        if (code < 0x80) {
            all += static_cast<char>(code);
        } else {
            all += static_cast<char>(0xC0 | (code >> 6));
            all += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    all += "x";
    // The text is 127 one-byte codes, 128 two-byte codes and "x", 384 bytes in all. The field
    // buffer is raised so that this fits.
    file_->fields[1].bufferLength = 600;
    std::string inverted = KeyOf(1, 1, all);
    EXPECT_EQ(file_->inverseKeyColumns[1].bufferLength, static_cast<int32_t>(inverted.size())) << "grown to fit";
    // Inverting the inverted text gives the original back, so the descending inversion undoes
    // itself over all 255 codes.
    std::string twice = KeyOf(1, 1, inverted);
    EXPECT_EQ(twice, all);
}

TEST_F(FieldValuesTest, NumberKeysNegate) {
    Build({{"SMALL", kDfNumeric, kPgInt2, 5, 0, 7}, {"AMOUNT", kDfNumeric, kPgNumeric, 8, 2, 10}});
    AddKey(1, 1, kPgInt2);
    AddKey(2, 1, kPgNumeric, 12);
    EXPECT_EQ(KeyOf(1, 1, "15"), "-15");
    EXPECT_EQ(KeyOf(1, 1, "32767"), "-32767");
    EXPECT_EQ(KeyOf(1, 1, "-32768"), "32767") << "32768 is no int2";
    EXPECT_EQ(KeyOf(1, 1, "-32767"), "32767");
    // An empty number keys as 0, and "0.0" below as "0", never as a negative zero.
    EXPECT_EQ(KeyOf(1, 1, ""), "0");
    EXPECT_EQ(KeyOf(2, 1, "12.50"), "-12.50");
    EXPECT_EQ(KeyOf(2, 1, "-0.01"), "0.01");
    EXPECT_EQ(KeyOf(2, 1, "0.0"), "0");
}

TEST_F(FieldValuesTest, DateKeysAreNegatedDayNumbersWithTheSecondsPadded) {
    Build({{"BORN", kDfDate, kPgDate, 6, 0, 40}, {"STAMP", kDfDateTime, kPgTimestampTz, 23, 0, 40}});
    AddKey(1, 1, kPgInt8);
    AddKey(2, 1, kPgNumeric);
    EXPECT_EQ(KeyOf(1, 1, "2000-01-01"), "-730500");
    EXPECT_EQ(KeyOf(1, 1, "0001-01-01"), "0");
    EXPECT_EQ(KeyOf(1, 1, ""), "0");
    // The seconds of the day follow the point in five digits: 45 seconds gives .00045 and one hour
    // 3600 gives .03600. In 23:59:59.999 the part below a second is dropped, giving 86399.
    EXPECT_EQ(KeyOf(2, 1, "2000-01-01 00:00:45"), "-730500.00045");
    EXPECT_EQ(KeyOf(2, 1, "2000-01-01 01:00:00"), "-730500.03600");
    EXPECT_EQ(KeyOf(2, 1, "2000-01-01 23:59:59.999"), "-730500.86399");
    // Offsets of either sign are no part of the time.
    EXPECT_EQ(KeyOf(2, 1, "2000-01-01 10:20:30-08"), "-730500.37230");
    EXPECT_EQ(KeyOf(2, 1, "2000-01-01 10:20:30+05:30"), "-730500.37230");
    // Only the date part reaches the runtime's day reader; the time and offset are handled by the
    // code under test.
    EXPECT_EQ(FakeHost::datesRead.back(), "2000-01-01");

    // The runtime reads the server's order only for the conversion.
    FakeHost::dateFormat = 0;
    FakeHost::formatsSet.clear();
    // The runtime was set to month-day-year. The conversion switches it to 2 for the server's
    // year-month-day text and back to 0 afterwards. 1999-12-31 becomes day 730499, one before
    // 2000-01-01.
    EXPECT_EQ(KeyOf(1, 1, "1999-12-31"), "-730499");
    EXPECT_EQ(FakeHost::formatsSet, (std::vector<int32_t>{2, 0}));
}

// ---- overlaps ----

TEST_F(FieldValuesTest, OverlapValueJoinsTheCoveredFields) {
    Build({{"CODE", kDfAscii, kPgVarchar, 5, 0, 24},
           {"AMOUNT", kDfNumeric, kPgNumeric, 4, 2, 6},
           {"BORN", kDfDate, kPgDate, 6, 0, 40},
           {"KEY", kDfOverlap, -1, 14, 0, 40}});
    // The overlap covers fields 1 to 3, and its value is their pieces in order.
    CDriverField& o = file_->fields[4];
    o.startOverlap = 1;
    o.endOverlap = 3;
    SetValue(1, "AB ");
    SetValue(2, "-1.5");
    SetValue(3, "2000-01-01");
    FakeHost::dateFormat = 0;
    FakeHost::separator = '/';
    EXPECT_EQ(RebuildOverlapValue(file_, 4), 0);
    // The result reads "AB   " (CODE padded to five), then "150" (AMOUNT's digits without sign or
    // point), then 730500 (the date's day number).
    EXPECT_EQ(Value(4), "AB   150730500");
    EXPECT_EQ(o.changed, 1);
    EXPECT_EQ(FakeHost::datesRead.back(), "01/01/2000") << "in the order the runtime reads";
    EXPECT_EQ(Value(1), "AB") << "trailing blanks cut in the field";

    o.changed = 0;
    RebuildOverlapValue(file_, 4);
    EXPECT_EQ(o.changed, 0) << "same value, no change";

    // From the second byte of CODE to the third character of the date.
    o.startOffSet = 2;
    o.endOffSet = 3;
    SetValue(2, "");
    RebuildOverlapValue(file_, 4);
    EXPECT_EQ(Value(4), "B   000730");
    EXPECT_EQ(o.changed, 1);
}

// ---- reading a column again ----

TEST_F(FieldValuesTest, LoadColumnValueReadsTheFoundRecord) {
    // ID is int4 with a descending key, and NAME has a 5-byte buffer.
    Build({{"ID", kDfNumeric, kPgInt4, 6, 0, 8}, {"NAME", kDfAscii, kPgVarchar, 2, 0, 5}});
    AddKey(1, 1, kPgInt4);
    // The file's database entry is selected before the column is read, as the databases list below
    // shows.
    file_->databaseEntry = 3;
    api_.answer = "42";
    EXPECT_EQ(LoadColumnValue(file_, 1), 0);
    EXPECT_EQ(Value(1), "42");
    EXPECT_EQ(file_->fields[1].valueState, kValueSet);
    EXPECT_EQ(file_->fields[1].notNull, 1);
    // Loading the value also recomputes the field's inverse key.
    EXPECT_EQ(Key(1, 1), "-42");
    EXPECT_EQ(api_.databases, std::vector<int32_t>{3});
    EXPECT_EQ(api_.columns, std::vector<int32_t>{0});

    api_.answer = "abcd\xC3\xA9";
    LoadColumnValue(file_, 2);
    EXPECT_EQ(Value(2), "abcd") << "cut to the buffer at a whole character";

    // A read that finds nothing leaves the field empty and null.
    api_.answer = nullptr;
    LoadColumnValue(file_, 1);
    EXPECT_EQ(file_->fields[1].valueLength, 0);
    EXPECT_EQ(file_->fields[1].valueState, kValueEmpty);
    EXPECT_EQ(file_->fields[1].notNull, 0);
}

}  // namespace
