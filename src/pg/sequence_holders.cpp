#include "pg/sequence_holders.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/function_body_reader.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

// A text constant as a stored tree prints it: type text, bpchar or
// varchar, its byte count, then its bytes (signed, each followed by a
// space), the length header first.
const char* const kTreeConstantPattern =
    "[{]CONST :consttype (?:25|1042|1043) :consttypmod -?[0-9]+ :constcollid [0-9]+ :constlen -1 "
    ":constbyval false :constisnull false :location -?[0-9]+ :constvalue ([0-9]+) [[] ((?:-?[0-9]+ )+)[]]";

// As parse_ident reads a name: blanks (those the server's scanner knows)
// around each part, a part quoted (quotes doubled inside, never empty) or a
// letter, an underscore or any character outside ASCII, then those and
// digits and dollars.
const char* const kNameTextPattern =
    "^[ \t\n\r\f]*(\"([^\"]|\"\")+\"|([A-Za-z_]|[^[:ascii:]])([A-Za-z0-9_$]|[^[:ascii:]])*)[ \t\n\r\f]*"
    "([.][ \t\n\r\f]*(\"([^\"]|\"\")+\"|([A-Za-z_]|[^[:ascii:]])([A-Za-z0-9_$]|[^[:ascii:]])*)[ \t\n\r\f]*)"
    "{0,2}$";

std::string TreeTextConstants(const std::string& tree, const std::string& alias) {
    return "LATERAL (SELECT d.value, m.at FROM regexp_matches(" + tree +
           ", $3, 'g') WITH ORDINALITY AS m(v, at), "
           "LATERAL (SELECT string_to_array(rtrim(m.v[2]), ' ')::int[] AS b, m.v[1]::bigint AS n) AS x, "
           // The header is 4 bytes when they hold the byte count as a
           // 4-byte header does (little- or big-endian), else 1 byte.
           "LATERAL (SELECT CASE WHEN (x.b[1] & 255) + (x.b[2] & 255) * 256 + (x.b[3] & 255) * 65536 "
           "+ (x.b[4] & 255)::bigint * 16777216 = 4 * x.n OR (x.b[1] & 255)::bigint * 16777216 "
           "+ (x.b[2] & 255) * 65536 + (x.b[3] & 255) * 256 + (x.b[4] & 255) = x.n THEN 5 ELSE 2 END AS f) AS h, "
           "LATERAL (SELECT convert_from(decode(string_agg(lpad(to_hex(u.v & 255), 2, '0'), '' ORDER BY u.i), "
           "'hex'), pg_catalog.getdatabaseencoding()) FROM unnest(x.b[h.f:]) WITH ORDINALITY AS u(v, i)) "
           "AS d(value)) AS " + alias;
}

namespace {

// The name's bytes as a stored tree prints those of a text naming the
// sequence (signed numbers, each followed by a blank) and in hex: ASCII
// letters in either case (unquoted names fold), a quote doubled (a name
// holding one is quoted). A text without them cannot name it.
const char* const kSequenceAndMarks =
    "seq AS (SELECT c.oid, c.relname AS name, n.nspname AS schema FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($1)::oid AND c.relkind = 'S'), "
    "bytes AS (SELECT g.i, get_byte(x.b, g.i) AS v FROM seq, "
    "LATERAL (SELECT convert_to(seq.name::text, pg_catalog.getdatabaseencoding()) AS b) x, "
    "LATERAL generate_series(0, length(x.b) - 1) AS g(i)), "
    "marks AS (SELECT string_agg(CASE WHEN v BETWEEN 65 AND 90 OR v BETWEEN 97 AND 122 "
    "THEN '(?:' || (v | 32) || '|' || (v & 223) || ') ' WHEN v = 34 THEN '34 34 ' "
    "WHEN v > 127 THEN (v - 256) || ' ' ELSE v || ' ' END, '' ORDER BY i) AS tree, "
    "string_agg(CASE WHEN v BETWEEN 65 AND 90 OR v BETWEEN 97 AND 122 "
    "THEN '(?:' || to_hex(v | 32) || '|' || to_hex(v & 223) || ')' WHEN v = 34 THEN '2222' "
    "ELSE lpad(to_hex(v), 2, '0') END, '' ORDER BY i) AS hex FROM bytes), ";

// The functions whose bodies the driver reads: every language but C and
// internal, outside the system's schemas.
const char* const kReadableFunctions =
    "readable AS (SELECT p.oid, p.prosrc, l.lanname FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang "
    "WHERE l.lanname NOT IN ('internal', 'c') "
    "AND p.pronamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace)) ";

// Whether text, read as the server reads a name, is one of names: only a
// text of a name's form ($4) is read, parse_ident refuses any other.
std::string NamedAs(const std::string& text, const std::string& names) {
    return "CASE WHEN " + text + " ~ $4 THEN parse_ident(" + text + ")::name[] END IN (" + names + ")";
}

// The names of the sequence as a text may give them.
const std::string kSequenceNames =
    "ARRAY[seq.name], ARRAY[seq.schema, seq.name], ARRAY[current_database()::name, seq.schema, seq.name]";

// The columns of a body for BodyReaches, after the function's number: its
// text, language, the schema and name it is asked about, the database's
// name and whether its encoding is UTF8; for the sequence's own drawers
// also the schema and name of the table it numbers. Null for a function
// the catalogue alone shows.
const char* const kNoBody = "NULL::text, NULL::text, NULL::text, NULL::text, NULL::text, NULL::bool";
const char* const kNoDirectBody =
    "NULL::text, NULL::text, NULL::text, NULL::text, NULL::text, NULL::bool, NULL::text, NULL::text";
const char* const kDatabase = "current_database()::text, pg_catalog.getdatabaseencoding() = 'UTF8'";

// The functions that reach sequence $1 by themselves as the catalogue
// shows it: they depend on it (an SQL-standard body naming it as a
// relation), or their SQL-standard body names it by text. Then, with their
// body, the functions whose body the driver reads where the sequence's
// name stands in it (quotes undoubled), where the name of table $2 does (a
// body may name the sequence through its table, or build its name from
// the table's), or where an E'' or U& text may spell it with escapes, for
// BodyReaches to read.
const std::string& DirectFunctionsQuestion() {
    static const std::string question =
        std::string("WITH ") + kSequenceAndMarks +
        "tab AS (SELECT c.relname AS name, n.nspname AS schema FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($2)::oid), " +
        "trees(objid, tree) AS (SELECT p.oid, b.tree FROM pg_proc p CROSS JOIN marks, "
        "LATERAL (SELECT to_jsonb(p) ->> 'prosqlbody' AS tree) b "
        // An SQL-standard body's text is empty.
        "WHERE p.prosrc = '' AND p.pronamespace NOT IN ('pg_catalog'::regnamespace, "
        "'information_schema'::regnamespace) AND b.tree ~ marks.tree), "
        "texts(objid, value) AS (SELECT t.objid, k.value FROM trees t, " + TreeTextConstants("t.tree", "k") + "), " +
        kReadableFunctions + "SELECT x.objid::text, " + kNoDirectBody + " FROM texts x, seq WHERE " +
        NamedAs("x.value", kSequenceNames) + " UNION SELECT d.objid::text, " + kNoDirectBody +
        " FROM pg_depend d JOIN seq ON d.refobjid = seq.oid "
        "WHERE d.refclassid = 'pg_class'::regclass AND d.classid = 'pg_proc'::regclass "
        "UNION ALL SELECT r.oid::text, r.prosrc, r.lanname::text, seq.schema::text, seq.name::text, " + kDatabase +
        ", tab.schema::text, tab.name::text FROM readable r CROSS JOIN seq LEFT JOIN tab ON true "
        "WHERE strpos(lower(replace(replace(r.prosrc, '\"\"', '\"'), '''''', '''')), lower(seq.name::text)) > 0 "
        "OR strpos(lower(replace(r.prosrc, '\"\"', '\"')), lower(tab.name::text)) > 0 "
        "OR r.prosrc ~* '(^|[^[:alnum:]_$])(e''|u&''|u&\")'";
    return question;
}

// The functions that the catalogue records as depending on one of
// functions $6; then, with their body, those whose body the driver reads
// where the name of a function of $6 stands in it, once for each such
// function (its schema and name).
const std::string& CallersQuestion() {
    static const std::string question =
        std::string("WITH ") + kReadableFunctions + "SELECT d.objid::text, " + kNoBody +
        " FROM pg_depend d WHERE d.refclassid = 'pg_proc'::regclass AND d.refobjid = ANY($6::oid[]) "
        "AND d.classid = 'pg_proc'::regclass "
        "UNION ALL SELECT r.oid::text, r.prosrc, r.lanname::text, qn.nspname::text, q.proname::text, " +
        kDatabase +
        " FROM pg_proc q JOIN pg_namespace qn ON qn.oid = q.pronamespace "
        "JOIN readable r ON strpos(lower(r.prosrc), lower(q.proname::text)) > 0 WHERE q.oid = ANY($6::oid[])";
    return question;
}

// The server's function that names a column's sequence from its table.
constexpr const char* kSerialSequence = "pg_get_serial_sequence";

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

// What a sequence's name adds to its table's (ww_dfseq: _dfseq); empty
// when it is not named after the table.
std::string AddedToName(const std::string& sequence, const std::string& table) {
    if (sequence.size() <= table.size() || LowerAscii(sequence.substr(0, table.size())) != LowerAscii(table))
        return {};
    return sequence.substr(table.size());
}

// Whether a body row of the questions above reaches the sequence (direct)
// or calls the function the row names. A body of SQL text (language sql or
// plpgsql) is read as the server reads it: a string literal naming the
// sequence (also one inside a literal, an EXECUTE's text), a call of the
// function by its name alone or with its schema. A body that cannot be
// read surely (another language, or SQL text no reading takes whole)
// counts where it names the sequence or the function as a whole name,
// alone or qualified by its own schema.
//
// A body may also reach the sequence without its name: through its table
// (pg_get_serial_sequence), or by a name it builds (a variable || '_dfseq',
// format). What it builds is not read; such a body is unsure, and counts
// as a body that cannot be read surely does, by what stands whole in it:
// the sequence's table, named alone or with its own schema, with a call
// of pg_get_serial_sequence, or with a text built and what the sequence's
// name adds to the table's (_dfseq).
bool BodyReaches(const PGresult* rows, int row, bool direct) {
    const std::string body = PgFieldText(rows, row, 1);
    const std::string language = PgFieldText(rows, row, 2);
    const std::string schema = PgFieldText(rows, row, 3);
    const std::string name = PgFieldText(rows, row, 4);
    const std::string database = PgFieldText(rows, row, 5);
    const bool utf8 = PgFieldText(rows, row, 6)[0] == 't';
    const auto throughTable = [&](bool asksSequence, bool buildsText) {
        if (!direct) return false;
        const std::string tableSchema = PgFieldText(rows, row, 7);
        const std::string table = PgFieldText(rows, row, 8);
        if (table.empty() || !NamesAsWholeName(body, tableSchema, table)) return false;
        if (asksSequence) return true;
        const std::string added = AddedToName(name, table);
        return buildsText && !added.empty() && ContainsNoCase(body, added);
    };
    BodyReading reading;
    if ((language != "sql" && language != "plpgsql") || !ReadFunctionBody(body, &reading))
        return NamesAsWholeName(body, schema, name) || throughTable(ContainsNoCase(body, kSerialSequence), true);
    const std::vector<std::string> alone = {name};
    const std::vector<std::string> qualified = {schema, name};
    if (!direct) {
        for (const std::vector<std::string>& call : reading.calls)
            if (call == alone || call == qualified) return true;
        return false;
    }
    const std::vector<std::string> whole = {database, schema, name};
    std::vector<std::string> parts;
    for (const std::string& text : reading.literals)
        if (ParseNameText(text, utf8, &parts) && (parts == alone || parts == qualified || parts == whole)) return true;
    const std::vector<std::string> serial = {kSerialSequence};
    const std::vector<std::string> catalogueSerial = {"pg_catalog", kSerialSequence};
    const bool asksSequence =
        std::find(reading.calls.begin(), reading.calls.end(), serial) != reading.calls.end() ||
        std::find(reading.calls.begin(), reading.calls.end(), catalogueSerial) != reading.calls.end();
    return throughTable(asksSequence, reading.buildsText);
}

// Every table that draws from sequence $1 as far as the catalogue shows,
// with whether it is table $2, the functions $6 reaching it; none when no
// such sequence exists. Only stored trees, function texts and trigger
// arguments are read (never pg_get_expr, which locks each table it shows,
// nor any table's rows): the questions wait for no other table's open
// ALTER or TRUNCATE and cannot deadlock with a caller holding its own
// table. They ask about this sequence alone: what the catalogue records
// comes from pg_depend's indexes, and a text is read only where the
// sequence's name stands in it (a stored tree prints a text constant's
// bytes as numbers, a trigger's arguments are bytes, a body is text), so
// that a large catalogue costs one cheap test per row.
//
// A name given by text (nextval('s'::text), a function's argument, the
// literal inside an expression, a trigger's argument) records no
// dependency. Such texts are read by the server's own rules for a name
// (parse_ident: blanks around parts, doubled quotes, unquoted letters
// folded, cut to a name's length): one that names the sequence alone, with
// its schema or also with this database counts, on whatever search path
// another program resolves it.
//
// Drawers: the table owning it (OWNED BY, identity); a column default that
// names it, or calls a function that reaches it; a column of a domain
// whose default does; a table with a trigger whose function reaches it or
// whose arguments name it; a rule that does. A function reaches it by
// itself (DirectFunctionsQuestion) or by calling one that does
// (CallersQuestion). What C or internal code does is not seen.
const std::string& SequenceHoldersQuestion() {
    static const std::string question =
        std::string("WITH RECURSIVE ") + kSequenceAndMarks +
        "trees(classid, objid, tree) AS (SELECT 'pg_attrdef'::regclass, a.oid, a.adbin::text "
        "FROM pg_attrdef a, marks WHERE a.adbin::text ~ marks.tree "
        "UNION ALL SELECT 'pg_type'::regclass, t.oid, t.typdefaultbin::text FROM pg_type t, marks "
        "WHERE t.typtype = 'd' AND t.typdefaultbin::text ~ marks.tree "
        // The system's own views hold large trees and no sequence of a program.
        // (OFFSET 0: those are passed over before any tree is read.)
        "UNION ALL SELECT 'pg_rewrite'::regclass, w.oid, w.ev_action::text FROM (SELECT w.oid, w.ev_action "
        "FROM pg_rewrite w JOIN pg_class v ON v.oid = w.ev_class "
        "WHERE v.relnamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace) OFFSET 0) w "
        "CROSS JOIN marks WHERE w.ev_action::text ~ marks.tree), "
        "texts(classid, objid, value) AS (SELECT t.classid, t.objid, k.value FROM trees t, " +
        TreeTextConstants("t.tree", "k") +
        // A trigger's arguments, each ended by a zero byte: split on the
        // byte, two hex digits apart.
        " UNION ALL SELECT 'pg_trigger'::regclass, g.oid, convert_from(decode(replace(s.p, ' ', ''), 'hex'), "
        "pg_catalog.getdatabaseencoding()) FROM pg_trigger g CROSS JOIN marks, LATERAL unnest(string_to_array("
        "regexp_replace(encode(g.tgargs, 'hex'), '(..)', E'\\\\1 ', 'g'), '00 ')) WITH ORDINALITY AS s(p, i) "
        "WHERE NOT g.tgisinternal AND g.tgnargs > 0 AND encode(g.tgargs, 'hex') ~ marks.hex "
        "AND s.i <= g.tgnargs), "
        "named(classid, objid) AS (SELECT x.classid, x.objid FROM texts x, seq WHERE " +
        NamedAs("x.value", kSequenceNames) + "), "
        "fn(oid) AS (SELECT unnest($6::oid[])), "
        "reaches(classid, oid) AS (SELECT 'pg_class'::regclass, oid FROM seq "
        "UNION SELECT 'pg_proc'::regclass, oid FROM fn), "
        // The objects that record a dependency on the sequence or on a
        // function that reaches it.
        "dependents(classid, objid) AS (SELECT d.classid, d.objid FROM pg_depend d JOIN reaches r "
        "ON d.refclassid = r.classid AND d.refobjid = r.oid), "
        "dom(oid) AS (SELECT t.oid FROM pg_type t WHERE t.typtype = 'd' "
        "AND (t.oid IN (SELECT objid FROM named WHERE classid = 'pg_type'::regclass) "
        "OR t.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_type'::regclass)) "
        "UNION SELECT t.oid FROM pg_type t JOIN dom ON t.typbasetype = dom.oid "
        "WHERE t.typtype = 'd' AND t.typdefaultbin IS NULL), "
        "held(t) AS (SELECT d.refobjid FROM pg_depend d JOIN seq ON d.objid = seq.oid "
        "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') "
        "UNION SELECT a.adrelid FROM pg_attrdef a "
        "WHERE a.oid IN (SELECT objid FROM named WHERE classid = 'pg_attrdef'::regclass) "
        "OR a.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_attrdef'::regclass) "
        "UNION SELECT a.attrelid FROM pg_attribute a JOIN dom ON a.atttypid = dom.oid "
        "JOIN pg_class c ON c.oid = a.attrelid AND c.relkind IN ('r', 'p', 'f') WHERE NOT a.attisdropped "
        "UNION SELECT g.tgrelid FROM pg_trigger g WHERE NOT g.tgisinternal AND (g.tgfoid IN (SELECT oid FROM fn) "
        "OR g.oid IN (SELECT objid FROM named WHERE classid = 'pg_trigger'::regclass)) "
        "UNION SELECT w.ev_class FROM pg_rewrite w "
        "WHERE w.oid IN (SELECT objid FROM named WHERE classid = 'pg_rewrite'::regclass) "
        "OR w.oid IN (SELECT objid FROM dependents WHERE classid = 'pg_rewrite'::regclass)) "
        "SELECT DISTINCT t::regclass::text, t = to_regclass($2)::oid FROM held WHERE t IS NOT NULL ORDER BY 1";
    return question;
}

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
// Every value is text: a question need not use them all.
PgResultHolder Run(CPgSqlApi& api, const char* query, int count, const char* const* values) {
    api.EnsureConnected();
    const Oid types[6] = {25, 25, 25, 25, 25, 25};
    PgResultHolder result(PgExecParams(*api.CurrentState(), query, count, count <= 6 ? types : nullptr, values,
                                       nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        CWrapperStateGuard guard(api.Connection());
        api.Connection().m_State = api.CurrentState();
        api.Connection().ThrowServerError(result.release());
    }
    return result;
}

// The tables that draw from sequence, each as the server writes its name,
// with whether it is table.
std::vector<std::pair<std::string, bool>> SequenceHolders(CPgSqlApi& api, const std::string& sequence,
                                                          const std::string& table) {
    const char* values[6] = {sequence.c_str(), table.c_str(), kTreeConstantPattern, kNameTextPattern, "", ""};
    // The functions that reach it, those that call them, and so on: asked
    // step by step, each step a plain question of its own (one, mostly,
    // that finds none).
    std::set<std::string> reaching;
    PgResultHolder step = Run(api, DirectFunctionsQuestion().c_str(), 4, values);
    for (bool direct = true;; direct = false) {
        std::string fresh;
        for (int row = 0; row < PQntuples(step.get()); ++row) {
            const std::string oid = PgFieldText(step.get(), row, 0);
            if (reaching.count(oid) || (!PQgetisnull(step.get(), row, 1) && !BodyReaches(step.get(), row, direct)))
                continue;
            reaching.insert(oid);
            fresh += (fresh.empty() ? "" : ",") + oid;
        }
        if (fresh.empty()) break;
        fresh = "{" + fresh + "}";
        values[5] = fresh.c_str();
        step = Run(api, CallersQuestion().c_str(), 6, values);
    }
    std::string functions;
    for (const std::string& oid : reaching) functions += (functions.empty() ? "" : ",") + oid;
    functions = "{" + functions + "}";
    values[5] = functions.c_str();
    PgResultHolder result = Run(api, SequenceHoldersQuestion().c_str(), 6, values);
    std::vector<std::pair<std::string, bool>> holders;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        holders.emplace_back(PgFieldText(result.get(), row, 0), PgFieldText(result.get(), row, 1)[0] == 't');
    return holders;
}

}  // namespace

std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table) {
    std::vector<std::string> holders;
    for (const auto& [name, self] : SequenceHolders(api, sequence, table))
        if (!self) holders.push_back(name);
    return holders;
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
