// Reading the current result set: its counts, column names and sizes, the
// values of its current row (from the result or from the row list the row
// was loaded into), and moving its current row.
#include <cstring>

#include <libpq-fe.h>

#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// Each is an index into DBMSErrorTexts and also the number passed with that text to setError, so
// text and code always agree.
constexpr int32_t kResultSetNotPrepared = 37;
constexpr int32_t kNoRecordToFetch = 39;
constexpr int32_t kInvalidColumn = 49;

bool HasCurrentRow(const CPgCursor& cursor) {
    // A negative m_Row (before the first row) or one at or past m_Rows (after the last) has no
    // current row, nor has a cursor without a result.
    return cursor.m_Result && cursor.m_Row >= 0 && static_cast<uint32_t>(cursor.m_Row) < cursor.m_Rows;
}

}  // namespace

// ---- counts and columns ----

int32_t CPgSqlApi::GetRowCount() {
    // Clearing first means the error record shows only this call's failure, which is the only way
    // to tell a missing result set from an empty one, since both give 0.
    ClearErrorRecord();
    if (!m_ptrCurrentRS) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return 0;
    }
    return static_cast<int32_t>(m_ptrCurrentRS->m_Rows);
}

int32_t CPgSqlApi::GetColumnCount() {
    ClearErrorRecord();
    if (!m_ptrCurrentRS) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return 0;
    }
    return m_ptrCurrentRS->m_Columns;
}

bool CPgSqlApi::GetColumnName(int32_t column, char* name, int32_t* size) {
    ClearErrorRecord();
    // Unlike the counts, reading a column's name or size needs a positioned result set.
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    const CPgCursor& cursor = *m_ptrCurrentRS;
    // A column out of range throws instead of being recorded, so callers must catch
    // CDBMSException.
    if (!cursor.m_Result || column < 0 || column >= cursor.m_Columns) throw CDBMSException(3, kInvalidColumn, nullptr);
    const char* text = PQfname(cursor.m_Result, column);
    if (name && size && *size > 0) {
        // The name is cut to fit *size bytes with its terminator: *size 4 and name "customer" give
        // "cus".
        size_t n = strnlen(text ? text : "", static_cast<size_t>(*size) - 1);
        std::memcpy(name, text ? text : "", n);
        name[n] = '\0';
    }
    if (size) {
        const int fieldSize = PQfsize(cursor.m_Result, column);
        *size = fieldSize < 0 ? 10 : fieldSize;
    }
    return true;
}

int32_t CPgSqlApi::GetColumnSize(int32_t column) {
    ClearErrorRecord();
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return 0;
    }
    const CPgCursor& cursor = *m_ptrCurrentRS;
    if (!cursor.m_Result || column < 0 || column >= cursor.m_Columns) throw CDBMSException(3, kInvalidColumn, nullptr);
    const int fieldSize = PQfsize(cursor.m_Result, column);
    // A variable-length column, negative from PQfsize, is reported as 16384 bytes.
    return fieldSize < 0 ? 16384 : fieldSize;
}

const char* CPgSqlApi::GetColumnNamePtr(int32_t column) {
    ClearErrorRecord();
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return nullptr;
    }
    const CPgCursor& cursor = *m_ptrCurrentRS;
    if (!cursor.m_Result || column < 0 || column >= cursor.m_Columns) throw CDBMSException(3, kInvalidColumn, nullptr);
    // The text belongs to the PGresult and lives only as long as that result.
    return PQfname(cursor.m_Result, column);
}

uint32_t CPgSqlApi::GetResultColumnTypeOid(int32_t column) {
    const CPgCursor* cursor = m_ptrCurrentRS;
    // Records no error and leaves the error record as it was; 0 is the invalid type oid.
    if (!cursor || !cursor->m_Result || column < 0 || column >= cursor->m_Columns) return 0;
    return static_cast<uint32_t>(PQftype(cursor->m_Result, column));
}

// -2 stands for no current result set, apart from any position the cursor holds.
int32_t CPgSqlApi::GetResultRowPosition() { return m_ptrCurrentRS ? m_ptrCurrentRS->m_Row : -2; }

// ---- values ----

// Read once per value a program reads: the checks are made once, here.
const char* CPgSqlApi::GetValue(int32_t column, int32_t* dataFlexType) {
    // Unlike the other readers this leaves the error record uncleared; column counts from 0 and a
    // bad one is recorded, not thrown.
    const CPgCursor* cursor = m_ptrCurrentRS;
    if (!cursor) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return nullptr;
    }
    if (!cursor->m_Result || column < 0 || column >= cursor->m_Columns) {
        setError(CDBMSException(3, kInvalidColumn, nullptr));
        return nullptr;
    }
    if (!HasCurrentRow(*cursor)) {
        setError(DBMSErrorTexts[kNoRecordToFetch], 3, kNoRecordToFetch);
        return nullptr;
    }
    if (dataFlexType) *dataFlexType = m_ptrCurrentRS->ColumnDataFlexType(column);
    // The text is the PGresult's own; libpq gives an empty string for NULL, so a null value is not
    // told apart here.
    return PQgetvalue(cursor->m_Result, cursor->m_Row, column);
}

// A program's scan reads every value through this: the column count's test
// and the value's in one call, the type from the result's mapped types.
bool CPgSqlApi::ReadColumnValue(int32_t column, const char** value, int32_t* dataFlexType) {
    // column counts from 1; false, with no error, below 1 or past the column count is how the scan
    // learns it has read every column, while true with a null *value means an error was recorded.
    if (column < 1) return false;
    ClearErrorRecord();
    CPgCursor* cursor = m_ptrCurrentRS;
    if (!cursor) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    if (column > cursor->m_Columns) return false;
    // Column 1 reads libpq's field 0.
    const int32_t index = column - 1;
    if (!cursor->m_Result) {
        setError(CDBMSException(3, kInvalidColumn, nullptr));
        *value = nullptr;
        return true;
    }
    if (!HasCurrentRow(*cursor)) {
        setError(DBMSErrorTexts[kNoRecordToFetch], 3, kNoRecordToFetch);
        *value = nullptr;
        return true;
    }
    *dataFlexType = cursor->ColumnDataFlexType(index);
    *value = PQgetvalue(cursor->m_Result, cursor->m_Row, index);
    return true;
}

const char* CPgSqlApi::GetResultColumnInfo(int32_t column, int32_t* length) {
    // Zeroing first leaves every failure path with length 0.
    if (length) *length = 0;
    if (!m_ptrCurrentRS) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return nullptr;
    }
    try {
        // The throw lands in the catch below, so a bad column and a failure inside
        // GetValueWithLength are both recorded and give nullptr.
        if (!m_ptrCurrentRS->m_Result || column < 0 || column >= m_ptrCurrentRS->m_Columns)
            throw CDBMSException(3, kInvalidColumn, nullptr);
        if (!HasCurrentRow(*m_ptrCurrentRS)) {
            setError(DBMSErrorTexts[kNoRecordToFetch], 3, kNoRecordToFetch);
            return nullptr;
        }
        return m_ptrCurrentRS->GetValueWithLength(column, length);
    } catch (const CDBMSException& error) {
        setError(error);
        return nullptr;
    }
}

bool CPgSqlApi::LoadCurrentResultRow(CTableDefinition* table, int32_t row) {
    CPgCursor* cursor = m_ptrCurrentRS;
    // A row in range moves the cursor before the checks; an out-of-range row, such as -1, keeps
    // the current row and loads that one.
    if (cursor && row >= 0 && static_cast<uint32_t>(row) < cursor->m_Rows) cursor->m_Row = row;
    ClearError();
    if (!cursor || !cursor->m_Positioned || cursor->m_Row < 0 || static_cast<uint32_t>(cursor->m_Row) >= cursor->m_Rows) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    try {
        cursor->LoadRow(table);
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool CPgSqlApi::MakeTableResultSetCurrent(CTableDefinition* table) {
    // The table holds only a weak reference: a freed result set gives false and leaves the current
    // result set unchanged. The raw pointer kept outlives this shared_ptr, so it stays valid only
    // while another owner holds the cursor.
    std::shared_ptr<CPgCursor> own = table ? table->currentResultSet.lock() : nullptr;
    if (!own) return false;
    m_ptrCurrentRS = own.get();
    return true;
}

const char* CPgSqlApi::GetResultColumnValue(CTableDefinition* table, int32_t source, int32_t column, int32_t* length) {
    // Source 0 reads the current result set; any other source reads the table's row buffer by
    // column. An entry without data gives "" and length 0; nullptr, with no error recorded, only
    // for a missing table or column.
    if (source == 0) return GetResultColumnInfo(column, length);
    if (length) *length = 0;
    if (!table || column < 0 || static_cast<size_t>(column) >= table->rowBuffer.Size()) return nullptr;
    const CFieldValueBuffer& value = table->rowBuffer[static_cast<size_t>(column)];
    if (length) *length = value.data ? static_cast<int32_t>(value.length) : 0;
    return value.data ? value.data : "";
}

int32_t CPgSqlApi::GetValueLength(int32_t column) {
    int32_t length = 0;
    // 0 comes both from an empty value and from a failure; the error record tells them apart.
    return GetResultColumnInfo(column, &length) ? length : 0;
}

const char* CPgSqlApi::GetRowValueWithLength(int32_t n, int32_t* length) {
    if (length) *length = 0;
    if (!m_ptrCurrentRS) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return nullptr;
    }
    // Reads the row list the current row was loaded into, not the PGresult; n counts from 0.
    const CFieldValueList* rows = m_ptrCurrentRS->m_RowList;
    if (!rows || n < 0 || static_cast<size_t>(n) >= rows->Size()) {
        setError(CDBMSException(3, kInvalidColumn, nullptr));
        return nullptr;
    }
    const CFieldValueBuffer& value = (*rows)[static_cast<size_t>(n)];
    if (length) *length = value.data ? static_cast<int32_t>(value.length) : 0;
    return value.data ? value.data : "";
}

const char* CPgSqlApi::GetRowValue(int32_t n) { return GetRowValueWithLength(n, nullptr); }

int32_t CPgSqlApi::GetRowValueLength(int32_t n) {
    int32_t length = 0;
    // length stays 0 on failure, so only the error record shows one.
    GetRowValueWithLength(n, &length);
    return length;
}

// Unlike GetRowCount, a missing result set gives 0 with no error recorded.
int32_t CPgSqlApi::GetResultRowCount() { return m_ptrCurrentRS ? static_cast<int32_t>(m_ptrCurrentRS->m_Rows) : 0; }

// ---- moving ----

bool CPgSqlApi::IsResultReady() { return m_ptrCurrentRS && m_ptrCurrentRS->m_Positioned; }

bool CPgSqlApi::FetchNextRow(CTableDefinition* table) {
    ClearErrorRecord();
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    try {
        // Errors thrown while moving or loading the row are recorded and returned as false.
        return m_ptrCurrentRS->FetchNext(table, false);
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool CPgSqlApi::FetchPreviousRow(CTableDefinition* table) {
    ClearErrorRecord();
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    CPgCursor& cursor = *m_ptrCurrentRS;
    if (cursor.m_Rows == 0) return false;
    // A position past the end is pulled back first so one step lands on the last row: 5 rows and
    // m_Row 7 become 5, then 4.
    if (cursor.m_Row > static_cast<int32_t>(cursor.m_Rows)) cursor.m_Row = static_cast<int32_t>(cursor.m_Rows);
    if (cursor.m_Row >= 0) --cursor.m_Row;
    // Before the first row: the next fetch loads the first row again.
    if (cursor.m_Row < 0) return false;
    try {
        return cursor.LoadRow(table);
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool CPgSqlApi::RewindResultSet() {
    ClearErrorRecord();
    if (!m_ptrCurrentRS) {
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    // Needs no positioned result set; the answer is the cursor's own.
    return m_ptrCurrentRS->Rewind();
}

void CPgSqlApi::CloseResultSet(bool deallocate) {
    if (!m_ptrCurrentRS) return;
    try {
        // m_ptrCurrentRS is not changed, so the reset cursor stays current.
        m_ptrCurrentRS->Reset(deallocate);
    } catch (const CDBMSException&) {
        // Without a connection there is no statement left to drop.
    }
}

bool CPgSqlApi::SpareFetchA() {
    ClearErrorRecord();
    // Always false; the not-prepared error is recorded only when no positioned result set exists.
    if (!m_ptrCurrentRS || !m_ptrCurrentRS->m_Positioned)
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
    return false;
}

bool CPgSqlApi::SpareFetchB() { return SpareFetchA(); }
