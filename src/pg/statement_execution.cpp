// Every statement of the access layer but the finds: on a pooled cursor of
// its key, prepared once and run again by name; numbered result sets and
// ad-hoc cursors. A connection found lost before a statement leaves is made
// again and the statement runs; one lost while the statement was on its way
// runs it again only when it is a read, else the outcome is unknown.
#include <cstring>
#include <string>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/cursor_pool.h"
#include "runtime/lost_answers.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/sql_commit_outcome.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

int32_t BoundCount(const CFieldValueList* list) { return list ? static_cast<int32_t>(list->count) : 0; }

// The bodies of CPgSqlApi::StatementKey and TakeStatementCursor, here so
// that ExecuteSQL, which runs every record change, has them inline.
inline CCursorKey KeyOf(int32_t kind, int32_t tableNumber, int32_t index, CFieldValueList* parameters,
                        CFieldValueList* extraParameters, int32_t database) {
    CCursorKey key;
    key.kind = kind;
    key.tableNumber = static_cast<uint32_t>(tableNumber);
    key.index = static_cast<uint32_t>(index);
    key.rowLimit = 1;
    key.forUpdate = 0;
    key.database = database;
    key.parameterCount = BoundCount(parameters) + BoundCount(extraParameters);
    key.keyParameters = extraParameters;
    return key;
}

inline CPgCursor* CursorOf(CPgSqlApi& api, const CCursorKey& key, CFieldValueList* parameters, bool* reusable) {
    *reusable = false;
    if (api.SelectCursor(static_cast<int32_t>(key.tableNumber), key.kind, static_cast<int32_t>(key.index),
                         key.parameterCount, 1, false, nullptr)) {
        CPgCursor* cursor = api.GetCurrentResultSet();
        api.CloseResultSet(false);
        // The cursor forgets its lists after each run: bound again.
        const bool bound = cursor->BindParameters(parameters);
        *reusable = parameters ? bound : cursor->Key().HasStatementName();
        return cursor;
    }
    bool recycled = false;
    CPgCursor* cursor = api.NewCursor(&recycled, key.database);
    if (!cursor) return nullptr;
    if (!recycled) api.CursorPool().AddHeldCursor(cursor);
    cursor->BindParameters(parameters);
    return cursor;
}

}  // namespace

void CPgSqlApi::RunOnCursor(CPgCursor* cursor, const char* text, const CCursorKey& key, bool reusable,
                            CStatementBracket* bracket) {
    // Statements of one key may differ in their text (two ad-hoc queries of
    // the same shape): a name made from another text is not run.
    if (reusable && text && *text) {
        auto known = m_PreparedTexts.find(cursor);
        if (known == m_PreparedTexts.end() || known->second != text) reusable = false;
    }
    if (!reusable && cursor->Key().HasStatementName()) cursor->Deallocate();
    CCursorKey run = key;
    if (reusable)
        run.SetStatementName(cursor->Key().statementName);
    else
        run.SetStatementName(nullptr);
    struct HeldForTheRun {
        CPgCursor* cursor;
        ~HeldForTheRun() { cursor->m_ColumnsHeldTo = nullptr; }
    } held{cursor};
    cursor->m_ColumnsHeldTo = m_ChangeHeldTo;
    cursor->Execute(text ? text : "", run, !reusable, key.Constraint(), bracket);
    if (!reusable) {
        if (cursor->Key().HasStatementName())
            m_PreparedTexts[cursor] = text ? text : "";
        else
            m_PreparedTexts.erase(cursor);
    }
}

CCursorKey CPgSqlApi::StatementKey(int32_t kind, int32_t tableNumber, int32_t index, CFieldValueList* parameters,
                                   CFieldValueList* extraParameters) const {
    return KeyOf(kind, tableNumber, index, parameters, extraParameters, m_ConnectionManager.m_CurrentEntry);
}

CPgCursor* CPgSqlApi::TakeStatementCursor(const CCursorKey& key, CFieldValueList* parameters, bool* reusable) {
    return CursorOf(*this, key, parameters, reusable);
}

void CPgSqlApi::ForgetFailedRun(CPgCursor* cursor) {
    if (!cursor) return;
    // Its next use prepares again.
    cursor->BindParameters(nullptr);
    cursor->m_Prepared = 0;
    if (m_CursorPool.Contains(cursor)) m_ptrCurrentRS = cursor;
}

bool CPgSqlApi::ReconnectIfLostWhileIdle(const char* statement) {
    if (!m_CurrentState) return true;
    std::string why;
    const bool sqlTransaction = InSqlTransaction();
    bool refused = false;
    if (PgLostWhileIdle(m_CurrentState->connection, &why)) {
        if (sqlTransaction) m_CurrentState->sqlTransactionLost = true;
        // Made again with the program's transaction marked lost, the
        // statement is asked below whether it ends that transaction.
        refused = !ReconnectAfterFailover();
        if (refused && !(m_TransactionDepth == 0 && IsSqlTransactionLost(m_CurrentState->connection) && IsConnected())) {
            // The server's words first: what ended the connection.
            const std::string told = m_ErrorText;
            if (told.empty() || told.find(why.substr(0, why.find('\n'))) == std::string::npos)
                setError((why + told).c_str(), 3, kHostErrorConnectionLost);
            return false;
        }
    }
    // Nothing of the program's lost transaction runs on its own.
    std::string lost;
    if (!SqlTransactionLostFails(m_CurrentState->connection, statement, &lost)) {
        // The program's rollback of the lost transaction runs: the loss is
        // no error of it.
        if (refused) ClearErrorRecord();
        return true;
    }
    setError(lost.c_str(), 3, kHostErrorConnectionLost);
    return false;
}

void CPgSqlApi::ReportOutcomeUnknown(const std::string& what, const std::string& why) {
    ReconnectAfterFailover();
    setError(OutcomeUnknownText(what, why).c_str(), 3, kHostErrorConnectionLost);
}

// retry: the statement leaves no mark on the server (a read), so that it
// may run again when the connection was lost while it was on its way. Any
// other statement runs again only when the loss was seen before it left.
bool CPgSqlApi::ExecuteSQL(const char* statement, int32_t kind, bool retry, CFieldValueList* parameters,
                           CFieldValueList* extraParameters, int32_t tableNumber, int32_t index) {
    for (int32_t attempt = 0;; ++attempt) {
        ClearErrorRecord();
        try {
            EnsureConnected();
        } catch (const CDBMSException& error) {
            setError(error);
            return false;
        }
        if (!ReconnectIfLostWhileIdle(statement)) return false;
        const bool sqlTransaction = InSqlTransaction();
        SqlCommitAhead ahead;
        if (!AskIdAheadOfSqlCommit(*this, statement, sqlTransaction, &ahead)) return false;
        const CCursorKey key =
            KeyOf(kind, tableNumber, index, parameters, extraParameters, m_ConnectionManager.m_CurrentEntry);
        CPgCursor* cursor = nullptr;
        try {
            bool reusable = false;
            cursor = CursorOf(*this, key, parameters, &reusable);
            if (!cursor) return false;
            RunOnCursor(cursor, statement, key, reusable);
            m_ptrCurrentRS = cursor;
            return true;
        } catch (const CDBMSException& error) {
            ForgetFailedRun(cursor);
            if (error.code != kHostErrorConnectionLost) {
                setError(error);
                return false;
            }
            // Inside a transaction the server ended it with the connection:
            // nothing of the statement stays, and the reconnection notes the
            // transaction lost for its commit.
            if (m_TransactionDepth > 0) {
                ReconnectAfterFailover();
                setError(error);
                return false;
            }
            if (ahead.commit) return LearnLostSqlCommit(*this, ahead, statement, error.description);
            if (sqlTransaction) {
                LoseSqlTransaction(error.description);
                return false;
            }
            // The statement left: whatever the server's last words were (a
            // backend terminated while it ran says the same as one
            // terminated while idle), it may have done the work or part of
            // it, outside its transaction too. Only a read runs again.
            if (!retry) {
                ReportOutcomeUnknown(StatementForText(statement), error.description);
                return false;
            }
            if (attempt > 0 || !ReconnectAfterFailover()) {
                setError(error);
                return false;
            }
        } catch (...) {
            RecordUnexpectedError();
            return false;
        }
    }
}

bool CPgSqlApi::ExecuteStatementCursor(const char* statement, int32_t resultSet, int32_t tableNumber,
                                       CFieldValueList* parameters, int32_t kind) {
    ClearErrorRecord();
    const int32_t count = BoundCount(parameters);
    if (!ReconnectIfLostWhileIdle(statement)) return false;
    const bool sqlTransaction = InSqlTransaction();
    SqlCommitAhead ahead;
    if (resultSet >= 0)
        SelectResultSet(resultSet);
    else
        SelectCursor(tableNumber, kind, -1, count, 1, false, nullptr);
    if (!m_ptrCurrentRS) return ExecuteSQL(statement, kind, false, parameters, nullptr, tableNumber, -1);
    try {
        CloseResultSet(true);
        CPgCursor* cursor = m_ptrCurrentRS;
        if (!cursor) return ExecuteSQL(statement, kind, false, parameters, nullptr, tableNumber, -1);
        CCursorKey key;
        const CCursorKey& own = cursor->Key();
        key.kind = own.kind;
        key.tableNumber = own.tableNumber;
        key.index = own.index;
        key.rowLimit = own.rowLimit;
        key.forUpdate = own.forUpdate;
        key.database = own.database;
        key.constraint = own.constraint;
        key.parameterCount = own.parameterCount;
        if (resultSet >= 0) {
            key.database = m_ConnectionManager.m_CurrentEntry;
            key.parameterCount = count;
        }
        if (key.database != m_ConnectionManager.m_CurrentEntry)
            return ExecuteSQL(statement, kind, false, parameters, nullptr, tableNumber, -1);
        if (!AskIdAheadOfSqlCommit(*this, statement, sqlTransaction, &ahead)) return false;
        cursor->BindParameters(parameters);
        cursor->Execute(statement ? statement : "", key, true, key.Constraint());
        m_PreparedTexts.erase(cursor);
        return true;
    } catch (const CDBMSException& error) {
        if (error.code == kHostErrorConnectionLost && ahead.commit)
            return LearnLostSqlCommit(*this, ahead, statement, error.description);
        if (error.code == kHostErrorConnectionLost && sqlTransaction) {
            LoseSqlTransaction(error.description);
            return false;
        }
        if (error.code == kHostErrorConnectionLost && m_TransactionDepth == 0) {
            ReportOutcomeUnknown(StatementForText(statement), error.description);
            return false;
        }
        if (error.code == kHostErrorConnectionLost) ReconnectAfterFailover();
        setError(error);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

CFieldValueList* CPgSqlApi::GetTableFields(CTableDefinition* table) {
    if (!table) return nullptr;
    try {
        return &table->BuildParameterList();
    } catch (const CDBMSException& error) {
        setError(error);
        return nullptr;
    }
}
