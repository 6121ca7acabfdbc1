#include "pg/sql_commit_outcome.h"

#include <libpq-fe.h>

#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_transaction_end.h"

namespace {

// The id of the transaction open on connection, asked where statement
// commits it (true); nothing is sent for any other statement.
bool AskOpenTransactionId(CConnectionState& state, const char* statement, std::string* id) {
    if (!state.connection || TransactionEndOf(statement) != SqlTransactionEnd::kCommit) return false;
    // The program's transaction ends with its commit: a loss from here on is
    // the commit's to tell (done, rolled back or unknown), and leaves no
    // transaction lost for the statements after it.
    state.programTransactionOpen = false;
    if (PQtransactionStatus(state.connection) != PQTRANS_INTRANS) return false;
    PgResultHolder asked(PgExec(state, "select pg_catalog.txid_current_if_assigned()"));
    state.programTransactionOpen = false;
    if (asked && PQresultStatus(asked.get()) == PGRES_TUPLES_OK && PQntuples(asked.get()) == 1)
        *id = PQgetisnull(asked.get(), 0, 0) ? "null" : PQgetvalue(asked.get(), 0, 0);
    return true;
}

}  // namespace

bool AskIdAheadOfSqlCommit(CPgSqlApi& api, const char* statement, bool sqlTransaction, SqlCommitAhead* ahead) {
    CConnectionState* state = api.CurrentState();
    if (!sqlTransaction || !state || !AskOpenTransactionId(*state, statement, &ahead->id)) return true;
    ahead->commit = true;
    if (PQstatus(state->connection) != CONNECTION_BAD) return true;
    const std::string why = PQerrorMessage(state->connection);
    api.ReconnectAfterFailover();
    api.setError(SqlTransactionLostText(why).c_str(), 3, kHostErrorConnectionLost);
    return false;
}

bool CPgSqlApi::AskIdAheadOfCommit(PGconn* connection, const char* statement, std::string* id, std::string* lost) {
    // The connection the embedded-SQL roads hold: one of the login's.
    CConnectionState* state = nullptr;
    for (const CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && entry.state->connection == connection) state = entry.state.get();
    if (!connection || !state || !AskOpenTransactionId(*state, statement, id)) return false;
    if (PQstatus(connection) == CONNECTION_BAD) *lost = SqlTransactionLostText(PQerrorMessage(connection));
    return true;
}

bool LearnLostSqlCommit(CPgSqlApi& api, const SqlCommitAhead& ahead, const char* statement, const std::string& why) {
    api.ReconnectAfterFailover();
    // A transaction that wrote nothing keeps nothing either way.
    const int32_t outcome = ahead.id == "null" ? 1 : ahead.id.empty() ? -1 : api.TransactionOutcome(ahead.id);
    if (outcome == 1) {
        api.ClearErrorRecord();
        return true;
    }
    const std::string text =
        outcome == 0 ? SqlTransactionLostText(why) : OutcomeUnknownText(StatementForText(statement), why);
    api.setError(text.c_str(), 3, kHostErrorConnectionLost);
    return false;
}
