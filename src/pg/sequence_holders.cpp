#include "pg/sequence_holders.h"

#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

namespace {

// Every column default of the database that names a sequence by text, with
// the sequence it reaches now (null when none). Only a text that is a name
// in one or two parts is looked up: to_regclass refuses anything else with
// an error, and the question must not fail on a default it does not need.
#define KVX_TEXT_DEFAULTS                                                                                        \
    "text_defaults AS MATERIALIZED (SELECT adrelid, CASE WHEN lit ~ "                                              \
    "'^[[:space:]]*(?:\"(?:[^\"]|\"\")+\"|[^\".[:space:]]+)[[:space:]]*"                                          \
    "(?:[.][[:space:]]*(?:\"(?:[^\"]|\"\")+\"|[^\".[:space:]]+)[[:space:]]*)?$' "                                  \
    "THEN to_regclass(lit)::oid END AS seq "                                                                       \
    "FROM (SELECT adrelid, replace(substring(pg_get_expr(adbin, adrelid) FROM "                                    \
    "'^nextval[(][(]''((?:[^'']|'''')*)''::text[)]::regclass[)]$'), '''''', '''') AS lit FROM pg_attrdef) d "      \
    "WHERE lit IS NOT NULL)"

// The holders (seq, t) of the sequences listed in a relation named own.
#define KVX_HOLDERS                                                                                               \
    "held AS (SELECT d.objid AS seq, d.refobjid AS t FROM pg_depend d JOIN own ON d.objid = own.seq "              \
    "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') "  \
    "UNION SELECT d.refobjid, a.adrelid FROM pg_depend d JOIN own ON d.refobjid = own.seq "                        \
    "JOIN pg_attrdef a ON a.oid = d.objid "                                                                        \
    "WHERE d.classid = 'pg_attrdef'::regclass AND d.refclassid = 'pg_class'::regclass "                            \
    "UNION SELECT x.seq, x.adrelid FROM text_defaults x JOIN own ON x.seq = own.seq)"

// $1 the sequence, $2 the table that may hold it.
constexpr const char* kOtherHolders =
    "WITH " KVX_TEXT_DEFAULTS ", "
    "own AS (SELECT c.oid AS seq FROM pg_class c WHERE c.oid = to_regclass($1)::oid AND c.relkind = 'S'), "
    KVX_HOLDERS " "
    "SELECT DISTINCT t::regclass::text FROM held WHERE t IS DISTINCT FROM to_regclass($2)::oid ORDER BY 1";

#undef KVX_TEXT_DEFAULTS
#undef KVX_HOLDERS

// Runs a catalogue question with two text values; throws the server's
// error when it fails.
PgResultHolder Ask(CPgSqlApi& api, const char* query, const std::string& first, const std::string& second) {
    api.EnsureConnected();
    const char* values[2] = {first.c_str(), second.c_str()};
    PgResultHolder result(PgExecParams(*api.CurrentState(), query, 2, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CWrapperStateGuard guard(api.Connection());
        api.Connection().m_State = api.CurrentState();
        api.Connection().ThrowServerError(result.release());
    }
    return result;
}

}  // namespace

std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    PgResultHolder result = Ask(api, kOtherHolders, sequence, table);
    std::vector<std::string> holders;
    for (int row = 0; row < PQntuples(result.get()); ++row) holders.push_back(PgFieldText(result.get(), row, 0));
    return holders;
}

bool OtherSequenceHolders(CDBMS* dbms, const std::string& sequence, const std::string& table,
                          std::vector<std::string>* holders) {
    holders->clear();
    // Every login is a CPgSqlApi; anything else has no catalogue to ask.
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    if (!api) return true;
    api->ClearErrorRecord();
    try {
        *holders = OtherSequenceHolders(*api, sequence, table);
        return true;
    } catch (const CDBMSException& error) {
        api->setError(error);
        return false;
    }
}
