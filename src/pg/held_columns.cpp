#include "pg/held_columns.h"

#include <cstdint>
#include <string>

#include "model/column_definition.h"
#include "model/type_mapping.h"
#include "runtime/settings.h"

namespace {

// The length the catalogue reader gives a column of no declared length.
constexpr uint32_t kUnboundedLength = 16384;
constexpr uint32_t kPgQuotedChar = 18;  // "char", and bpchar as the reader keeps it

bool SameType(const CColumnDefinition& column, Oid type) {
    switch (column.typeOid) {
    case kPgServerText: return column.serverTypeOid == 0 || type == column.serverTypeOid;
    case kPgCitext:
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
        if (column.length == kUnboundedLength)
            return modifier == -1 || modifier == static_cast<int>(kUnboundedLength) + 4;
        return modifier == static_cast<int>(column.length) + 4;
    case kPgNumeric:
        if (modifier <= 0) return column.length == 22 && column.scale == 8;
        return static_cast<uint32_t>(((modifier - 4) >> 16) & 65535) == column.length &&
               static_cast<uint32_t>((modifier - 4) & 65535) == column.scale;
    case kPgTimestamp:
    case kPgTimestampTz: return static_cast<uint32_t>(modifier == -1 ? 3 : modifier) == column.scale;
    default: return true;
    }
}

// The server's type as a reader of the message knows it.
std::string TypeText(Oid type, int modifier) {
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

}  // namespace

std::string ColumnChange(const CColumnDefinition& column, const PGresult* result, int resultColumn) {
    const Oid type = PQftype(result, resultColumn);
    const int modifier = PQfmod(result, resultColumn);
    if (SameType(column, type) && SameModifier(column, type, modifier)) return std::string();
    return "its column " + std::string(column.name) + " is " + TypeText(type, modifier) +
           " on the server now, of length " + std::to_string(column.length) +
           (column.scale ? "," + std::to_string(column.scale) : std::string()) +
           " in the definition this program holds";
}
