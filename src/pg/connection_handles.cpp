#include <cstring>

#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"

// Embedded SQL talks to the handle itself: one its process did not open
// is let go of first, so that it finds the connection ended.
PGconn* CPgSqlApi::CurrentConnectionHandle() {
    CDatabaseConnection* entry = m_ConnectionManager.CurrentEntry();
    if (!entry || !entry->state) return nullptr;
    PgLetGoIfInherited(*entry->state);
    return entry->state->connection;
}

PGconn* CPgSqlApi::ConnectionHandleOf(const char* database) {
    if (!database) return nullptr;
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && std::strcmp(entry.databaseName, database) == 0) {
            PgLetGoIfInherited(*entry.state);
            return entry.state->connection;
        }
    return nullptr;
}

bool CPgSqlApi::ConnectionLostWhileIdle(PGconn* connection, std::string* reason) {
    return PgLostWhileIdle(connection, reason);
}
