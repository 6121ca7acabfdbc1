// Operations of the database interface that are not built yet. Each records
// "Not implemented" in the login's error record and answers its neutral
// value; each moves out of this file when it is built.
#include "model/table_definition.h"
#include "pg/connection_manager.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

namespace {

constexpr const char* kNotImplemented = "Not implemented";

template <typename T>
T Pending(CErrorRecord& record, T neutral) {
    record.setError(kNotImplemented, 3, 0);
    return neutral;
}

void Pending(CErrorRecord& record) { record.setError(kNotImplemented, 3, 0); }

[[noreturn]] void ThrowPending() { throw CDBMSException(3, 0, kNotImplemented); }

}  // namespace

// ---- catalogue reader and table-definition file services ----

void TdFileReadEntry(CTDFile&, CTableDefinition&) { ThrowPending(); }
void TdFileWriteEntry(CTDFile&, CTableDefinition&) { ThrowPending(); }

// ---- finds ----

bool CPgSqlApi::BuildFindSelect(CTableDefinition*, int32_t, int32_t, int32_t, const char*) {
    return Pending(*this, false);
}
bool CPgSqlApi::BuildFindStatements(CTableDefinition*, CDFIndex*, int32_t, int32_t, int32_t, const char*,
                                    int32_t* parameterCount) {
    if (parameterCount) *parameterCount = 0;
    return Pending(*this, false);
}
int32_t CPgSqlApi::ReuseFindCursor(CTableDefinition*, CDFIndex*, int32_t, int32_t, int32_t, bool, bool* backward,
                                   const char*) {
    if (backward) *backward = false;
    return Pending(*this, 0);
}
bool CPgSqlApi::RowMatchesKey(CTableDefinition*, CDFIndex*, bool) { return Pending(*this, false); }
bool CPgSqlApi::LoadKeyFromValues(CDFIndex*, CFieldValueList*, bool) { return Pending(*this, false); }
void CPgSqlApi::CopyFindParameters(CTableDefinition*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                                   bool) {
    Pending(*this);
}
int32_t CPgSqlApi::SetTableFindParameters(CTableDefinition*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                          const char*, bool) {
    return Pending(*this, -1);
}
// Needs the index's segment key buffers.
void CPgSqlApi::SetKeyValue(CTableDefinition*, CDFIndex*, int32_t, const char*, uint32_t) { Pending(*this); }

// ---- statement execution and result sets ----

bool CPgSqlApi::ExecuteStatementCursor(const char*, int32_t, int32_t, CFieldValueList*, int32_t) {
    return Pending(*this, false);
}
int32_t CPgSqlApi::GetRowCount() { return Pending(*this, 0); }
int32_t CPgSqlApi::GetColumnCount() { return Pending(*this, 0); }
bool CPgSqlApi::GetColumnName(int32_t, char* name, int32_t*) {
    if (name) name[0] = '\0';
    return Pending(*this, false);
}
bool CPgSqlApi::ExecuteSQL(const char*, int32_t, bool, CFieldValueList*, CFieldValueList*, int32_t, int32_t) {
    return Pending(*this, false);
}
const char* CPgSqlApi::GetRowValue(int32_t) { return Pending<const char*>(*this, nullptr); }
int32_t CPgSqlApi::GetRowValueLength(int32_t) { return Pending(*this, 0); }
int32_t CPgSqlApi::GetResultRowCount() { return Pending(*this, 0); }
int32_t CPgSqlApi::GetValueLength(int32_t) { return Pending(*this, 0); }
const char* CPgSqlApi::GetValue(int32_t, int32_t*) { return Pending<const char*>(*this, nullptr); }
bool CPgSqlApi::IsResultReady() { return Pending(*this, false); }
bool CPgSqlApi::RewindResultSet() { return Pending(*this, false); }
void CPgSqlApi::CloseResultSet(bool) { Pending(*this); }
bool CPgSqlApi::FetchNextRow(CTableDefinition*) { return Pending(*this, false); }
bool CPgSqlApi::FetchPreviousRow(CTableDefinition*) { return Pending(*this, false); }
// Need the current result set's positioned flag.
bool CPgSqlApi::SpareFetchA() { return Pending(*this, false); }
bool CPgSqlApi::SpareFetchB() { return Pending(*this, false); }

// ---- record changes and table maintenance ----

bool CPgSqlApi::InsertRecord(CTableDefinition*, CFieldValueList*) { return Pending(*this, false); }
char* CPgSqlApi::GetRecnumCurrval(CTableDefinition*, int32_t) { return Pending<char*>(*this, nullptr); }
bool CPgSqlApi::LoadReturnedKeys(CTableDefinition*) { return Pending(*this, false); }
const char* CPgSqlApi::SelectWhere(CTableDefinition*, int32_t) { return Pending<const char*>(*this, nullptr); }
bool CPgSqlApi::UpdateRecord(CTableDefinition*, CFieldValueList*) { return Pending(*this, false); }
bool CPgSqlApi::DeleteRecord(CTableDefinition*) { return Pending(*this, false); }
bool CPgSqlApi::DeleteAllRecords(CTableDefinition*) { return Pending(*this, false); }
bool CPgSqlApi::RecreateRecnumSequence(CTableDefinition*, const char*) { return Pending(*this, false); }
bool CPgSqlApi::DropTable(CTableDefinition*) { return Pending(*this, false); }
bool CPgSqlApi::ResetRecnumSequence(CTableDefinition*) { return Pending(*this, false); }

// ---- catalogue, table-definition files, foreign keys, attribute sets ----

int32_t CPgSqlApi::ReadTableDefinitionFile(const char*) { return Pending(*this, -1); }
bool CPgSqlApi::WriteTableDefinitionFile(const char*, CTableDefinition*) { return Pending(*this, false); }
bool CPgSqlApi::LoadSqlRelations(CTableDefinition*) { return Pending(*this, false); }
CDriverAttributeSet* CDBMS::GetDriverAttributeSet() { return Pending<CDriverAttributeSet*>(*this, nullptr); }
CDatabaseAttributeSet* CDBMS::GetDatabaseAttributeSet() { return Pending<CDatabaseAttributeSet*>(*this, nullptr); }
