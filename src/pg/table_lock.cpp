// A table lock asked for in short tries, so that a lock that must wait for
// another program's transaction never makes the programs behind it wait
// as long: the server queues every later request that conflicts with a
// waiting one (every read, behind ACCESS EXCLUSIVE), and lets them through
// as soon as it is withdrawn.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/recorded_failure.h"

namespace {

// How long one try waits, and the pause after it in which the requests
// queued behind it are served.
constexpr int64_t kTryMs = 100;
constexpr int64_t kPauseMs = 50;

bool Succeeded(const PGresult* result, ExecStatusType expected) {
    return result && PQresultStatus(result) == expected;
}

bool LockTimedOut(const PGresult* result) {
    const char* code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return code && std::strcmp(code, "55P03") == 0;
}

}  // namespace

CDBMS::TableLock CPgSqlApi::LockTableInShortTries(const std::string& lockStatement, int64_t* waitedMs) {
    ClearErrorRecord();
    *waitedMs = 0;
    CConnectionState* state = m_CurrentState;
    if (!state || !state->connection || PQtransactionStatus(state->connection) != PQTRANS_INTRANS) {
        setError("A table can only be locked inside a transaction", 3, 0);
        return TableLock::kFailed;
    }
    // Servers before 9.3 have no lock_timeout: the lock waits as a plain
    // LOCK TABLE waits.
    if (PQserverVersion(state->connection) < 90300) return CDBMS::LockTableInShortTries(lockStatement, waitedMs);
    TableLock answer = TableLock::kFailed;
    RunRecordingFailure(*this, [&] {
        CWrapperStateGuard guard(m_Connection);
        m_Connection.m_State = state;
        // The program's lock_timeout, given back for the rest of the
        // transaction once the lock is held, and the server's limit on the
        // whole wait (both settings count in milliseconds; 0 sets none).
        PgResultHolder limits(PgExec(*state,
                                     "select current_setting('lock_timeout'), coalesce(min(setting::bigint), 0)"
                                     " from pg_catalog.pg_settings where name in ('lock_timeout', 'statement_timeout')"
                                     " and setting <> '0'"));
        if (!Succeeded(limits.get(), PGRES_TUPLES_OK) || PQntuples(limits.get()) != 1)
            m_Connection.ThrowServerError(limits.release());
        const std::string programTimeout = PgFieldText(limits.get(), 0, 0);
        const int64_t limit = std::strtoll(PgFieldText(limits.get(), 0, 1), nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        const auto waited = [&] {
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        };
        for (;;) {
            int64_t wait = kTryMs;
            if (limit > 0) {
                const int64_t sofar = waited();
                if (sofar >= limit) {
                    *waitedMs = sofar;
                    answer = TableLock::kGaveUp;
                    return true;
                }
                // Never 0, which would let the try wait without end.
                wait = std::min(wait, limit - sofar);
            }
            // The savepoint takes back a try that timed out, its setting
            // with it; one that got the lock keeps both.
            const std::string attempt = "savepoint kvx_lock; set local lock_timeout = " + std::to_string(wait) +
                                        "; " + lockStatement + "; release savepoint kvx_lock";
            PgResultHolder tried(PgExec(*state, attempt.c_str()));
            if (Succeeded(tried.get(), PGRES_COMMAND_OK)) {
                const char* values[1] = {programTimeout.c_str()};
                PgResultHolder back(PgExecParams(*state, "select pg_catalog.set_config('lock_timeout', $1, true)", 1,
                                                 nullptr, values, nullptr, nullptr, 0));
                if (!Succeeded(back.get(), PGRES_TUPLES_OK)) m_Connection.ThrowServerError(back.release());
                answer = TableLock::kLocked;
                return true;
            }
            if (!LockTimedOut(tried.get())) m_Connection.ThrowServerError(tried.release());
            PgResultHolder undone(PgExec(*state, "rollback to savepoint kvx_lock; release savepoint kvx_lock"));
            if (!Succeeded(undone.get(), PGRES_COMMAND_OK)) m_Connection.ThrowServerError(undone.release());
            int64_t pause = kPauseMs;
            if (limit > 0) pause = std::max<int64_t>(0, std::min(pause, limit - waited()));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    });
    return answer;
}
