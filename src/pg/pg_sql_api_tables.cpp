// The database interface's operations on a table definition and the type
// mapping: they only read or set the definition, or map type numbers.
#include <strings.h>

#include <cstring>

#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

// A find locks only while a transaction is open (depth 1 or more) and the table is neither marked
// noLock nor of relation kind 2, so outside a transaction it never locks whatever IsTableNoLock
// answers.
bool CPgSqlApi::IsLockingFind(CTableDefinition* table) {
    return m_TransactionDepth >= 1 && !table->noLock && table->relationKind != 2;
}

uint32_t CPgSqlApi::GetTableRowState(CTableDefinition* table) { return table->recordState; }

void CPgSqlApi::SetTableRowState(CTableDefinition* table, uint32_t state) { table->recordState = state; }

FindParameters* CPgSqlApi::GetLastFindParameters(CTableDefinition* table) { return &table->lastFind; }

const char* CPgSqlApi::GetTableName(CTableDefinition* table) { return table->tableName; }

const char* CPgSqlApi::GetTableSchemaName(CTableDefinition* table) { return table->schemaName; }

void CPgSqlApi::SetTableSchemaName(CTableDefinition* table, const char* schema) {
    // A null schema stores an empty string, and at most one byte less than the field is copied so
    // the terminator always fits: with an 8-byte field, "accounting" is kept as "account".
    size_t length = schema ? strnlen(schema, sizeof(table->schemaName) - 1) : 0;
    std::memcpy(table->schemaName, schema ? schema : "", length);
    table->schemaName[length] = '\0';
}

const char* CPgSqlApi::GetQualifiedTableName(CTableDefinition* table) { return table->qualifiedName; }

// Unlike IsLockingFind, this ignores the transaction depth and answers only from the table's own
// marks.
bool CPgSqlApi::IsTableNoLock(CTableDefinition* table) { return table->noLock || table->relationKind == 2; }

int32_t CPgSqlApi::GetTableRecnumColumn(CTableDefinition* table) { return table->sequenceColumn; }

int32_t CPgSqlApi::GetTableColumnCount(CTableDefinition* table) { return table->ColumnCount(); }

int32_t CPgSqlApi::GetFieldDefinitionCount(CTableDefinition* table) { return table->FieldDefinitionCount(); }

void CPgSqlApi::ReserveColumns(CTableDefinition* table, int32_t n) {
    // A count of zero or less leaves the capacity as it is, so a negative count is never cast to a
    // huge size.
    if (n > 0) table->columns.reserve(static_cast<size_t>(n));
}

void CPgSqlApi::ReserveFieldDefinitions(CTableDefinition* table, int32_t n) {
    if (n > 0) table->fieldDefinitions.reserve(static_cast<size_t>(n));
}

bool CPgSqlApi::IsSelectListChanged(CTableDefinition* table) { return table->selectionChanged != 0; }

// Wrappers that turn the definition's exceptions into neutral answers and
// leave the error record alone.

int32_t CPgSqlApi::GetColumnResultIndex(CTableDefinition* table, int32_t position) {
    // A position the definition rejects answers -1 rather than throwing, and the error record is
    // not touched.
    try {
        return table->GetColumnResultIndex(position);
    } catch (const CDBMSException&) {
        return -1;
    }
}

bool CPgSqlApi::IsColumnSelected(CTableDefinition* table, int32_t position) {
    // It checks bounds itself instead of catching: it answers false for a table not yet loaded or
    // a position outside the row buffer, and otherwise reads that buffer entry's selected flag.
    if (!table->loaded || position < 0 || static_cast<size_t>(position) >= table->rowBuffer.Size()) return false;
    return table->rowBuffer[position].selected != 0;
}

void CPgSqlApi::SetColumnSelected(CTableDefinition* table, int32_t position, bool selected) {
    try {
        // A rejected position is silently ignored, so the caller cannot tell that nothing was set.
        table->SetColumnSelected(position, selected ? 1 : 0);
    } catch (const CDBMSException&) {
    }
}

const char* CPgSqlApi::GetFieldName(CTableDefinition* table, int32_t position) {
    try {
        return table->GetColumnName(position);
    } catch (const CDBMSException&) {
        return nullptr;
    }
}

uint32_t CPgSqlApi::GetColumnTypeOid(CTableDefinition* table, int32_t position) {
    try {
        return table->GetColumnTypeOid(position);
    } catch (const CDBMSException&) {
        return 0;
    }
}

int32_t CPgSqlApi::GetFieldType(CTableDefinition* table, int32_t position) {
    // There is no catch here, so a bad position throws out of this call, whereas GetColumnTypeOid
    // answers 0 for the same position.
    return static_cast<int32_t>(MapPgTypeToDataFlex(table->GetColumnTypeOid(position)));
}

bool CPgSqlApi::GetColumnNullable(CTableDefinition* table, int32_t position) {
    // If the column lookup fails, the column is reported as nullable (true), not as an error.
    ClearErrorRecord();
    try {
        return table->GetColumn(position)->nullable != 0;
    } catch (const CDBMSException&) {
        return true;
    }
}

const char* CPgSqlApi::GetColumnDefault(CTableDefinition* table, int32_t position) {
    try {
        return table->GetColumnDefault(position);
    } catch (const CDBMSException&) {
        return nullptr;
    }
}

void CPgSqlApi::SetTableOptions(CTableDefinition* table, const CTableOptions* options) {
    ClearErrorRecord();
    // The options are copied first because PrepareRowBuffer sizes the row buffer from
    // options.maxRows: the buffer is rebuilt for the new maximum.
    table->options = *options;
    table->PrepareRowBuffer(table->rowBuffer, table->options.maxRows);
}

const char* CPgSqlApi::GetServerIndexName(CTableDefinition* table, int32_t position) {
    ClearErrorRecord();
    // A position of -1 answers null without a lookup, so it never reaches the definition's
    // exception.
    if (position == -1) return nullptr;
    try {
        return table->GetServerIndex(position)->name;
    } catch (const CDBMSException&) {
        return nullptr;
    }
}

uint8_t CPgSqlApi::GetServerIndexFlag(CTableDefinition* table, int32_t position) {
    if (position == -1) return 0;
    try {
        return table->GetServerIndex(position)->isConstraint;
    } catch (const CDBMSException&) {
        return 0;
    }
}

// Accessors that clear the error record and let the definition's
// exceptions pass to the caller.

int32_t CPgSqlApi::GetColumnScale(CTableDefinition* table, int32_t column) {
    ClearErrorRecord();
    // ClearErrorRecord runs before the lookup, so a thrown exception leaves the record empty for
    // the caller's handler to fill.
    return static_cast<int32_t>(table->GetColumn(column)->scale);
}

int32_t CPgSqlApi::GetColumnLength(CTableDefinition* table, int32_t column) {
    ClearErrorRecord();
    return static_cast<int32_t>(table->GetColumnLength(column));
}

int32_t CPgSqlApi::FindColumnByName(CTableDefinition* table, const char* name) {
    ClearErrorRecord();
    return table->FindColumnByName(name);
}

int32_t CPgSqlApi::FindFieldDefinitionByName(CTableDefinition* table, const char* name) {
    ClearErrorRecord();
    // A table not loaded throws kind 3 code 48. Names compare without regard to case, and a null
    // name is compared as an empty one. With duplicate names the first index wins, and -1 means no
    // match.
    if (!table->loaded) throw CDBMSException(3, 48, nullptr);
    for (int32_t i = 0; i < table->FieldDefinitionCount(); ++i)
        if (strcasecmp(table->fieldDefinitions[i]->fieldName, name ? name : "") == 0) return i;
    return -1;
}

CTableOptions* CPgSqlApi::GetTableOptions(CTableDefinition* table) {
    ClearErrorRecord();
    return &table->options;
}

void CPgSqlApi::AddFieldDefinition(CTableDefinition* table, CFieldDefinition* field) {
    ClearErrorRecord();
    table->AddFieldDefinition(field);
}

CFieldDefinition* CPgSqlApi::GetFieldDefinition(CTableDefinition* table, int32_t position) {
    ClearErrorRecord();
    return table->GetFieldDefinition(position);
}

CColumnDefinition* CPgSqlApi::GetColumn(CTableDefinition* table, int32_t position) {
    ClearErrorRecord();
    return table->GetColumn(position);
}

CServerIndexDefinition* CPgSqlApi::GetServerIndex(CTableDefinition* table, int32_t position) {
    ClearErrorRecord();
    return table->GetServerIndex(position);
}

void CPgSqlApi::AddDataFlexIndex(CTableDefinition* table, CDFIndex* index) {
    ClearErrorRecord();
    table->AddDataFlexIndex(index);
}

CDFIndex* CPgSqlApi::GetDataFlexIndex(CTableDefinition* table, int32_t number) {
    ClearErrorRecord();
    return table->GetDataFlexIndex(number);
}

// ---- type mapping (no error record) ----

const char* CPgSqlApi::GetTypeName(uint32_t typeOid) { return PgTypeName(typeOid, CurrentCitextSchema()); }

uint32_t CPgSqlApi::GetTypeOid(int32_t dataFlexType) {
    // A negative type number becomes a large unsigned value before the lookup.
    return PgTypeOidForDataFlex(static_cast<uint32_t>(dataFlexType));
}

const char* CPgSqlApi::GetTypeMinValue(uint32_t typeOid, int32_t digits) { return PgTypeMinValue(typeOid, digits); }

const char* CPgSqlApi::GetTypeMaxValue(uint32_t typeOid, int32_t digits) { return PgTypeMaxValue(typeOid, digits); }

int32_t CPgSqlApi::GetTypePrecision(uint32_t typeOid) { return PgTypePrecision(typeOid); }

int32_t CPgSqlApi::GetTypeScale(uint32_t typeOid) { return PgTypeScale(typeOid); }

int32_t CPgSqlApi::GetTypeSizeClass(uint32_t typeOid) { return PgTypeSizeClass(typeOid); }

// ---- foreign-key rows ----

bool CPgSqlApi::ReadRelationRow(CTableDefinition* table, int32_t row) {
    ClearErrorRecord();
    // Foreign-key rows load on first use. A failed load answers false and keeps the error the load
    // recorded, because the record was cleared before the load. A loaded table then checks the row
    // against the list's size.
    if (!table->relationsLoaded && !LoadSqlRelations(table)) return false;
    return row >= 0 && static_cast<size_t>(row) < table->relations.size();
}

const char* CPgSqlApi::GetSqlRelationSchema(CTableDefinition* table, int32_t row) {
    // An unreadable row answers null, and so do the three accessors below. The pointer stays valid
    // only while the relations list and that row's string are unchanged.
    return ReadRelationRow(table, row) ? table->relations[row].m_Schema.c_str() : nullptr;
}

const char* CPgSqlApi::GetSqlRelationParentTable(CTableDefinition* table, int32_t row) {
    return ReadRelationRow(table, row) ? table->relations[row].m_ParentTable.c_str() : nullptr;
}

const char* CPgSqlApi::GetSqlRelationParentColumn(CTableDefinition* table, int32_t row) {
    return ReadRelationRow(table, row) ? table->relations[row].m_ParentColumn.c_str() : nullptr;
}

int32_t CPgSqlApi::GetSqlRelationChildField(CTableDefinition* table, int32_t row) {
    // The child field is a number, so an unreadable row answers -1 instead of null.
    return ReadRelationRow(table, row) ? table->relations[row].m_ChildField : -1;
}
