#include "pg/sequence_holders.h"

#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

// One part of a name as the server reads a sequence name given as text: a
// quoted part as it stands, its doubled quotes single; any other in lower
// case (only A to Z are folded).
#define KVX_NAME_PART(part)                                                                                       \
    "CASE WHEN left(" part ", 1) = '\"' THEN replace(substr(" part ", 2, length(" part ") - 2), '\"\"', '\"') "    \
    "ELSE translate(" part ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') END"

// Every column default of the database that names a sequence by text, with
// the sequence it reaches now (null when none). Only a text that is a name
// in one or two parts is looked up, so that the question fails on no
// default it does not need. Showing a default locks its table, so only
// defaults whose stored tree calls nextval on a text turned regclass ($7)
// are shown: the question waits for no other table's open ALTER or
// TRUNCATE, and cannot deadlock with a caller holding its own table. A name
// with its schema is looked up in the
// catalogue: to_regclass would fail for a schema the login may not use (a
// default of another login's table). One without is found along the search
// path, as nextval finds it. The patterns and quotes are bound ($3 to $7,
// kTextDefaultPatterns), so the statement holds no literal of its own.
#define KVX_TEXT_DEFAULTS                                                                                        \
    "text_defaults AS MATERIALIZED (SELECT adrelid, CASE WHEN m IS NULL THEN NULL "                                \
    "WHEN m[2] IS NULL THEN to_regclass(quote_ident(" KVX_NAME_PART("m[1]") "))::oid "                             \
    "ELSE (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "                            \
    "WHERE n.nspname = " KVX_NAME_PART("m[1]") " AND c.relname = " KVX_NAME_PART("m[2]") ") END AS seq "          \
    "FROM (SELECT adrelid, regexp_match(lit, $4) AS m "                                                            \
    "FROM (SELECT adrelid, replace(substring(pg_get_expr(adbin, adrelid) FROM $3), $5, $6) AS lit "                \
    "FROM pg_attrdef WHERE adbin::text ~ $7) d WHERE lit IS NOT NULL) x)"

// The holders (seq, t) of the sequences listed in a relation named own.
#define KVX_HOLDERS                                                                                               \
    "held AS (SELECT d.objid AS seq, d.refobjid AS t FROM pg_depend d JOIN own ON d.objid = own.seq "              \
    "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') "  \
    "UNION SELECT d.refobjid, a.adrelid FROM pg_depend d JOIN own ON d.refobjid = own.seq "                        \
    "JOIN pg_attrdef a ON a.oid = d.objid "                                                                        \
    "WHERE d.classid = 'pg_attrdef'::regclass AND d.refclassid = 'pg_class'::regclass "                            \
    "UNION SELECT x.seq, x.adrelid FROM text_defaults x JOIN own ON x.seq = own.seq)"

// The text default nextval('…'::text) as the server shows it, the name's
// literal its group; a name of one or two parts, quoted or not; a doubled
// quote inside the literal and the one it stands for; the stored tree of a
// default calling nextval (function 1574) on a text cast by regclass(text)
// (function 1079).
constexpr const char* kTextDefaultPatterns[5] = {
    R"re(^nextval[(][(]'((?:[^']|'')*)'::text[)]::regclass[)]$)re",
    R"re(^[[:space:]]*("(?:[^"]|"")+"|[^".[:space:]]+)[[:space:]]*(?:[.][[:space:]]*("(?:[^"]|"")+"|[^".[:space:]]+)[[:space:]]*)?$)re",
    "''", "'", ":funcid 1574 .*:funcid 1079 "};

// $1 the sequence, $2 the table that may hold it; $3 to $7 the patterns.
constexpr const char* kOtherHolders =
    "WITH " KVX_TEXT_DEFAULTS ", "
    "own AS (SELECT c.oid AS seq FROM pg_class c WHERE c.oid = to_regclass($1)::oid AND c.relkind = 'S'), "
    KVX_HOLDERS " "
    "SELECT DISTINCT t::regclass::text FROM held WHERE t IS DISTINCT FROM to_regclass($2)::oid ORDER BY 1";

// The sequences the server drops with table $1 (or only with its column
// $2 when given): OWNED BY ones ('a') and identities ('i'), schema, name
// and kind.
constexpr const char* kOwnedSequences =
    "SELECT n.nspname, c.relname, d.deptype FROM pg_depend d JOIN pg_class c ON c.oid = d.objid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass AND c.relkind = 'S' "
    "AND d.deptype IN ('a', 'i') AND d.refobjid = to_regclass($1)::oid AND ($2 = '' OR d.refobjsubid = "
    "(SELECT attnum FROM pg_attribute WHERE attrelid = d.refobjid AND attname = $2 AND NOT attisdropped)) "
    "ORDER BY 1, 2";

#undef KVX_NAME_PART
#undef KVX_TEXT_DEFAULTS
#undef KVX_HOLDERS

// Runs a question with its values; throws the server's error when it fails.
PgResultHolder Run(CPgSqlApi& api, const char* query, int count, const char* const* values) {
    api.EnsureConnected();
    PgResultHolder result(PgExecParams(*api.CurrentState(), query, count, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CWrapperStateGuard guard(api.Connection());
        api.Connection().m_State = api.CurrentState();
        api.Connection().ThrowServerError(result.release());
    }
    return result;
}

// Runs the question with the sequence, the table and the patterns.
PgResultHolder Ask(CPgSqlApi& api, const char* query, const std::string& first, const std::string& second) {
    const char* values[7] = {first.c_str(),           second.c_str(),          kTextDefaultPatterns[0],
                             kTextDefaultPatterns[1], kTextDefaultPatterns[2], kTextDefaultPatterns[3],
                             kTextDefaultPatterns[4]};
    return Run(api, query, 7, values);
}

}  // namespace

std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    PgResultHolder result = Ask(api, kOtherHolders, sequence, table);
    std::vector<std::string> holders;
    for (int row = 0; row < PQntuples(result.get()); ++row) holders.push_back(PgFieldText(result.get(), row, 0));
    return holders;
}

std::vector<std::string> KeepSharedSequences(CPgSqlApi& api, const std::string& table, const std::string& column,
                                             std::string* refusal) {
    refusal->clear();
    const char* values[2] = {table.c_str(), column.c_str()};
    PgResultHolder result = Run(api, kOwnedSequences, 2, values);
    std::vector<std::string> statements;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const std::string sequence = QuoteSqlIdentifier(PgFieldText(result.get(), row, 0)) + "." +
                                     QuoteSqlIdentifier(PgFieldText(result.get(), row, 1));
        const std::vector<std::string> holders = OtherSequenceHolders(api, sequence, table);
        if (holders.empty()) continue;
        std::string names;
        for (const std::string& name : holders) names += (names.empty() ? "" : ", ") + name;
        if (PgFieldText(result.get(), row, 2) == std::string("i")) {
            // An identity's sequence cannot be parted from its column.
            *refusal = "The identity sequence " + sequence + " of table " + table + " is also used by table " +
                       names + ": it would go with " + (column.empty() ? "the table" : "the column " + column);
            return {};
        }
        statements.push_back("ALTER SEQUENCE " + sequence + " OWNED BY NONE");
    }
    return statements;
}

bool KeepSharedSequences(CDBMS* dbms, const std::string& table, const std::string& column,
                         std::vector<std::string>* statements) {
    statements->clear();
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    if (!api) return true;
    api->ClearErrorRecord();
    try {
        std::string refusal;
        *statements = KeepSharedSequences(*api, table, column, &refusal);
        if (refusal.empty()) return true;
        api->setError(refusal.c_str(), 3, 0);
        return false;
    } catch (const CDBMSException& error) {
        api->setError(error);
        return false;
    }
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
