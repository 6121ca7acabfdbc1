// What both benchmarks share: the server from the PG* variables, the raw
// libpq side they are measured against, and the measurement of one piece of
// work.
#pragma once
#include <errno.h>
#include <libpq-fe.h>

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

struct Measure {
    double seconds = 1e30;
    uint64_t operations = 0;
    uint64_t roundTrips = 0;
};

// One run: the number of operations it did.
using Work = std::function<uint64_t()>;

inline Measure MeasureOnce(const Work& work) {
    Measure measure;
    const auto start = std::chrono::steady_clock::now();
    measure.operations = work();
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return measure;
}

// The best of rounds runs of each, taking turns, so that a change of the
// machine's load meets both alike; prints the time per operation of both
// and their ratio.
inline void ReportSideBySide(const char* what, const Work& driver, const Work& raw, int rounds, int width = 40) {
    Measure bestDriver, bestRaw;
    for (int round = 0; round < rounds; ++round) {
        Measure d = MeasureOnce(driver);
        if (d.seconds < bestDriver.seconds) bestDriver = d;
        Measure r = MeasureOnce(raw);
        if (r.seconds < bestRaw.seconds) bestRaw = r;
    }
    const auto perOp = [](const Measure& m) { return m.operations ? m.seconds / m.operations * 1e6 : 0.0; };
    const double d = perOp(bestDriver), r = perOp(bestRaw);
    std::printf("%-*s %9.3f us %9.3f us %6.3fx\n", width, what, d, r, r > 0 ? d / r : 0.0);
    std::fflush(stdout);
}

// A table of rows rows: "id" int primary key and text columns c2 to cN.
inline void CreateTextTable(PGconn* conn, const std::string& table, int columns, int rows) {
    std::string definition = "id int primary key";
    std::string values = "g";
    for (int c = 2; c <= columns; ++c) {
        definition += ", c" + std::to_string(c) + " text";
        values += ", 'value ' || g || ' of column " + std::to_string(c) + "'";
    }
    Exec(conn, "create table " + table + " (" + definition + ")");
    Exec(conn, "insert into " + table + " select " + values + " from generate_series(1, " + std::to_string(rows) + ") g");
    Exec(conn, "analyze " + table);
}

}  // namespace kvx_bench
