#include "pg/sql_commit_outcome.h"

#include <libpq-fe.h>

#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_transaction_end.h"

bool AskIdAheadOfSqlCommit(CPgSqlApi& api, const char* statement, bool sqlTransaction, SqlCommitAhead* ahead) {
    CConnectionState* state = api.CurrentState();
    if (!sqlTransaction || !state || !state->connection ||
        PQtransactionStatus(state->connection) != PQTRANS_INTRANS ||
        TransactionEndOf(statement) != SqlTransactionEnd::kCommit)
        return true;
    ahead->commit = true;
    PgResultHolder asked(PgExec(*state, "select pg_catalog.txid_current_if_assigned()"));
    if (asked && PQresultStatus(asked.get()) == PGRES_TUPLES_OK && PQntuples(asked.get()) == 1)
        ahead->id = PQgetisnull(asked.get(), 0, 0) ? "null" : PQgetvalue(asked.get(), 0, 0);
    if (PQstatus(state->connection) != CONNECTION_BAD) return true;
    const std::string why = PQerrorMessage(state->connection);
    api.ReconnectAfterFailover();
    api.setError(SqlTransactionLostText(why).c_str(), 3, kHostErrorConnectionLost);
    return false;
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
