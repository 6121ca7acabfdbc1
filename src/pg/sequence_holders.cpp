#include "pg/sequence_holders.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

// Every table that draws from sequence $1 as far as the catalogue shows,
// with whether it is table $2; none when no such sequence exists. Only
// stored trees and texts are read (never pg_get_expr, which locks each
// table it shows): the question waits for no other table's open ALTER or
// TRUNCATE and cannot deadlock with a caller holding its own table.
//
// A name given by text (nextval('s'::text), a function's argument, the
// literal inside an expression) records no dependency: a stored tree holds
// it as the bytes of a text constant, so a constant that is the sequence's
// name (letters in either case, as an unquoted name folds), alone or with
// its schema, counts, on whatever search path another program resolves it.
//
// Drawers: the table owning it (OWNED BY, identity); a column default that
// names it, or calls a function that reaches it; a column of a domain
// whose default does; a table with a trigger whose function reaches it; a
// rule that does. A function reaches it when its body the driver can read
// (every language but C and internal) names it or a function that does, or
// its SQL-standard body records it.
constexpr const char* kSequenceHolders =
    "WITH RECURSIVE "
    "seq AS (SELECT c.oid, c.relname::text AS name, n.nspname::text AS schema FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($1)::oid AND c.relkind = 'S'), "
    // The bytes of the schema (k 1) and of the name (k 2) as a stored tree
    // prints a text constant's (signed, each followed by a space), each
    // letter in both cases.
    "tokens(k, t) AS (SELECT p.k, string_agg(CASE WHEN x.v BETWEEN 65 AND 90 THEN '(' || x.v || '|' || (x.v + 32) "
    "|| ')' WHEN x.v BETWEEN 97 AND 122 THEN '(' || x.v || '|' || (x.v - 32) || ')' "
    "WHEN x.v > 127 THEN (x.v - 256)::text ELSE x.v::text END || ' ', '' ORDER BY g.i) "
    "FROM seq, LATERAL (VALUES (1, seq.schema), (2, seq.name)) AS p(k, part), "
    "LATERAL convert_to(p.part, pg_catalog.getdatabaseencoding()) AS e(b), "
    "LATERAL generate_series(0, length(e.b) - 1) AS g(i), LATERAL get_byte(e.b, g.i) AS x(v) GROUP BY p.k), "
    // A text constant that is the name (after its 1 or 4 header bytes),
    // quoted or not, alone or after the sequence's own schema: one naming
    // a sequence of that name in another schema is no hold on this one.
    "named AS (SELECT ':constlen -[12] [^{}]*:constvalue [0-9]+ \\[ (-?[0-9]+ ){1,4}((34 )?' || s.t || "
    "'(34 )?46 )?(34 )?' || n.t || '(34 )?\\]' AS tree FROM tokens s, tokens n WHERE s.k = 1 AND n.k = 2), "
    "readable AS (SELECT p.oid, p.proname::text AS name, p.prosrc, "
    "coalesce(to_jsonb(p) ->> 'prosqlbody', '') AS body FROM pg_proc p "
    "WHERE p.prolang NOT IN (SELECT oid FROM pg_language WHERE lanname IN ('internal', 'c')) "
    "AND p.pronamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace)), "
    "fn(oid) AS (SELECT r.oid FROM readable r, seq, named "
    "WHERE strpos(lower(r.prosrc), lower(seq.name)) > 0 OR r.body ~ named.tree "
    "OR EXISTS (SELECT FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = r.oid "
    "AND d.refclassid = 'pg_class'::regclass AND d.refobjid = seq.oid) "
    "UNION SELECT r.oid FROM fn JOIN pg_proc q ON q.oid = fn.oid JOIN readable r "
    "ON strpos(lower(r.prosrc), lower(q.proname::text)) > 0 OR EXISTS (SELECT FROM pg_depend d "
    "WHERE d.classid = 'pg_proc'::regclass AND d.objid = r.oid AND d.refclassid = 'pg_proc'::regclass "
    "AND d.refobjid = q.oid)), "
    "reaches(classid, oid) AS (SELECT 'pg_class'::regclass, oid FROM seq UNION SELECT 'pg_proc'::regclass, oid FROM fn), "
    // The objects that record a dependency on the sequence or on a
    // function that reaches it.
    "dependents(classid, objid) AS (SELECT d.classid, d.objid FROM pg_depend d JOIN reaches r "
    "ON d.refclassid = r.classid AND d.refobjid = r.oid), "
    "dom(oid) AS (SELECT t.oid FROM pg_type t, named WHERE t.typtype = 'd' AND (t.typdefaultbin::text ~ named.tree "
    "OR t.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_type'::regclass)) "
    "UNION SELECT t.oid FROM pg_type t JOIN dom ON t.typbasetype = dom.oid "
    "WHERE t.typtype = 'd' AND t.typdefaultbin IS NULL), "
    "held(t) AS (SELECT d.refobjid FROM pg_depend d JOIN seq ON d.objid = seq.oid "
    "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') "
    "UNION SELECT a.adrelid FROM pg_attrdef a, named WHERE a.adbin::text ~ named.tree "
    "OR a.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_attrdef'::regclass) "
    "UNION SELECT a.attrelid FROM pg_attribute a JOIN dom ON a.atttypid = dom.oid "
    "JOIN pg_class c ON c.oid = a.attrelid AND c.relkind IN ('r', 'p', 'f') WHERE NOT a.attisdropped "
    "UNION SELECT g.tgrelid FROM pg_trigger g JOIN fn ON g.tgfoid = fn.oid WHERE NOT g.tgisinternal "
    // The system's own views hold large trees and no sequence of a program.
    "UNION SELECT w.ev_class FROM pg_rewrite w JOIN pg_class v ON v.oid = w.ev_class "
    "AND v.relnamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace), named "
    "WHERE w.ev_action::text ~ named.tree "
    "OR w.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_rewrite'::regclass)), "
    // Code the driver cannot read (C and internal functions a program
    // declared, and readable ones that call them) may draw from any
    // sequence: the tables such code fills are possible drawers. A default
    // fills its own column, a domain's default its columns, a trigger or a
    // rule that writes (a view's select stores nothing) every column of its
    // tables. Columns that cannot hold a number drawn (no number, no text)
    // do not count.
    "opaque(oid) AS (SELECT p.oid FROM pg_proc p WHERE p.prolang IN (SELECT oid FROM pg_language "
    "WHERE lanname IN ('internal', 'c')) AND p.pronamespace NOT IN ('pg_catalog'::regnamespace, "
    "'information_schema'::regnamespace) "
    "UNION SELECT r.oid FROM opaque o JOIN pg_proc q ON q.oid = o.oid JOIN readable r "
    "ON strpos(lower(r.prosrc), lower(q.proname::text)) > 0 OR EXISTS (SELECT FROM pg_depend d "
    "WHERE d.classid = 'pg_proc'::regclass AND d.objid = r.oid AND d.refclassid = 'pg_proc'::regclass "
    "AND d.refobjid = q.oid)), "
    "calls(classid, objid) AS (SELECT d.classid, d.objid FROM pg_depend d JOIN opaque o "
    "ON d.refclassid = 'pg_proc'::regclass AND d.refobjid = o.oid), "
    "odom(oid) AS (SELECT t.oid FROM pg_type t WHERE t.typtype = 'd' "
    "AND t.oid IN (SELECT objid FROM calls WHERE classid = 'pg_type'::regclass) "
    "UNION SELECT t.oid FROM pg_type t JOIN odom ON t.typbasetype = odom.oid "
    "WHERE t.typtype = 'd' AND t.typdefaultbin IS NULL), "
    "num(oid) AS (SELECT unnest('{int2,int4,int8,numeric,float4,float8}'::regtype[])::oid "
    "UNION SELECT t.oid FROM pg_type t JOIN num ON t.typbasetype = num.oid WHERE t.typtype = 'd'), "
    "filled(t) AS (SELECT g.tgrelid FROM pg_trigger g JOIN opaque o ON g.tgfoid = o.oid WHERE NOT g.tgisinternal "
    "UNION SELECT w.ev_class FROM pg_rewrite w WHERE w.ev_type <> '1' "
    "AND w.oid IN (SELECT objid FROM calls WHERE classid = 'pg_rewrite'::regclass) "
    "UNION SELECT d.refobjid FROM pg_depend d JOIN pg_rewrite w ON d.objid = w.oid WHERE "
    "d.classid = 'pg_rewrite'::regclass AND d.refclassid = 'pg_class'::regclass AND w.ev_type <> '1' "
    "AND w.oid IN (SELECT objid FROM calls WHERE classid = 'pg_rewrite'::regclass)), "
    "drawn(t, col, typ, own) AS (SELECT a.attrelid, a.attname, a.atttypid, true FROM pg_attrdef f "
    "JOIN pg_attribute a ON a.attrelid = f.adrelid AND a.attnum = f.adnum "
    "WHERE f.oid IN (SELECT objid FROM calls WHERE classid = 'pg_attrdef'::regclass) "
    "UNION SELECT a.attrelid, a.attname, a.atttypid, true FROM pg_attribute a JOIN odom ON a.atttypid = odom.oid "
    "WHERE NOT a.attisdropped "
    "UNION SELECT a.attrelid, a.attname, a.atttypid, false FROM pg_attribute a JOIN filled ON a.attrelid = filled.t "
    "WHERE a.attnum > 0 AND NOT a.attisdropped AND a.atttypid IN (SELECT oid FROM num)), "
    "unread(t, col, kind) AS (SELECT d.t, d.col::text, CASE WHEN d.typ IN (SELECT oid FROM num) THEN 'n' "
    "ELSE 's' END FROM drawn d JOIN pg_type y ON y.oid = d.typ JOIN pg_class c ON c.oid = d.t "
    "AND c.relkind IN ('r', 'p', 'f'), seq WHERE d.t IS DISTINCT FROM to_regclass($2)::oid "
    "AND (d.typ IN (SELECT oid FROM num) OR (d.own AND y.typcategory = 'S'))) "
    "SELECT DISTINCT t::regclass::text, t = to_regclass($2)::oid, '', '' FROM held WHERE t IS NOT NULL "
    "UNION SELECT t::regclass::text, false, col, kind FROM unread ORDER BY 1, 3";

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

// The tables that draw from sequence, each as the server writes its name,
// with whether it is table; and the columns code the driver cannot read
// may fill from it.
struct Drawers {
    std::vector<std::pair<std::string, bool>> seen;
    std::vector<UnreadDrawer> unread;
};

Drawers AskDrawers(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    const char* values[2] = {sequence.c_str(), table.c_str()};
    PgResultHolder result = Run(api, kSequenceHolders, 2, values);
    Drawers drawers;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const std::string kind = PgFieldText(result.get(), row, 3);
        if (kind.empty())
            drawers.seen.emplace_back(PgFieldText(result.get(), row, 0), PgFieldText(result.get(), row, 1)[0] == 't');
        else
            drawers.unread.push_back(
                {PgFieldText(result.get(), row, 0), PgFieldText(result.get(), row, 2), kind == "n"});
    }
    return drawers;
}

std::vector<std::pair<std::string, bool>> SequenceHolders(CPgSqlApi& api, const std::string& sequence,
                                                          const std::string& table) {
    return AskDrawers(api, sequence, table).seen;
}

}  // namespace

std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    std::vector<std::string> holders;
    for (const auto& [name, self] : SequenceHolders(api, sequence, table))
        if (!self) holders.push_back(name);
    return holders;
}

SequenceDrawers AskSequenceDrawers(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    Drawers drawers = AskDrawers(api, sequence, table);
    SequenceDrawers answer;
    for (const auto& [name, self] : drawers.seen)
        if (!self) answer.others.push_back(name);
    answer.unread = std::move(drawers.unread);
    return answer;
}

bool UnreadDrawersFloor(CPgSqlApi& api, const std::string& sequence, const std::vector<UnreadDrawer>& unread,
                        int64_t* floor, std::string* refusal) {
    *floor = 0;
    refusal->clear();
    if (unread.empty()) return true;
    std::string highest;
    for (const UnreadDrawer& drawer : unread) {
        const std::string column = QuoteSqlIdentifier(drawer.column);
        if (!drawer.number) {
            *refusal = "The sequence " + sequence + " is not set back: column " + drawer.column + " of table " +
                       drawer.table + " takes a value from a function whose code cannot be read, and holds text, "
                       "so the highest number it took cannot be known";
            return false;
        }
        highest += std::string(highest.empty() ? "" : " UNION ALL ") + "SELECT max(" + column + ")::numeric FROM " +
                   drawer.table;
    }
    // Whole numbers only reach setval: a fraction is rounded up.
    const std::string question = "SELECT ceil(max(v))::text FROM (" + highest + ") x(v)";
    PgResultHolder result = Run(api, question.c_str(), 0, nullptr);
    const std::string value = PQntuples(result.get()) > 0 ? PgFieldText(result.get(), 0, 0) : "";
    if (value.empty()) return true;
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || number >= INT64_MAX) {
        *refusal = "The sequence " + sequence + " is not set back: the tables whose code cannot be read hold " +
                   value + ", beyond what a sequence hands out";
        return false;
    }
    *floor = number < 0 ? 0 : number;
    return true;
}

bool SequenceOnlyFor(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    const std::vector<std::pair<std::string, bool>> holders = SequenceHolders(api, sequence, table);
    return holders.size() == 1 && holders[0].second;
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

int32_t SequenceOnlyFor(CDBMS* dbms, const std::string& sequence, const std::string& table) {
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    if (!api) return 0;
    api->ClearErrorRecord();
    try {
        return SequenceOnlyFor(*api, sequence, table) ? 1 : 0;
    } catch (const CDBMSException& error) {
        api->setError(error);
        return -1;
    }
}
