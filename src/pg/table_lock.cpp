// Table locks asked for in tries, so that a lock that must wait for another
// program's transaction never makes the programs behind it wait as long:
// the server queues every later request that conflicts with a waiting one
// (every read, behind ACCESS EXCLUSIVE) and lets them through as soon as it
// is withdrawn. A try is as long as the longest any of them may be held up.
//
// The first try asks for the locks without waiting, in the round trip
// that takes them: a table no one holds costs nothing more. Only once it is
// refused is the server asked about its settings and the holders.
//
// How long each later try waits goes by what the server tells of the
// programs holding the tables, looked at before it. pg_locks shows every
// holder to every login; pg_stat_activity shows what another login's
// session does (its kind, state, since when) only to superusers and members
// of pg_read_all_stats. For the others a holder is told from what each
// login may read: an autovacuum worker is a session of no user that runs a
// vacuum or an analyze (pg_stat_progress_*), one that prevents wraparound
// where the table's age calls for it; a session without a snapshot
// (backend_xmin) is between statements, idle in its transaction; since
// when is known only from the looks that saw the same transaction.
// - The tries lengthen (a table busy with statements of a few hundred
//   milliseconds, back to back, is never free: a try must outlast those
//   running when it starts).
// - Where only the server's autovacuum holds them, a try waits past the
//   server's deadlock_timeout: the server cancels an autovacuum that keeps
//   a lock request waiting, but only once the request has waited that long,
//   so shorter tries would wait for the whole vacuum. Not so a vacuum that
//   prevents wraparound, which the server never cancels.
// - Reports whose statements overlap (each of a few seconds) leave the
//   table free at no moment: once the tries have been refused for a while,
//   and no holder stays (none is idle in its transaction, none a prepared
//   transaction, none a transaction that ran statements before the one it
//   runs), one queued wait for the rest of the bound lets those running
//   finish, as each statement does: it ends when they end, not at a
//   guess of how long they run, which no one can see. The programs behind
//   it wait about as long as the longest statement ahead of it; where a
//   holder stays a queued wait would only hold them up for nothing, and
//   the tries go on until the bound, none longer than a second.
// Where this transaction holds locks of its own, or several tables are
// locked, each try stays shorter than the server's deadlock_timeout (but
// one outwaiting an autovacuum, while no program waits for this
// transaction), and the lock is not asked for at all while another program
// that holds the table waits for this transaction: the circle would be
// broken by rolling one of them back, and the waiting program's work is
// never the one lost. A lock not given in the bound names what held it.
#include "pg/table_lock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
// Tries refused this long may be followed by the queued wait, where at
// least the shortest queued wait is left of the bound.
constexpr int64_t kQueueAfterMs = 1500;
constexpr int64_t kShortestQueuedWaitMs = 2000;
// The margin past deadlock_timeout of a try that outwaits an autovacuum.
constexpr int64_t kOutwaitMarginMs = 500;
// A program idle in its transaction longer than this holds the table until
// it chooses to go on: no moment between two of its statements. So does
// one whose transaction ran statements this long before the one it runs.
constexpr int64_t kIdleMomentMs = 200;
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
// its foreign keys link it to that the login may lock in such a mode: with
// columns named ($3), only those linked by keys over one of them, unless
// one names no column of the table.
const std::string kKeyOverColumns =
    "($3::text[] is null or exists (select 1 from pg_catalog.unnest($3::text[]) x(name) where not exists"
    " (select 1 from pg_catalog.pg_attribute a where a.attrelid = pg_catalog.to_regclass($1) and a.attnum > 0"
    " and not a.attisdropped and a.attname = x.name))"
    " or k.@ && array(select a.attnum from pg_catalog.pg_attribute a where a.attrelid = pg_catalog.to_regclass($1)"
    " and a.attnum > 0 and not a.attisdropped and a.attname = any ($3::text[])))";
std::string KeyOver(const char* keys) {
    std::string text = kKeyOverColumns;
    text.replace(text.find('@'), 1, keys);
    return text;
}
const std::string kTargetsQuestion =
    "select c.oid, n.nspname, c.relname, c.oid = pg_catalog.to_regclass($1) from pg_catalog.pg_class c"
    " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
    " where c.oid = pg_catalog.to_regclass($1)"
    " or ((c.oid in (select k.conrelid from pg_catalog.pg_constraint k where k.contype = 'f'"
    " and k.confrelid = pg_catalog.to_regclass($1) and ($2::int & 1) <> 0 and " +
    KeyOver("confkey") +
    ")"
    " or c.oid in (select k.confrelid from pg_catalog.pg_constraint k where k.contype = 'f'"
    " and k.conrelid = pg_catalog.to_regclass($1) and ($2::int & 2) <> 0 and " +
    KeyOver("conkey") +
    "))"
    " and pg_catalog.has_table_privilege(c.oid, 'UPDATE, DELETE, TRUNCATE'))"
    " order by 4 desc, 1";

// Names as an array value the server reads ({"a","b"}).
std::string TextArray(const std::vector<std::string>& items) {
    std::string text = "{";
    for (const std::string& item : items) {
        if (text.size() > 1) text += ',';
        text += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

// The program's lock_timeout (given back once the lock is held), the
// server's limit on a lock wait (0: none), its deadlock_timeout, and whether
// this transaction holds locks another program could wait for: a table's
// (a row written or locked holds its table too). Its transaction id tells
// nothing here: the server gives the transaction one for any try at an
// ACCESS EXCLUSIVE lock, refused or not.
constexpr const char* kSettingsQuestion =
    "select pg_catalog.current_setting('lock_timeout'),"
    " (select coalesce(min(setting::bigint), 0) from pg_catalog.pg_settings"
    " where name in ('lock_timeout', 'statement_timeout') and setting <> '0'),"
    " (select setting::bigint from pg_catalog.pg_settings where name = 'deadlock_timeout'),"
    " exists (select 1 from pg_catalog.pg_locks where pid = pg_catalog.pg_backend_pid() and granted"
    " and locktype = 'relation' and relation >= 16384)";

bool Succeeded(const PGresult* result, ExecStatusType expected) {
    return result && PQresultStatus(result) == expected;
}

// A try the server refused: its lock_timeout passed (or, should it have
// waited past deadlock_timeout in a circle, it was the one rolled back).
bool TryRefused(const PGresult* result) {
    const char* code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return code && (std::strcmp(code, "55P03") == 0 || std::strcmp(code, "40P01") == 0);
}

// A program holding a table the lock waits for, as the server tells of it.
constexpr char kPrepared = 'p', kWraparoundVacuum = 'w', kAutovacuum = 'a', kIdle = 'i', kStatement = 's';
struct Holder {
    std::string relation;
    std::string pid;
    std::string transaction;  // its virtual transaction, as pg_locks names it
    char kind;                // kPrepared ... kStatement
    bool seen;                // whether the server showed this login its state and times
    int64_t transactionMs;    // how long its transaction has run (not seen: since the first look at it)
    int64_t stateMs;          // how long it has run its statement, or been idle (likewise)
};

// A holder that keeps the table however long the lock waits in the queue:
// the queued wait would only hold up the programs behind it. One this
// login may not see idle in its transaction may be so for any time.
bool Stays(const Holder& h) {
    switch (h.kind) {
        case kAutovacuum: return false;
        case kIdle: return !h.seen || h.stateMs >= kIdleMomentMs;
        case kStatement: return h.seen && h.transactionMs - h.stateMs >= kIdleMomentMs;
        default: return true;
    }
}

// When the looks first saw each holder's transaction, and since when it
// has been idle in it: what a login that may not see the holders' times
// knows of them (at least so long).
class HolderSightings {
public:
    void Note(Holder& h, int64_t nowMs) {
        Sighting& s = Find(h.pid + "/" + h.transaction, nowMs);
        s.lastMs = nowMs;
        if (h.kind != kIdle) s.idleSinceMs = -1;
        else if (s.idleSinceMs < 0) s.idleSinceMs = nowMs;
        if (h.seen) return;
        h.transactionMs = nowMs - s.firstMs;
        h.stateMs = h.kind == kIdle ? nowMs - s.idleSinceMs : h.transactionMs;
    }

private:
    struct Sighting {
        std::string key;
        int64_t firstMs, lastMs, idleSinceMs;
    };
    Sighting& Find(const std::string& key, int64_t nowMs) {
        for (Sighting& s : sightings_)
            if (s.key == key) return s;
        sightings_.push_back({key, nowMs, nowMs, -1});
        return sightings_.back();
    }
    std::vector<Sighting> sightings_;
};

// The holder a refusal names: a prepared transaction, a vacuum the server
// does not cancel, a program idle in its transaction, a statement, then
// autovacuum (what most likely kept the lock first), the oldest of a kind.
const Holder* Named(const std::vector<Holder>& holders) {
    const auto rank = [](const Holder& h) {
        const char* order = "pwisa";
        return static_cast<int>(std::strchr(order, h.kind) ? std::strchr(order, h.kind) - order : 5);
    };
    const Holder* named = nullptr;
    for (const Holder& h : holders)
        if (!named || rank(h) < rank(*named) ||
            (rank(h) == rank(*named) && h.transactionMs > named->transactionMs))
            named = &h;
    return named;
}

std::string Duration(int64_t ms) {
    return ms < 1000 ? std::to_string(ms) + " ms"
                     : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Why the lock was not given, as the last look saw the holder named.
std::string WhatHolds(const Holder* h, int64_t deadlockMs) {
    if (!h) return "other programs held the table one after another";
    switch (h->kind) {
        case kPrepared: return "a prepared transaction holds the table until it is committed or rolled back";
        case kWraparoundVacuum:
            return "autovacuum works on the table to prevent wraparound, which the server does not cancel";
        case kAutovacuum:
            return "autovacuum works on the table (the server cancels it only for a lock that waited its "
                   "deadlock_timeout, " +
                   Duration(deadlockMs) + ")";
        case kIdle:
            return "another program's transaction holds the table: that program (process " + h->pid +
                   ") has been idle in its transaction for " + (h->seen ? "" : "at least ") + Duration(h->stateMs) +
                   (h->seen ? "" : " (this login may not see since when)");
        default:
            return h->seen ? "a statement of another program (process " + h->pid + "), running for " +
                                 Duration(h->stateMs) + ", holds the table"
                           : "a statement of another program (process " + h->pid + ") holds the table, seen for " +
                                 Duration(h->stateMs) + " (this login may not see what it runs nor since when)";
    }
}

// The tables the requests take, each table first (named as the caller
// wrote it), then those its keys link it to.
std::vector<Target> FindTargets(CConnectionState& state, CPgConnection& connection,
                                const std::vector<TableLockRequest>& requests) {
    std::vector<Target> targets;
    for (const TableLockRequest& request : requests) {
        const std::string linked = std::to_string(request.linked);
        const std::string columns = TextArray(request.columns);
        const char* values[3] = {request.table.c_str(), linked.c_str(),
                                 request.columns.empty() ? nullptr : columns.c_str()};
        PgResultHolder found(PgExecParams(state, kTargetsQuestion.c_str(), 3, nullptr, values, nullptr, nullptr, 0));
        if (!Succeeded(found.get(), PGRES_TUPLES_OK)) connection.ThrowServerError(found.release());
        if (PQntuples(found.get()) == 0 || PgFieldText(found.get(), 0, 3)[0] != 't')
            throw CDBMSException(3, 0, ("relation \"" + request.table + "\" does not exist").c_str());
        for (int row = 0; row < PQntuples(found.get()); ++row) {
            const std::string oid = PgFieldText(found.get(), row, 0);
            if (std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.oid == oid; })) continue;
            const std::string name = row == 0 ? request.table
                                              : QuoteSqlIdentifier(PgFieldText(found.get(), row, 1)) + "." +
                                                    QuoteSqlIdentifier(PgFieldText(found.get(), row, 2));
            targets.push_back({oid, name, request.mode});
        }
    }
    return targets;
}

// Who holds the tables in a mode the lock waits for: the table, the
// process and its transaction, what kind of program, how long its
// transaction has run and how long it has been in its state (running its
// statement, idle in its transaction); where this transaction holds locks,
// whether that program waits for it and whether any program does; whether
// the server showed this login the program's state and times.
std::string HolderLook(const std::vector<Target>& targets, int version, bool holdsLocks) {
    std::string held = "false";
    for (const Target& t : targets)
        held += " or (l.relation = " + t.oid + " and l.mode in (" + Conflicts(t.mode) + "))";
    const bool circles = holdsLocks && version >= 90600;
    const char* circle =
        circles ? "coalesce(pg_catalog.pg_backend_pid() = any (pg_catalog.pg_blocking_pids(l.pid)), false)" : "false";
    const char* waitedForUs =
        !holdsLocks ? "false"
        : circles   ? "exists (select 1 from pg_catalog.pg_locks w where not w.granted and w.pid is not null"
                      " and pg_catalog.pg_backend_pid() = any (pg_catalog.pg_blocking_pids(w.pid)))"
                    : "true";
    // Another login's session shows its kind and state only to the
    // privileged: a session of no user in a database that runs a vacuum or
    // an analyze is an autovacuum worker, and the vacuum prevents
    // wraparound where the table is as old as the server's (or the
    // table's) freeze age calls for.
    std::string autovacuum = "false", wraparound = "a.query like '%(to prevent wraparound)'";
    if (version >= 100000) {
        autovacuum =
            "a.backend_type = 'autovacuum worker' or (a.backend_type is null and a.usesysid is null"
            " and a.datid is not null and l.pid in (select v.pid from pg_catalog.pg_stat_progress_vacuum v" +
            std::string(version >= 130000 ? " union all select z.pid from pg_catalog.pg_stat_progress_analyze z" : "") +
            "))";
        wraparound +=
            " or (a.backend_type is null and exists (select 1 from pg_catalog.pg_class c where c.oid = l.relation"
            " and (pg_catalog.age(c.relfrozenxid) >= pg_catalog.current_setting('autovacuum_freeze_max_age')::bigint"
            " or pg_catalog.mxid_age(c.relminmxid) >="
            " pg_catalog.current_setting('autovacuum_multixact_freeze_max_age')::bigint"
            " or exists (select 1 from pg_catalog.pg_options_to_table(c.reloptions) o"
            " where o.option_name = 'autovacuum_freeze_max_age'"
            " and pg_catalog.age(c.relfrozenxid) >= o.option_value::bigint))))";
    }
    // The server keeps what pg_stat_activity shows as it was at the
    // transaction's first look unless told to read it afresh. A session
    // that holds no snapshot runs no query: it is between statements.
    return "select pg_catalog.pg_stat_clear_snapshot(); "
           "select l.relation::text, coalesce(l.pid, 0), l.virtualtransaction, case when l.pid is null then 'p'"
           " when " +
           autovacuum + " then case when " + wraparound +
           " then 'w' else 'a' end"
           " when a.state like 'idle in transaction%' then 'i'"
           " when a.state is null and a.usesysid is not null and a.backend_xmin is null then 'i' else 's' end,"
           " coalesce((extract(epoch from pg_catalog.clock_timestamp() - a.xact_start) * 1000)::bigint, 0),"
           " coalesce((extract(epoch from pg_catalog.clock_timestamp() - a.state_change) * 1000)::bigint, 0), " +
           circle + ", " + waitedForUs +
           ", a.state is not null"
           " from pg_catalog.pg_locks l left join pg_catalog.pg_stat_activity a on a.pid = l.pid"
           " where l.locktype = 'relation' and l.granted and l.pid is distinct from pg_catalog.pg_backend_pid()"
           " and (" +
           held + ")";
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
        // The tables linked by keys come from the catalogue; lone tables are
        // asked for by the names the caller wrote until a try is refused.
        const bool linked = std::any_of(requests.begin(), requests.end(),
                                        [](const TableLockRequest& r) { return r.linked != 0; });
        std::vector<Target> targets;
        if (linked) targets = FindTargets(*state, connection, requests);
        else
            for (const TableLockRequest& request : requests) targets.push_back({"", request.table, request.mode});
        if (targets.empty()) {
            answer = TableLock::kLocked;
            return true;
        }
        // The first try waits for nothing, so it needs no lock_timeout (nor
        // to give the program's back): one round trip where the tables are
        // free.
        std::string first = "savepoint kvx_lock";
        for (const Target& t : targets) first += "; LOCK TABLE " + t.name + " IN " + t.mode + " MODE NOWAIT";
        first += "; release savepoint kvx_lock";
        PgResultHolder firstTry(PgExec(*state, first.c_str()));
        if (Succeeded(firstTry.get(), PGRES_COMMAND_OK)) {
            answer = TableLock::kLocked;
            return true;
        }
        if (!TryRefused(firstTry.get())) connection.ThrowServerError(firstTry.release());
        const auto start = std::chrono::steady_clock::now();
        const auto waited = [&] {
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        };
        PgResultHolder settings(
            PgExec(*state, (std::string("rollback to savepoint kvx_lock; release savepoint kvx_lock; ") +
                            kSettingsQuestion)
                               .c_str()));
        if (!Succeeded(settings.get(), PGRES_TUPLES_OK) || PQntuples(settings.get()) != 1)
            connection.ThrowServerError(settings.release());
        const std::string programTimeout = PgFieldText(settings.get(), 0, 0);
        const int64_t serverLimit = std::strtoll(PgFieldText(settings.get(), 0, 1), nullptr, 10);
        const int64_t deadlock = std::strtoll(PgFieldText(settings.get(), 0, 2), nullptr, 10);
        const bool holdsLocks = PgFieldText(settings.get(), 0, 3)[0] == 't';
        if (!linked) targets = FindTargets(*state, connection, requests);
        const int64_t bound = serverLimit > 0 ? std::min(serverLimit, kLongestWaitMs) : kLongestWaitMs;
        const int64_t longest =
            holdsLocks ? std::max<int64_t>(1, std::min(kLongestTryMs, deadlock - deadlock / 5)) : kLongestTryMs;
        // Only a lone table, asked for where nothing else is held, may wait
        // longer than deadlock_timeout without closing a circle.
        const bool mayQueue = !holdsLocks && targets.size() == 1;
        const std::string look = HolderLook(targets, version, holdsLocks);
        const auto nameOf = [&](const std::string& oid) {
            for (const Target& t : targets)
                if (t.oid == oid) return t;
            return targets.front();
        };
        // The give-back of the program's lock_timeout, sent with the try
        // that gets the lock.
        const std::string giveBack =
            "; select pg_catalog.set_config('lock_timeout', " + QuoteSqlLiteral(programTimeout) + ", true)";

        int64_t tryMs = std::min(kFirstTryMs, longest);
        bool queued = false;
        HolderSightings sightings;
        std::vector<Holder> lastHolders;
        for (;;) {
            const int64_t sofar = waited();
            if (sofar >= bound) {
                *waitedMs = sofar;
                const Holder* h = Named(lastHolders);
                const Target t = nameOf(h ? h->relation : std::string());
                const std::string text = "The " + std::string(t.mode) + " lock on table " + t.name +
                                         " was not given in " + std::to_string(sofar) +
                                         " ms, the longest a lock is waited for (" +
                                         std::to_string(kLongestWaitMs / 1000) +
                                         " s, or less where the server's lock_timeout or statement_timeout sets "
                                         "less): " +
                                         WhatHolds(h, deadlock);
                api.setError(text.c_str(), 3, 0);
                answer = TableLock::kGaveUp;
                return true;
            }
            PgResultHolder seen(PgExec(*state, look.c_str()));
            if (!Succeeded(seen.get(), PGRES_TUPLES_OK)) connection.ThrowServerError(seen.release());
            std::vector<Holder> holders;
            bool waitedFor = false;
            for (int row = 0; row < PQntuples(seen.get()); ++row) {
                const auto text = [&](int column) { return PgFieldText(seen.get(), row, column); };
                Holder h{text(0),
                         text(1),
                         text(2),
                         text(3)[0],
                         text(8)[0] == 't',
                         std::strtoll(text(4), nullptr, 10),
                         std::strtoll(text(5), nullptr, 10)};
                sightings.Note(h, sofar);
                waitedFor = waitedFor || text(7)[0] == 't';
                if (text(6)[0] == 't') {
                    *waitedMs = sofar;
                    const Target t = nameOf(h.relation);
                    const std::string refusal = "The " + std::string(t.mode) + " lock on table " + t.name +
                                                " is not waited for: another program holds that table and waits "
                                                "for this program's transaction, which must end first";
                    api.setError(refusal.c_str(), 3, 0);
                    answer = TableLock::kGaveUp;
                    return true;
                }
                holders.push_back(h);
            }
            lastHolders = holders;
            const bool autovacuumOnly =
                !holders.empty() &&
                std::all_of(holders.begin(), holders.end(), [](const Holder& h) { return h.kind == kAutovacuum; });
            const bool anyStays = std::any_of(holders.begin(), holders.end(), Stays);
            // Past deadlock_timeout only where no circle can close: a lone
            // table where nothing else is held, or no program waits for
            // this transaction.
            const bool outwait = autovacuumOnly && (mayQueue || !waitedFor);
            const bool queue = !outwait && !queued && mayQueue && !holders.empty() && !anyStays &&
                               sofar >= kQueueAfterMs && bound - sofar >= kShortestQueuedWaitMs;
            int64_t wait = tryMs;
            if (outwait)
                wait = deadlock + std::max(kOutwaitMarginMs, deadlock / 2);
            else if (queue)
                wait = bound - sofar;
            // Never 0, which would let the wait go on without end.
            wait = std::max<int64_t>(1, std::min(wait, bound - sofar));
            // An outwaiting try waits so long on each table, within the bound.
            const int64_t each =
                outwait ? std::max<int64_t>(1, std::min(wait, (bound - sofar) / static_cast<int64_t>(targets.size())))
                        : std::max<int64_t>(1, wait / static_cast<int64_t>(targets.size()));
            // The savepoint takes back a try that was refused, its setting
            // and the locks it got with it; one that got them all keeps the
            // locks and gives the program's setting back.
            std::string attempt = "savepoint kvx_lock; set local lock_timeout = " + std::to_string(each);
            for (const Target& t : targets) attempt += "; LOCK TABLE " + t.name + " IN " + t.mode + " MODE";
            attempt += "; release savepoint kvx_lock" + giveBack;
            PgResultHolder tried(PgExec(*state, attempt.c_str()));
            if (Succeeded(tried.get(), PGRES_TUPLES_OK)) {
                *waitedMs = waited();
                answer = TableLock::kLocked;
                return true;
            }
            if (!TryRefused(tried.get())) connection.ThrowServerError(tried.release());
            PgResultHolder undone(PgExec(*state, "rollback to savepoint kvx_lock; release savepoint kvx_lock"));
            if (!Succeeded(undone.get(), PGRES_COMMAND_OK)) connection.ThrowServerError(undone.release());
            queued = queued || queue;
            if (!queue && !outwait) tryMs = std::min(tryMs * 2, longest);
            const int64_t pause = std::max<int64_t>(
                0, std::min({std::clamp(wait / 2, kShortestPauseMs, kLongestPauseMs), bound - waited()}));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    });
    return answer;
}

// The End's lock: its statement is "LOCK TABLE <name> IN <mode> MODE".
CDBMS::TableLock CPgSqlApi::LockTableInShortTries(const std::string& lockStatement,
                                                  const std::vector<std::string>& retypedColumns, int64_t* waitedMs) {
    const std::string start = "LOCK TABLE ";
    for (const ModeConflicts& m : kModes) {
        const std::string end = std::string(" IN ") + m.mode + " MODE";
        if (lockStatement.size() > start.size() + end.size() && lockStatement.rfind(start, 0) == 0 &&
            lockStatement.compare(lockStatement.size() - end.size(), end.size(), end) == 0)
            return LockTablesInTries(
                *this,
                {{lockStatement.substr(start.size(), lockStatement.size() - start.size() - end.size()), m.mode,
                  retypedColumns.empty() ? 0 : kLockReferencingTables | kLockReferencedTables, retypedColumns}},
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
