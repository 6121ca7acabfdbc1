#include "pg/connection_calls.h"

#include <atomic>

namespace {

std::atomic<uint64_t> g_RoundTrips{0};

}  // namespace

uint64_t PgRoundTripTotal() { return g_RoundTrips.load(std::memory_order_relaxed); }

void CountRoundTrip(CConnectionState& state) {
    ++state.roundTrips;
    g_RoundTrips.fetch_add(1, std::memory_order_relaxed);
}

PGconn* PgConnect(CConnectionState& state, const char* connectionText) {
    CountRoundTrip(state);
    state.connection = PQconnectdb(connectionText);
    return state.connection;
}

void PgReset(CConnectionState& state) {
    CountRoundTrip(state);
    PQreset(state.connection);
    // A new session has none of the old one's descriptors.
    state.openLobs.clear();
}

PGresult* PgExec(CConnectionState& state, const char* statement) {
    CountRoundTrip(state);
    return PQexec(state.connection, statement);
}

PGresult* PgPrepare(CConnectionState& state, const char* name, const char* statement, int parameterCount,
                    const Oid* parameterTypes) {
    CountRoundTrip(state);
    return PQprepare(state.connection, name, statement, parameterCount, parameterTypes);
}

PGresult* PgExecPrepared(CConnectionState& state, const char* name, int parameterCount,
                         const char* const* values, const int* lengths, const int* formats, int resultFormat) {
    CountRoundTrip(state);
    return PQexecPrepared(state.connection, name, parameterCount, values, lengths, formats, resultFormat);
}

PGresult* PgExecParams(CConnectionState& state, const char* statement, int parameterCount,
                       const Oid* parameterTypes, const char* const* values, const int* lengths,
                       const int* formats, int resultFormat) {
    CountRoundTrip(state);
    return PQexecParams(state.connection, statement, parameterCount, parameterTypes, values, lengths, formats,
                        resultFormat);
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
    if (sent > 0 && PQpipelineSync(connection)) {
        for (int i = 0; i < sent; ++i) {
            results[i] = PQgetResult(connection);
            if (!results[i]) break;
            // Each statement's results end with a null.
            while (PGresult* extra = PQgetResult(connection)) PQclear(extra);
        }
        // The sync's own result; none when the connection broke.
        PQclear(PQgetResult(connection));
    }
    if (!PQexitPipelineMode(connection)) {
        while (PGresult* left = PQgetResult(connection)) PQclear(left);
        PQexitPipelineMode(connection);
    }
}

PGresult* PgDescribePrepared(CConnectionState& state, const char* name) {
    CountRoundTrip(state);
    return PQdescribePrepared(state.connection, name);
}

int PgSetClientEncoding(CConnectionState& state, const char* encoding) {
    CountRoundTrip(state);
    return PQsetClientEncoding(state.connection, encoding);
}
