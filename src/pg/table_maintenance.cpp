// Operations on a whole table: empty it, drop it, and keep its record-number
// sequence in step with its data (drop, create anew, set to the next free
// number). Names reach the server as quoted identifiers or as bound values,
// a sequence also as the server's own number for it.
#include "pg/table_maintenance.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_state.h"
#include "pg/cursor_key.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/record_numbering.h"
#include "pg/recorded_failure.h"
#include "pg/sequence_holders.h"
#include "pg/table_lock.h"
#include "pg/text_parameters.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

constexpr const char* kSlonyQuestion =
    "select count(*) from (pg_trigger join pg_class on tgrelid = pg_class.oid) "
    "join pg_proc on (tgfoid=pg_proc.oid) join pg_namespace on (relnamespace=pg_namespace.oid) "
    "where (proname = 'denyaccess' or proname = 'logtrigger') and relname = $1 and nspname = $2";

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
bool LearnedEmptied(CPgSqlApi& api, CTableDefinition& table, bool inTransaction) {
    if (inTransaction || api.m_HostError != kHostErrorConnectionLost) return false;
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
                                   (minimum ? minimum : "1") + " cache 1";
        return ExecuteSQL(create.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
    });
    CloseResultSet(false);
    return created;
}

namespace {

bool Refuse(CPgSqlApi& api, const std::string& text) {
    api.setError(text.c_str(), 3, 0);
    return false;
}

bool SendStatement(CPgSqlApi& api, const std::string& statement) {
    const bool ran = api.ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
    api.CloseResultSet(false);
    return ran;
}

// The lock that holds a table against other programs' inserts while its
// numbering is set from its rows, whose uncommitted rows the reading of the
// highest number would miss: it waits for them and keeps new ones out, lets
// readers pass, and (unlike SHARE) is held by one program at a time, so
// that a program holding it in its transaction and then inserting never
// deadlocks with another doing the same.
constexpr const char* kNumberingLock = "SHARE ROW EXCLUSIVE";

// The owner's restart at the table's next number, with the table held
// against other programs' writes while it is read and set. Outside a
// transaction it runs in one of its own, so that no other program's insert
// falls between and the table and the sequence are held no longer than the
// two statements; inside a copy's transaction, until the copy's commit,
// which follows at once.
bool RestartFromTable(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting, bool inTransaction) {
    // The begin goes the common road: a connection lost while idle is made
    // again.
    if (!inTransaction && !SendStatement(api, "begin")) return false;
    CConnectionState* state = api.CurrentState();
    try {
        NumberingSavepoint savepoint(api);
        HoldTable(api, table.qualifiedName, kNumberingLock);
        PgResultHolder next = savepoint.Run(NextFromTableQuestion(api, table, setting));
        const std::string number = PQntuples(next.get()) == 1 ? PgFieldText(next.get(), 0, 0) : "";
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            throw CDBMSException(3, 0, ("The next record number of table " + std::string(table.qualifiedName) +
                                        " could not be read").c_str());
        savepoint.Run(OwnerRestart(setting, number));
        savepoint.Release();
        if (!inTransaction) savepoint.Run("commit");
    } catch (...) {
        if (!inTransaction && state && state->connection && PQstatus(state->connection) == CONNECTION_OK)
            PQclear(PgExec(*state, "rollback"));
        throw;
    }
    return true;
}

// Moves the sequence on from the table's rows inside the program's
// transaction, with the table held while they are read: another program's
// insert not yet committed (one that brought its own number, past where
// the sequence stands) is waited for, as outside a transaction. The lock
// is let go at once: taking the savepoint back ends the locks taken under
// it, and the setval stays. Nothing is held until the program's commit.
bool MoveOnHoldingTableBriefly(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting) {
    NumberingSavepoint savepoint(api);
    HoldTable(api, table.qualifiedName, kNumberingLock);
    savepoint.Run(SetFromTableStatement(api, table, setting, true));
    savepoint.TakeBack();
    return true;
}

// Sets the sequence from the table's rows. Setting it back needs the table
// held against other programs' inserts (kNumberingLock) and no number handed
// out ahead to other sessions (only the owner's restart makes them drop
// those); both are done outside a transaction, in one of their own. Inside
// the program's transaction it only moves on, for every login: a setval
// back would stand under the rows a rollback brings back, and the owner's
// restart, which the rollback undoes, would hold the table and the sequence
// (every other program's insert) until the program's commit. The table is
// held only while it is read (MoveOnHoldingTableBriefly). A copy's own
// transaction, which the driver commits right after the copy, takes the
// owner's restart with its rows: both stay or neither does.
bool SetSequenceFromTable(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting) {
    const std::string& sequence = setting.sequence;
    if (setting.oid.empty())
        return Refuse(api, "The sequence " + sequence + " of the record number of table " + table.qualifiedName +
                               " does not exist");
    if (!setting.update) return Refuse(api, "The sequence " + sequence + " cannot be set: the login may not update it");
    const bool inTransaction = InAnyTransaction(api);
    const CConnectionState* state = api.CurrentState();
    const bool copyTransaction = inTransaction && api.GetTransactionDepth() > 0 && state && state->copyTransaction;
    if (!setting.shared && setting.hold && setting.owner && (!inTransaction || copyTransaction))
        return RestartFromTable(api, table, setting, inTransaction);
    if (!setting.shared && setting.hold && !setting.cached && !inTransaction)
        return RunHoldingTable(api, table.qualifiedName, kNumberingLock,
                               SetFromTableStatement(api, table, setting, false));
    if (!setting.read)
        return Refuse(api, "The sequence " + sequence + " cannot be set: the login may not read where it stands");
    if (!setting.shared)
        TraceSequenceLeft(api, table, setting,
                          inTransaction ? "it only moves on inside a transaction: a setting back would hold "
                                          "other programs' inserts until the commit (the owner's restart) or "
                                          "stand under rows a rollback brings back (a setval)"
                          : setting.cached ? std::string("it only moves on: ") + kCachedAhead
                                           : "it only moves on: the login may not hold the table against other "
                                             "programs' writes");
    if (inTransaction && !setting.shared && setting.hold) return MoveOnHoldingTableBriefly(api, table, setting);
    return SendStatement(api, SetFromTableStatement(api, table, setting, true));
}

}  // namespace

bool CPgSqlApi::ResetRecnumSequence(CTableDefinition* table) {
    if (!table || table->sequenceColumn == -1) return true;
    ClearErrorRecord();
    return RunRecordingFailure(*this, [&] {
        EnsureConnected();
        return SetSequenceFromTable(*this, *table, AskSequenceSetting(*this, *table));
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
    // Also the program's own transaction, begun through embedded SQL: the
    // emptying is then part of it, and its rollback undoes all.
    const bool inTransaction = InAnyTransaction(*this);
    // What the login may do to the numbering is asked before the rows go;
    // the table is emptied whatever it may do.
    SequenceSetting setting;
    std::string step;
    if (table->sequenceColumn != -1 && !RunRecordingFailure(*this, [&] {
            EnsureConnected();
            setting = AskSequenceSetting(*this, *table);
            step = EmptyingSequenceStep(*this, *table, setting, inTransaction);
            return true;
        }))
        return false;
    const bool replicated = LookForSlony(*this, *table);
    const std::string name = table->qualifiedName;
    const std::string emptying = (replicated ? "delete from " : "truncate table ") + name;
    // The TRUNCATE's lock is taken in tries first, so that its request
    // never queues every reader and writer behind it. A DELETE holds no
    // other program's insert back, as a TRUNCATE does: the table is held
    // against them while the numbering is set back.
    const char* lock = replicated ? kNumberingLock : "ACCESS EXCLUSIVE";
    if (inTransaction) {
        if (!RunHoldingTable(*this, name, lock, emptying)) return false;
        if (step.empty()) return true;
        try {
            NumberingSavepoint savepoint(*this);
            savepoint.Run(step);
            savepoint.Release();
        } catch (const CDBMSException& error) {
            // The connection's loss took the emptying with it.
            if (error.code == kHostErrorConnectionLost) {
                setError(error);
                return false;
            }
            TraceSequenceLeft(*this, *table, setting, error.description);
        }
        return true;
    }
    // The owner's restart is undone with the emptying: one text runs as one
    // transaction, and no other program's insert falls between the two.
    // A setval is not undone: sent with the emptying, a refused commit
    // would bring the rows back under it. So the emptying is committed
    // first, alone; then the table is held against other programs' writes
    // (kNumberingLock waits for their uncommitted inserts) while the numbering
    // is set from the rows it holds. A refused second step leaves the table
    // emptied and the sequence where it stands.
    const bool restart = !step.empty() && setting.owner;
    bool locked = false;
    bool emptied = RunHoldingTable(*this, name, lock, restart ? emptying + "; " + step : emptying, &locked);
    if (!emptied && locked && restart && m_HostError != kHostErrorConnectionLost) {
        const std::string refused = m_ErrorText;
        ClearErrorRecord();
        emptied = RunHoldingTable(*this, name, lock, emptying);
        if (emptied) TraceSequenceLeft(*this, *table, setting, refused);
    }
    if (emptied && !restart && !step.empty() &&
        !RunHoldingTable(*this, name, kNumberingLock, step)) {
        const std::string refused = m_ErrorText;
        const bool lost = m_HostError == kHostErrorConnectionLost;
        ClearErrorRecord();
        TraceSequenceLeft(*this, *table, setting, "the table was emptied; " + refused);
        // The emptying is committed. A connection made again at once leaves
        // the answer done, as a refused step does; else the program, which
        // would hear of the loss from its next call, is told now with what
        // the server had kept.
        if (lost && ReconnectAfterFailover()) {
            ClearErrorRecord();
        } else if (lost) {
            const std::string text = "Table " + name +
                                     " was emptied, but its record numbering was not set: Connection has been lost: " +
                                     refused;
            setError(text.c_str(), 3, kHostErrorConnectionLost);
            return false;
        }
    }
    return emptied || LearnedEmptied(*this, *table, inTransaction);
}
