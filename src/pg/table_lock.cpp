// Table locks asked for in tries, so that a lock that must wait for another
// program's transaction never makes the programs behind it wait as long:
// the server queues every later request that conflicts with a waiting one
// (every read, behind ACCESS EXCLUSIVE) and lets them through as soon as it
// is withdrawn. A try is as long as the longest any of them may be held up.
//
// The tries lengthen (a table busy with statements of a few hundred
// milliseconds, back to back, is never free: a try must outlast those
// running when it starts). Once they have been refused for a while, and
// the transactions holding the table all began since the last look (none
// holds it for good: idle in its transaction, say), one longer queued wait
// lets the statements running finish. Where this transaction holds locks
// of its own, each try stays shorter than the server's deadlock_timeout, and
// the lock is not asked for at all while another program that holds the
// table waits for this transaction: the circle would be broken by rolling
// one of them back, and the waiting program's work is never the one lost.
#include "pg/table_lock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection_calls.h"
#include "pg/cursor_key.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/record_numbering.h"
#include "pg/recorded_failure.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

// The first try, the longest, and the pause after each in which the
// requests queued behind it are served: half the try, within these bounds.
constexpr int64_t kFirstTryMs = 100;
constexpr int64_t kLongestTryMs = 1000;
constexpr int64_t kShortestPauseMs = 50;
constexpr int64_t kLongestPauseMs = 500;
// Tries refused this long may be followed by one queued wait of this length.
constexpr int64_t kQueueAfterMs = 3000;
constexpr int64_t kQueuedWaitMs = 2000;
// The longest the lock is asked for where the server sets no limit on lock
// waits (a shorter lock_timeout or statement_timeout of the server's holds).
constexpr int64_t kLongestWaitMs = 15000;

// The lock modes, as LOCK TABLE names them, and those held by others that
// each waits for, as pg_locks names them.
struct ModeConflicts {
    const char* mode;
    const char* conflicts;
};
constexpr ModeConflicts kModes[] = {
    {"ACCESS SHARE", "'AccessExclusiveLock'"},
    {"ROW SHARE", "'ExclusiveLock', 'AccessExclusiveLock'"},
    {"ROW EXCLUSIVE", "'ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock'"},
    {"SHARE UPDATE EXCLUSIVE",
     "'ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock'"},
    {"SHARE",
     "'RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareRowExclusiveLock', 'ExclusiveLock', "
     "'AccessExclusiveLock'"},
    {"SHARE ROW EXCLUSIVE",
     "'RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', "
     "'AccessExclusiveLock'"},
    {"EXCLUSIVE",
     "'RowShareLock', 'RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock', "
     "'ExclusiveLock', 'AccessExclusiveLock'"},
    {"ACCESS EXCLUSIVE",
     "'AccessShareLock', 'RowShareLock', 'RowExclusiveLock', 'ShareUpdateExclusiveLock', 'ShareLock', "
     "'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock'"},
};

const char* Conflicts(const char* mode) {
    for (const ModeConflicts& m : kModes)
        if (mode && std::strcmp(m.mode, mode) == 0) return m.conflicts;
    return nullptr;
}

// A table the lock takes: its number, its name as written into LOCK TABLE.
struct Target {
    std::string oid;
    std::string name;
    const char* mode;
};

// The table itself first (named as the caller wrote it), then the tables
// its foreign keys link it to that the login may lock in such a mode.
constexpr const char* kTargetsQuestion =
    "select c.oid, n.nspname, c.relname, c.oid = pg_catalog.to_regclass($1) from pg_catalog.pg_class c"
    " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
    " where c.oid = pg_catalog.to_regclass($1)"
    " or ((c.oid in (select k.conrelid from pg_catalog.pg_constraint k where k.contype = 'f'"
    " and k.confrelid = pg_catalog.to_regclass($1) and ($2::int & 1) <> 0)"
    " or c.oid in (select k.confrelid from pg_catalog.pg_constraint k where k.contype = 'f'"
    " and k.conrelid = pg_catalog.to_regclass($1) and ($2::int & 2) <> 0))"
    " and pg_catalog.has_table_privilege(c.oid, 'UPDATE, DELETE, TRUNCATE'))"
    " order by 4 desc, 1";

// The program's lock_timeout (given back once the lock is held), the
// server's limit on a lock wait (0: none), its deadlock_timeout, and whether
// this transaction holds locks another program could wait for.
constexpr const char* kSettingsQuestion =
    "select pg_catalog.current_setting('lock_timeout'),"
    " (select coalesce(min(setting::bigint), 0) from pg_catalog.pg_settings"
    " where name in ('lock_timeout', 'statement_timeout') and setting <> '0'),"
    " (select setting::bigint from pg_catalog.pg_settings where name = 'deadlock_timeout'),"
    " exists (select 1 from pg_catalog.pg_locks where pid = pg_catalog.pg_backend_pid() and granted"
    " and (locktype = 'transactionid' or (locktype = 'relation' and relation >= 16384)))";

bool Succeeded(const PGresult* result, ExecStatusType expected) {
    return result && PQresultStatus(result) == expected;
}

// A try the server refused: its lock_timeout passed (or, should it have
// waited past deadlock_timeout in a circle, it was the one rolled back).
bool TryRefused(const PGresult* result) {
    const char* code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return code && (std::strcmp(code, "55P03") == 0 || std::strcmp(code, "40P01") == 0);
}

std::set<std::string> Words(const std::string& text) {
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

}  // namespace

CDBMS::TableLock LockTablesInTries(CPgSqlApi& api, const std::vector<TableLockRequest>& requests,
                                   int64_t* waitedMs) {
    using TableLock = CDBMS::TableLock;
    api.ClearErrorRecord();
    *waitedMs = 0;
    CConnectionState* state = api.CurrentState();
    if (!state || !state->connection || PQtransactionStatus(state->connection) != PQTRANS_INTRANS) {
        api.setError("A table can only be locked inside a transaction", 3, 0);
        return TableLock::kFailed;
    }
    for (const TableLockRequest& request : requests)
        if (!Conflicts(request.mode)) {
            api.setError("Unknown table lock mode", 3, 0);
            return TableLock::kFailed;
        }
    // Servers before 9.4 have no lock_timeout or to_regclass: the locks
    // wait as plain LOCK TABLE statements wait. Before 9.6 no program's
    // wait for this transaction can be seen.
    const int version = PQserverVersion(state->connection);
    if (version < 90400) {
        for (const TableLockRequest& request : requests) {
            const std::string statement = "LOCK TABLE " + request.table + " IN " + request.mode + " MODE";
            if (!api.ExecuteStatementCursor(statement.c_str(), -1, -1, nullptr, kCursorStatement))
                return TableLock::kFailed;
        }
        return TableLock::kLocked;
    }
    TableLock answer = TableLock::kFailed;
    CPgConnection& connection = api.Connection();
    RunRecordingFailure(api, [&] {
        CWrapperStateGuard guard(connection);
        connection.m_State = state;
        std::vector<Target> targets;
        for (const TableLockRequest& request : requests) {
            const std::string linked = std::to_string(request.linked);
            const char* values[2] = {request.table.c_str(), linked.c_str()};
            PgResultHolder found(PgExecParams(*state, kTargetsQuestion, 2, nullptr, values, nullptr, nullptr, 0));
            if (!Succeeded(found.get(), PGRES_TUPLES_OK)) connection.ThrowServerError(found.release());
            if (PQntuples(found.get()) == 0 || PgFieldText(found.get(), 0, 3)[0] != 't')
                throw CDBMSException(3, 0, ("relation \"" + request.table + "\" does not exist").c_str());
            for (int row = 0; row < PQntuples(found.get()); ++row) {
                const std::string oid = PgFieldText(found.get(), row, 0);
                if (std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.oid == oid; }))
                    continue;
                const std::string name = row == 0 ? request.table
                                                  : QuoteSqlIdentifier(PgFieldText(found.get(), row, 1)) + "." +
                                                        QuoteSqlIdentifier(PgFieldText(found.get(), row, 2));
                targets.push_back({oid, name, request.mode});
            }
        }
        if (targets.empty()) {
            answer = TableLock::kLocked;
            return true;
        }
        PgResultHolder settings(PgExec(*state, kSettingsQuestion));
        if (!Succeeded(settings.get(), PGRES_TUPLES_OK) || PQntuples(settings.get()) != 1)
            connection.ThrowServerError(settings.release());
        const std::string programTimeout = PgFieldText(settings.get(), 0, 0);
        const int64_t serverLimit = std::strtoll(PgFieldText(settings.get(), 0, 1), nullptr, 10);
        const int64_t deadlock = std::strtoll(PgFieldText(settings.get(), 0, 2), nullptr, 10);
        const bool holdsLocks = PgFieldText(settings.get(), 0, 3)[0] == 't';
        const int64_t bound = serverLimit > 0 ? std::min(serverLimit, kLongestWaitMs) : kLongestWaitMs;
        const int64_t longest =
            holdsLocks ? std::max<int64_t>(1, std::min(kLongestTryMs, deadlock - deadlock / 5)) : kLongestTryMs;
        // Only a lone table, asked for where nothing else is held, may wait
        // longer than deadlock_timeout without closing a circle.
        const bool mayQueue = !holdsLocks && targets.size() == 1;

        // Who holds the tables in a mode the lock waits for, and, where
        // this transaction holds locks, which of the tables is held by a
        // program that waits for it.
        std::string held = "false";
        for (const Target& t : targets)
            held += " or (l.relation = " + t.oid + " and l.mode in (" + Conflicts(t.mode) + "))";
        const char* circle =
            holdsLocks && version >= 90600
                ? "coalesce(pg_catalog.string_agg(distinct l.relation::text, ' ') filter (where "
                  "pg_catalog.pg_backend_pid() = any (pg_catalog.pg_blocking_pids(l.pid))), '')"
                : "''";
        const std::string look =
            "select coalesce(pg_catalog.string_agg(distinct l.virtualtransaction, ' '), ''),"
            " coalesce(pg_catalog.string_agg(distinct l.relation::text || '/' || l.virtualtransaction, ' '), ''), " +
            std::string(circle) +
            " from pg_catalog.pg_locks l where l.locktype = 'relation' and l.granted"
            " and l.pid is distinct from pg_catalog.pg_backend_pid() and (" +
            held + ")";
        const auto nameOf = [&](const std::string& oids) {
            const std::set<std::string> words = Words(oids);
            for (const Target& t : targets)
                if (words.count(t.oid)) return t;
            return targets.front();
        };

        const auto start = std::chrono::steady_clock::now();
        const auto waited = [&] {
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        };
        std::set<std::string> holdersBefore;
        bool looked = false;
        int64_t tryMs = std::min(kFirstTryMs, longest);
        int64_t queuedAt = 0;
        std::string lastHeld;
        for (;;) {
            const int64_t sofar = waited();
            if (sofar >= bound) {
                *waitedMs = sofar;
                const Target t = nameOf(lastHeld);
                const std::string text =
                    "The " + std::string(t.mode) + " lock on table " + t.name + " was not given in " +
                    std::to_string(sofar) + " ms, the longest a lock is waited for (" +
                    std::to_string(kLongestWaitMs / 1000) +
                    " s, or less where the server's lock_timeout or statement_timeout sets less): another "
                    "program's transaction holds the table";
                api.setError(text.c_str(), 3, 0);
                answer = TableLock::kGaveUp;
                return true;
            }
            PgResultHolder seen(PgExec(*state, look.c_str()));
            if (!Succeeded(seen.get(), PGRES_TUPLES_OK) || PQntuples(seen.get()) != 1)
                connection.ThrowServerError(seen.release());
            const std::set<std::string> holders = Words(PgFieldText(seen.get(), 0, 0));
            // The table named when the lock is not given: one held by a
            // transaction seen at the last look too, where there is one.
            std::string named;
            for (const std::string& pair : Words(PgFieldText(seen.get(), 0, 1))) {
                const size_t slash = pair.find('/');
                if (named.empty() || holdersBefore.count(pair.substr(slash + 1))) named = pair.substr(0, slash);
            }
            lastHeld = named;
            const std::string waitsForUs = PgFieldText(seen.get(), 0, 2);
            if (!waitsForUs.empty()) {
                *waitedMs = sofar;
                const Target t = nameOf(waitsForUs);
                const std::string text = "The " + std::string(t.mode) + " lock on table " + t.name +
                                         " is not waited for: another program holds that table and waits for "
                                         "this program's transaction, which must end first";
                api.setError(text.c_str(), 3, 0);
                answer = TableLock::kGaveUp;
                return true;
            }
            // Every transaction holding the table now began since the last
            // look: a queued wait ends once their statements do.
            bool young = looked;
            for (const std::string& holder : holders) young = young && holdersBefore.count(holder) == 0;
            holdersBefore = holders;
            looked = true;
            const bool queue = mayQueue && young && sofar >= kQueueAfterMs && sofar - queuedAt >= kQueueAfterMs;
            if (queue) queuedAt = sofar;
            // Never 0, which would let the wait go on without end.
            const int64_t wait = std::max<int64_t>(1, std::min(queue ? kQueuedWaitMs : tryMs, bound - sofar));
            const int64_t each = std::max<int64_t>(1, wait / static_cast<int64_t>(targets.size()));
            // The savepoint takes back a try that was refused, its setting
            // and the locks it got with it; one that got them all keeps both.
            std::string attempt = "savepoint kvx_lock; set local lock_timeout = " + std::to_string(each);
            for (const Target& t : targets) attempt += "; LOCK TABLE " + t.name + " IN " + t.mode + " MODE";
            attempt += "; release savepoint kvx_lock";
            PgResultHolder tried(PgExec(*state, attempt.c_str()));
            if (Succeeded(tried.get(), PGRES_COMMAND_OK)) {
                const char* values[1] = {programTimeout.c_str()};
                PgResultHolder back(PgExecParams(*state, "select pg_catalog.set_config('lock_timeout', $1, true)", 1,
                                                 nullptr, values, nullptr, nullptr, 0));
                if (!Succeeded(back.get(), PGRES_TUPLES_OK)) connection.ThrowServerError(back.release());
                *waitedMs = waited();
                answer = TableLock::kLocked;
                return true;
            }
            if (!TryRefused(tried.get())) connection.ThrowServerError(tried.release());
            PgResultHolder undone(PgExec(*state, "rollback to savepoint kvx_lock; release savepoint kvx_lock"));
            if (!Succeeded(undone.get(), PGRES_COMMAND_OK)) connection.ThrowServerError(undone.release());
            if (!queue) tryMs = std::min(tryMs * 2, longest);
            const int64_t pause = std::max<int64_t>(
                0, std::min({std::clamp(wait / 2, kShortestPauseMs, kLongestPauseMs), bound - waited()}));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    });
    return answer;
}

// The End's lock: its statement is "LOCK TABLE <name> IN <mode> MODE".
CDBMS::TableLock CPgSqlApi::LockTableInShortTries(const std::string& lockStatement, bool withReferencing,
                                                  int64_t* waitedMs) {
    const std::string start = "LOCK TABLE ";
    for (const ModeConflicts& m : kModes) {
        const std::string end = std::string(" IN ") + m.mode + " MODE";
        if (lockStatement.size() > start.size() + end.size() && lockStatement.rfind(start, 0) == 0 &&
            lockStatement.compare(lockStatement.size() - end.size(), end.size(), end) == 0)
            return LockTablesInTries(
                *this,
                {{lockStatement.substr(start.size(), lockStatement.size() - start.size() - end.size()), m.mode,
                  withReferencing ? kLockReferencingTables : 0}},
                waitedMs);
    }
    ClearErrorRecord();
    *waitedMs = 0;
    setError("Unknown table lock statement", 3, 0);
    return TableLock::kFailed;
}

void HoldTable(CPgSqlApi& api, const std::string& table, const char* mode) {
    int64_t waited = 0;
    if (LockTablesInTries(api, {{table, mode, 0}}, &waited) == CDBMS::TableLock::kLocked) return;
    throw CDBMSException(api.m_ErrorClass ? api.m_ErrorClass : 3,
                         api.m_HostError == kHostErrorConnectionLost ? kHostErrorConnectionLost : 0,
                         api.m_ErrorText);
}

bool RunHoldingTable(CPgSqlApi& api, const std::string& table, const char* mode, const std::string& text,
                     bool* locked) {
    if (locked) *locked = false;
    // A transaction the program began through SQL is its own too: the
    // server says so, not the driver's count.
    const bool own = !InAnyTransaction(api);
    if (own && !api.BeginTransaction()) return false;
    int64_t waited = 0;
    bool done = LockTablesInTries(api, {{table, mode, 0}}, &waited) == CDBMS::TableLock::kLocked;
    if (locked) *locked = done;
    if (done) {
        done = api.ExecuteSQL(text.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        api.CloseResultSet(false);
    }
    if (!own) return done;
    if (done) return api.CommitTransaction();
    // The rollback clears the error record: the reason is the lock's or the
    // statement's.
    const uint32_t errorClass = api.m_ErrorClass;
    const int32_t code = api.m_ErrorCode, host = api.m_HostError;
    const std::string why = api.m_ErrorText;
    api.RollbackTransaction();
    api.setError(why.c_str(), errorClass, code);
    api.m_HostError = host;
    return false;
}
