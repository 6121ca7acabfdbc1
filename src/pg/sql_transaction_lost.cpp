// A transaction the program began with its own SQL statements and lost with
// its connection. The server rolled all of it back: a later statement of it
// must not run on the connection made again, on its own, nor its commit
// answer done for nothing.
#include <string>

#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_transaction_end.h"

namespace {

constexpr const char* kStatementNotRun =
    "The connection to the server was lost inside the open transaction, and the server rolled the transaction "
    "back: the statement was not run. Roll the transaction back to go on.";
constexpr const char* kCommitRefused =
    "Can not commit transaction: the connection to the server was lost inside it, and the server rolled it back.";

}  // namespace

void CPgSqlApi::NoteSqlTransactionLost(PGconn* connection) {
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && entry.state->connection && entry.state->connection == connection)
            entry.state->sqlTransactionLost = true;
}

bool CPgSqlApi::SqlTransactionLostFails(PGconn* connection, const char* statement, std::string* why) {
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        if (!entry.state || !entry.state->connection || entry.state->connection != connection ||
            !entry.state->sqlTransactionLost)
            continue;
        const SqlTransactionEnd end = TransactionEndOf(statement);
        if (end != SqlTransactionEnd::kNone) entry.state->sqlTransactionLost = false;
        if (end == SqlTransactionEnd::kRollback) return false;
        *why = end == SqlTransactionEnd::kCommit ? kCommitRefused : kStatementNotRun;
        return true;
    }
    return false;
}

bool CPgSqlApi::IsSqlTransactionLost(PGconn* connection) {
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && entry.state->connection && entry.state->connection == connection &&
            entry.state->sqlTransactionLost)
            return true;
    return false;
}

bool CPgSqlApi::InSqlTransaction() const {
    return m_TransactionDepth == 0 && m_CurrentState && m_CurrentState->connection &&
           PQstatus(m_CurrentState->connection) == CONNECTION_OK &&
           PQtransactionStatus(m_CurrentState->connection) != PQTRANS_IDLE;
}

void CPgSqlApi::LoseSqlTransaction(const std::string& why) {
    if (m_CurrentState) m_CurrentState->sqlTransactionLost = true;
    ReconnectAfterFailover();
    setError(SqlTransactionLostText(why).c_str(), 3, kHostErrorConnectionLost);
}

bool CPgSqlApi::ProgramTransactionLostWith(CConnectionState* state) {
    if (!state) return false;
    // A driver transaction that joined the program's went with it, and the
    // program's transaction is lost too: its statements after the driver's
    // end must not run on their own.
    if (state->joinedProgramTransaction) state->sqlTransactionLost = true;
    // Inside the driver's transaction the loss is told as the driver's.
    if (m_TransactionDepth > 0) return false;
    if (state->programTransactionOpen) state->sqlTransactionLost = true;
    return state->sqlTransactionLost;
}

bool CPgSqlApi::RefusedByLostSqlTransaction() {
    if (m_TransactionDepth > 0 || !m_CurrentState || !m_CurrentState->sqlTransactionLost) return false;
    ClearErrorRecord();
    setError(kStatementNotRun, 3, kHostErrorConnectionLost);
    return true;
}
