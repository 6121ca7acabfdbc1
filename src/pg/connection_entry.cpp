/*
 * Runs the lifetime of one per-database entry: moving, closing and emptying it, plus a liveness
 * probe and a switch of client encoding by name. An entry owns its CConnectionState and schema
 * list but only points at the manager's shared wrapper. Close and Reset detach that wrapper
 * whenever it is serving this entry's state, so the wrapper never keeps a pointer to a freed
 * state. The move assignment closes the target first, then copies the name buffers and takes
 * ownership, and finally Resets the source so that its destructor has nothing left to close.
 */
#include <cstring>

#include "pg/connection_calls.h"
#include "pg/connection_manager.h"
#include "pg/pg_result.h"

CDatabaseConnection::CDatabaseConnection(CDatabaseConnection&& other) noexcept { *this = std::move(other); }

CDatabaseConnection& CDatabaseConnection::operator=(CDatabaseConnection&& other) noexcept {
    if (this == &other) return *this;
    Close();
    std::memcpy(databaseName, other.databaseName, sizeof(databaseName));
    std::memcpy(encodingName, other.encodingName, sizeof(encodingName));
    encodingNumber = other.encodingNumber;
    connection = other.connection;
    state = std::move(other.state);
    schemaList = std::move(other.schemaList);
    other.Reset();
    return *this;
}

CDatabaseConnection::~CDatabaseConnection() { Close(); }

void CDatabaseConnection::Close() {
    if (state && state->connection) {
        // The wrapper must not keep serving a connection that is gone.
        if (connection && connection->m_State == state.get()) {
            connection->ClearResult();
            connection->m_State = nullptr;
        }
        PgFinish(*state);
    }
    Reset();
}

void CDatabaseConnection::Reset() {
    if (connection && connection->m_State == state.get()) connection->m_State = nullptr;
    state.reset();
    databaseName[0] = '\0';
    encodingName[0] = '\0';
    schemaList.reset();
}

int32_t CDatabaseConnection::CheckAlive() {
    if (!state || !state->connection) return CONNECTION_BAD;
    ConnStatusType status = PQstatus(state->connection);
    if (status != CONNECTION_OK) return status;
    // An exec that gives no result at all returns 1, without a second look at the status.
    if (!PgResultHolder(PgExec(*state, "show SERVER_VERSION"))) return 1;
    // libpq only learns that the server has gone when it tries to talk to
    // it: the status after the exchange is the answer.
    status = PQstatus(state->connection);
    return status == CONNECTION_OK ? 0 : status;
}

bool CDatabaseConnection::SetClientEncoding(const char* name) {
    // An empty name matches an entry whose encoding was never set, and returns true with no server
    // call.
    if (std::strcmp(name, encodingName) == 0) return true;
    if (!state || !state->connection) return false;
    if (PgSetClientEncoding(*state, name) != 0) return false;
    // The server got the full name, but only its first 31 bytes are stored. The buffer always ends
    // in a terminator.
    size_t length = strnlen(name, sizeof(encodingName) - 1);
    std::memcpy(encodingName, name, length);
    encodingName[length] = '\0';
    encodingNumber = static_cast<uint32_t>(PQclientEncoding(state->connection));
    return true;
}
