// The record-number sequence's setting for emptying and the reset: what the
// login may do, asked before anything changes, and the statements.
#include "pg/record_numbering.h"

#include <cstdint>
#include <string>
#include <vector>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/sequence_holders.h"
#include "pg/text_parameters.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

constexpr int32_t kNumericSizeClass = 2;

// The sequence that feeds a column, quoted: a serial's or an identity's,
// else the one its default names as a relation, else the first its default
// names by text (nextval('...'::text)), read as nextval reads it on the
// login's search path. Empty when none is found or the question failed.
// The default's stored tree is read, never shown (pg_get_expr locks the
// table), so asking takes no lock that a TRUNCATE after it would have to
// raise.
std::string RecordedColumnSequence(CPgSqlApi& api, CTableDefinition& table, int32_t column) {
    static const std::string question =
        "WITH col AS (SELECT a.attrelid, a.attnum FROM pg_attribute a WHERE a.attrelid = to_regclass($1)::oid "
        "AND a.attname = $2 AND NOT a.attisdropped), "
        "def AS (SELECT d.oid, d.adbin FROM pg_attrdef d JOIN col ON d.adrelid = col.attrelid "
        "AND d.adnum = col.attnum), "
        "texts AS (SELECT k.at, CASE WHEN k.value ~ $4 THEN parse_ident(k.value)::name[] END AS p FROM def, " +
        TreeTextConstants("def.adbin::text", "k") +
        "), "
        // One part is looked up on the search path; a schema's part in the
        // catalogue, so that a schema the login may not use is no error.
        "named AS (SELECT t.at, CASE cardinality(t.p) WHEN 1 THEN to_regclass(quote_ident(t.p[1]))::oid "
        "ELSE (SELECT c.oid FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace "
        "WHERE s.nspname = t.p[cardinality(t.p) - 1] AND c.relname = t.p[cardinality(t.p)] "
        "AND (cardinality(t.p) = 2 OR t.p[1] = current_database())) END AS oid FROM texts t WHERE t.p IS NOT NULL) "
        "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind = 'S' AND c.oid = coalesce(pg_get_serial_sequence($1, $2)::regclass::oid, "
        "(SELECT p.refobjid FROM pg_depend p JOIN def ON p.objid = def.oid JOIN pg_class s ON s.oid = p.refobjid "
        "WHERE p.classid = 'pg_attrdef'::regclass AND p.refclassid = 'pg_class'::regclass AND s.relkind = 'S' "
        "ORDER BY 1 LIMIT 1), "
        "(SELECT named.oid FROM named JOIN pg_class s ON s.oid = named.oid AND s.relkind = 'S' "
        "ORDER BY named.at LIMIT 1))";
    CFieldValueList parameters = TextParameters(
        {table.qualifiedName, table.GetColumnName(column), kTreeConstantPattern, kNameTextPattern});
    std::string name;
    if (api.ExecuteSQL(question.c_str(), kCursorStatement, true, &parameters, nullptr, -1, -1)) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const char* schema = api.GetValue(0, nullptr);
            const char* sequence = api.GetValue(1, nullptr);
            if (schema && sequence) name = QuoteSqlIdentifier(schema) + "." + QuoteSqlIdentifier(sequence);
        }
    }
    api.CloseResultSet(false);
    return name;
}

// The record-number sequence as statements write it: the column's own when
// the server records one (a serial's or an identity's), else the one the
// driver names after it.
std::string RecnumSequenceOf(CPgSqlApi& api, CTableDefinition& table) {
    const std::string recorded = RecordedColumnSequence(api, table, table.sequenceColumn);
    return recorded.empty() ? ColumnSequenceName(table, table.sequenceColumn) : recorded;
}

// The table's next record number as an expression over its rows, null for
// an empty table. A numeric column's max() is numeric, which setval does
// not take; bigint, not integer: record numbers go past 2^31 - 1.
std::string NextOfRows(CPgSqlApi& api, CTableDefinition& table) {
    const int32_t column = table.sequenceColumn;
    const std::string name = QuoteSqlIdentifier(table.GetColumnName(column));
    const bool numeric = api.GetTypeSizeClass(table.GetColumn(column)->typeOid) == kNumericSizeClass;
    const std::string next = numeric ? "cast(max(" + name + ")+1 as bigint)" : "max(" + name + ")+1";
    return "(select " + next + " from " + table.qualifiedName + " )";
}

// The number the sequence should hand out next: the table's next, or the
// sequence's start for an empty table. The sequence goes by its number, so
// that the statement needs no parameter and may share a text with others.
std::string NextNumber(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting) {
    return "greatest(coalesce(" + NextOfRows(api, table) + ", (SELECT seqstart FROM pg_sequence WHERE seqrelid = " +
           setting.oid + "::oid)), 1)";
}

}  // namespace

const char* const kCachedAhead =
    "it hands out numbers ahead (a cache above 1), other programs' sessions may hold numbers under where it "
    "stands, and only its owner's restart makes them drop them";

std::string OwnerRestart(const SequenceSetting& setting, const std::string& number) {
    // Without a cache from then on: a later setval by a login that does not
    // own it may then set it back too.
    return "alter sequence " + setting.sequence + " restart" + (number.empty() ? "" : " with " + number) +
           (setting.cached ? " cache 1" : "");
}

bool InAnyTransaction(CPgSqlApi& api) {
    if (api.GetTransactionDepth() > 0) return true;
    const CConnectionState* state = api.CurrentState();
    return state && state->connection && PQstatus(state->connection) == CONNECTION_OK &&
           PQtransactionStatus(state->connection) != PQTRANS_IDLE;
}

namespace {

bool Answered(const PGresult* result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

SequenceSetting AskSequenceSetting(CPgSqlApi& api, CTableDefinition& table) {
    SequenceSetting setting;
    setting.sequence = RecnumSequenceOf(api, table);
    CFieldValueList parameters = TextParameters({setting.sequence, table.qualifiedName});
    // Ownership lets the login alter the sequence (a restart, undone by a
    // rollback); UPDATE lets it setval; any of UPDATE, DELETE and TRUNCATE
    // on the table lets it lock the table in SHARE mode.
    const bool asked = api.ExecuteSQL(
        "SELECT c.oid::text, pg_has_role(c.relowner, 'USAGE'), has_sequence_privilege(c.oid, 'UPDATE'), "
        "has_sequence_privilege(c.oid, 'SELECT'), "
        "coalesce(has_table_privilege(to_regclass($2)::oid, 'UPDATE, DELETE, TRUNCATE'), false), "
        "coalesce((SELECT s.seqcache > 1 FROM pg_sequence s WHERE s.seqrelid = c.oid), false) "
        "FROM pg_class c WHERE c.oid = to_regclass($1)::oid AND c.relkind = 'S'",
        kCursorStatement, true, &parameters, nullptr, -1, -1);
    if (asked) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const auto yes = [&](int32_t field) {
                const char* value = api.GetValue(field, nullptr);
                return value && value[0] == 't';
            };
            const char* oid = api.GetValue(0, nullptr);
            setting.oid = oid ? oid : "";
            setting.owner = yes(1);
            setting.update = yes(2);
            setting.read = yes(3);
            setting.hold = yes(4);
            setting.cached = yes(5);
        }
    }
    api.CloseResultSet(false);
    if (!asked) throw CDBMSException(3, api.m_HostError, api.m_ErrorText);
    // Only the server's number for it is ever written into a statement.
    if (setting.oid.find_first_not_of("0123456789") != std::string::npos) setting.oid.clear();
    if (setting.oid.empty()) return setting;
    const std::vector<std::string> others = OtherSequenceHolders(api, setting.sequence, table.qualifiedName);
    setting.shared = !others.empty();
    if (setting.shared) {
        std::string line = "Sequence " + setting.sequence + " of " + table.qualifiedName + " is also used by table";
        for (const std::string& other : others) line += " " + other;
        line += ": it is not set back";
        api.WriteTrace(line.c_str(), 0, true, true);
    }
    return setting;
}

void TraceSequenceLeft(CPgSqlApi& api, const CTableDefinition& table, const SequenceSetting& setting,
                       const std::string& why) {
    const std::string line = "Sequence " + setting.sequence + " of " + table.qualifiedName +
                             " is left where it stands: " + why;
    api.WriteTrace(line.c_str(), 0, true, true);
}

std::string EmptyingSequenceStep(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting,
                                 bool inTransaction) {
    if (setting.oid.empty()) {
        TraceSequenceLeft(api, table, setting, "there is no such sequence");
        return "";
    }
    if (setting.shared) return "";
    if (setting.owner) return OwnerRestart(setting, "");
    if (setting.cached) {
        TraceSequenceLeft(api, table, setting, kCachedAhead);
        return "";
    }
    if (inTransaction) {
        // setval is not undone by a rollback: the rows could come back
        // with the sequence behind them.
        TraceSequenceLeft(api, table, setting,
                          "the login does not own it, and inside a transaction only its owner's restart is undone "
                          "by a rollback");
        return "";
    }
    if (setting.update) return SetFromTableStatement(api, table, setting, false);
    TraceSequenceLeft(api, table, setting, "the login may not update it");
    return "";
}

std::string SetFromTableStatement(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting,
                                  bool forwardOnly) {
    std::string statement = "SELECT setval(" + setting.oid + "::oid::regclass, n, false) FROM (SELECT " +
                            NextNumber(api, table, setting) + " AS n) x";
    if (forwardOnly)
        statement += " WHERE n > (SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM " +
                     setting.sequence + ")";
    return statement;
}

std::string NextFromTableQuestion(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting) {
    return "SELECT (" + NextNumber(api, table, setting) + ")::text";
}

NumberingSavepoint::NumberingSavepoint(CPgSqlApi& api) : api_(api) {
    api_.EnsureConnected();
    Run("savepoint kvx_numbering");
    open_ = true;
}

NumberingSavepoint::~NumberingSavepoint() {
    if (open_ && api_.CurrentState())
        PQclear(PgExec(*api_.CurrentState(), "rollback to savepoint kvx_numbering; release savepoint kvx_numbering"));
}

PgResultHolder NumberingSavepoint::Run(const std::string& text) {
    CConnectionState* state = api_.CurrentState();
    if (!state || !state->connection) throw CDBMSException(3, 47, "Not logged in.");
    PgResultHolder result(PgExec(*state, text.c_str()));
    if (Answered(result.get())) return result;
    // A lost connection took the program's transaction with it, and is
    // told as the connection's loss. Any other refusal is the savepoint's
    // to take back: never the failed-statement road, which would end the
    // program's transaction.
    if (PQstatus(state->connection) == CONNECTION_BAD) {
        open_ = false;
        CWrapperStateGuard guard(api_.Connection());
        api_.Connection().m_State = state;
        api_.Connection().ThrowServerError(result.release());
    }
    const std::string told = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(state->connection);
    throw CDBMSException(3, 0, told.c_str());
}

void NumberingSavepoint::Release() {
    Run("release savepoint kvx_numbering");
    open_ = false;
}

void NumberingSavepoint::TakeBack() {
    Run("rollback to savepoint kvx_numbering; release savepoint kvx_numbering");
    open_ = false;
}
