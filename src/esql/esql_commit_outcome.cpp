#include "esql/esql_commit_outcome.h"

#include <libpq-fe.h>

#include "esql/esql_reconnect.h"
#include "model/dbms.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_transaction_end.h"

OwnSqlCommit::OwnSqlCommit(CDBMS* api, PGconn* connection, const char* statement)
    : api_(api), connection_(connection), statement_(statement) {
    // A failed transaction's commit is a rollback the server answers as such.
    commit_ = api && connection && InOwnTransaction(api, connection) &&
              PQtransactionStatus(connection) == PQTRANS_INTRANS &&
              TransactionEndOf(statement) == SqlTransactionEnd::kCommit;
    if (!commit_) return;
    PGresult* asked = PQexec(connection, "select pg_catalog.txid_current_if_assigned()");
    if (asked && PQresultStatus(asked) == PGRES_TUPLES_OK && PQntuples(asked) == 1)
        id_ = PQgetisnull(asked, 0, 0) ? "null" : PQgetvalue(asked, 0, 0);
    PQclear(asked);
}

bool OwnSqlCommit::LostAhead(std::string* failure) const {
    if (!commit_ || PQstatus(connection_) != CONNECTION_BAD) return false;
    *failure = SqlTransactionLostText(PQerrorMessage(connection_));
    return true;
}

std::string OwnSqlCommit::Learn(const std::string& why) const {
    // A transaction that wrote nothing keeps nothing either way.
    const int32_t outcome = id_ == "null" ? 1 : id_.empty() ? -1 : api_->TransactionOutcome(id_);
    if (outcome == 1) return std::string();
    return outcome == 0 ? SqlTransactionLostText(why) : OutcomeUnknownText(StatementForText(statement_), why);
}
