// What both benchmarks share: the server from the PG* variables, the raw
// libpq side they are measured against, and the measurement of one piece of
// work.
#pragma once
#include <errno.h>
#include <libpq-fe.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kvx_bench {

inline std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Ends the run with a line naming the program.
[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// A libpq connection to the PG* server with its notices silenced.
inline PGconn* ConnectRaw() {
    PGconn* conn = PQconnectdb("");
    if (PQstatus(conn) != CONNECTION_OK) Fail(std::string("connect: ") + PQerrorMessage(conn));
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return conn;
}

inline void Exec(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
        Fail(sql + ": " + PQerrorMessage(conn));
    PQclear(result);
}

// parameters: how many the statement takes, 0 to let the server infer them.
inline void Prepare(PGconn* conn, const char* name, const std::string& sql, int parameters = 0) {
    PGresult* result = PQprepare(conn, name, sql.c_str(), parameters, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) Fail(sql + ": " + PQerrorMessage(conn));
    PQclear(result);
}

inline PGresult* RunPrepared(PGconn* conn, const char* name, const std::vector<const char*>& values) {
    PGresult* result =
        PQexecPrepared(conn, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail(std::string(name) + ": " + PQerrorMessage(conn));
    return result;
}

// A schema holding table t: an int key and columns - 1 texts, rows rows.
inline void CreateWideTable(PGconn* conn, const std::string& schema, int columnCount, int rows) {
    Exec(conn, "create schema " + schema);
    std::string columns = "id int primary key";
    std::string values = "g";
    for (int c = 2; c <= columnCount; ++c) {
        columns += ", c" + std::to_string(c) + " text";
        values += ", 'value ' || g || ' of column " + std::to_string(c) + "'";
    }
    Exec(conn, "create table " + schema + ".t (" + columns + ")");
    Exec(conn, "insert into " + schema + ".t select " + values + " from generate_series(1, " + std::to_string(rows) +
                   ") g");
    Exec(conn, "analyze " + schema + ".t");
}

// A new raw connection and, on it, an empty schema of the run's own (prefix
// and the process id), the server's notices kept to warnings: the schema's name.
inline std::string StartRunSchema(PGconn** raw, const std::string& prefix) {
    *raw = ConnectRaw();
    const std::string schema = prefix + std::to_string(getpid());
    Exec(*raw, "set client_min_messages = warning");
    Exec(*raw, "create schema " + schema);
    return schema;
}

// A new raw connection, and on it the wide table t in a schema of the run's
// own (prefix and the process id): the schema's name.
inline std::string StartWideTableRun(PGconn** raw, const std::string& prefix, int columnCount, int rows) {
    *raw = ConnectRaw();
    const std::string schema = prefix + std::to_string(getpid());
    CreateWideTable(*raw, schema, columnCount, rows);
    return schema;
}

// What a bench over the wide table keeps: its row count, the raw
// connection, the run's schema and the sink that keeps reads from being
// optimised away.
class WideTableBench {
protected:
    explicit WideTableBench(int rows) : rows_(rows) {}

    // The wide table as statements name it.
    std::string T() const { return schema_ + ".t"; }

    int rows_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    unsigned sink_ = 0;
};

// The end of a run on the raw side: its schema dropped, the connection closed.
inline void DropSchemaAndClose(PGconn* raw, const std::string& schema) {
    Exec(raw, "drop schema " + schema + " cascade");
    PQfinish(raw);
}

// Reads every column of every row of a prepared statement's result: the rows.
inline uint64_t ScanPrepared(PGconn* conn, const char* name, int columnCount, unsigned& sink) {
    PGresult* result = RunPrepared(conn, name, {});
    const int rows = PQntuples(result);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columnCount; ++c) sink += PQgetvalue(result, r, c)[0];
    PQclear(result);
    return static_cast<uint64_t>(rows);
}

struct Measure {
    double seconds = 1e30;
    uint64_t operations = 0;
    uint64_t roundTrips = 0;
    double cpuSeconds = 0;  // this process's processor time, the server's left out
};

// This process's processor time so far, in seconds.
inline double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The middle value (0 for none).
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// One run: the number of operations it did.
using Work = std::function<uint64_t()>;

inline Measure Once(const Work& work) {
    Measure measure;
    const auto start = std::chrono::steady_clock::now();
    measure.operations = work();
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return measure;
}

// The best of rounds runs of each, taking turns, so that a change of the
// machine's load meets both alike; prints the time per operation of both
// and their ratio in a column of the given width, and with a round-trip
// counter our round trips per operation.
inline void ReportPair(const char* what, int width, int rounds, const Work& ours, const Work& raw,
                       uint64_t (*roundTrips)() = nullptr) {
    Measure bestOurs, bestRaw;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t trips = roundTrips ? roundTrips() : 0;
        Measure o = Once(ours);
        if (roundTrips) o.roundTrips = roundTrips() - trips;
        if (o.seconds < bestOurs.seconds) bestOurs = o;
        Measure r = Once(raw);
        if (r.seconds < bestRaw.seconds) bestRaw = r;
    }
    const auto perOp = [](const Measure& m) { return m.operations ? m.seconds / m.operations * 1e6 : 0.0; };
    const double o = perOp(bestOurs), r = perOp(bestRaw);
    std::printf("%-*s %9.3f us %9.3f us %6.3fx", width, what, o, r, r > 0 ? o / r : 0.0);
    if (roundTrips && bestOurs.operations)
        std::printf(" %8.2f", static_cast<double>(bestOurs.roundTrips) / static_cast<double>(bestOurs.operations));
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace kvx_bench
