/*
 * Checks a query result's row description, and the server's catalogue, against the column
 * definitions the driver holds. ColumnChange compares each result column's type OID and modifier
 * with the held column and describes any difference. HeldWhole decides whether one value from a
 * changed column still fits the held field. HeldInTableOrder keeps pg_attribute names for each
 * table OID in the connection state's columnNames, asks again when they are a second old or
 * disagree with the result, and then requires the definition's columns to appear in rising
 * attribute number.
 */
#include "pg/held_columns.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "model/column_definition.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "pg/connection_calls.h"
#include "pg/connection_state.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "runtime/settings.h"

namespace {

constexpr uint32_t kUnboundedLength = kUnboundedTextLength;
constexpr uint32_t kPgQuotedChar = 18;  // "char", and bpchar as the reader keeps it

bool SameType(const CColumnDefinition& column, Oid type) {
    switch (column.typeOid) {
    // A server-text column with no recorded server type matches any type the result reports.
    case kPgServerText: return column.serverTypeOid == 0 || type == column.serverTypeOid;
    case kPgCitext:
        // With no citext OID known from the settings, any type is taken as citext.
        return g_DriverSettings.m_CitextOid <= 0 || type == static_cast<Oid>(g_DriverSettings.m_CitextOid);
    case kPgQuotedChar: return type == kPgQuotedChar || type == kPgBpchar;
    default: return type == column.typeOid;
    }
}

// The modifier against the length and scale the reader took from it.
bool SameModifier(const CColumnDefinition& column, Oid type, int modifier) {
    switch (type) {
    case kPgVarchar:
    case kPgBpchar:
        // A varchar or char modifier is the declared length plus 4, so varchar(20) reports 24; an
        // unbounded held column also accepts -1, meaning no length.
        if (column.length == kUnboundedLength)
            return modifier == -1 || modifier == static_cast<int>(kUnboundedLength) + 4;
        return modifier == static_cast<int>(column.length) + 4;
    case kPgNumeric:
        // A numeric with no modifier matches only the held default of 22 digits with scale 8.
        if (modifier <= 0) return column.length == 22 && column.scale == 8;
        // After subtracting 4, precision sits in the high 16 bits and scale in the low ones:
        // numeric(10,2) reports 655366, and 655362 gives 10 and 2.
        return static_cast<uint32_t>(((modifier - 4) >> 16) & 65535) == column.length &&
               static_cast<uint32_t>((modifier - 4) & 65535) == column.scale;
    case kPgTimestamp:
    // A timestamp with no modifier is taken as scale 3.
    case kPgTimestampTz: return static_cast<uint32_t>(modifier == -1 ? 3 : modifier) == column.scale;
    default: return true;
    }
}

// The server's type as a reader of the message knows it.
std::string TypeText(Oid type, int modifier) {
    // m is only used where modifier is not negative, the case in which it holds the value minus
    // its 4-byte header.
    const int m = modifier - 4;
    switch (type) {
    case kPgVarchar: return modifier < 0 ? "varchar" : "varchar(" + std::to_string(m) + ")";
    case kPgBpchar: return modifier < 0 ? "char" : "char(" + std::to_string(m) + ")";
    case kPgNumeric:
        return modifier < 0 ? "numeric"
                            : "numeric(" + std::to_string((m >> 16) & 65535) + "," + std::to_string(m & 65535) + ")";
    case kPgInt2: return "smallint";
    case kPgInt4: return "integer";
    case kPgInt8: return "bigint";
    case kPgText: return "text";
    case kPgDate: return "date";
    case kPgTimestamp: return "timestamp";
    case kPgTimestampTz: return "timestamptz";
    default: return "the type of OID " + std::to_string(type);
    }
}

bool IsTextType(Oid type) {
    return type == kPgVarchar || type == kPgBpchar || type == kPgText || type == kPgQuotedChar;
}

bool IsTextColumn(const CColumnDefinition& column) {
    return IsTextType(column.typeOid) || column.typeOid == kPgCitext || column.typeOid == kPgServerText;
}

bool IsNumberType(Oid type) { return type == kPgInt2 || type == kPgInt4 || type == kPgInt8 || type == kPgNumeric; }

size_t Characters(std::string_view text) {
    size_t count = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
    // once.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// A number's text split at its point, sign and leading zeros gone; false
// where it is no plain decimal number (NaN, Infinity, blanks, a word).
bool SplitNumber(std::string_view text, bool* negative, std::string_view* whole, std::string_view* fraction) {
    *negative = !text.empty() && text.front() == '-';
    if (*negative) text.remove_prefix(1);
    const size_t point = text.find('.');
    *whole = text.substr(0, point);
    *fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Rejects "", "-", ".5" and "5.", where one side of the point is missing.
    if (whole->empty() || (point != std::string_view::npos && fraction->empty())) return false;
    for (const char c : *whole)
        if (c < '0' || c > '9') return false;
    for (const char c : *fraction)
        if (c < '0' || c > '9') return false;
    while (whole->size() > 1 && whole->front() == '0') whole->remove_prefix(1);
    return true;
}

bool WithinInteger(Oid held, bool negative, std::string_view whole) {
    int64_t value = 0;
    // from_chars fails on digits beyond int64's range, and such a value is not held.
    if (std::from_chars(whole.data(), whole.data() + whole.size(), value).ec != std::errc()) return false;
    const int64_t largest = held == kPgInt2 ? 32767 : held == kPgInt4 ? 2147483647 : INT64_MAX;
    // The negative side allows one more, so -32768 fits int2. int8 is excluded because largest + 1
    // would overflow.
    return value <= largest || (held != kPgInt8 && negative && value == largest + 1);
}

}  // namespace

bool HeldWhole(const CColumnDefinition& column, Oid serverType, const char* value, int length) {
    // A null value or a length of zero or less reads as empty text.
    std::string_view text(value ? value : "", value && length > 0 ? static_cast<size_t>(length) : 0);
    if (IsTextColumn(column)) {
        // A char column's blanks are the server's padding to its length.
        if (serverType == kPgBpchar)
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        // The held length counts characters, not bytes.
        return Characters(text) <= column.length;
    }
    const bool integer = column.typeOid == kPgInt2 || column.typeOid == kPgInt4 || column.typeOid == kPgInt8;
    // Only text, integer and numeric columns are judged here; any other kind is never held whole.
    if (!integer && column.typeOid != kPgNumeric) return false;
    bool negative = false;
    std::string_view whole, fraction;
    if (!SplitNumber(text, &negative, &whole, &fraction)) return false;
    if (!IsNumberType(serverType)) {
        // A text reads as the number only where it is written as the
        // number's own text: a whole number with no leading zero.
        const std::string_view written = text.substr(negative ? 1 : 0);
        // Text such as "042" or "4.0" is rejected, along with any server type that is neither text
        // nor a number.
        if (!IsTextType(serverType) || !fraction.empty() || (written.size() > 1 && written.front() == '0'))
            return false;
    }
    const uint32_t scale = integer ? 0 : column.scale;
    // Fraction digits past the scale must be zero: with scale 2, "1.230" fits and "1.231" does
    // not.
    for (size_t k = scale; k < fraction.size(); ++k)
        if (fraction[k] != '0') return false;
    if (integer) return WithinInteger(column.typeOid, negative, whole);
    // "0.5" has no digits before its point. numeric(5,2) leaves 3 whole digits, so 123.45 fits and
    // 1234 does not.
    const size_t digits = whole == "0" ? 0 : whole.size();
    return column.length >= scale && digits <= column.length - scale;
}

std::string ColumnChange(const CColumnDefinition& column, const PGresult* result, int resultColumn) {
    const Oid type = PQftype(result, resultColumn);
    const int modifier = PQfmod(result, resultColumn);
    // An empty result means the column still matches.
    if (SameType(column, type) && SameModifier(column, type, modifier)) return std::string();
    return "its column " + std::string(column.name) + " is " + TypeText(type, modifier) +
           " on the server now, of length " + std::to_string(column.length) +
           (column.scale ? "," + std::to_string(column.scale) : std::string()) +
           " in the definition this program holds";
}

namespace {

// How long fetched column names stay fresh before they are asked for again.
constexpr std::chrono::milliseconds kNamesMoment{1000};

// The server's error is raised as every statement of the driver raises it
// (an aborted transaction of the program's is noted lost, and opened again).
void AskColumnNames(CConnectionState& state, Oid table, CConnectionState::ColumnNames& names) {
    const std::string oid = std::to_string(table);
    const char* values[1] = {oid.c_str()};
    PgResultHolder result(PgExecParams(state,
                                       "select attnum, attname from pg_catalog.pg_attribute where attrelid = "
                                       "$1::oid and attnum > 0 and not attisdropped order by attnum",
                                       1, nullptr, values, nullptr, nullptr, 0));
    // The list is cleared and stamped before the status is checked, so a failed ask leaves no
    // stale names behind.
    names.byNumber.clear();
    names.asked = std::chrono::steady_clock::now();
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CPgConnection thrower;
        thrower.m_State = &state;
        thrower.ThrowServerError(result.release());
    }
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        // attnum is the 1-based column number; rows that read as 0 are skipped.
        const size_t number = std::strtoul(PQgetvalue(result.get(), row, 0), nullptr, 10);
        if (number == 0) continue;
        // Dropped columns leave gaps in the numbers, and those slots stay empty strings.
        if (names.byNumber.size() < number) names.byNumber.resize(number);
        names.byNumber[number - 1] = PQgetvalue(result.get(), row, 1);
    }
}

// The result's columns of the definition's names are those numbers' columns
// as the names known say.
bool AgreesWith(const CConnectionState::ColumnNames& names, const CTableDefinition& table, const PGresult* result,
                int selected) {
    for (int32_t c = 0; c < table.ColumnCount(); ++c) {
        const CColumnDefinition& column = *table.GetColumn(c);
        const int32_t at = column.resultIndex;
        if (at < 0 || at >= selected) continue;
        const char* name = PQfname(result, at);
        const int number = PQftablecol(result, at);
        // Only result columns named as in the definition and drawn from a table column
        // (PQftablecol above 0) are checked.
        if (!name || std::strcmp(name, column.name) != 0 || number <= 0) continue;
        // A number beyond the known names, or another name at that number, means the names are out
        // of date or were reused.
        if (static_cast<size_t>(number) > names.byNumber.size() || names.byNumber[number - 1] != column.name)
            return false;
    }
    return true;
}

}  // namespace

bool HeldInTableOrder(CConnectionState& state, const CTableDefinition& table, const PGresult* result,
                      int selected) {
    Oid oid = InvalidOid;
    // Computed result columns report InvalidOid, so the first column that has a source table
    // supplies the table.
    for (int at = 0; at < selected && oid == InvalidOid; ++at) oid = PQftable(result, at);
    if (oid == InvalidOid) return false;
    CConnectionState::ColumnNames& names = state.columnNames[oid];
    // Names are fetched when none are held, when they are a second old, or when they disagree with
    // the result. A disagreement after a fresh fetch is real.
    if (names.byNumber.empty() || std::chrono::steady_clock::now() - names.asked >= kNamesMoment ||
        !AgreesWith(names, table, result, selected)) {
        AskColumnNames(state, oid, names);
        if (!AgreesWith(names, table, result, selected)) return false;
    }
    // The definition holds the table's columns in the table's order.
    size_t last = 0;
    for (int32_t c = 0; c < table.ColumnCount(); ++c) {
        const CColumnDefinition& column = *table.GetColumn(c);
        size_t number = 0;
        while (number < names.byNumber.size() && names.byNumber[number] != column.name) ++number;
        // Definition columns the table no longer has are passed over.
        if (number == names.byNumber.size()) continue;
        // last holds the previous position plus one, so positions must rise strictly. Held a,b
        // with the table's b at 0 and a at 1: a sets last to 2, then b gives 1 <= 2 and fails.
        if (number + 1 <= last) return false;
        last = number + 1;
    }
    return true;
}
