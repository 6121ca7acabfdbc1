// Getting a lost server connection back, and what a connection made anew
// needs before it serves the login.
#include <cstdio>
#include <string>
#include <vector>

#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"
#include "pg/session_settings_kept.h"
#include "platform/message_box.h"
#include "platform/process_info.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/lost_answers.h"
#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

constexpr const char* kRetryQuestion = "An error has occurred with the PostgreSQL connection.  Retry the operation?";
constexpr const char* kInheritedConnectionText =
    "The connection was opened by the process this one was forked from and stays that process's: connecting anew";
constexpr const char* kInheritedTransactionText =
    "The connection was opened by the process this one was forked from and stays that process's; this process "
    "connected anew, and the transaction begun before the fork is not its own to commit.";
constexpr const char* kInheritedSqlTransactionText =
    "The connection was opened by the process this one was forked from and stays that process's; this process "
    "connected anew, and the SQL transaction begun before the fork is not its own: the statement was not run.";

// Why a call is refused when the program's own SQL transaction did not come
// with the connection made again: a forked child's parent still holds it.
std::string ProgramTransactionRefusal(bool inherited, const std::string& why) {
    return inherited ? kInheritedSqlTransactionText : SqlTransactionLostText(why);
}

bool ReconnectDialogAllowed() {
    return g_ConfigSettings.AutoReconnectDialog && !g_ConfigSettings.ServiceMode && !g_DriverSettings.m_SuppressPopups;
}

// The error libpq gives for a connection that stays bad.
CDBMSException ConnectionError(CConnectionState& state) {
    CPgConnection thrower;
    thrower.m_State = &state;
    try {
        thrower.ThrowServerError(nullptr);
    } catch (const CDBMSException& error) {
        return error;
    }
}

}  // namespace

void CPgSqlApi::RestoreSessionSettings(CDatabaseConnection& entry) {
    CConnectionState* state = entry.state.get();
    if (!state || !state->connection) return;
    // A new server session knows nothing of what this one was told: without
    // these, text arrives in the server's encoding, dates in its DateStyle,
    // bytea in hex and floats rounded as the database or role may say.
    const char* encoding = entry.encodingName[0] ? entry.encodingName : m_ConnectionManager.m_ClientEncoding;
    if (*encoding) {
        if (PgSetClientEncoding(*state, encoding) != 0)
            throw CDBMSException(3, 0, PQerrorMessage(state->connection));
        entry.encodingNumber = static_cast<uint32_t>(PQclientEncoding(state->connection));
    }
    CWrapperStateGuard guard(m_Connection);
    m_Connection.Execute(DriverSessionSettings(GetServerVersionNumber()).c_str(), state);
    m_Connection.ClearResult();
    state->standardStrings = -1;
    ClearSessionNotes(state->connection);
}

void CPgSqlApi::JoinOpenTransaction(CConnectionState* state) {
    if (m_TransactionDepth <= 0 || !state || !state->connection || state->transactionCount != 0) return;
    CWrapperStateGuard guard(m_ConnectionManager.m_Connection);
    m_ConnectionManager.m_Connection.StartTransaction(state);
}

bool CPgSqlApi::ReconnectAfterFailover() { return ReconnectEntry(m_ConnectionManager.CurrentEntry()); }

bool CPgSqlApi::ReconnectEntry(CDatabaseConnection* entry) {
    bool trace = IsTraceLevel(-1) && m_Trace;
    // A forked child's connections are its parent's: it connects in its own
    // name, whatever the settings say of a failover, and asks no one.
    const bool inherited = entry && entry->state && PgOpenedElsewhere(*entry->state);
    if (!inherited && !g_DriverSettings.m_AutoReconnect) {
        if (trace) WriteTrace("-->>Auto-Reconnect after failover is Disabled!", -1, true, true);
        return false;
    }
    if (trace)
        WriteTrace(inherited ? kInheritedConnectionText : "Reconnect after failover", -1, true, true);
    // The program's own SQL transaction open on the lost connection went
    // with it: a call may not go on in a new session, where the rest of
    // that transaction would run on its own.
    const bool programLost = ProgramTransactionLostWith(entry ? entry->state.get() : nullptr);
    const std::string why =
        entry && entry->state && entry->state->connection ? PQerrorMessage(entry->state->connection) : "";
    for (;;) {
        if (inherited)
            LeaveInheritedCursors();
        else
            ClearCursors();
        if (m_CurrentState) m_Connection.Attach(m_CurrentState);
        if (!entry || !entry->state || !entry->state->connection) {
            setError(DBMSErrorTexts[47], 3, kHostErrorConnectionLost);
            m_ConnectionLost = 1;
            return false;
        }
        PgReset(*entry->state);
        if (PQstatus(entry->state->connection) != CONNECTION_BAD) break;
        setError(ConnectionError(*entry->state));
        if (!inherited && ReconnectDialogAllowed() &&
            MessageBoxes().AskYesNo(HostExecutablePath(), kRetryQuestion) == MessageBoxAnswer::Yes)
            continue;
        if (trace) WriteTrace("-->>Reconnect after failover Failed!<<--", -1, true, true);
        m_ConnectionLost = 1;
        // The server ended every transaction of the lost connection. The
        // driver transaction stays open, lost, for whoever began it to end:
        // a step of it after the server is back must not run on its own,
        // and its commit must fail.
        entry->state->transactionCount = 0;
        entry->state->lostTransactionReason.clear();
        if (m_TransactionDepth > 0) m_TransactionLost = 1;
        return false;
    }

    CPerfTimer timer("RECONNECTION", "", "", "", true);
    // The login's own record only: an error already raised to the program
    // (a save's failed large-object write, say, before its rollback made
    // the connection again) is the program's to see.
    ClearErrorRecord();
    m_ConnectionLost = 0;
    // The old session took the open transaction with it, whatever happens
    // to the new one: its commit must fail.
    if (m_TransactionDepth > 0) m_TransactionLost = 1;
    // Whatever the lost session held is gone with it.
    std::vector<CDatabaseConnection*> renewed{entry};
    for (CDatabaseConnection& other : m_ConnectionManager.m_Entries) {
        // A connection that libpq already knows to be broken is of no use
        // either; the others keep theirs.
        if (&other == entry || !other.state || !other.state->connection) continue;
        if (PQstatus(other.state->connection) != CONNECTION_BAD && !PgOpenedElsewhere(*other.state)) continue;
        ProgramTransactionLostWith(other.state.get());
        PgReset(*other.state);
        if (PQstatus(other.state->connection) != CONNECTION_BAD) renewed.push_back(&other);
    }
    try {
        for (CDatabaseConnection* fresh : renewed) {
            fresh->state->transactionCount = 0;
            fresh->state->lostTransactionReason.clear();
            RestoreSessionSettings(*fresh);
        }
    } catch (const CDBMSException& error) {
        // Not usable as the login needs it: made again at the next call.
        setError(error);
        m_ConnectionLost = 1;
        return false;
    }
    const int32_t login = m_ConnectionManager.m_LoginEntry;
    if (login >= 0 && login < m_ConnectionManager.EntryCount() && entry == &m_ConnectionManager.m_Entries[login])
        m_BackendPid = static_cast<uint32_t>(PQbackendPID(entry->state->connection));

    if (m_TransactionDepth >= 1) {
        // The work of the open transaction is gone. The driver transaction
        // begins again empty on every connection, so that the program's
        // later commit or rollback still finds one; the commit rolls back.
        RestoreRecordsBeforeTransaction();
        m_TransactionDepth = 0;
        try {
            RollbackAllConnections();
        } catch (const CDBMSException&) {
        }
        // Open for its owner whether or not the server took the begin: a
        // step of the lost transaction never runs on its own.
        BeginTransaction();
        m_TransactionDepth = 1;
        m_TransactionLost = 1;
        setError(inherited ? kInheritedTransactionText
                           : "The connection to the server was lost and made again; the open transaction was rolled "
                             "back.",
                 3, kHostErrorConnectionLost);
        return false;
    }
    if (programLost) {
        setError(ProgramTransactionRefusal(inherited, why).c_str(), 3, kHostErrorConnectionLost);
        return false;
    }
    return true;
}

bool CPgSqlApi::ReconnectDatabase() {
    ClearErrorRecord();
    int32_t index = -1;
    for (size_t i = 0; i < m_ConnectionManager.m_Entries.size(); ++i)
        if (std::string(m_ConnectionManager.m_Entries[i].databaseName) == m_ConnectionManager.m_CurrentDatabase)
            index = static_cast<int32_t>(i);
    if (index < 0) return true;
    try {
        CDatabaseConnection& entry = m_ConnectionManager.m_Entries[static_cast<size_t>(index)];
        char port[16];
        std::snprintf(port, sizeof(port), "%u", m_LoginPort);
        CWrapperStateGuard guard(m_ConnectionManager.m_Connection);
        std::unique_ptr<CConnectionState> state = m_ConnectionManager.m_Connection.Connect(
            m_LoginHost, entry.databaseName, m_LoginUser, m_LoginPassword, port);
        guard.Release();
        // The login moves to the new connection; the old one is closed, and
        // with it whatever transaction it held.
        // A forked child frees nothing of its parent's session.
        const bool inherited = entry.state && PgOpenedElsewhere(*entry.state);
        if (inherited)
            LeaveInheritedCursors();
        else
            ClearCursors();
        bool hadTransaction = entry.state && entry.state->transactionCount > 0;
        const bool programLost = ProgramTransactionLostWith(entry.state.get());
        const std::string why = entry.state && entry.state->connection ? PQerrorMessage(entry.state->connection) : "";
        if (m_Connection.m_State == entry.state.get() && !inherited) m_Connection.ClearResult();
        if (entry.state && !inherited) PgFinish(*entry.state);
        entry.state = std::move(state);
        m_CurrentState = m_ConnectionManager.SelectEntry(index);
        BindCurrentConnection();
        RestoreSessionSettings(entry);
        if (hadTransaction) m_TransactionLost = 1;
        JoinOpenTransaction(m_CurrentState);
        if (programLost) {
            entry.state->sqlTransactionLost = true;
            setError(ProgramTransactionRefusal(inherited, why).c_str(), 3, kHostErrorConnectionLost);
            return false;
        }
        return true;
    } catch (const CDBMSException& error) {
        setError(error, 4);
        return false;
    }
}
