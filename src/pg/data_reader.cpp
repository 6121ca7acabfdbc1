/*
 * Reads a table's definition from the PostgreSQL catalogues over a connection that the login binds
 * in, and counts a table's rows. Every read first checks the binding and then runs its statement
 * through Query. Query returns only a result with rows and turns any other outcome into a thrown
 * CDBMSException. ReadTableStructure fills a definition in a fixed order, and CountRows wraps the
 * count with a single retry after a reconnect.
 */
#include "pg/data_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_manager.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

constexpr const char* kExistsInSchema =
    "select c.relkind, c.relfilenode from pg_class c , pg_namespace n where n.nspname = $1 and n.oid = "
    "c.relnamespace and c.relname = $2";
constexpr const char* kExists = "select relkind, relfilenode from pg_class where relname = $1";

constexpr const char* kRelationInSchema =
    "select c.relkind, c.oid, t.spcname from pg_class c LEFT JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace where n.nspname = $1 and c.relname = $2";
constexpr const char* kRelation =
    "select c.relkind, c.oid, t.spcname from pg_class c LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace "
    "where relname = $1";

// Longest table name the reader takes.
constexpr size_t kMaxTableName = 512;

}  // namespace

CDataReader::~CDataReader() { Detach(); }

void CDataReader::Attach(CConnectionState* state, CTracer* trace) {
    // A null state, or one without a connection, is ignored and leaves any earlier binding in
    // place.
    if (!state || !state->connection) return;
    m_State = state;
    m_Trace = trace;
    m_Attached = 1;
}

void CDataReader::Detach() {
    m_State = nullptr;
    m_Trace = nullptr;
    m_Attached = 0;
}

void CDataReader::CheckAttached() const {
    // The connection is checked again on each call because the bound state can lose it after
    // Attach.
    if (!m_Attached || !m_State || !m_State->connection) throw CDBMSException(3, 50, nullptr);
}

PGresult* CDataReader::Query(const char* statement, const std::vector<const char*>& values) {
    CheckAttached();
    PGresult* result = PgExecParams(*m_State, statement, static_cast<int>(values.size()), nullptr,
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    // Only a result with rows is returned, and the caller owns it.
    if (status == PGRES_TUPLES_OK) return result;
    // A non-error status that carries no rows is freed and reported with the connection's message.
    if (result && status != PGRES_BAD_RESPONSE && status != PGRES_NONFATAL_ERROR && status != PGRES_FATAL_ERROR) {
        PQclear(result);
        throw CDBMSException(3, 0, PQerrorMessage(m_State->connection));
    }
    // The wrapper raises the server's error and, inside a transaction, ends
    // the aborted server transaction and opens a new one.
    CPgConnection thrower;
    thrower.m_State = m_State;
    thrower.ThrowServerError(result);
}

bool CDataReader::TableExists(const char* schema, const char* table) {
    CheckAttached();
    const char* statement = schema ? kExistsInSchema : kExists;
    if (m_Trace) TraceLine(0, "Execute : ", statement);
    std::vector<const char*> values;
    if (schema) values.push_back(schema);
    // A null table is sent as an empty name rather than as a null parameter.
    values.push_back(table ? table : "");
    PgResultHolder result(Query(statement, values));
    // Any matching pg_class row counts, whatever its relkind.
    return PQntuples(result.get()) > 0;
}

void CDataReader::ReadTableStructure(const char* schema, const char* table, const char* defaultTablespace,
                                     CTableDefinition& target) {
    // The name check runs before loaded is set, so a rejected name leaves the target untouched.
    if (!table || std::strlen(table) > kMaxTableName) throw CDBMSException(4, 20, nullptr);
    target.loaded = 1;
    // ReadRelation sets relationOid, which ReadColumns queries by, so this order is required.
    ReadRelation(schema, table, defaultTablespace, target);
    ReadColumns(target.columns, target);
    ReadIndexes(schema, table, target.serverIndexes, defaultTablespace, target);
}

void CDataReader::ReadRelation(const char* schema, const char* table, const char* defaultTablespace,
                               CTableDefinition& target) {
    CheckAttached();
    std::vector<const char*> values;
    if (schema) values.push_back(schema);
    values.push_back(table ? table : "");
    PgResultHolder holder(Query(schema ? kRelationInSchema : kRelation, values));
    PGresult* result = holder.get();
    if (PQntuples(result) < 1) return;
    const char* kind = PgFieldText(result, 0, 0);
    // Kinds r and s map to 1 and a view maps to 2; any other relkind maps to 0.
    if (std::strcmp(kind, "r") == 0 || std::strcmp(kind, "s") == 0) {
        target.relationKind = 1;
    } else if (std::strcmp(kind, "v") == 0) {
        target.relationKind = 2;
        target.noLock = 1;  // a view has no rows to lock
    } else {
        target.relationKind = 0;
    }
    target.relationOid = static_cast<uint32_t>(std::strtoul(PQgetvalue(result, 0, 1), nullptr, 10));
    const char* tablespace = PgFieldText(result, 0, 2);
    // An empty tablespace name falls back to the given default, or to an empty name when no
    // default is given.
    CopyFixedName(target.tablespaceName, *tablespace ? tablespace : (defaultTablespace ? defaultTablespace : ""));
}

uint32_t CDataReader::CountTableRows(CTableDefinition& table) {
    CheckAttached();
    // The qualified name goes into the statement text itself, not as a parameter, because a table
    // name cannot be bound.
    if (!table.qualifiedName[0]) throw CDBMSException(3, 0, "The table has no name to count its rows by.");
    std::string statement = std::string("select count(*) from ") + table.qualifiedName;
    PgResultHolder result(Query(statement.c_str(), {}));
    // A missing or null count reads as 0.
    if (PQntuples(result.get()) < 1 || PQgetisnull(result.get(), 0, 0)) return 0;
    unsigned long long count = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    // Counts beyond 32 bits are clamped; for example, 5000000000 becomes 4294967295.
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// ---- the connection manager's services ----

bool ReaderTableExists(CDataReader& reader, const char* schema, const char* table) {
    return reader.TableExists(schema, table);
}

void ReaderReadTableStructure(CDataReader& reader, const char* schema, const char* table,
                              const char* defaultTablespace, CTableDefinition& target) {
    reader.ReadTableStructure(schema, table, defaultTablespace, target);
}

// ---- the database interface's row count ----

uint32_t CPgSqlApi::CountRows(CTableDefinition* table) {
    // Makes at most two attempts; the second runs only after a lost connection on the first that a
    // failover reconnect restored.
    for (int attempt = 0;; ++attempt) {
        // The error record is cleared on each attempt, so a successful retry leaves no stale error
        // behind.
        ClearErrorRecord();
        try {
            if (!table) throw CDBMSException(3, 34, nullptr);
            return m_DataReader.CountTableRows(*table);
        } catch (const CDBMSException& error) {
            setError(error);
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover()) continue;
            // A failed count returns 0, the same as an empty table; the recorded error tells the
            // two apart.
            return 0;
        }
    }
}
