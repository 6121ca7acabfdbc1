/*
 * Asks the server's catalogue which table holds an index of a given name in a schema, leaving out
 * the table passed as own. One parameterized query runs on the current session. A failed result is
 * raised as a server error through the connection wrapper, then caught and put on the API's error
 * record, so the caller gets false rather than an exception.
 */
#include "pg/index_owner.h"

#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

namespace {

// $1 the schema (none: the first of the search path that has it), $2 the
// index, $3 the table it may belong to.
constexpr const char* kIndexOwner =
    "SELECT i.indrelid::regclass::text FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $2 AND "
    "($1 <> '' AND n.nspname = $1 OR $1 = '' AND c.oid = to_regclass(quote_ident($2))::oid) "
    "AND i.indrelid IS DISTINCT FROM to_regclass($3)::oid";

}  // namespace

bool IndexOfAnotherTable(CDBMS* dbms, const std::string& schema, const std::string& name, const std::string& own,
                         std::string* table) {
    table->clear();
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    // Any DBMS other than the PostgreSQL API answers true with an empty table.
    if (!api) return true;
    api->ClearErrorRecord();
    try {
        api->EnsureConnected();
        const char* values[3] = {schema.c_str(), name.c_str(), own.c_str()};
        PgResultHolder result(PgExecParams(*api->CurrentState(), kIndexOwner, 3, nullptr, values, nullptr, nullptr, 0));
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            // The guard scopes pointing the wrapper at the current session's state, so its error
            // path reports this session; ThrowServerError takes ownership of the released result.
            CWrapperStateGuard guard(api->Connection());
            api->Connection().m_State = api->CurrentState();
            api->Connection().ThrowServerError(result.release());
        }
        // No row means the index is missing or belongs to own; only the first row is read.
        if (PQntuples(result.get()) > 0) *table = PgFieldText(result.get(), 0, 0);
        return true;
    } catch (const CDBMSException& error) {
        api->setError(error);
        return false;
    }
}
