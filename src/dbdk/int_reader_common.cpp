// Keyword lists, numbers, words and error texts of the ".int" reader.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbdk/int_reader_internal.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace int_reader_detail {

namespace {

// In keyword-number order, from 1.
constexpr const char* kKeywords[kKeywordCount] = {
    "DRIVER_NAME",        "DATABASE_NAME",       "TABLE_NAME",         "SERVER_NAME",
    "FILE_COMPRESSION",   "FILE_MAX_RECORDS",    "FILE_MULTIUSER",     "FILE_NUMBER_FIELDS",
    "FILE_NUMBER_INDEXES", "FILE_PHYSICAL_NAME", "FILE_RECORD_LENGTH", "FILE_RECORDS_USED",
    "FILE_REUSE_DELETED", "FILE_TRANSACTION",    "FILE_TYPE",          "FIELD_INDEX",
    "COLUMN_INDEX",       "FIELD_LENGTH",        "FIELD_NAME",         "COLUMN_NAME",
    "FIELD_NUMBER",       "FIELD_OFFSET",        "FIELD_PRECISION",    "FIELD_RELATED_FIELD",
    "FIELD_RELATED_FILE", "FIELD_TYPE",          "COLUMN_TYPE",        "INDEX_NUMBER",
    "INDEX_NUMBER_SEGMENTS", "INDEX_TYPE",       "INDEX_NAME",         "INDEX_SEGMENT_CASE",
    "INDEX_SEGMENT_DIRECTION", "INDEX_SEGMENT_FIELD",
};

// In the field stage's order, from 1001.
constexpr const char* kExtraKeywords[kExtraKeywordLast - 1000] = {
    "FIELD_OVERLAP_START",   "FIELD_OVERLAP_OFFSET_START", "FIELD_OVERLAP_END",
    "FIELD_OVERLAP_OFFSET_END", "FIELD_IDDATATYPE",        "PRIMARY_KEY",
    "PRIMARY_KEY_INDEX_NUMBER", "PRIMARY_INDEX",           "PRIMARY_INDEX_NUMBER",
    "AUTO_SYSTEM_FILE",      "AUTO_SYSTEM_FIELD",          "FETCH_MODE",
    "FETCH_RECORD",          "TRANSLATE_OEM_TO_ANSI",      "DISPLAY_TWO_DIGIT_YEAR",
    "DISPLAY_FIELD_MASK",    "OPTIMIZE",                   "SET_MODE",
    "FILE_FLAGS",            "PAGE_SIZE",                  "LOGICAL_RECORD_LENGTH",
    "IGNORE_NULL_VALUES",    "CHANGE_NON_UNIQUE_TO_UNIQUE", "USE_NATIVE_OPTIMIZATION",
    "MAX_ROWS_TO_QUERY",     "MAX_QUERY_ROWS",             "LOCAL_CACHE",
    "ROW_CACHING",           "EPOCH_YEAR",                 "TEXT_NUMBER_SEGMENTS",
    "TEXT_SEGMENT",          "INVERSE_KEY",                "INVERSE_KEYD",
    "INVERSE_KEYC",          "INVERSE_KEYB",               "INDEX_NATIVE_CREATED",
    "INDEX_SEGMENT_FLAG",    "PARTIAL_OVERLAP",            "FIELD_AUTOINCREMENT_TYPE",
    "COLUMN_AUTONUMBER_TYPE", "FIELD_NATIVE_TYPE",         "FIELD_NATIVE_LENGTH",
    "COLUMN_NATIVE_LENGTH",  "FIELD_NATIVE_OFFSET",
};

// Words the header stage takes, some of them absent from kKeywords (SCHEMA_NAME, ENCODING_ID,
// ...); IsHeaderKeyword asks this list so that ReportLineFault can tell a known keyword without a
// value from an unknown word.
constexpr const char* kHeaderKeywords[] = {
    "DRIVER_NAME", "DATABASE_NAME", "TABLE_NAME",     "SERVER_NAME",     "SCHEMA_NAME",
    "DATABASE_SPACE_NAME", "DB_NAME", "NAME_SPACE",   "PG_NAMESPACE",    "SYSTEM_FILE",
    "NUMBER_DF_FIELDS", "DISABLE_HINTS", "OPTIMIZE_SCHEME", "LOCAL_DICTIONARY", "ENCODING_ID",
};

// Joins the title and the text as "title : text" in 160 bytes, so snprintf cuts a longer text
// short; a null text is printed as empty. The result is raised as a server error through
// ReportDriverError.
void ReportWithText(const char* what, const char* text) {
    char message[160];
    std::snprintf(message, sizeof message, "%s : %s", what, text ? text : "");
    ReportDriverError(kHostErrorServer, message);
}

}  // namespace

// Exact, case-sensitive match by strcmp against kKeywords. The answer is the position plus one, so
// DRIVER_NAME is 1, FIELD_INDEX 16 and INDEX_SEGMENT_FIELD 34. Null or an unlisted word gives 0.
uint16_t KeywordNumber(const char* keyword) {
    if (!keyword) return 0;
    for (uint16_t k = 0; k < kKeywordCount; ++k)
        if (std::strcmp(keyword, kKeywords[k]) == 0) return static_cast<uint16_t>(k + 1);
    return 0;
}

// Same search over kExtraKeywords, answering 1001 plus the position (FIELD_OVERLAP_START is 1001,
// PRIMARY_KEY 1006), so its numbers never meet KeywordNumber's 1 to 34. Null or an unlisted word
// gives 0.
uint16_t ExtraKeywordNumber(const char* keyword) {
    if (!keyword) return 0;
    for (uint16_t k = 0; k < kExtraKeywordLast - 1000; ++k)
        if (std::strcmp(keyword, kExtraKeywords[k]) == 0) return static_cast<uint16_t>(1001 + k);
    return 0;
}

bool IsHeaderKeyword(const char* keyword) {
    if (!keyword) return false;
    for (const char* word : kHeaderKeywords)
        if (std::strcmp(keyword, word) == 0) return true;
    return false;
}

// Skips blanks and tabs, takes one sign, then needs a digit. The answer is kWhole when the digits
// end the text. It is kLeading when text follows ("12ab" sets 12) or when no digit comes (value
// 0). It is kTooLarge outside the int32_t range, with the value left at 0.
IntNumberReading ReadIntNumber(const char* text, int32_t* value) {
    *value = 0;
    if (!text) return IntNumberReading::kLeading;
    while (*text == ' ' || *text == '\t') ++text;
    const char* digits = text;
    bool negative = *digits == '-';
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return IntNumberReading::kLeading;
    // Accumulated away from zero as a negative number, so that INT32_MIN fits.
    int64_t number = 0;
    const char* end = digits;
    for (; *end >= '0' && *end <= '9'; ++end) {
        number = number * 10 - (*end - '0');
        // Stops once the magnitude passes 2147483649, so a long run of digits cannot overflow
        // int64_t. The exact bounds are checked after the sign is applied, which is how
        // "2147483648" is refused but "-2147483648" is taken.
        if (number < static_cast<int64_t>(INT32_MIN) - 1) return IntNumberReading::kTooLarge;
    }
    if (!negative) number = -number;
    if (number < INT32_MIN || number > INT32_MAX) return IntNumberReading::kTooLarge;
    *value = static_cast<int32_t>(number);
    return *end == '\0' ? IntNumberReading::kWhole : IntNumberReading::kLeading;
}

// Only an out-of-range value is refused. A value with text after its digits is taken as its
// leading number, and one with no digits at all as 0, each with a warning at trace level 0;
// callers must still check ranges.
bool TakeIntNumber(const char* keyword, const char* value, int32_t* number) {
    switch (ReadIntNumber(value, number)) {
    case IntNumberReading::kWhole: return true;
    case IntNumberReading::kTooLarge: return false;
    case IntNumberReading::kLeading: break;
    }
    if (IsTraceLevel(0)) {
        char line[3 * kIntLineSize];
        std::snprintf(line, sizeof line, "INT file line \"%s %s\": the value is not a plain number and reads as %d",
                      keyword ? keyword : "", value ? value : "", *number);
        TraceLine(0, "WARNING: ", line);
    }
    return true;
}

bool SameWord(const char* text, const char* word) {
    if (!text || !word) return false;
    return HostSameWord(text, word);
}

void ReportValueError(const char* value) { ReportWithText("Invalid INT File Value", value); }

void ReportSequenceError(const char* keyword) { ReportWithText("Invalid INT File Sequence", keyword); }

void ReportKeywordError(const char* keyword) { ReportWithText("Invalid INT file Key word", keyword); }

void ReportIndexDescriptionError() { ReportDriverError(kHostErrorServer, "Invalid INT File Index Description "); }

// kNoValue names the keyword: as a value error when any of the three lists knows it, and as a
// keyword error otherwise. An overlong or NUL-holding line names its value when it has one, else
// its keyword.
void ReportLineFault(IntLineFault fault, const char* keyword, const char* value) {
    switch (fault) {
    case IntLineFault::kNone: return;
    case IntLineFault::kNoValue:
        // A known keyword lacks its value; anything else is no keyword.
        if (KeywordNumber(keyword) || ExtraKeywordNumber(keyword) || IsHeaderKeyword(keyword))
            ReportValueError(keyword);
        else
            ReportKeywordError(keyword);
        return;
    case IntLineFault::kTooLong:
    case IntLineFault::kNulByte:
        if (value && *value)
            ReportValueError(value);
        else
            ReportKeywordError(keyword);
        return;
    }
}

}  // namespace int_reader_detail
