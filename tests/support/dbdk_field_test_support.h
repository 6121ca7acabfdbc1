// A hand-built open file and a small stand-in for the runtime, for the
// tests of the field entry points and RowIDs. Day numbers follow the
// runtime's: 0001-01-01 is 0, 1900-01-01 693975, 2000-01-01 730500, and 1 to
// 36524 are two-digit-year dates (n + 693975, written "yy").
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "model/driver_index.h"
#include "model/field_value_buffer.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "support/reported_errors.h"

namespace field_test {

constexpr int32_t kHandle = 7;

// The runtime's side. Numbers are kept as integers scaled by 10^8.
struct FakeRuntime : kvx_test::ReportedErrors<false> {
    // Static, so every test in the process shares these; FieldFileTest::SetUp resets the first
    // three to 0, '/' and '.', and sets file, so a test may change them freely. dateFormat 0
    // orders date text as month, day, year; 1 as day, month, year; 2 as year, month, day.
    static inline int32_t dateFormat = 0;
    static inline int32_t separator = '/';
    static inline int32_t decimalSeparator = '.';
    static inline CDriverFile* file = nullptr;

    // Answers the three format attributes and 0 for any other id; the three leading arguments are
    // ignored.
    static int32_t Get(int32_t, int32_t, int32_t, int32_t id) {
        switch (id) {
        case DF_DATE_FORMAT: return dateFormat;
        case DF_DATE_SEPARATOR: return separator;
        case DF_DECIMAL_SEPARATOR: return decimalSeparator;
        default: return 0;
        }
    }
    // Writes "KVX_PG" for DF_FILE_DRIVER and an empty string for any other id, cut to size - 1
    // characters; a null buffer or a size of 0 or less writes nothing.
    static void GetString(int32_t, int32_t, int32_t, int32_t id, char* buffer, int32_t size) {
        if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", id == DF_FILE_DRIVER ? "KVX_PG" : "");
    }
    // Only kHandle maps to the fixture's file; any other handle gets nullptr.
    static void* FileData(int32_t handle) { return handle == kHandle ? file : nullptr; }

    // Turns a Gregorian date into a Julian Day Number with the usual integer formula. Civil is its
    // inverse, so Civil(Julian(y, m, d)) gives y, m, d back for a real date and a different date
    // for one such as February 30.
    static long Julian(int y, int m, int d) {
        long a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
        return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
    }
    static void Civil(long julian, int* y, int* m, int* d) {
        long a = julian + 32044, b = (4 * a + 3) / 146097, c = a - 146097 * b / 4;
        long dd = (4 * c + 3) / 1461, e = c - 1461 * dd / 4, mm = (5 * e + 2) / 153;
        *d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
        *m = static_cast<int>(mm + 3 - 12 * (mm / 10));
        *y = static_cast<int>(100 * b + dd - 4800 + mm / 10);
    }
    // Day number in the runtime's count. For example, DayOf(2000, 1, 1) takes Julian 2451545 -
    // 1721060 = 730485, with c = 19, then adds 19 - 4 to get 730500; DayOf(1900, 1, 1) gives
    // 693961 + 18 - 4 = 693975, matching the header's values.
    static int32_t DayOf(int y, int m, int d) {
        const int c = (y - 1) / 100;
        return static_cast<int32_t>(Julian(y, m, d) - 1721060 + c - c / 4);
    }
    static int32_t DateToNumber(const char* text) {
        int a = 0, b = 0, c = 0, n1 = 0, n2 = 0, n3 = 0;
        // Reads three integers split by any single character; the %n counts mark where each number
        // ends, so the year's digit count can be measured. Fewer than three numbers gives 0.
        if (std::sscanf(text, "%d%n%*c%d%n%*c%d%n", &a, &n1, &b, &n2, &c, &n3) != 3) return 0;
        // Length of the year field: the first number's length for format 2, else the third's. For
        // example, "12/31/99" gives n2 = 5, n3 = 8 and 8 - 5 - 1 = 2.
        const int yearDigits = dateFormat == 2 ? n1 : n3 - n2 - 1;
        int y = dateFormat == 2 ? a : c, m = dateFormat == 0 ? a : b, d = dateFormat == 0 ? b : dateFormat == 1 ? a : c;
        if (m < 1 || m > 12 || d < 1 || d > 31 || y < 0) return 0;
        // One or two year digits count as 19yy, so "05" is 1905, not 2005.
        int yy = yearDigits <= 2 ? 1900 + y : y;
        int cy, cm, cd;
        Civil(Julian(yy, m, d), &cy, &cm, &cd);
        // The round trip through Civil rejects days past the month's end, such as 02/30/1999.
        if (cy != yy || cm != m || cd != d || yy < 1) return 0;
        if (yy == 1 && m == 1 && d == 1) return 0;  // 0001-01-01: no date
        const int32_t day = DayOf(yy, m, d);
        // Two-digit years return the short form: "12/31/99" is DayOf 730499 minus 693975, giving
        // 36524, the top of that range.
        return yearDigits <= 2 ? day - 693975 : day;
    }
    static void NumberToDate(int32_t day, char* text) {
        text[0] = '\0';
        // A day of 0 or below gives empty text.
        if (day <= 0) return;
        const bool twoDigits = day <= 36524;
        const int32_t full = twoDigits ? day + 693975 : day;
        // Binary search over Julian days for the first whose DayOf reaches full. This relies on
        // DayOf never decreasing, which holds because the Julian day and c - c/4 both only grow
        // with the date; the 400-day margins widen the range around the plain offset.
        long low = 1721060 - 400, high = 1721060L + full + 400;
        while (low < high) {  // the first day whose number is at least full
            long mid = (low + high) / 2;
            int y, m, d;
            Civil(mid, &y, &m, &d);
            if (DayOf(y, m, d) < full) low = mid + 1; else high = mid;
        }
        int y, m, d;
        Civil(low, &y, &m, &d);
        // Two-digit days print only the last two year digits: 36524 gives full 730499, which is
        // 1999-12-31, printed "12/31/99" in format 0.
        if (twoDigits) y %= 100;
        const char s = static_cast<char>(separator);
        const char* yf = twoDigits ? "%02d" : "%04d";
        char year[8];
        std::snprintf(year, sizeof year, yf, y);
        // text must hold 32 bytes; the separator is whatever FakeRuntime::separator holds at call
        // time.
        if (dateFormat == 0) std::snprintf(text, 32, "%02d%c%02d%c%s", m, s, d, s, year);
        else if (dateFormat == 1) std::snprintf(text, 32, "%02d%c%02d%c%s", d, s, m, s, year);
        else std::snprintf(text, 32, "%s%c%02d%c%02d", year, s, m, s, d);
    }
    // 1 becomes 100000000. ToInteger divides back and truncates toward zero, so 1.9 (190000000)
    // gives 1 and -1.9 gives -1.
    static void FromInteger(int32_t value, HostNumber* number) { number->hi = static_cast<int64_t>(value) * 100000000; }
    static int32_t ToInteger(const HostNumber* number) { return static_cast<int32_t>(number->hi / 100000000); }
    // A '-' anywhere makes the whole number negative, the decimal separator starts the fraction,
    // and every other non-digit is skipped. Fraction digits past the eighth are dropped, not
    // rounded. For example, "-12.5" gives whole 12, fraction 5 padded to 50000000, and hi
    // -1250000000.
    static void FromText(const char* text, HostNumber* number) {
        std::string t = text;
        long long whole = 0, fraction = 0;
        int digits = 0;
        bool negative = false, point = false;
        for (char ch : t) {
            if (ch == '-') negative = true;
            else if (ch == static_cast<char>(decimalSeparator)) point = true;
            else if (ch >= '0' && ch <= '9') {
                if (!point) whole = whole * 10 + (ch - '0');
                else if (digits < 8) { fraction = fraction * 10 + (ch - '0'); ++digits; }
            }
        }
        while (digits++ < 8) fraction *= 10;
        number->hi = (negative ? -1 : 1) * (whole * 100000000 + fraction);
    }
    // Prints the whole part, then the eight fraction digits with trailing zeros cut, with the sign
    // in front: -1250000000 gives "-12.5" and 0 gives "0". text must hold 64 bytes; the last two
    // arguments are ignored.
    static void ToText(const HostNumber* number, char* text, int32_t, int32_t) {
        long long v = number->hi, a = v < 0 ? -v : v;
        std::string out = std::to_string(a / 100000000);
        long long f = a % 100000000;
        if (f) {
            char frac[16];
            std::snprintf(frac, sizeof frac, "%08lld", f);
            std::string fs = frac;
            // f is nonzero here, so at least one digit other than '0' stays and find_last_not_of
            // never gives npos.
            fs.erase(fs.find_last_not_of('0') + 1);
            out += static_cast<char>(decimalSeparator) + fs;
        }
        std::snprintf(text, 64, "%s%s", v < 0 ? "-" : "", out.c_str());
    }
    // Grows or shrinks the row id's bytes with realloc and records the length. SetNull frees them
    // and leaves a null pointer with length 0, from which Resize can allocate again.
    static void Resize(HostRowId* rowId, int32_t length) {
        rowId->bytes = static_cast<unsigned char*>(std::realloc(rowId->bytes, static_cast<size_t>(length)));
        rowId->length = length;
    }
    static void SetNull(HostRowId* rowId) {
        std::free(rowId->bytes);
        rowId->bytes = nullptr;
        rowId->length = 0;
    }

    // Any LoaderGlobals entry not set here stays null from the value-initialization; Report,
    // LastError and Clear come from the ReportedErrors base.
    static LoaderGlobals Table() {
        LoaderGlobals table{};
        table.ReportError = Report;
        table.GetLastError = LastError;
        table.ClearError = Clear;
        table.AttributeGetNumeric = Get;
        table.AttributeGetString = GetString;
        table.GetFileData = FileData;
        table.DateTextToNumber = DateToNumber;
        table.DateNumberToText = NumberToDate;
        table.IntegerToNumber = FromInteger;
        table.NumberToInteger = ToInteger;
        table.TextToNumber = FromText;
        table.NumberToText = ToText;
        table.ResizeRowId = Resize;
        table.SetRowIdNull = SetNull;
        return table;
    }
};

// Describes one field of Build's array. A precision of 0 means fieldLength serves as the
// precision, typeOid becomes nativeDataType, and bufferLength sizes the value buffer at
// bufferLength + 1 bytes.
struct FieldShape {
    const char* name;
    int32_t dataType;
    int32_t fieldLength;
    int32_t bufferLength;
    int32_t precision = 0;
    int32_t scale = 0;
    int32_t typeOid = 0;
};

// A login whose date order the test sets.
class FakeApi : public CPgSqlApi {
public:
    // Date style 2 is set at construction, before SetUp attaches the object to the file.
    FakeApi() { SetDateStyle(2); }
};

// An open file of the shapes given (field 0 the RECNUM placeholder without
// a column), attached to kHandle, with no server behind it.
class FieldFileTest : public ::testing::Test {
protected:
    // Resets the shared statics left by the last test, installs this test's callback table
    // (keeping the old one for TearDown), and attaches a new file using api_ to kHandle.
    // FakeRuntime::file is set last, once the file is fully set up.
    void SetUp() override {
        FakeRuntime::errors.clear();
        FakeRuntime::pending = 0;
        FakeRuntime::dateFormat = 0;
        FakeRuntime::separator = '/';
        FakeRuntime::decimalSeparator = '.';
        globals_ = FakeRuntime::Table();
        saved_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
        setenv("KVX_DATE_ORDER", "0", 1);
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->fileHandle = kHandle;
        std::snprintf(file_->tableName, sizeof file_->tableName, "orders");
        FakeRuntime::file = file_;
    }
    // Detaches the file from FileData before freeing it, so no lookup finds the freed pointer,
    // then restores the saved table.
    void TearDown() override {
        FakeRuntime::file = nullptr;
        FreeDriverFile(file_);
        g_LoaderGlobals = saved_;
        unsetenv("KVX_DATE_ORDER");
    }

    // Replaces any earlier array. The array holds shapes.size() + 1 entries because entry 0 is the
    // RECNUM placeholder, and calloc leaves every member not set here at zero.
    void Build(const std::vector<FieldShape>& shapes) {
        FreeFieldArray(file_);
        file_->numFields = static_cast<int32_t>(shapes.size());
        file_->fields = static_cast<CDriverField*>(std::calloc(shapes.size() + 1, sizeof(CDriverField)));
        for (size_t i = 0; i <= shapes.size(); ++i) {
            CDriverField& f = file_->fields[i];
            f.fieldNum = static_cast<int32_t>(i);
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            f.nativeField = -1;
            if (i == 0) {
                f.dataType = kDfNumeric;
                f.bufferLength = 16;
                f.fieldLength = f.dfPrecision = 14;
                // 17 bytes: the 16-byte buffer plus a terminator.
                f.value = static_cast<char*>(std::calloc(17, 1));
                continue;
            }
            const FieldShape& s = shapes[i - 1];
            f.fieldName = strdup(s.name);
            f.dataType = s.dataType;
            f.fieldLength = s.fieldLength;
            f.bufferLength = s.bufferLength;
            f.dfPrecision = s.precision ? s.precision : s.fieldLength;
            f.dfScale = s.scale;
            f.nativeDataType = s.typeOid;
            // Overlap fields get no native column and are marked -1, like field 0.
            f.nativeField = s.dataType == kDfOverlap ? -1 : static_cast<int32_t>(i);
            f.value = static_cast<char*>(std::calloc(static_cast<size_t>(s.bufferLength) + 1, 1));
        }
    }
    // Sets field k's overlap range and offsets. Call it after Build, since it writes into the
    // array Build makes; k must be at most numFields.
    void Overlap(int32_t k, int32_t first, int32_t last, int32_t startOffset = 0, int32_t endOffset = 0) {
        CDriverField& f = file_->fields[k];
        f.startOverlap = first;
        f.endOverlap = last;
        f.startOffSet = startOffset;
        f.endOffSet = endOffset;
    }
    // A primary index (number 1) on the fields given, in order.
    void PrimaryIndex(const std::vector<int32_t>& fields) {
        FreeIndexArray(file_);
        file_->numIndexes = 1;
        // Two entries let index 1 be addressed directly; entry 0 is only marked with nativeIndex
        // -1.
        file_->indexes = static_cast<CDriverIndex*>(std::calloc(2, sizeof(CDriverIndex)));
        CDriverIndex& index = file_->indexes[1];
        index.nativeIndex = -1;
        index.numSegments = index.numIndexSegments = static_cast<int32_t>(fields.size());
        index.segments = static_cast<CDriverSegment*>(std::calloc(fields.size(), sizeof(CDriverSegment)));
        // segments and indexSegments get the same field list.
        index.indexSegments = static_cast<CDriverSegment*>(std::calloc(fields.size(), sizeof(CDriverSegment)));
        for (size_t s = 0; s < fields.size(); ++s)
            index.segments[s].segmentField = index.indexSegments[s].segmentField = fields[s];
        file_->primaryIndex = 1;
        file_->indexes[0].nativeIndex = -1;
    }
    // text.size() must not exceed the field's bufferLength, since the copy and its terminator go
    // into a buffer of bufferLength + 1 bytes. Empty text marks the field empty and null; changed
    // is always cleared.
    void Set(int32_t k, const std::string& text) {
        CDriverField& f = file_->fields[k];
        std::memcpy(f.value, text.data(), text.size());
        f.value[text.size()] = '\0';
        f.valueLength = static_cast<int32_t>(text.size());
        f.valueState = text.empty() ? kValueEmpty : kValueSet;
        f.notNull = text.empty() ? 0 : 1;
        f.changed = 0;
    }
    // Reads valueLength bytes rather than up to a terminator, so embedded NULs stay.
    std::string Value(int32_t k) const {
        const CDriverField& f = file_->fields[k];
        return std::string(f.value, static_cast<size_t>(f.valueLength));
    }
    // Reads field k through the entry point with guard bytes behind the
    // size + 1 bytes it may write.
    // Size 0 (no limit) gets a buffer of 200 bytes.
    std::string Get(int32_t k, int32_t offset = 0, int32_t size = 200) {
        const size_t room = static_cast<size_t>(size > 0 ? size : 200);
        // room bytes plus one for the terminator, then 16 '#' guard bytes that are checked after
        // the call; a negative size also gets 200 bytes.
        std::vector<char> buffer(room + 1 + 16, '#');
        const int32_t n = DBDK_FieldGetString(kHandle, k, buffer.data(), offset, size);
        for (size_t i = room + 1; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "read of field " << k << " wrote past its size";
        EXPECT_GE(n, 0);
        // A negative answer fails the check above and returns an empty string.
        return std::string(buffer.data(), static_cast<size_t>(std::max(n, 0)));
    }
    void Put(int32_t k, const std::string& text) {
        // Passes offset 0 and the text's own length, which leaves out the terminator.
        DBDK_FieldPutString(kHandle, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
    }
    std::vector<int32_t> ErrorNumbers() const {
        return FakeRuntime::Numbers();
    }

    LoaderGlobals globals_{};
    LoaderGlobals* saved_ = nullptr;
    FakeApi api_;
    CDriverFile* file_ = nullptr;
};

inline HostNumber Number(const char* text) {
    HostNumber n{};
    FakeRuntime::FromText(text, &n);
    return n;
}

inline std::string Text(const HostNumber& n) {
    // 64 bytes, the size ToText writes into.
    char text[64];
    FakeRuntime::ToText(&n, text, 0, 0);
    return text;
}

}  // namespace field_test
