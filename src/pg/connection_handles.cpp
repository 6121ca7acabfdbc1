#include <cstring>

#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"

PGconn* CPgSqlApi::CurrentConnectionHandle() {
    CDatabaseConnection* entry = m_ConnectionManager.CurrentEntry();
    return entry && entry->state ? entry->state->connection : nullptr;
}

PGconn* CPgSqlApi::ConnectionHandleOf(const char* database) {
    if (!database) return nullptr;
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && std::strcmp(entry.databaseName, database) == 0) return entry.state->connection;
    return nullptr;
}

bool CPgSqlApi::ConnectionLostWhileIdle(PGconn* connection, std::string* reason) {
    return PgLostWhileIdle(connection, reason);
}
