#include "pg/connection_calls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "pg/session_settings_kept.h"
#include "platform/process_info.h"

namespace {

std::atomic<uint64_t> g_RoundTrips{0};

// Calls of PQgetResult that one pipeline of three queries can take: a
// result and a null for each, the sync's result, and what a connection that
// ends on the way adds.
constexpr int kMostPipelineReads = 16;

// Reads the answers of a pipeline of sent queries up to its sync; each
// query's results end with a null, the sync's result with none. The first
// result of a query goes to its place; the others, and any after the last
// query (a terminated backend's FATAL where the sync's answer was due, or
// libpq's note of the lost connection), are dropped: the connection's status
// tells of them. Stopping at the first null would leave libpq busy in the
// pipeline, the connection neither usable nor known to be lost.
void ReadToSync(PGconn* connection, int sent, PGresult** results) {
    int query = 0;
    bool endedOne = false;
    for (int read = 0; read < kMostPipelineReads; ++read) {
        PGresult* result = PQgetResult(connection);
        if (!result) {
            // Two nulls in a row: nothing more will come.
            if (endedOne || PQstatus(connection) == CONNECTION_BAD) return;
            endedOne = true;
            ++query;
            continue;
        }
        endedOne = false;
        if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            return;
        }
        if (query < sent && !results[query]) {
            results[query] = result;
        } else {
            PQclear(result);
        }
    }
}

// A connection libpq cannot take out of pipeline mode serves no statement
// any more. Its socket is shut so that libpq finds it ended, as when the
// server went away: the driver answers a lost connection and makes it again
// (which leaves pipeline mode too).
void DropConnection(PGconn* connection) {
    const int socket = PQsocket(connection);
    if (PQstatus(connection) == CONNECTION_BAD || socket < 0) return;
    shutdown(socket, SHUT_RDWR);
    // What was still on its way in is read first; the end comes after it.
    for (int read = 0; read < kMostPipelineReads && PQstatus(connection) != CONNECTION_BAD; ++read)
        if (!PQconsumeInput(connection)) break;
}

// What a server said outside any statement (a terminated backend's FATAL
// arrives so), which libpq hands to the notice receiver.
struct IdleNotices {
    std::string text;
    bool fatal = false;  // the server ends the connection
};

void KeepNotice(void* kept, const PGresult* notice) {
    IdleNotices& notices = *static_cast<IdleNotices*>(kept);
    if (const char* text = PQresultErrorMessage(notice)) notices.text += text;
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    notices.fatal = notices.fatal || (severity && std::string(severity) == "FATAL");
}

// Reads on to the end that the idle connection's socket already shows.
constexpr int kMostIdleReads = 4;

// PQexec's wait for the last result of what was sent, except that the
// server's own error on a session it ended (a terminated backend's FATAL)
// is kept over libpq's note of the end that follows it: its SQLSTATE tells
// whether the statement could have been committed.
PGresult* LastResult(PGconn* connection) {
    PGresult* last = nullptr;
    while (PGresult* result = PQgetResult(connection)) {
        const bool ended = PQstatus(connection) == CONNECTION_BAD;
        if (ended && last && PQresultStatus(last) == PGRES_FATAL_ERROR &&
            PQresultErrorField(last, PG_DIAG_SQLSTATE) && !PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
            PQclear(result);
            break;
        }
        PQclear(last);
        last = result;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH || ended) break;
    }
    return last;
}

// Sends with send as PQexec would (what an earlier call left unread is
// dropped first), and answers the last result as LastResult; in pipeline
// mode, where PQexec refuses, fallback answers.
template <typename Send, typename Fallback>
PGresult* ExecKeepingServerEnd(PGconn* connection, Send send, Fallback fallback) {
    if (!connection || PQpipelineStatus(connection) != PQ_PIPELINE_OFF) return fallback();
    while (PGresult* left = PQgetResult(connection)) {
        const ExecStatusType status = PQresultStatus(left);
        PQclear(left);
        // A copy left open is PQexec's to end, as it always did.
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) return fallback();
        if (PQstatus(connection) == CONNECTION_BAD) break;
    }
    if (!send()) return nullptr;
    return LastResult(connection);
}

}  // namespace

bool PgLostWhileIdle(PGconn* connection, std::string* reason) {
    if (!connection) return false;
    if (PQstatus(connection) == CONNECTION_BAD) {
        if (reason) *reason = PQerrorMessage(connection);
        return true;
    }
    if (PQisBusy(connection) || PQpipelineStatus(connection) != PQ_PIPELINE_OFF) return false;
    const int socket = PQsocket(connection);
    if (socket < 0) return false;
    // Asked before the statements that do not pass the driver's calls (the
    // embedded SQL's), and before what arrived is read, which may be the
    // end: the transaction is noted while libpq still tells it.
    PgNoteTransactionOf(connection);
    pollfd ready{socket, POLLIN, 0};
    // The common case: nothing arrived while idle, one system call.
    if (poll(&ready, 1, 0) <= 0) return false;
    IdleNotices notices;
    // The driver's connections keep libpq's own receiver (whose argument is
    // none) and set only the notice processor, which that receiver calls:
    // it goes back as it was.
    const PQnoticeReceiver kept = PQsetNoticeReceiver(connection, KeepNotice, &notices);
    for (int read = 0; read < kMostIdleReads && PQstatus(connection) != CONNECTION_BAD; ++read) {
        ready.revents = 0;
        if (read > 0 && poll(&ready, 1, 0) <= 0) break;
        if (!PQconsumeInput(connection)) break;
    }
    PQsetNoticeReceiver(connection, kept, nullptr);
    // A FATAL is the server's last word, whether or not the end of the
    // connection came behind it yet.
    if (PQstatus(connection) != CONNECTION_BAD && !notices.fatal) return false;
    if (reason) *reason = notices.text + PQerrorMessage(connection);
    return true;
}

uint64_t PgRoundTripTotal() { return g_RoundTrips.load(std::memory_order_relaxed); }

void PgNoteTransaction(CConnectionState& state) {
    if (!state.connection || PQstatus(state.connection) != CONNECTION_OK) return;
    const PGTransactionStatusType status = PQtransactionStatus(state.connection);
    const bool open = status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
    // A transaction is the program's when it began after an exchange of the
    // driver's made outside any of its own: the driver counts its begin
    // before sending it, and its commit's end after.
    if (!open) {
        state.programTransactionOpen = false;
    } else if (!state.transactionSeenOpen) {
        state.programTransactionOpen = state.driverCountSeen == 0;
        ++state.transactionsSeen;
    }
    state.transactionSeenOpen = open;
    state.driverCountSeen = state.transactionCount;
}

void CountRoundTrip(CConnectionState& state) {
    // Every exchange passes here first.
    PgLetGoIfInherited(state);
    PgNoteTransaction(state);
    ++state.roundTrips;
    g_RoundTrips.fetch_add(1, std::memory_order_relaxed);
}

PGconn* PgConnect(CConnectionState& state, const char* connectionText) {
    CountRoundTrip(state);
    state.connection = PQconnectdb(connectionText);
    state.process = CurrentProcessId();
    state.stampsKnown = false;  // perhaps another server under the name
    WatchSessionCommands(state.connection);
    return state.connection;
}

void PgReset(CConnectionState& state) {
    CountRoundTrip(state);
    // Made anew, the connection is this process's (PQreset's close of the
    // old one went into the swapped socket of an inherited one).
    if (state.connection) PQreset(state.connection);
    state.process = CurrentProcessId();
    // A new session has none of the old one's descriptors, nor a
    // transaction.
    state.openLobs.clear();
    state.joinedProgramTransaction = false;
    state.programTransactionOpen = false;
    state.transactionSeenOpen = false;
    state.driverCountSeen = 0;
    // The server may have been replaced, or its tables changed, meanwhile.
    state.stampsKnown = false;
}

void PgFinish(CConnectionState& state) {
    PgLetGoIfInherited(state);
    if (state.connection) PQfinish(state.connection);
    state.connection = nullptr;
}

PGresult* PgExec(CConnectionState& state, const char* statement) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    return ExecKeepingServerEnd(
        connection, [&] { return PQsendQuery(connection, statement); },
        [&] { return PQexec(connection, statement); });
}

PGresult* PgPrepare(CConnectionState& state, const char* name, const char* statement, int parameterCount,
                    const Oid* parameterTypes) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    return ExecKeepingServerEnd(
        connection, [&] { return PQsendPrepare(connection, name, statement, parameterCount, parameterTypes); },
        [&] { return PQprepare(connection, name, statement, parameterCount, parameterTypes); });
}

PGresult* PgExecPrepared(CConnectionState& state, const char* name, int parameterCount,
                         const char* const* values, const int* lengths, const int* formats, int resultFormat) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    return ExecKeepingServerEnd(
        connection,
        [&] {
            return PQsendQueryPrepared(connection, name, parameterCount, values, lengths, formats, resultFormat);
        },
        [&] { return PQexecPrepared(connection, name, parameterCount, values, lengths, formats, resultFormat); });
}

PGresult* PgExecParams(CConnectionState& state, const char* statement, int parameterCount,
                       const Oid* parameterTypes, const char* const* values, const int* lengths,
                       const int* formats, int resultFormat) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    return ExecKeepingServerEnd(
        connection,
        [&] {
            return PQsendQueryParams(connection, statement, parameterCount, parameterTypes, values, lengths, formats,
                                     resultFormat);
        },
        [&] {
            return PQexecParams(connection, statement, parameterCount, parameterTypes, values, lengths, formats,
                                resultFormat);
        });
}

void PgExecBetween(CConnectionState& state, const char* begin, const char* statement, const char* end,
                   PGresult* results[3]) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    results[0] = results[1] = results[2] = nullptr;
    if (!PQenterPipelineMode(connection)) return;
    const char* const texts[3] = {begin, statement, end};
    int sent = 0;
    while (sent < 3 && PQsendQueryParams(connection, texts[sent], 0, nullptr, nullptr, nullptr, nullptr, 0)) ++sent;
    // What was queued goes out and is read back even when a send failed.
    if (sent > 0 && PQpipelineSync(connection)) ReadToSync(connection, sent, results);
    if (!PQexitPipelineMode(connection)) DropConnection(connection);
}

void PgExecPreparedBetween(CConnectionState& state, const char* begin, const char* name, int parameterCount,
                           const char* const* values, const int* lengths, const int* formats, const char* end,
                           PGresult* results[3]) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    results[0] = results[1] = results[2] = nullptr;
    if (!PQenterPipelineMode(connection)) return;
    int sent = 0;
    if (PQsendQueryParams(connection, begin, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        ++sent;
        if (PQsendQueryPrepared(connection, name, parameterCount, values, lengths, formats, 0)) {
            ++sent;
            if (PQsendQueryParams(connection, end, 0, nullptr, nullptr, nullptr, nullptr, 0)) ++sent;
        }
    }
    if (sent > 0 && PQpipelineSync(connection)) ReadToSync(connection, sent, results);
    if (!PQexitPipelineMode(connection)) DropConnection(connection);
}

void PgExecTakingId(CConnectionState& state, const char* statement, PGresult* results[2]) {
    CountRoundTrip(state);
    PGconn* connection = state.connection;
    results[0] = results[1] = nullptr;
    if (!PQenterPipelineMode(connection)) return;
    int sent = 0;
    if (PQsendQueryParams(connection, "select txid_current_if_assigned()", 0, nullptr, nullptr, nullptr, nullptr,
                          0)) {
        ++sent;
        // The id goes out before the statement runs.
        if (PQsendFlushRequest(connection) &&
            PQsendQueryParams(connection, statement, 0, nullptr, nullptr, nullptr, nullptr, 0))
            ++sent;
    }
    if (sent > 0 && PQpipelineSync(connection)) ReadToSync(connection, sent, results);
    if (!PQexitPipelineMode(connection)) DropConnection(connection);
}

PGresult* PgDescribePrepared(CConnectionState& state, const char* name) {
    CountRoundTrip(state);
    return PQdescribePrepared(state.connection, name);
}

int PgSetClientEncoding(CConnectionState& state, const char* encoding) {
    CountRoundTrip(state);
    return PQsetClientEncoding(state.connection, encoding);
}
