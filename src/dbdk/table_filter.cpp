/*
 * Builds and keeps the SQL filter text of an opened file in its growable filterText buffer.
 * SetTableFilter stores text given by the program and marks overrideState 0.
 * AddFilterFieldCondition builds the text from the fields' override values instead and marks
 * overrideState 1. Both store through StoreFilter and set filterActive only on success.
 * NormalizeFilterText reads the active filter back through StripOuterParentheses, optionally
 * dropping a leading "and". Stored program text is converted to ANSI, and the read-back is
 * converted back to OEM, when the file translates field text.
 */
#include "dbdk/table_filter.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/field_read.h"
#include "model/column_definition.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/dbms.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/sql_text.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* SkipBlanks(const char* text) {
    while (*text && IsBlank(*text)) ++text;
    return text;
}

// Stores text as the filter, growing the buffer when needed; false (error
// 10 raised, filter unchanged) when memory runs out.
bool StoreFilter(CDriverFile* file, const std::string& text) {
    // The capacity counts the closing NUL. A 20-character filter needs 21 bytes, so a 16-byte
    // buffer is replaced. The old block is freed only after the new one exists, so a failure keeps
    // the old filter.
    int32_t needed = static_cast<int32_t>(text.size()) + 1;
    if (needed > file->filterTextCapacity || !file->filterText) {
        void* block = nullptr;
        if (!CheckedMalloc(&block, static_cast<uint64_t>(needed))) return false;
        std::free(file->filterText);
        file->filterText = static_cast<char*>(block);
        file->filterTextCapacity = needed;
    }
    std::memcpy(file->filterText, text.c_str(), text.size() + 1);
    file->filterTextLength = static_cast<int32_t>(text.size());
    return true;
}

void ClearFilter(CDriverFile* file) {
    // The buffer is kept for reuse; only its text and the active flag are reset.
    if (file->filterText) file->filterText[0] = '\0';
    file->filterTextLength = 0;
    file->filterActive = 0;
}

// The text as an SQL string literal for the connection; false after raising
// error 10.
bool Literal(const std::string& text, std::string* out) {
    // The escaped copy is allocated by the callee and freed here after being copied out. A null
    // result is reported as out of memory.
    char* escaped = EscapeSqlLiteral(text.c_str(), 0);
    if (!escaped) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    *out = escaped;
    std::free(escaped);
    return true;
}

// The name of the field's server column, else its own name.
std::string ColumnName(const CDriverFile* file, const CDriverField& field) {
    // The lookup needs a connection, a loaded table definition and a native column. GetColumn may
    // throw, and then the field's own name is used.
    if (file->dbms && file->tableDefinition && field.nativeField >= 0) {
        try {
            if (CColumnDefinition* column = file->dbms->GetColumn(file->tableDefinition, field.nativeField))
                return column->name;
        } catch (const CDBMSException&) {
            // Not loaded or out of range: the field's name stands for it.
        }
    }
    return field.fieldName ? field.fieldName : "";
}

// A date-time override, held in the connection's date order, in the form
// the condition compares with; false after raising 4523.
bool FormatDateTimeValue(const std::string& raw, int32_t order, bool withFraction, std::string* out) {
    DateTimeParts parts = {};
    ParseDatePart(raw.c_str(), static_cast<int32_t>(raw.size()), order, &parts);
    // All three date parts at zero means the text did not parse in the connection's order, so the
    // runtime's date form is tried instead.
    if (parts.year == 0 && parts.month == 0 && parts.day == 0) {
        // Not in the connection's order: the runtime's own form is the one
        // other left.
        if (!ParseDateWithHostFormat(raw.c_str(), &parts, 7)) {
            HostReportError(kHostErrorBadDateTime, raw.c_str());
            return false;
        }
    } else {
        // The time is read from after the first blank only when the date parsed in the
        // connection's order.
        size_t blank = raw.find(' ');
        if (blank != std::string::npos) {
            const char* time = raw.c_str() + blank + 1;
            ParseTimePart(time, static_cast<int32_t>(std::strlen(time)), &parts);
        }
    }
    // A date missing any part gives empty text and still succeeds, so the caller compares against
    // an empty literal.
    if (parts.year == 0 || parts.month == 0 || parts.day == 0) {
        out->clear();
        return true;
    }
    char text[64];
    if (order == kDateFormatYmd)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
    else if (order == kDateFormatDmy)
        std::snprintf(text, sizeof text, "%02d-%02d-%04d", parts.day, parts.month, parts.year);
    else
        std::snprintf(text, sizeof text, "%02d-%02d-%04d", parts.month, parts.day, parts.year);
    size_t length = std::strlen(text);
    // Only the last three digits of the milliseconds are written: 1234 ms gives ".234".
    if (withFraction)
        std::snprintf(text + length, sizeof text - length, " %02d:%02d:%02d.%03lu", parts.hour, parts.minute,
                      parts.second, static_cast<unsigned long>(parts.milliseconds % 1000));
    else
        std::snprintf(text + length, sizeof text - length, " %02d:%02d:%02d", parts.hour, parts.minute,
                      parts.second);
    *out = text;
    return true;
}

// The value side of one condition; false after raising an error.
bool FormatOverrideValue(const CDriverFile* file, const CDriverField& field, std::string* out) {
    std::string raw(field.overrideValue, static_cast<size_t>(field.overrideValueLength));
    // The copy is cut at its first NUL, so padding after the value never reaches the SQL.
    raw.resize(std::strlen(raw.c_str()));  // the value ends at its first NUL
    switch (field.dataType) {
    case 1:
        // Bare only when it is a number: anything else would be SQL.
        if (field.dfScale == 0 && IsNumericLiteral(raw.c_str())) {
            *out = raw;
            return true;
        }
        return Literal(raw, out);
    case 2: {
        int32_t order = ServerDateFormat(file->dbms);
        // A year-first date is quoted as it stands. Any other order is first rewritten with '-'
        // separators.
        if (order == kDateFormatYmd) return Literal(raw, out);
        char normalized[kNormalizedDateTextSize] = {};
        NormalizeDateText(raw.c_str(), order, normalized, order, '-');
        return Literal(normalized, out);
    }
    case 7: {
        std::string value;
        // A nonzero scale adds milliseconds to the written time.
        if (!FormatDateTimeValue(raw, ServerDateFormat(file->dbms), field.dfScale != 0, &value)) return false;
        return Literal(value, out);
    }
    default:
        return Literal(raw, out);
    }
}

}  // namespace

// Accepts optional blanks, one sign, digits with at most one point, then only blanks. " -12.5 "
// passes; ".", "1.2.3" and "1 2" fail, because at least one digit is required and after a blank
// only blanks may follow.
bool IsNumericLiteral(const char* text) {
    if (!text) return false;
    const char* p = SkipBlanks(text);
    if (*p == '+' || *p == '-') ++p;
    bool digits = false;
    bool point = false;
    for (; *p && !IsBlank(*p); ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            digits = true;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits && *SkipBlanks(p) == '\0';
}

void SetTableFilter(CDriverFile* file, const char* text) {
    if (!file) return;
    file->overrideState = 0;
    const char* start = SkipBlanks(text ? text : "");
    if (!*start) {
        ClearFilter(file);
        return;
    }
    std::string filter;
    // The test is made on the text after its leading blanks, but the stored text keeps them. "x >
    // 1" becomes "and (x > 1)", while "or y = 2" is stored unchanged.
    if (strncasecmp(start, "and ", 4) == 0 || strncasecmp(start, "or ", 3) == 0)
        filter = text;
    else
        filter = std::string("and (") + text + ")";
    // When storing fails, the previous filter text and its active flag stay as they were.
    if (!StoreFilter(file, filter)) return;
    file->filterActive = 1;
    // The stored copy is converted in place; NormalizeFilterText converts it back when reading.
    if (TranslatesFieldText(file)) OEMToAnsi(file->filterText, file->filterText, file->filterTextLength);
}

void AddFilterFieldCondition(CDriverFile* file) {
    if (!file) return;
    file->overrideState = 1;
    std::string conditions;
    for (int32_t k = file->hasRecnum ? 0 : 1; file->fields && k <= file->numFields; ++k) {
        const CDriverField& field = file->fields[k];
        // Only fields that carry an override value add a condition. A field whose column name
        // comes out empty is skipped.
        if (field.overrideValueLength <= 0 || !field.overrideValue) continue;
        std::string column = ColumnName(file, field);
        if (column.empty()) continue;
        std::string value;
        // A value that cannot be written leaves the filter as it was: a
        // condition left out would let rows through.
        if (!FormatOverrideValue(file, field, &value)) return;
        // Each condition starts with " and ", so the whole text can follow an existing WHERE
        // clause.
        conditions += " and " + QuoteSqlIdentifier(column) + " = " + value;
    }
    // With no conditions, or when storing fails, the filter is switched off and the old buffer
    // text is left unused.
    if (conditions.empty() || !StoreFilter(file, conditions)) {
        file->filterActive = 0;
        return;
    }
    file->filterActive = 1;
}

std::string StripOuterParentheses(const char* text) {
    if (!text) return std::string();
    // Leading counts the opening parentheses before the first other character. Body tracks depth.
    // Literal skips quoted text, where parentheses do not count.
    enum class State { Leading, Body, Literal } state = State::Leading;
    int32_t count = 0, depth = 0, pairs = 0;
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (state == State::Leading) {
            if (c == '(') {
                ++count;
                continue;
            }
            if (IsBlank(c)) continue;
            state = State::Body;
            depth = count;
            pairs = count;
        }
        if (state == State::Body) {
            if (c == ')') {
                --depth;
            } else if (!IsBlank(c)) {
                // pairs ends as the lowest depth seen at any non-blank character of the body,
                // which is the number of leading parentheses that stay open across the whole text.
                // "((a) and (b))" has count 2 but drops to depth 1 at "and", so one pair is
                // removed, giving "(a) and (b)".
                if (depth < pairs) pairs = depth;
                if (c == '\'')
                    state = State::Literal;
                else if (c == '(')
                    ++depth;
            }
        } else if (c == '\'') {  // Literal
            // Two quotes in a row are a quote inside the literal and do not end it.
            if (i + 1 < length && text[i + 1] == '\'')
                ++i;
            else
                state = State::Body;
        }
    }
    // Text of only parentheses and blanks keeps depth 0 and removes every opening one: "((" gives
    // empty text.
    if (state == State::Leading) {
        depth = 0;
        pairs = count;
    }
    // Unbalanced text, or text such as "(a) or (b)" whose first pair closes early, comes back
    // unchanged.
    if (depth != 0 || pairs == 0) return text;

    size_t begin = 0;
    // Up to pairs parentheses are removed from each end, with blanks on the way skipped as well;
    // any other character stops the walk.
    for (int32_t removed = 0; removed < pairs && begin < length;) {
        if (text[begin] == '(') {
            ++removed;
            ++begin;
        } else if (IsBlank(text[begin])) {
            ++begin;
        } else {
            break;
        }
    }
    size_t end = length;
    for (int32_t removed = 0; removed < pairs && end > begin;) {
        if (text[end - 1] == ')') {
            ++removed;
            --end;
        } else if (IsBlank(text[end - 1])) {
            --end;
        } else {
            break;
        }
    }
    return std::string(text + begin, end - begin);
}

std::string NormalizeFilterText(const CDriverFile* file, bool stripLeadingAnd) {
    // An inactive or missing filter reads as empty text.
    if (!file || !file->filterActive || !file->filterText) return std::string();
    if (stripLeadingAnd) {
        const char* start = SkipBlanks(file->filterText);
        // This form drops the leading "and " and is not converted back to OEM.
        if (strncasecmp(start, "and ", 4) == 0) start += 4;
        return StripOuterParentheses(start);
    }
    // Without stripping, a stored "and (x)" starts with a letter, so its parentheses stay.
    std::string result = StripOuterParentheses(file->filterText);
    if (TranslatesFieldText(file) && !result.empty()) {
        std::vector<char> converted(result.size() + 1);
        AnsiToOEM(result.c_str(), converted.data(), static_cast<int32_t>(result.size()));
        // The conversion is expected to keep the length, so exactly result.size() characters are
        // copied back.
        result.assign(converted.data(), result.size());
    }
    return result;
}
