// The login's cursor pools and its current result set.
#include <cstring>
#include <memory>

#include "model/df_index.h"
#include "model/find_parameters.h"
#include "model/table_definition.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

void CPgSqlApi::SetMaxCursors(int32_t n) {
    if (n >= 1) m_CursorPool.SetCapacity(n);
}

bool CPgSqlApi::IsCurrentCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                                int32_t rowLimit, bool forUpdate, int32_t database, const char* constraint) {
    if (!m_ptrCurrentRS) {
        ReportAssert("m_ptrCurrentRS != NULL", "pgsqlapi", __LINE__);
        return false;
    }
    return m_ptrCurrentRS->Key().Matches(database, tableNumber, kind, index, parameterCount, rowLimit, forUpdate,
                                         constraint);
}

bool CPgSqlApi::FindCachedCursor(int32_t tableNumber, FindParameters* find) {
    if (!find) return false;
    const int32_t database = m_ConnectionManager.m_CurrentEntry;
    const int32_t kind = static_cast<int32_t>(find->statementKind);
    const int32_t parameters = static_cast<int32_t>(find->keyParameterCount);
    const int32_t rows = static_cast<int32_t>(find->rowCount);
    if (m_ptrCurrentRS && m_ptrCurrentRS->Key().Matches(database, tableNumber, kind, find->indexNumber, parameters,
                                                        rows, find->lock != 0, nullptr))
        return true;
    return m_CursorPool.FindCursor(database, tableNumber, kind, find->indexNumber, parameters, rows,
                                   find->lock != 0, nullptr, false) != nullptr;
}

namespace {

// Rows whose locks a commit let go are not read on as they are (a locking
// find locks each row it hands over, StepInWalk); nor, on an index whose
// order is not total, rows read before a commit of the program: a line
// another program changed since would be handed as read, and the reread in
// the next transaction would not find it. The step from the record goes on
// in its group of equal keys, read again from the walk's place.
bool ReadsOnInRows(CPgSqlApi& api, const CPgCursor& cursor, int32_t tableNumber, int32_t indexNumber) {
    if (cursor.m_LocksLetGo) return false;
    if (!cursor.m_CommittedSince) return true;
    const CTableDefinition* table = api.FindOpenTable(tableNumber);
    const CDFIndex* index = table ? table->GetDataFlexIndex(indexNumber) : nullptr;
    return !index || !KeysRowsByVersion(*table) || HoldsNotNullUniqueKey(*table, *index);
}

}  // namespace

bool CPgSqlApi::SelectCachedCursor(int32_t tableNumber, FindParameters* find, int32_t parameterCount) {
    if (!find) return false;
    const int32_t database = m_ConnectionManager.m_CurrentEntry;
    const int32_t kind = static_cast<int32_t>(find->statementKind);
    const int32_t rows = static_cast<int32_t>(find->rowCount);
    if (m_ptrCurrentRS && m_ptrCurrentRS->Key().Matches(database, tableNumber, kind, find->indexNumber,
                                                        parameterCount, rows, find->lock != 0, find->condition))
        return ReadsOnInRows(*this, *m_ptrCurrentRS, tableNumber, find->indexNumber);
    CPgCursor* cursor = m_CursorPool.FindCursor(database, tableNumber, kind, find->indexNumber, parameterCount, rows,
                                                find->lock != 0, find->condition);
    if (!cursor) return false;
    m_ptrCurrentRS = cursor;
    return ReadsOnInRows(*this, *cursor, tableNumber, find->indexNumber);
}

bool CPgSqlApi::SelectCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                             int32_t rowLimit, bool forUpdate, const char* constraint) {
    const int32_t database = m_ConnectionManager.m_CurrentEntry;
    if (m_ptrCurrentRS && m_ptrCurrentRS->Key().Matches(database, tableNumber, kind, index, parameterCount,
                                                        rowLimit, forUpdate, constraint))
        return true;
    m_ptrCurrentRS = m_CursorPool.FindCursor(database, tableNumber, kind, index, parameterCount, rowLimit,
                                             forUpdate, constraint);
    return m_ptrCurrentRS != nullptr;
}

CPgCursor* CPgSqlApi::NewCursor(bool* recycled, int32_t database) {
    if (recycled) *recycled = false;
    try {
        if (CPgCursor* cursor = m_CursorPool.RecycleCursor(database)) {
            if (recycled) *recycled = true;
            return cursor;
        }
        // The pool keeps it until the caller adds it (AddHeldCursor).
        return m_CursorPool.HoldNewCursor(std::make_shared<CPgCursor>(&m_ConnectionManager, &m_Connection, m_Trace));
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    return nullptr;
}

void CPgSqlApi::ReleaseFileCursors(int32_t tableNumber) {
    if (m_ptrCurrentRS && m_ptrCurrentRS->Key().tableNumber == static_cast<uint32_t>(tableNumber))
        m_ptrCurrentRS = nullptr;
    // The statements are dropped on the table's own connection.
    if (CTableDefinition* table = FindOpenTable(tableNumber)) {
        const char* database = table->options.databaseName;
        if (database[0] && std::strcmp(database, m_ConnectionManager.m_CurrentDatabase) != 0)
            SelectDatabase(database, -1);
    }
    m_CursorPool.RemoveFileCursors(tableNumber);
}

void CPgSqlApi::ClearCursors() {
    ++m_SessionsLost;
    m_CursorPool.Clear();
    m_ResultSetPool.Clear();
    m_ptrCurrentRS = nullptr;
}

void CPgSqlApi::LeaveInheritedCursors() {
    ++m_SessionsLost;
    m_CursorPool.Abandon();
    m_ResultSetPool.Abandon();
    m_ptrCurrentRS = nullptr;
    m_Connection.AbandonResult();
    m_ConnectionManager.m_Connection.AbandonResult();
    // The tables' references to the cursors left end, so that no find
    // takes up a row or a statement of the parent's session.
    for (const auto& table : m_ConnectionManager.m_OpenTables) table->currentResultSet = {};
}

void CPgSqlApi::ResetFileCursors(int32_t tableNumber, bool full) {
    m_CursorPool.ResetFileCursors(tableNumber, full);
    if (!full) return;
    // The find statements are built anew at the next find.
    if (CTableDefinition* table = FindOpenTable(tableNumber))
        for (auto& index : table->dfIndexes)
            if (index) index->findStatements.clear();
}

void CPgSqlApi::CloseFileCursors(int32_t tableNumber, int32_t kind, bool deallocate, int32_t index) {
    m_CursorPool.ResetKindCursors(tableNumber, kind, index, deallocate);
}

void CPgSqlApi::LinkTableToCursor(CTableDefinition* table, CPgCursor* cursor) {
    if (!table) return;
    if (cursor)
        table->currentResultSet = cursor->Liveness();
    else
        table->currentResultSet.reset();
}

int32_t CPgSqlApi::AllocResultSet() {
    CPgCursor* entry = nullptr;
    int32_t number = -1;
    try {
        if (m_ResultSetPool.m_FreeCount < 1) {
            if (m_ResultSetPool.Size() < m_ResultSetPool.Capacity()) {
                auto cursor = std::make_shared<CPgCursor>(&m_ConnectionManager, &m_Connection, m_Trace);
                cursor->m_InUse = 1;
                number = m_ResultSetPool.Size();
                entry = cursor.get();
                m_ResultSetPool.AddCursor(std::move(cursor));
            }
        } else {
            for (int32_t position = 0; position < m_ResultSetPool.Size(); ++position) {
                CPgCursor* candidate = m_ResultSetPool.At(position);
                if (candidate->m_InUse) continue;
                candidate->m_InUse = 1;
                --m_ResultSetPool.m_FreeCount;
                number = position;
                entry = candidate;
                // Its earlier statement was kept at the free; its name is
                // about to be forgotten, so it goes from the server now.
                try {
                    entry->Reset(true);
                } catch (const CDBMSException&) {
                }
                break;
            }
        }
    } catch (...) {
        RecordUnexpectedError();
        entry = nullptr;
    }
    if (!entry) {
        m_ptrCurrentRS = nullptr;
        return -1;
    }
    m_ptrCurrentRS = entry;
    CCursorKey key;
    key.kind = kCursorResultSet;
    key.rowLimit = 1;
    key.database = m_ConnectionManager.m_CurrentEntry;
    entry->SetKey(key);
    return number;
}

bool CPgSqlApi::SelectResultSet(int32_t n) {
    m_ptrCurrentRS = m_ResultSetPool.At(n);
    return m_ptrCurrentRS != nullptr;
}

bool CPgSqlApi::SetMaxStatements(int32_t n) { return m_ResultSetPool.SetCapacity(n); }

int32_t CPgSqlApi::GetMaxResultSets() { return m_ResultSetPool.Capacity(); }

bool CPgSqlApi::FreeResultSet(int32_t n) {
    CPgCursor* entry = m_ResultSetPool.At(n);
    if (!entry || !entry->m_InUse) return false;
    try {
        entry->Reset(false);
    } catch (const CDBMSException&) {
    }
    entry->m_InUse = 0;
    ++m_ResultSetPool.m_FreeCount;
    return true;
}
