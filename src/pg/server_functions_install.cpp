// Installing the driver's server functions and reading the collation bounds.
#include <string>

#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/server_functions.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"

namespace {

// Reads information_schema, so only routines the login may see count as existing; schema and name
// are bound as $1 and $2.
constexpr const char* kRoutineQuery =
    "select routine_type from information_schema.routines where routine_schema = $1 and routine_name = $2";

// The functions InstallInverseKeyFunctions checks and creates, in this order.
constexpr ServerFunction kInverseKeyFunctions[] = {ServerFunction::InverseKeyUpper, ServerFunction::InverseKeyAscii,
                                                   ServerFunction::InverseKeyDate, ServerFunction::InverseKeyNum};

// Throws the server's error; the names travel as parameters.
bool RoutineExistsOn(CPgConnection& wrapper, CConnectionState& state, const char* schema, const char* routine) {
    const char* values[2] = {schema, routine};
    PgResultHolder result(PgExecParams(state, kRoutineQuery, 2, nullptr, values, nullptr, nullptr, 0));
    // A missing or failed result is thrown through the wrapper, pointed at this state inside the
    // guard's scope. release() hands the result to ThrowServerError instead of leaving it with the
    // holder.
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CWrapperStateGuard guard(wrapper);
        wrapper.m_State = &state;
        wrapper.ThrowServerError(result.release());
    }
    return PQntuples(result.get()) > 0;
}

}  // namespace

bool CPgSqlApi::RoutineExists(const char* routine, const char* schema) {
    ClearErrorRecord();
    // A null or empty schema means the default schema, and a null routine is searched as an empty
    // name.
    const char* inSchema = schema && *schema ? schema : g_DriverSettings.m_DefaultSchema.c_str();
    try {
        EnsureConnected();
        return RoutineExistsOn(m_Connection, *m_CurrentState, inSchema, routine ? routine : "");
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool CPgSqlApi::InstallInverseKeyFunctions() {
    // The flag is set only after all four were found or created. A call that fails part way
    // therefore checks again next time and skips those already present.
    if (m_ConnectionManager.m_InverseKeyFunctionsInstalled) return true;
    ClearErrorRecord();
    try {
        EnsureConnected();
        std::string schema = ToolsSchemaName();
        for (ServerFunction function : kInverseKeyFunctions) {
            if (RoutineExistsOn(m_Connection, *m_CurrentState, schema.c_str(), ServerFunctionName(function)))
                continue;
            std::string statement = ServerFunctionStatement(function, schema);
            if (statement.empty()) {
                // ServerFunctionStatement gives an empty text for an empty schema or one
                // containing the body quote tag.
                setError("The tools schema name cannot hold the driver's server functions.", 3, 0);
                return false;
            }
            if (!RunStatement(statement.c_str())) return false;
        }
        m_ConnectionManager.m_InverseKeyFunctionsInstalled = 1;
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

bool CPgSqlApi::LoadLowestHighestChar(int32_t* bounds) {
    ClearErrorRecord();
    try {
        EnsureConnected();
        // The highest code is packed as UTF-8 bytes only when the client encoding is UTF8,
        // whatever the server's encoding is.
        bool utf8 = PQclientEncoding(m_CurrentState->connection) == pg_char_to_encoding("UTF8");
        std::string schema = ToolsSchemaName();
        const char* name = ServerFunctionName(ServerFunction::LowestHighestChar);
        bool installed = RoutineExistsOn(m_Connection, *m_CurrentState, schema.c_str(), name);
        // A role without CREATE on the schema (the rule for the public schema
        // from PostgreSQL 15 on) cannot install it: the plain query below
        // answers the same without any right. Inside a transaction a refused
        // CREATE would cost the transaction its work, so it is not tried there.
        if (!installed && m_CurrentState->transactionCount == 0) {
            std::string statement = ServerFunctionStatement(ServerFunction::LowestHighestChar, schema);
            installed = !statement.empty() && RunStatement(statement.c_str());
        }
        std::string answer;
        bool answered = false;
        if (installed) {
            std::string call = "select " + QuoteSqlIdentifier(schema) + "." + QuoteSqlIdentifier(name) + "()";
            // A failed call falls through to the plain query below.
            answered = QueryFirstValue(call.c_str(), &answer);
        }
        if (!answered) answered = QueryFirstValue(kLowestHighestCharQuery, &answer);
        if (!answered) return false;
        // A refused install or failed call may have left an error record although the plain query
        // answered.
        ClearErrorRecord();
        ParseLowestHighest(answer.c_str(), utf8, bounds);
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}
