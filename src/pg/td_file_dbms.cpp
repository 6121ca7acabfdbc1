// The database interface's operations on ".td" files: a definition read
// is listed by the connection manager; one written goes through it with the
// file lent for the operation. Failures land in the login's error record;
// the file is closed on every way out.
#include <cerrno>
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

// The server's stamp of a table's shape: an md5 over the table's oid and
// kind, its columns (number, name, type, modifier, NOT NULL, default) and
// its indexes (name, uniqueness, keys, expressions). Another text once any
// of them changed or the table was made again.
constexpr const char* kTableStamp =
    "select md5(concat_ws('|', c.oid::text, c.relkind::text, "
    "(select string_agg(concat_ws(' ', a.attnum, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
    "d.adbin::text), ',' order by a.attnum) from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d "
    "on d.adrelid = a.attrelid and d.adnum = a.attnum where a.attrelid = c.oid and a.attnum > 0 and not "
    "a.attisdropped), "
    "(select string_agg(concat_ws(' ', i.relname, x.indisunique, x.indisprimary, x.indkey::text, "
    "x.indoption::text, x.indclass::text, x.indexprs::text, x.indpred::text), ',' order by i.relname) "
    "from pg_catalog.pg_index x join pg_catalog.pg_class i on i.oid = x.indexrelid where x.indrelid = c.oid))) "
    "from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
    "where n.nspname = $1 and c.relname = $2";

bool ReadTableStamp(CDBMS* dbms, const char* schema, const char* table, std::string* stamp, std::string* address) {
    stamp->clear();
    address->clear();
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    CConnectionState* state = api ? api->CurrentState() : nullptr;
    if (!state || !state->connection || PQstatus(state->connection) != CONNECTION_OK || !schema || !table)
        return false;
    // Where the connection reaches its server, as libpq says: no round trip.
    const char* host = PQhost(state->connection);
    const char* port = PQport(state->connection);
    *address = std::string(host ? host : "") + ":" + (port ? port : "");
    const char* values[2] = {schema, table};
    PgResultHolder result(PgExecParams(*state, kTableStamp, 2, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        // As the catalogue reader does: the server's error is raised, and an
        // aborted server transaction is ended and opened again.
        CPgConnection thrower;
        thrower.m_State = state;
        thrower.ThrowServerError(result.release());
    }
    if (PQntuples(result.get()) > 0 && !PQgetisnull(result.get(), 0, 0)) *stamp = PQgetvalue(result.get(), 0, 0);
    return true;
}

[[maybe_unused]] const bool kStampReaderSet = (SetTableStampReader(&ReadTableStamp), true);

}  // namespace
