// The driver transaction: flat, and one server transaction on every
// connection of the login.
#include <string>

#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "pg/recorded_failure.h"
#include "pg/text_parameters.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

constexpr const char* kLostByReconnection = "the connection to the server was lost";

// Why the work of the open transaction is gone, or empty when it is whole.
std::string LostWorkReason(CPgSqlApi& api) {
    if (api.IsTransactionLost()) return kLostByReconnection;
    for (CDatabaseConnection& entry : api.ConnectionManager().m_Entries)
        if (entry.state && !entry.state->lostTransactionReason.empty())
            return "a statement in it failed: " + entry.state->lostTransactionReason;
    return "";
}

}  // namespace

void CPgSqlApi::RollbackAllConnections() {
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    bool failed = false;
    CDBMSException first;
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        CConnectionState* state = entry.state.get();
        if (!state) continue;
        state->lostTransactionReason.clear();
        if (state->transactionCount == 0) continue;
        if (!state->connection) {
            state->transactionCount = 0;
            continue;
        }
        try {
            wrapper.RollbackTransaction(state);
        } catch (const CDBMSException& error) {
            if (!failed) first = error;
            failed = true;
        }
        state->transactionCount = 0;
    }
    if (failed) throw first;
}

void CPgSqlApi::ForgetLostWork() {
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state) entry.state->lostTransactionReason.clear();
}

std::string CPgSqlApi::LostTransactionReason() { return LostWorkReason(*this); }

void CPgSqlApi::NoteFailedStatement(const char* message) {
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        CConnectionState* state = entry.state.get();
        // A transaction the program began with its own statements is its own
        // to end.
        if (state && state->connection && state->transactionCount > 0 &&
            PQtransactionStatus(state->connection) == PQTRANS_INERROR)
            wrapper.RestartAbortedTransaction(state, message);
    }
}

bool CPgSqlApi::BeginTransaction() {
    ClearErrorRecord();
    if (m_TransactionDepth != 0) return true;
    for (int attempt = 0;; ++attempt) {
        try {
            ForgetLostWork();
            m_ConnectionManager.BeginAll();
            m_TransactionDepth = 1;
            return true;
        } catch (const CDBMSException& error) {
            // No connection stays inside a transaction the driver does not
            // know of.
            try {
                RollbackAllConnections();
            } catch (const CDBMSException&) {
                // The begin's own failure is the one to report.
            }
            setError(error);
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover()) continue;
            return false;
        } catch (...) {
            RecordUnexpectedError();
            return false;
        }
    }
}

bool CPgSqlApi::CommitTransaction() {
    ClearErrorRecord();
    std::string lost = LostWorkReason(*this);
    if (!lost.empty()) {
        // Committing what is left would keep part of a transaction as if it
        // were all of it.
        bool rolledBack = RollbackTransaction();
        std::string text = "Can not commit transaction. The transaction was rolled back because " + lost + ".";
        if (!rolledBack) text += std::string(" Ending it failed as well: ") + m_ErrorText;
        setError(text.c_str(), 4, 10);
        m_HostError = kHostErrorServer;
        m_LastHostError = kHostErrorServer;
        return false;
    }
    if (m_TransactionDepth > 0) --m_TransactionDepth;
    try {
        CPgConnection& wrapper = m_ConnectionManager.m_Connection;
        CWrapperStateGuard guard(wrapper);
        for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
            if (entry.state && entry.state->connection) wrapper.CommitTransaction(entry.state.get());
        ForgetLostWork();
        // The rows they locked are free now; their statements stay prepared.
        m_CursorPool.ResetLockingCursors(false);
        return true;
    } catch (const CDBMSException& error) {
        // The connections not committed yet end their transactions too.
        try {
            RollbackAllConnections();
        } catch (const CDBMSException&) {
        }
        if (error.code == kHostErrorConnectionLost) ReconnectAfterFailover();
        setError(error);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

bool CPgSqlApi::RollbackTransaction() {
    ClearErrorRecord();
    m_TransactionLost = 0;
    if (m_TransactionDepth > 0) --m_TransactionDepth;
    try {
        RollbackAllConnections();
        m_CursorPool.ResetLockingCursors(true);
        return true;
    } catch (const CDBMSException& error) {
        if (error.code == kHostErrorConnectionLost) ReconnectAfterFailover();
        setError(error);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

bool CPgSqlApi::BeginTransactionHook() { return true; }

bool CPgSqlApi::EndTransactionHook() { return true; }

// ---- row counts inside transactions ----

void CPgSqlApi::SetUseRowCountInTransactions(bool on, CTableDefinition* table) {
    if (table)
        table->useRowCountInTransactions = on ? 1 : 0;
    else
        m_UseRowCountInTransactions = on ? 1 : 0;
}

bool CPgSqlApi::GetUseRowCountInTransactions(CTableDefinition* table) {
    return table ? table->useRowCountInTransactions != 0 : m_UseRowCountInTransactions != 0;
}

bool CPgSqlApi::UseRowCountInTransactions(CTableDefinition* table) {
    return m_UseRowCountInTransactions != 0 || (table && table->useRowCountInTransactions != 0);
}

namespace {

// The one value of a question of one row, or nothing when it failed or has
// none; the login's error record tells a failure.
bool OneValue(CPgSqlApi& api, const char* query, CFieldValueList* parameters, std::string* value) {
    bool read = false;
    if (api.ExecuteSQL(query, kCursorStatement, true, parameters, nullptr, -1, -1)) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const char* text = api.GetValue(0, nullptr);
            read = text != nullptr;
            if (read) *value = text;
        }
    }
    api.CloseResultSet(false);
    return read;
}

}  // namespace

bool CPgSqlApi::CurrentTransactionId(std::string* id) {
    ClearErrorRecord();
    // The id with its epoch: it never names another transaction later.
    return RunRecordingFailure(*this, [&] { return OneValue(*this, "SELECT txid_current()::text", nullptr, id); });
}

int32_t CPgSqlApi::TransactionOutcome(const std::string& id) {
    ClearErrorRecord();
    std::string status;
    const bool read = RunRecordingFailure(*this, [&] {
        EnsureConnected();
        CFieldValueList parameters = TextParameters({id});
        return OneValue(*this, "SELECT txid_status($1::bigint)", &parameters, &status);
    });
    if (!read) return -1;
    return status == "committed" ? 1 : status == "aborted" ? 0 : -1;
}
