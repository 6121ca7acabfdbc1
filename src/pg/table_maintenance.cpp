// Operations on a whole table: empty it, drop it, and keep its record-number
// sequence in step with its data (drop, create anew, set to the next free
// number). Names reach the server as quoted identifiers or as bound values.
#include "pg/table_maintenance.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/table_definition.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/recorded_failure.h"
#include "pg/sequence_holders.h"
#include "pg/text_parameters.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

constexpr const char* kSlonyQuestion =
    "select count(*) from (pg_trigger join pg_class on tgrelid = pg_class.oid) "
    "join pg_proc on (tgfoid=pg_proc.oid) join pg_namespace on (relnamespace=pg_namespace.oid) "
    "where (proname = 'denyaccess' or proname = 'logtrigger') and relname = $1 and nspname = $2";

constexpr int32_t kNumericSizeClass = 2;

// A whole number, optionally signed, that a bigint holds: the only text a
// sequence's minimum may be, since it is written into the statement.
bool IsWholeNumber(const char* text) {
    if (!text || !*text) return false;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!*p) return false;
    for (const char* q = p; *q; ++q)
        if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
    errno = 0;
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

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

}  // namespace

bool LookForSlony(CPgSqlApi& api, CTableDefinition& table) {
    if (table.slonyTriggers == 0 || table.slonyTriggers == 1) return table.slonyTriggers == 1;
    const std::string line = std::string("LookForSlony-ITrigger : ") + table.qualifiedName;
    api.WriteTrace(line.c_str(), 0, true, true);
    CFieldValueList names = TextParameters({table.tableName, table.schemaName}, kPgName);
    int32_t answer = 0;
    // A failed question answers "none": TRUNCATE is tried, and its own
    // failure is what the caller sees.
    if (api.ExecuteSQL(kSlonyQuestion, kCursorStatement, true, &names, nullptr, -1, -1)) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const char* count = api.GetValue(0, nullptr);
            answer = count && std::string(count) != "0" ? 1 : 0;
        }
    }
    table.slonyTriggers = answer;
    return answer == 1;
}

namespace {

// An emptying outside a transaction whose answer a lost connection took:
// the server is asked on the connection made again. An empty table was
// emptied (or was empty: the same for the sequence), and the record numbers
// start again as after any emptying; a table with rows keeps them and its
// sequence, and the outcome stays unknown. Inside a transaction the server
// rolled the emptying back with the connection.
bool LearnedEmptied(CPgSqlApi& api, CTableDefinition& table) {
    if (api.GetTransactionDepth() > 0 || api.m_HostError != kHostErrorConnectionLost) return false;
    const std::string lost = api.m_ErrorText;
    const std::string question = std::string("select exists (select 1 from ") + table.qualifiedName + ")";
    bool empty = false;
    if (api.ExecuteSQL(question.c_str(), kCursorStatement, true, nullptr, nullptr, -1, -1)) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const char* rows = api.GetValue(0, nullptr);
            empty = rows && std::string(rows) == "f";
        }
    }
    api.CloseResultSet(false);
    if (!empty) api.setError(lost.c_str(), 3, kHostErrorConnectionLost);
    return empty;
}

}  // namespace

bool CPgSqlApi::DropTable(CTableDefinition* table) {
    ClearErrorRecord();
    if (!table) return false;
    return RunRecordingFailure(*this, [&] {
        // The table's own sequences go with it: those named for its
        // record number and for each column that draws from a sequence
        // (those it owns would go anyway), but never one that another
        // table still draws from. The table goes first: its defaults depend
        // on the sequences, which would refuse to go before it. Sent as one
        // text, the statements run in one transaction, so a refused drop
        // leaves all.
        std::vector<std::string> own = {RecnumSequenceName(*table)};
        for (int32_t i = 0; i < table->ColumnCount(); ++i) {
            const CColumnDefinition* column = table->GetColumn(i);
            if (!column || !column->hasSequenceDefault) continue;
            const std::string name = ColumnSequenceName(*table, i);
            if (std::find(own.begin(), own.end(), name) == own.end()) own.push_back(name);
        }
        // A sequence the table owns goes with it, also one another table
        // draws from: that one is parted from the table first, or, an
        // identity's, the drop is refused.
        std::string refusal;
        std::string statement;
        for (const std::string& keep : KeepSharedSequences(*this, table->qualifiedName, "", &refusal))
            statement += keep + "; ";
        if (!refusal.empty()) {
            setError(refusal.c_str(), 3, 0);
            return false;
        }
        statement += std::string("drop table ") + table->qualifiedName;
        // Only a sequence this table alone is seen to draw from goes: one
        // of its name that it does not draw from is not its own.
        bool first = true;
        for (const std::string& sequence : own) {
            if (!SequenceOnlyFor(*this, sequence, table->qualifiedName)) continue;
            statement += (first ? "; drop sequence IF EXISTS " : ", ") + sequence;
            first = false;
        }
        const std::string line = "Execute : " + statement;
        WriteTrace(line.c_str(), 0, true, true);
        const bool dropped = ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        CloseResultSet(false);
        return dropped;
    });
}

bool CPgSqlApi::DropRecnumSequence(CTableDefinition* table) {
    ClearErrorRecord();
    if (!table) return true;
    RunRecordingFailure(*this, [&] {
        const std::string statement = "drop sequence IF EXISTS " + RecnumSequenceName(*table);
        const std::string line = "Execute : " + statement;
        WriteTrace(line.c_str(), 0, true, true);
        EnsureConnected();
        return ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
    });
    return true;
}

bool CPgSqlApi::RecreateRecnumSequence(CTableDefinition* table, const char* minimum) {
    ClearErrorRecord();
    if (!table) return false;
    if (minimum && !IsWholeNumber(minimum)) {
        setError("The minimum value of a record-number sequence must be a whole number.", 3, 0);
        return false;
    }
    const bool created = RunRecordingFailure(*this, [&] {
        const std::string name = RecnumSequenceName(*table);
        // IF EXISTS: a missing sequence is no failure, and no failed
        // statement restarts an open transaction.
        const std::string drop = "drop sequence IF EXISTS " + name;
        ExecuteSQL(drop.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        const std::string create = "create sequence " + name + " increment 1 minvalue " +
                                   (minimum ? minimum : "1") + " cache 5";
        return ExecuteSQL(create.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
    });
    CloseResultSet(false);
    return created;
}

namespace {

// The record-number sequence as statements write it: the column's own when
// the server records one (a serial's or an identity's), else the one the
// driver names after it.
std::string RecnumSequenceOf(CPgSqlApi& api, CTableDefinition& table) {
    const std::string recorded = RecordedColumnSequence(api, table, table.sequenceColumn);
    return recorded.empty() ? ColumnSequenceName(table, table.sequenceColumn) : recorded;
}

// How the record-number sequence is set: restarted as part of the open
// transaction (ALTER SEQUENCE RESTART, rolled back with it), or set by
// setval to follow the table's highest number.
enum class SetBy { kRestart, kSetval };

// The record-number sequence and whether another table is seen drawing from
// it (then it is never set back: the other table's next rows would take
// numbers its rows hold), asked before anything is changed.
struct SequenceSetting {
    std::string sequence;
    bool shared = false;
};

bool Refuse(CPgSqlApi& api, const std::string& text) {
    api.setError(text.c_str(), 3, 0);
    return false;
}

// Asks which sequence the record number draws from, whether another table
// draws from it (traced), and whether the login may set it as by asks:
// false with the login's error when it may not, so that a caller can
// refuse before it changes anything. Throws CDBMSException when a question
// failed.
bool AskSequenceSetting(CPgSqlApi& api, CTableDefinition& table, SetBy by, SequenceSetting* setting) {
    setting->sequence = RecnumSequenceOf(api, table);
    const std::string& sequence = setting->sequence;
    CFieldValueList parameters = TextParameters({sequence});
    bool found = false, owner = false, update = false;
    const bool asked = api.ExecuteSQL(
        "SELECT pg_has_role(c.relowner, 'USAGE'), has_sequence_privilege(c.oid, 'UPDATE') FROM pg_class c WHERE c.oid = to_regclass($1)::oid "
        "AND c.relkind = 'S'",
        kCursorStatement, true, &parameters, nullptr, -1, -1);
    if (asked) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const auto yes = [&](int32_t field) {
                const char* value = api.GetValue(field, nullptr);
                return value && value[0] == 't';
            };
            found = true;
            owner = yes(0);
            update = yes(1);
        }
    }
    api.CloseResultSet(false);
    if (!asked) return false;
    if (!found)
        return Refuse(api, "The sequence " + sequence + " of the record number of table " + table.qualifiedName +
                               " does not exist");
    const std::vector<std::string> others = OtherSequenceHolders(api, sequence, table.qualifiedName);
    setting->shared = !others.empty();
    if (setting->shared) {
        std::string line = "Sequence " + sequence + " of " + table.qualifiedName + " is also used by table";
        for (const std::string& other : others) line += " " + other;
        line += ": it is not set back";
        api.WriteTrace(line.c_str(), 0, true, true);
    }
    // A shared sequence is not set back (an emptying leaves it, a reset only
    // moves it on after reading where it stands, which the server checks).
    if (setting->shared) return true;
    if (by == SetBy::kRestart && !owner)
        return Refuse(api, "The sequence " + sequence + " cannot be restarted: the login does not own it");
    if (by == SetBy::kSetval && !update)
        return Refuse(api, "The sequence " + sequence + " cannot be set: the login may not update it");
    return true;
}

// Restarts the sequence at its start, unless another table draws from it.
bool RestartSequence(CPgSqlApi& api, const SequenceSetting& setting) {
    if (setting.shared) return true;
    const std::string statement = "alter sequence " + setting.sequence + " restart";
    return api.ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
}

// Sets the sequence to hand out the number after the table's highest next
// (an empty table's: the sequence's start). A shared sequence only moves on.
bool SetSequenceFromTable(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting) {
    const int32_t column = table.sequenceColumn;
    const std::string name = QuoteSqlIdentifier(table.GetColumnName(column));
    // A numeric column's max() is numeric, which setval does not take.
    // bigint, not integer: record numbers go past 2^31 - 1.
    const bool numeric = api.GetTypeSizeClass(table.GetColumn(column)->typeOid) == kNumericSizeClass;
    const std::string next = numeric ? "cast(max(" + name + ")+1 as bigint)" : "max(" + name + ")+1";
    std::string statement = "SELECT setval($1::regclass, greatest(n, 1), false) FROM (SELECT coalesce(("
                            "select " + next + " from " + table.qualifiedName + " ), "
                            "(SELECT seqstart FROM pg_sequence WHERE seqrelid = $1::regclass)) AS n) x";
    if (setting.shared)
        statement += " WHERE n > (SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM " +
                     setting.sequence + ")";
    CFieldValueList parameters = TextParameters({setting.sequence});
    const bool set = api.ExecuteSQL(statement.c_str(), kCursorStatement, true, &parameters, nullptr, -1, -1);
    api.CloseResultSet(false);
    return set;
}

}  // namespace

bool CPgSqlApi::ResetRecnumSequence(CTableDefinition* table) {
    if (!table || table->sequenceColumn == -1) return true;
    ClearErrorRecord();
    return RunRecordingFailure(*this, [&] {
        EnsureConnected();
        SequenceSetting setting;
        return AskSequenceSetting(*this, *table, SetBy::kSetval, &setting) &&
               SetSequenceFromTable(*this, *table, setting);
    });
}

bool CPgSqlApi::ResetColumnSequence(CTableDefinition* table, int32_t column) {
    if (!table || column < 0 || column == table->sequenceColumn) return true;
    // The record number's questions and setting, asked of the other column:
    // the same holders, the same refusals.
    const int32_t recnum = table->sequenceColumn;
    table->sequenceColumn = column;
    const bool set = ResetRecnumSequence(table);
    table->sequenceColumn = recnum;
    return set;
}

bool CPgSqlApi::DeleteAllRecords(CTableDefinition* table) {
    ClearErrorRecord();
    m_SqlBuffer.Reset();
    if (!table) return false;
    // setval is not undone by a rollback: inside a transaction the rows
    // could come back with the sequence behind them. ALTER SEQUENCE RESTART
    // is part of the transaction (the server keeps a new copy of the
    // sequence until the commit).
    const SetBy by = GetTransactionDepth() > 0 ? SetBy::kRestart : SetBy::kSetval;
    // Whatever may refuse the new numbering is asked before the rows go:
    // a refusal changes nothing.
    const bool numbered = table->sequenceColumn != -1;
    SequenceSetting setting;
    if (numbered && !RunRecordingFailure(*this, [&] {
            EnsureConnected();
            return AskSequenceSetting(*this, *table, by, &setting);
        }))
        return false;
    const bool replicated = LookForSlony(*this, *table);
    const std::string statement = std::string(replicated ? "delete from " : "truncate table ") + table->qualifiedName;
    const bool emptied = ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
    CloseResultSet(false);
    if (!emptied && !LearnedEmptied(*this, *table)) return false;
    // A shared sequence stays: an empty table has no number past it.
    if (!numbered || setting.shared) return true;
    // A failed reset is the emptying's answer: inside a transaction the
    // transaction is then broken, and the program must learn it here, not
    // at its COMMIT.
    ClearErrorRecord();
    return RunRecordingFailure(*this, [&] {
        EnsureConnected();
        return by == SetBy::kRestart ? RestartSequence(*this, setting)
                                     : SetSequenceFromTable(*this, *table, setting);
    });
}
