// The session settings the driver set up, kept through what the program's
// own SQL statements do to the session: the reported DateStyle and the
// command tags noted on the connection (connection_calls.cpp) tell when
// they need sending again.
#include <cstring>
#include <string>

#include "pg/connection_calls.h"
#include "pg/pg_cursor.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kHexByteaServerVersion = 9000000;

// The server reports DateStyle after every statement that changes it (a
// rollback that takes a change back included): "ISO, MDY" and the like
// while dates come as the driver reads them. A server that reports none
// is taken at its set-up.
bool DateStyleKept(PGconn* connection) {
    const char* style = PQparameterStatus(connection, "DateStyle");
    return !style || std::strncmp(style, "ISO", 3) == 0;
}

}  // namespace

std::string CPgSqlApi::SessionSettingsStatement() {
    return std::string(GetServerVersionNumber() < kHexByteaServerVersion
                           ? "set DateStyle = 'ISO'; "
                           : "set DateStyle = 'ISO'; SET SESSION bytea_output to escape; ") +
           ExactFloatOutputStatement();
}

void CPgSqlApi::ForgetDroppedStatements(CConnectionState& state) {
    state.statementsDiscarded = false;
    int32_t entry = -1;
    for (int32_t i = 0; i < m_ConnectionManager.EntryCount(); ++i)
        if (m_ConnectionManager.m_Entries[static_cast<size_t>(i)].state.get() == &state) entry = i;
    for (CCursorPool* pool : {&m_CursorPool, &m_ResultSetPool}) {
        for (int32_t i = 0; i < pool->Size(); ++i) {
            CPgCursor* cursor = pool->At(i);
            if (!cursor || cursor->Key().database != entry) continue;
            cursor->ForgetStatements();
            cursor->m_Prepared = 0;
            m_PreparedTexts.erase(cursor);
        }
    }
    // The group cursors went with them: their walks read the group anew.
    for (auto it = m_KeyGroups.begin(); it != m_KeyGroups.end();) {
        if (it->second.state != &state || it->second.cursor.empty()) {
            ++it;
            continue;
        }
        it->second.cursor.clear();
        DropKeyGroup(it->second, it->first);
        it = m_KeyGroups.erase(it);
    }
}

bool CPgSqlApi::KeepSessionSettings() {
    CConnectionState* state = m_CurrentState;
    if (!state || !state->connection) return true;
    PGconn* connection = state->connection;
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    const bool restoredBack = state->settingsRestoredInTransaction && status == PQTRANS_IDLE;
    if (!state->settingsTouched && !restoredBack && DateStyleKept(connection)) return true;
    if (state->statementsDiscarded) ForgetDroppedStatements(*state);
    // A failed transaction runs nothing until it ends (the record work
    // fails with it): the settings are sent after it.
    if ((status != PQTRANS_IDLE && status != PQTRANS_INTRANS) || PQpipelineStatus(connection) != PQ_PIPELINE_OFF)
        return true;
    if (IsTraceLevel(0) && m_Trace) WriteTrace("Session settings changed by a statement: set again", 0, true, true);
    // Inside a transaction the settings are sent under a savepoint, so that
    // a refusal never fails the transaction; its rollback takes them back
    // (and with them what the program set in it), and they are sent again
    // after it.
    const bool inTransaction = status == PQTRANS_INTRANS;
    const std::string settings = SessionSettingsStatement();
    const std::string text =
        inTransaction ? "savepoint kvx_settings; " + settings + "; release savepoint kvx_settings" : settings;
    PgResultHolder result(PgExec(*state, text.c_str()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        std::string why = "The session settings the driver reads dates and numbers in, changed by a statement, "
                          "could not be set again: ";
        why += result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
        if (inTransaction && PQtransactionStatus(connection) == PQTRANS_INERROR)
            PgResultHolder undone(PgExec(*state, "rollback to savepoint kvx_settings; release savepoint kvx_settings"));
        setError(why.c_str(), 3, 25000);
        return false;
    }
    state->settingsTouched = false;
    state->settingsRestoredInTransaction = inTransaction;
    // RESET ALL may have changed it too: asked again when next needed.
    state->standardStrings = -1;
    return true;
}
