/*
 * Translates PostgreSQL type OIDs into DataFlex field types, DDL type names, size classes, value
 * bounds and default precision and scale, and uses those answers to lay out a table's value
 * buffers. MakeColumnValueBuffer reads a column's OID from the table definition, derives the
 * DataFlex type from it and sizes the buffer. LayOutRowBuffer builds one such buffer per column,
 * and PrepareRecnumParameter builds one for the record-number column. PgTypeName's citext answer
 * lives in one shared text, so a caller must use it before the next call.
 */
#include "model/type_mapping.h"

#include <cstdio>
#include <cstring>

#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "runtime/errors.h"

uint32_t MapPgTypeToDataFlex(uint32_t typeOid) {
    // Any OID not listed, such as kPgTid or kPgXid, falls to kDfUnset. kPgServerText and the
    // non-numeric fixed types such as UUID, time and money travel as ASCII text.
    switch (typeOid) {
    case kPgBool:
    case kPgChar:
    case kPgName:
    case kPgRegproc:
    case kPgMoney:
    case kPgMacaddr:
    case kPgBpchar:
    case kPgVarchar:
    case kPgTime:
    case kPgTimeTz:
    case kPgRefcursor:
    case kPgRecord:
    case kPgUuid:
    case kPgServerText:
        return kDfAscii;
    case kPgInt8:
    case kPgInt2:
    case kPgInt4:
    case kPgFloat4:
    case kPgFloat8:
    case kPgNumeric:
        return kDfNumeric;
    case kPgDate:
        return kDfDate;
    case kPgText:
    case kPgCitext:
        return kDfText;
    case kPgBytea:
    case kPgOid:  // large-object numbers
    case kPgBit:
    case kPgVarbit:
        return kDfBinary;
    case kPgTimestamp:
    case kPgTimestampTz:
        return kDfDateTime;
    default:
        return kDfUnset;
    }
}

uint32_t PgTypeOidForDataFlex(uint32_t dataFlexType) {
    // This is not an inverse of MapPgTypeToDataFlex. An ASCII field, like any value not listed,
    // becomes VARCHAR, so a kPgUuid column mapped to kDfAscii comes back as kPgVarchar.
    switch (dataFlexType) {
    case kDfNumeric: return kPgNumeric;
    case kDfDate: return kPgDate;
    case kDfText: return kPgText;
    case kDfBinary: return kPgBytea;
    case kDfDateTime: return kPgTimestamp;
    default: return kPgVarchar;
    }
}

int32_t PgTypeSizeClass(uint32_t typeOid) {
    // Any OID not listed takes a length: kPgVarchar, kPgBpchar, kPgChar, kPgBit, kPgVarbit,
    // kPgTime and kPgServerText all give 1.
    switch (typeOid) {
    case kPgNumeric:
        return 2;
    case kPgCitext:
    case kPgBool:
    case kPgBytea:
    case kPgName:
    case kPgInt8:
    case kPgInt2:
    case kPgInt4:
    case kPgRegproc:
    case kPgText:
    case kPgOid:
    case kPgFloat4:
    case kPgFloat8:
    case kPgMoney:
    case kPgDate:
    case kPgTimestamp:
    case kPgTimestampTz:
    case kPgUuid:
        return 0;
    default:
        return 1;
    }
}

namespace {

// The citext name with its schema; shared, overwritten by the next call.
char g_CitextTypeName[1024];

// "schema".citext, the schema quoted as an SQL identifier (inner double quotes
// doubled) so that no schema name can change the DDL it is written into.
const char* QualifiedCitextName(const char* schema) {
    constexpr const char* kSuffix = "\".citext";
    // The name, the 8-byte suffix and the terminator must fit in 1024 bytes, so room is 1024 - 8 -
    // 1 = 1015. n never passes 1015, and strcpy then writes at most 9 more bytes.
    const size_t room = sizeof g_CitextTypeName - std::strlen(kSuffix) - 1;
    size_t n = 0;
    g_CitextTypeName[n++] = '"';
    for (const char* p = schema; *p; ++p) {
        size_t need = *p == '"' ? 2 : 1;
        // A schema that is too long is cut short, and a quote is never split from its doubled
        // partner. For example, schema my"s gives "my""s".citext.
        if (n + need > room) break;
        g_CitextTypeName[n++] = *p;
        if (*p == '"') g_CitextTypeName[n++] = '"';
    }
    std::strcpy(g_CitextTypeName + n, kSuffix);
    return g_CitextTypeName;
}

}  // namespace

const char* PgTypeName(uint32_t typeOid, const char* citextSchema) {
    switch (typeOid) {
    case kPgCitext:
        // A null or empty schema gives the unqualified name citext.
        return citextSchema && *citextSchema ? QualifiedCitextName(citextSchema) : "citext";
    case kPgBool: return "BOOL";
    case kPgBytea: return "BYTEA";
    case kPgChar: return "CHAR";
    case kPgName: return "NAME";
    case kPgInt8: return "INT8";
    case kPgInt2: return "INT2";
    case kPgInt4: return "INT4";
    case kPgRegproc: return "REGPROC";
    case kPgText: return "TEXT";
    case kPgOid: return "OID";
    case kPgFloat4: return "FLOAT4";
    case kPgFloat8: return "FLOAT8";
    case kPgMoney: return "MONEY";
    case kPgBpchar: return "BPCHAR";
    case kPgVarchar: return "VARCHAR";
    case kPgDate: return "DATE";
    case kPgTimestamp: return "TIMESTAMP";
    case kPgTimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case kPgBit: return "BIT";
    case kPgVarbit: return "VARBIT";
    case kPgNumeric: return "NUMERIC";
    case kPgUuid: return "UUID";
    // kPgServerText and any other unlisted OID are named VARCHAR here.
    default: return "VARCHAR";
    }
}

namespace {

struct TypeBounds {
    uint32_t typeOid;
    int32_t minDigits;  // fewer digits than this: no bound
    const char* smallest;
    const char* largest;
};

// Only the integer and float types have rows, so BoundsFor returns null for any other OID. The
// float rows use INT32_MIN so that any digit count has a bound.
constexpr TypeBounds kTypeBounds[] = {
    {kPgInt8, 19, "-9223372036854775808", "9223372036854775807"},
    {kPgInt2, 5, "-32768", "32767"},
    {kPgInt4, 10, "-2147483648", "2147483647"},
    {kPgFloat4, INT32_MIN, "-999999", "999999"},
    {kPgFloat8, INT32_MIN, "-999999999999999", "999999999999999"},
};

const TypeBounds* BoundsFor(uint32_t typeOid, int32_t digits) {
    for (const auto& bounds : kTypeBounds)
        if (bounds.typeOid == typeOid) return digits >= bounds.minDigits ? &bounds : nullptr;
    return nullptr;
}

}  // namespace

const char* PgTypeMinValue(uint32_t typeOid, int32_t digits) {
    const TypeBounds* bounds = BoundsFor(typeOid, digits);
    return bounds ? bounds->smallest : nullptr;
}

const char* PgTypeMaxValue(uint32_t typeOid, int32_t digits) {
    const TypeBounds* bounds = BoundsFor(typeOid, digits);
    return bounds ? bounds->largest : nullptr;
}

bool PgTypeHoldsEmptyText(uint32_t typeOid) {
    // char(n) columns are read as kPgChar.
    return typeOid == kPgVarchar || typeOid == kPgBpchar || typeOid == kPgChar || typeOid == kPgText ||
           typeOid == kPgCitext || typeOid == kPgName;
}

int32_t PgTypePrecision(uint32_t typeOid) {
    switch (typeOid) {
    case kPgInt2: return 6;
    case kPgFloat4: return 12;
    case kPgFloat8: return 22;
    default: return -1;
    }
}

int32_t PgTypeScale(uint32_t typeOid) {
    switch (typeOid) {
    case kPgFloat4: return 6;
    case kPgFloat8: return 8;
    default: return 0;
    }
}

uint32_t GetColumnTypeOidChecked(const CTableDefinition& table, int32_t column) {
    // A CDBMSException from the lookup is thrown again as a CDBMSException built from it, and any
    // other exception passes through unchanged.
    try {
        return table.GetColumnTypeOid(column);
    } catch (const CDBMSException& error) {
        throw CDBMSException(error);
    }
}

CFieldValueBuffer MakeColumnValueBuffer(const CTableDefinition& table, int32_t position, int32_t rows) {
    CFieldValueBuffer buffer;
    buffer.columnPosition = position;
    buffer.parameterIndex = -1;
    buffer.typeOid = GetColumnTypeOidChecked(table, position);
    // The DataFlex type is derived from typeOid, so it can only be set after typeOid is.
    buffer.dataType = MapPgTypeToDataFlex(buffer.typeOid);
    uint32_t size = ColumnValueSize(buffer.typeOid, table.GetColumnLength(position));
    buffer.Allocate(size, size, rows);
    return buffer;
}

bool LayOutRowBuffer(CTableDefinition& table, int32_t rows) {
    // An existing layout is kept as it is, so a second call with another row count changes nothing
    // and returns false.
    if (!table.rowBuffer.Empty()) return false;
    table.rowBuffer.entries.reserve(table.columns.size());
    // If a column lookup throws partway, the row buffer keeps the entries appended before it.
    for (int32_t position = 0; position < table.ColumnCount(); ++position)
        table.rowBuffer.AppendFieldValue(MakeColumnValueBuffer(table, position, rows));
    return true;
}

void PrepareRecnumParameter(CTableDefinition& table) {
    CFieldValueList& list = table.columnParameterList;
    // The list is emptied before the check, so a table with no record-number column leaves it
    // empty when the exception is thrown.
    if (!list.Empty()) list.Clear();
    if (table.sequenceColumn == -1)
        throw CDBMSException(4, 124, "Sequence to handle auto-increment field is missing");
    list.AppendFieldValue(MakeColumnValueBuffer(table, table.sequenceColumn, 1));
}
