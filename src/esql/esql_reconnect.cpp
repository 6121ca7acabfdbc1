#include "esql/esql_reconnect.h"

#include "esql/pgxx.h"
#include "model/dbms.h"

namespace {

bool IsBroken(PGconn* connection) { return PQstatus(connection) == CONNECTION_BAD; }

}  // namespace

bool InOwnTransaction(CDBMS* api, PGconn* connection) {
    return !IsBroken(connection) && PQtransactionStatus(connection) != PQTRANS_IDLE &&
           api->GetTransactionDepth() == 0;
}

bool MadeLiveAgain(CDBMS* api, PGconn* connection, const char* statement, std::string* why) {
    // Asked before the end is read: libpq forgets the transaction with it.
    const bool ownTransaction = InOwnTransaction(api, connection);
    std::string lost;
    if (api->ConnectionLostWhileIdle(connection, &lost)) {
        if (ownTransaction) api->NoteSqlTransactionLost(connection);
        const bool current = api->CurrentConnectionHandle() == connection;
        // Made again with the program's transaction marked lost, the
        // statement is asked below whether it ends that transaction.
        const bool refused = !current || !api->ReconnectAfterFailover();
        if (refused && !(current && api->GetTransactionDepth() == 0 && api->IsSqlTransactionLost(connection) &&
                         api->IsConnected())) {
            if (current && *api->m_ErrorText)
                *why = api->m_ErrorText;
            else
                *why = lost.empty() ? "Lost connection to the database server" : lost;
            return false;
        }
    }
    return !api->SqlTransactionLostFails(connection, statement, why);
}

void SendAnswerless(CDBMS* api, PGconn* connection, const std::function<void()>& send) {
    // Asked before: libpq forgets the transaction with the connection.
    const bool ownTransaction = api && connection && InOwnTransaction(api, connection);
    send();
    if (ownTransaction && IsBroken(connection)) api->NoteSqlTransactionLost(connection);
}
