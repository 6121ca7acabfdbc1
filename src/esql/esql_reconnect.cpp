#include "esql/esql_reconnect.h"

#include "esql/pgxx.h"
#include "model/dbms.h"

namespace {

constexpr const char* kTransactionLostText =
    "The connection to the server was lost and made again; the open transaction was rolled back.";

bool IsBroken(PGconn* connection) { return PQstatus(connection) == CONNECTION_BAD; }

}  // namespace

bool MadeLiveAgain(CDBMS* api, PGconn* connection, std::string* why) {
    const bool ownTransaction = !IsBroken(connection) && PQtransactionStatus(connection) != PQTRANS_IDLE &&
                                api->GetTransactionDepth() == 0;
    std::string lost;
    if (!api->ConnectionLostWhileIdle(connection, &lost)) return true;
    const bool current = api->CurrentConnectionHandle() == connection;
    const bool reconnected = current && api->ReconnectAfterFailover();
    if (reconnected && !ownTransaction) return true;
    if (reconnected)
        *why = kTransactionLostText;
    else if (current && *api->m_ErrorText)
        *why = api->m_ErrorText;
    else
        *why = lost.empty() ? "Lost connection to the database server" : lost;
    return false;
}
