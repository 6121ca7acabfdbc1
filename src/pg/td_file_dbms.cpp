// The database interface's operations on ".td" files: a definition read
// is listed by the connection manager; one written goes through it with the
// file lent for the operation. Failures land in the login's error record;
// the file is closed on every way out.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "model/table_definition.h"
#include "model/td_file.h"
#include "model/td_retrieval.h"
#include "pg/connection_calls.h"
#include "pg/connection_manager.h"
#include "pg/connection_state.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

void TdFileWriteEntry(CTDFile& file, CTableDefinition& table) { file.WriteTableDefinition(table); }

namespace {

// Lends the file to the connection manager for one operation.
class LentTdFile {
public:
    LentTdFile(CConnectionManager& manager, CTDFile& file) : manager_(manager) { manager_.m_TdFile = &file; }
    ~LentTdFile() { manager_.m_TdFile = nullptr; }

private:
    CConnectionManager& manager_;
};

}  // namespace

int32_t CPgSqlApi::ReadTableDefinitionFile(const char* path) {
    std::unique_ptr<CTableDefinition> table = ReadTdFileDefinition(path, *this, &m_ConnectionManager);
    if (!table) return -1;
    const int systemError = errno;  // the file's, which listing must not change
    int32_t number = -1;
    try {
        number = m_ConnectionManager.AddTable(table.release());
    } catch (const std::bad_alloc&) {
        number = -1;  // the definition went with the failed listing
    }
    errno = systemError;
    return number;
}

bool CPgSqlApi::WriteTableDefinitionFile(const char* path, CTableDefinition* table) {
    ClearErrorRecord();
    if (!table) return false;
    CTDFile file;
    LentTdFile lent(m_ConnectionManager, file);
    bool written = false;
    try {
        file.Open(path, false);
        written = m_ConnectionManager.WriteTableDefinition(table);
        if (!written && file.LastError()) setError(*file.LastError());
    } catch (const CDBMSException& error) {
        setError(error);
        written = false;
    } catch (...) {
        RecordUnexpectedError();
        written = false;
    }
    int systemError = file.LastSystemError();
    file.Close();
    errno = systemError;
    return written;
}

// ---- what stored definitions are held to ----

namespace {

// The server's stamp of a table's shape (the table c of pg_class): an md5
// over the table's oid and kind, its columns (number, name, type, modifier,
// NOT NULL, default, generation, identity; a domain's base types,
// modifiers, NOT NULL and defaults down its chain) and its indexes (name,
// uniqueness, keys, expressions): all that the catalogue reader keeps of
// it. Another text once any of them changed or the table was made again.
#define KVX_TABLE_STAMP(generated, identity)                                                                    \
    "md5(concat_ws('|', c.oid::text, c.relkind::text, "                                                          \
    "(select string_agg(concat_ws(' ', a.attnum, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "             \
    "d.adbin::text, " generated ", " identity ", case when t.typtype = 'd' then (with recursive "                \
    "chain(oid, depth) as (select t.oid, 1 union all select p.typbasetype, chain.depth + 1 from chain "          \
    "join pg_catalog.pg_type p on p.oid = chain.oid where p.typtype = 'd') select string_agg(concat_ws(':', "    \
    "p.oid, p.typbasetype, p.typtypmod, p.typnotnull, p.typdefaultbin::text, p.typdefault), ';' order by "      \
    "chain.depth) from chain join pg_catalog.pg_type p on p.oid = chain.oid) end), ',' order by a.attnum) "    \
    "from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = " \
    "a.attnum left join pg_catalog.pg_type t on t.oid = a.atttypid where a.attrelid = c.oid and a.attnum > 0 "   \
    "and not a.attisdropped), "                                                                                  \
    "(select string_agg(concat_ws(' ', i.relname, x.indisunique, x.indisprimary, x.indkey::text, "              \
    "x.indoption::text, x.indclass::text, x.indexprs::text, x.indpred::text), ',' order by i.relname) "         \
    "from pg_catalog.pg_index x join pg_catalog.pg_class i on i.oid = x.indexrelid where x.indrelid = c.oid)))"
#define KVX_ONE_TABLE(stamp)                                                                                     \
    "select " stamp " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace "      \
    "where n.nspname = $1 and c.relname = $2"
// Every table, view and foreign table of the database outside the system's
// schemas, and first (no schema) the server's identity: one statement per
// connection.
#define KVX_ALL_TABLES(server, stamp)                                                                            \
    "select null, null, " server " union all select n.nspname, c.relname, " stamp " from pg_catalog.pg_class c " \
    "join pg_catalog.pg_namespace n on n.oid = c.relnamespace where c.relkind in ('r', 'v', 'm', 'f', 'p') "    \
    "and n.nspname <> 'information_schema' and left(n.nspname, 3) <> 'pg_'"
// The server by what it is, whatever name a login gave it: the system
// identifier initdb gave its cluster (from server 9.6 on), its port and the
// database.
#define KVX_SERVER_IDENTITY                                                                                      \
    "(select system_identifier::text from pg_catalog.pg_control_system()) || ':' || "                           \
    "pg_catalog.current_setting('port') || '/' || pg_catalog.current_database()"
constexpr const char* kTableStamp = KVX_ONE_TABLE(KVX_TABLE_STAMP("a.attgenerated", "a.attidentity"));
constexpr const char* kTableStampBefore12 = KVX_ONE_TABLE(KVX_TABLE_STAMP("''", "''"));
// By server version (generated and identity columns from 12 on) and by
// whether the login may ask the identifier: a server before 9.6 has none to
// give, and one whose administrator took the right away refuses the whole
// statement. Without it the address the connection reaches stands for
// the server.
constexpr const char* kAllStamps[2][2] = {
    {KVX_ALL_TABLES("null", KVX_TABLE_STAMP("''", "''")),
     KVX_ALL_TABLES("null", KVX_TABLE_STAMP("a.attgenerated", "a.attidentity"))},
    {KVX_ALL_TABLES(KVX_SERVER_IDENTITY, KVX_TABLE_STAMP("''", "''")),
     KVX_ALL_TABLES(KVX_SERVER_IDENTITY, KVX_TABLE_STAMP("a.attgenerated", "a.attidentity"))}};
constexpr const char* kMayAskIdentifier =
    "select pg_catalog.has_function_privilege('pg_catalog.pg_control_system()', 'execute')";
#undef KVX_SERVER_IDENTITY
#undef KVX_ALL_TABLES
#undef KVX_ONE_TABLE
#undef KVX_TABLE_STAMP
constexpr int kGeneratedColumnsVersion = 120000;
constexpr int kSystemIdentifierVersion = 90600;

// Runs a question of the stamps; the server's error is raised as the
// catalogue reader raises it (an aborted server transaction is ended and
// opened again).
PGresult* AskStamps(CConnectionState& state, const char* statement, int count, const char* const* values) {
    PgResultHolder result(PgExecParams(state, statement, count, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CPgConnection thrower;
        thrower.m_State = &state;
        thrower.ThrowServerError(result.release());
    }
    return result.release();
}

// The server's identity and every table's stamp, learned anew.
void LearnStamps(CConnectionState& state) {
    state.stampsKnown = false;
    state.stampsForgotten = StoredDefinitionsForgotten();
    state.serverIdentity.clear();
    state.tableStamps.clear();
    const int version = PQserverVersion(state.connection);
    bool identifier = false;
    if (version >= kSystemIdentifierVersion) {
        PgResultHolder may(AskStamps(state, kMayAskIdentifier, 0, nullptr));
        identifier = PQntuples(may.get()) == 1 && std::strcmp(PQgetvalue(may.get(), 0, 0), "t") == 0;
    }
    PgResultHolder result(AskStamps(state, kAllStamps[identifier][version >= kGeneratedColumnsVersion], 0, nullptr));
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const char* stamp = PQgetisnull(result.get(), row, 2) ? "" : PQgetvalue(result.get(), row, 2);
        if (PQgetisnull(result.get(), row, 0))
            state.serverIdentity = stamp;
        else
            state.tableStamps[{PQgetvalue(result.get(), row, 0), PQgetvalue(result.get(), row, 1)}] = stamp;
    }
    if (state.serverIdentity.empty()) {
        // Where the connection reaches its server, as libpq says.
        const char* host = PQhost(state.connection);
        const char* port = PQport(state.connection);
        state.serverIdentity = std::string(host ? host : "") + ":" + (port ? port : "") + "/" + PQdb(state.connection);
    }
    state.stampsKnown = true;
}

// The stamp of a table and the server's identity. An open that takes a
// stored definition (fresh false) asks the server nothing once the
// connection knows its tables' stamps; the catalogue reader (fresh true)
// asks the one table's, which the connection keeps from then on.
bool ReadTableStamp(CDBMS* dbms, const char* schema, const char* table, bool fresh, std::string* stamp,
                    std::string* server) {
    stamp->clear();
    server->clear();
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    CConnectionState* state = api ? api->CurrentState() : nullptr;
    if (!state || !state->connection || PQstatus(state->connection) != CONNECTION_OK || !schema || !table)
        return false;
    const std::pair<std::string, std::string> key(schema, table);
    if (!state->stampsKnown || state->stampsForgotten != StoredDefinitionsForgotten()) {
        LearnStamps(*state);
    } else if (fresh) {
        const char* values[2] = {schema, table};
        const bool before12 = PQserverVersion(state->connection) < kGeneratedColumnsVersion;
        PgResultHolder result(AskStamps(*state, before12 ? kTableStampBefore12 : kTableStamp, 2, values));
        if (PQntuples(result.get()) > 0 && !PQgetisnull(result.get(), 0, 0))
            state->tableStamps[key] = PQgetvalue(result.get(), 0, 0);
        else
            state->tableStamps.erase(key);
    }
    const auto found = state->tableStamps.find(key);
    if (found != state->tableStamps.end()) *stamp = found->second;
    *server = state->serverIdentity;
    return true;
}

[[maybe_unused]] const bool kStampReaderSet = (SetTableStampReader(&ReadTableStamp), true);

}  // namespace
