#include "esql/esql_commit_outcome.h"

#include "esql/esql_reconnect.h"
#include "model/dbms.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_transaction_end.h"

OwnSqlCommit::OwnSqlCommit(CDBMS* api, PGconn* connection, const char* statement)
    : api_(api), statement_(statement) {
    // A failed transaction's commit is a rollback the server answers as such.
    commit_ = api && connection && InOwnTransaction(api, connection) &&
              api->AskIdAheadOfCommit(connection, statement, &id_, &lost_);
}

bool OwnSqlCommit::LostAhead(std::string* failure) const {
    if (!commit_ || lost_.empty()) return false;
    *failure = lost_;
    return true;
}

std::string OwnSqlCommit::Learn(const std::string& why) const {
    // A transaction that wrote nothing keeps nothing either way.
    const int32_t outcome = id_ == "null" ? 1 : id_.empty() ? -1 : api_->TransactionOutcome(id_);
    if (outcome == 1) return std::string();
    return outcome == 0 ? SqlTransactionLostText(why) : OutcomeUnknownText(StatementForText(statement_), why);
}
