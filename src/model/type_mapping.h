// Mapping between PostgreSQL column types and DataFlex field types, the SQL
// type names used in DDL, and the layout of a table's row buffer and
// record-number parameter from its column types.
#pragma once
#include <cstdint>

class CTableDefinition;
class CFieldValueBuffer;

// PostgreSQL's fixed OIDs of its built-in types.
enum PgTypeOid : uint32_t {
    kPgBool = 16,
    kPgBytea = 17,
    kPgChar = 18,
    kPgName = 19,
    kPgInt8 = 20,
    kPgInt2 = 21,
    kPgInt4 = 23,
    kPgRegproc = 24,
    kPgText = 25,
    kPgOid = 26,
    kPgTid = 27,
    kPgXid = 28,
    kPgFloat4 = 700,
    kPgFloat8 = 701,
    kPgMoney = 790,
    kPgMacaddr = 829,
    kPgBpchar = 1042,
    kPgVarchar = 1043,
    kPgDate = 1082,
    kPgTime = 1083,
    kPgTimestamp = 1114,
    kPgTimestampTz = 1184,
    kPgTimeTz = 1266,
    kPgBit = 1560,
    kPgVarbit = 1562,
    kPgNumeric = 1700,
    kPgRefcursor = 1790,
    kPgRecord = 2249,
    kPgUuid = 2950,
    // The citext extension's OID differs from server to server; columns of
    // that type carry -25 wherever a type OID is stored.
    kPgCitext = static_cast<uint32_t>(-25),
    // A column of a type with no DataFlex counterpart (enums, json, inet,
    // arrays, ranges, composites, ...) is read and written in the server's
    // text form, which its type reads back as the same value. Its values are
    // bound with no type, so that the server reads them as the column's.
    kPgServerText = static_cast<uint32_t>(-2),
};

// DataFlex type of a column of the given type (kDfUnset when it has none).
uint32_t MapPgTypeToDataFlex(uint32_t typeOid);

// Type OID a new column of the DataFlex type gets.
uint32_t PgTypeOidForDataFlex(uint32_t dataFlexType);

// 0 no size, 1 the type takes a length, 2 it takes precision and scale.
int32_t PgTypeSizeClass(uint32_t typeOid);

// SQL type name for DDL. citextSchema is the schema the current connection
// found the citext extension in (null or empty: none), used only for
// kPgCitext; that answer lives in one shared text the next call overwrites.
const char* PgTypeName(uint32_t typeOid, const char* citextSchema);

// Smallest and largest value texts of the integer and float types, or null
// when the type (or a field of that few digits) has no such bound.
const char* PgTypeMinValue(uint32_t typeOid, int32_t digits);
const char* PgTypeMaxValue(uint32_t typeOid, int32_t digits);

// The type holds the empty text '' as a value of its own (the text types).
bool PgTypeHoldsEmptyText(uint32_t typeOid);

// Default precision (-1 none) and scale (0 none) of a type.
int32_t PgTypePrecision(uint32_t typeOid);
int32_t PgTypeScale(uint32_t typeOid);

// The column's type OID; the table-definition exception passes on.
uint32_t GetColumnTypeOidChecked(const CTableDefinition& table, int32_t column);

// A fresh value buffer for the column at position: its position, type OID
// and DataFlex type, laid out with Allocate(size, size, rows) for the size its
// type and declared length ask (ColumnValueSize). Table-definition exceptions
// pass on.
CFieldValueBuffer MakeColumnValueBuffer(const CTableDefinition& table, int32_t position, int32_t rows);

// Builds the table's row buffer with one entry per column for rows rows;
// false, with nothing changed, when the row buffer already has entries.
bool LayOutRowBuffer(CTableDefinition& table, int32_t rows);

// Rebuilds the table's column-parameter list as the one entry of its
// record-number column; throws kind 4 code 124 when the table has none.
void PrepareRecnumParameter(CTableDefinition& table);
