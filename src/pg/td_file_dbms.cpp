// The database interface's operations on ".td" files: a definition read
// is listed by the connection manager; one written goes through it with the
// file lent for the operation. Failures land in the login's error record;
// the file is closed on every way out.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

// The server's stamp of a table's shape (the table c of pg_class), two
// halves of 16 characters. The first, of all that the catalogue reader keeps
// of it: an md5 over the table's oid and kind, its columns (number, name,
// type, modifier, NOT NULL, default, generation, identity; a domain's base
// types, modifiers, NOT NULL and defaults down its chain) and its indexes
// (name, uniqueness, keys, expressions, operator classes). The second, of
// the oid, kind and the indexes without their operator classes: what walks
// by an index rest on, unchanged where another program only changed a
// column's type. Each another text once any of its parts changed or the
// table was made again.
#define KVX_INDEX_SHAPE(classes)                                                                                 \
    "(select string_agg(concat_ws(' ', i.relname, x.indisunique, x.indisprimary, x.indkey::text, "              \
    "x.indoption::text, " classes "x.indexprs::text, x.indpred::text), ',' order by i.relname) "                \
    "from pg_catalog.pg_index x join pg_catalog.pg_class i on i.oid = x.indexrelid where x.indrelid = c.oid)"
#define KVX_TABLE_STAMP(generated, identity)                                                                    \
    "left(md5(concat_ws('|', c.oid::text, c.relkind::text, "                                                     \
    "(select string_agg(concat_ws(' ', a.attnum, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "             \
    "d.adbin::text, " generated ", " identity ", case when t.typtype = 'd' then (with recursive "                \
    "chain(oid, depth) as (select t.oid, 1 union all select p.typbasetype, chain.depth + 1 from chain "          \
    "join pg_catalog.pg_type p on p.oid = chain.oid where p.typtype = 'd') select string_agg(concat_ws(':', "    \
    "p.oid, p.typbasetype, p.typtypmod, p.typnotnull, p.typdefaultbin::text, p.typdefault), ';' order by "      \
    "chain.depth) from chain join pg_catalog.pg_type p on p.oid = chain.oid) end), ',' order by a.attnum) "    \
    "from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = " \
    "a.attnum left join pg_catalog.pg_type t on t.oid = a.atttypid where a.attrelid = c.oid and a.attnum > 0 "   \
    "and not a.attisdropped), " KVX_INDEX_SHAPE("x.indclass::text, ") ")), 16) || "                             \
    "left(md5(concat_ws('|', c.oid::text, c.relkind::text, " KVX_INDEX_SHAPE("") ")), 16)"
// The tables named in two arrays of schemas and names, and first (no
// schema), where it is asked, the server's identity: one statement for all
// the tables whose stamps are due.
#define KVX_TABLES(server, stamp)                                                                                \
    "select null, null, " server " where $3 union all select n.nspname, c.relname, " stamp                     \
    " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace "                     \
    "join unnest($1::text[], $2::text[]) w(s, r) on n.nspname = w.s and c.relname = w.r"
// The server by what it is, whatever name a login gave it: the system
// identifier initdb gave its cluster (from server 9.6 on), its port and the
// database.
#define KVX_SERVER_IDENTITY                                                                                      \
    "(select system_identifier::text from pg_catalog.pg_control_system()) || ':' || "                           \
    "pg_catalog.current_setting('port') || '/' || pg_catalog.current_database()"
// By server version (generated and identity columns from 12 on) and by
// whether the login may ask the identifier: a server before 9.6 has none to
// give, and one whose administrator took the right away refuses the whole
// statement. Without it the address the connection reaches stands for
// the server.
constexpr const char* kStamps[2][2] = {
    {KVX_TABLES("null", KVX_TABLE_STAMP("''", "''")),
     KVX_TABLES("null", KVX_TABLE_STAMP("a.attgenerated", "a.attidentity"))},
    {KVX_TABLES(KVX_SERVER_IDENTITY, KVX_TABLE_STAMP("''", "''")),
     KVX_TABLES(KVX_SERVER_IDENTITY, KVX_TABLE_STAMP("a.attgenerated", "a.attidentity"))}};
constexpr const char* kMayAskIdentifier =
    "select pg_catalog.has_function_privilege('pg_catalog.pg_control_system()', 'execute')";
#undef KVX_SERVER_IDENTITY
#undef KVX_TABLES
#undef KVX_TABLE_STAMP
#undef KVX_INDEX_SHAPE
constexpr int kGeneratedColumnsVersion = 120000;
constexpr int kSystemIdentifierVersion = 90600;
// How long a stamp stands for its table at an open: the opens of a
// program's start share one question, and a change another program made is
// seen by the first open a moment after it.
constexpr std::chrono::milliseconds kStampMoment{1000};

// Runs a question of the stamps; the server's error is raised as the
// catalogue reader raises it (an aborted server transaction is ended and
// opened again).
PGresult* AskStamps(CConnectionState& state, const char* statement, int count, const char* const* values) {
    ++state.stampTrips;
    PgResultHolder result(PgExecParams(state, statement, count, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CPgConnection thrower;
        thrower.m_State = &state;
        thrower.ThrowServerError(result.release());
    }
    return result.release();
}

// A text[] value of names, each quoted whole.
void AppendArrayElement(std::string& array, const std::string& name) {
    array += array.size() > 1 ? ",\"" : "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
    }
    array += '"';
}

// Asks the stamps of the table and of every other table the connection
// keeps whose stamp is as old as the moment, with
// the server's identity where the connection does not know it yet.
void AskDueStamps(CConnectionState& state, const std::pair<std::string, std::string>& key) {
    const auto now = std::chrono::steady_clock::now();
    bool identity = false;
    if (!state.stampsKnown || state.stampsForgotten != StoredDefinitionsForgotten()) {
        // Whatever was learned before may be another server's, or older
        // than a change the driver made itself.
        state.stampsForgotten = StoredDefinitionsForgotten();
        state.serverIdentity.clear();
        for (auto& entry : state.tableStamps) entry.second.asked = {};
        state.stampsKnown = true;
    }
    const int version = PQserverVersion(state.connection);
    if (state.serverIdentity.empty() && version >= kSystemIdentifierVersion) {
        PgResultHolder may(AskStamps(state, kMayAskIdentifier, 0, nullptr));
        identity = PQntuples(may.get()) == 1 && std::strcmp(PQgetvalue(may.get(), 0, 0), "t") == 0;
    }
    std::string schemas = "{", names = "{";
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& entry : state.tableStamps) {
        if (entry.first == key || now - entry.second.asked < kStampMoment) continue;
        asked.push_back(entry.first);
    }
    asked.push_back(key);
    for (const auto& table : asked) {
        AppendArrayElement(schemas, table.first);
        AppendArrayElement(names, table.second);
    }
    schemas += '}';
    names += '}';
    const char* values[3] = {schemas.c_str(), names.c_str(), identity ? "true" : "false"};
    PgResultHolder result(AskStamps(state, kStamps[identity][version >= kGeneratedColumnsVersion], 3, values));
    // A table the server did not name is no more (an empty stamp).
    for (const auto& table : asked) state.tableStamps[table] = {std::string(), now};
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const char* stamp = PQgetisnull(result.get(), row, 2) ? "" : PQgetvalue(result.get(), row, 2);
        if (PQgetisnull(result.get(), row, 0))
            state.serverIdentity = stamp;
        else
            state.tableStamps[{PQgetvalue(result.get(), row, 0), PQgetvalue(result.get(), row, 1)}].stamp = stamp;
    }
    if (state.serverIdentity.empty()) {
        // Where the connection reaches its server, as libpq says.
        const char* host = PQhost(state.connection);
        const char* port = PQport(state.connection);
        state.serverIdentity = std::string(host ? host : "") + ":" + (port ? port : "") + "/" + PQdb(state.connection);
    }
}

// The stamp of a table and the server's identity: asked of the server
// where the connection's is older than the age allows, else as the
// connection keeps it.
bool ReadTableStamp(CDBMS* dbms, const char* schema, const char* table, StampAge age, std::string* stamp,
                    std::string* server) {
    stamp->clear();
    server->clear();
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    CConnectionState* state = api ? api->CurrentState() : nullptr;
    if (!state || !state->connection || PQstatus(state->connection) != CONNECTION_OK || !schema || !table)
        return false;
    const std::pair<std::string, std::string> key(schema, table);
    const auto found = state->tableStamps.find(key);
    if (age == StampAge::kNow || found == state->tableStamps.end() || !state->stampsKnown ||
        state->stampsForgotten != StoredDefinitionsForgotten() ||
        (age == StampAge::kMoment && std::chrono::steady_clock::now() - found->second.asked >= kStampMoment))
        AskDueStamps(*state, key);
    *stamp = state->tableStamps[key].stamp;
    *server = state->serverIdentity;
    return true;
}

[[maybe_unused]] const bool kStampReaderSet = (SetTableStampReader(&ReadTableStamp), true);

}  // namespace
