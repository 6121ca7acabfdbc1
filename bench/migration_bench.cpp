// Moving a data file into a server table, 100,000 records by default:
//  - the COPY road (CALL_DRIVER 85, data file to table by name);
//  - the insert road (CALL_DRIVER 21, one save per record);
//  - raw libpq COPY of the same rows as CSV text into a table of the same
//    shape, the floor both are measured against.
// Each road starts from an empty table and runs several times; the best
// time counts (the machine's other work only ever adds). Prints the time,
// the ratio to raw COPY and the round trips per run.
//
//   kvx_migration_bench [records] [runs]   (default 100000 and 3; PG* variables name the server)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host_login.h"
#include "kvx/driver_entries.h"
#include "kvx/driver_func_table.h"
#include "lib/data_files.h"
#include "lib/runtime.h"
#include "pg/connection_calls.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

// The CALL_DRIVER function numbers of the two driver roads, passed as the last argument of
// DBDK_Driver.
constexpr int32_t kCopyByName = 85;
constexpr int32_t kInsertCopy = 21;

struct Figures {
    double seconds = 0;
    uint64_t trips = 0;
};

// The same record number always yields the same five values, which feed both the data file and the
// CSV, so every road loads identical rows. For record 21 the values are "Müller 21", "city 21",
// "-21.21", "2001-02-22" and the quoted note. Every 5th city and every 11th date are empty.
std::vector<std::string> RecordValues(int i) {
    const std::string n = std::to_string(i);
    return {i % 7 == 0 ? "Müller " + n : "name " + n, i % 5 == 0 ? "" : "city " + std::to_string(i % 300),
            (i % 3 == 0 ? "-" : "") + std::to_string(i % 100000) + "." + std::to_string(i % 100),
            i % 11 == 0 ? "" : "2001-02-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1),
            "note " + n + " with a \"quoted\" word"};
}

// The same values as CSV lines with the record number first; an empty date
// or amount is NULL.
std::string CsvText(int records) {
    std::string text;
    for (int i = 1; i <= records; ++i) {
        const std::vector<std::string> v = RecordValues(i);
        std::string note = v[4];
        // Each quote is doubled, and the search resumes two past it to step over the pair it just
        // made, so `a "quoted" word` becomes `a ""quoted"" word`.
        for (size_t at = note.find('"'); at != std::string::npos; at = note.find('"', at + 2)) note.insert(at, "\"");
        // The name, city and note are quoted, so an empty city arrives as an empty string. The
        // amount and date are unquoted, so an empty one reads as NULL.
        text += std::to_string(i) + ",\"" + v[0] + "\",\"" + v[1] + "\"," + v[2] + "," + v[3] + ",\"" + note + "\"\n";
    }
    return text;
}

class Bench {
public:
    Bench(int records, int runs) : records_(records), runs_(runs) {}

    int Run() {
        schema_ = StartRunSchema(&raw_, "kvx_migration_bench_");
        // The RECNUM default draws from this sequence, so the sequence must exist before the
        // table.
        Exec(raw_, "create sequence " + Q() + "_dfseq");
        Exec(raw_, "create table " + Q() + " (\"RECNUM\" int8 not null default nextval('" + Q() +
                       "_dfseq'), name varchar(30) not null default '', city varchar(20), amount numeric(8,2),"
                       " born date, note text)");
        Exec(raw_, "create unique index on " + Q() + " (\"RECNUM\")");
        DefineDataFile();
        root_ = LoginThroughHost("kvx_migration_bench_", runtime_);
        DriverFuncTable* table = nullptr;
        char prefix[6];
        // The driver's entry table is handed to the runtime after the login, before any road calls
        // through it.
        dfDLLGetFuncTable(&table, prefix);
        runtime_.SetDriverEntries(&table->entries);

        // Raw COPY runs first, and its time is the denominator of every printed ratio; the raw row
        // itself always prints 1.00x.
        const Figures raw = RawCopy();
        const Figures copy = CopyRoad();
        const Figures insert = InsertRoad();
        std::printf("%d records into an empty table, best of %d runs\n", records_, runs_);
        std::printf("%-32s %10s %8s %12s\n", "road", "time", "ratio", "round trips");
        Print("raw libpq COPY (CSV)", raw, raw);
        Print("CALL_DRIVER 85 (COPY road)", copy, raw);
        Print("CALL_DRIVER 21 (insert road)", insert, raw);

        DBDK_Logout("");
        DBDK_Deinitialize();
        DropRunSchema(raw_, schema_, root_);
        return 0;
    }

private:
    std::string Q() const { return schema_ + ".people"; }

    void DefineDataFile() {
        kvxhost::DataFileBuilder b("people");
        b.Field("name", kvxhost::kFieldAscii, 30)
            .Field("city", kvxhost::kFieldAscii, 20)
            .Field("amount", kvxhost::kFieldNumeric, 8, 2)
            .Field("born", kvxhost::kFieldDate, 6)
            .Field("note", kvxhost::kFieldText, 200)
            .Index({{1}});
        for (int i = 1; i <= records_; ++i) b.Record(RecordValues(i));
        // The records are built into the runtime's data file before any timing, so building them
        // never counts against the driver roads.
        runtime_.dataFiles().Define(b);
    }

    void Empty() { Exec(raw_, "truncate " + Q()); }

    void Check(const char* what, int32_t result) {
        // A negative driver result and a runtime error both fail the run, and the raw road passes
        // 0 so that only the row count is tested.
        if (result < 0 || runtime_.LastError() != 0)
            Fail(std::string(what) + ": " + std::to_string(runtime_.LastError()) + " " + runtime_.LastErrorText());
        const std::string sql = "select count(*) from " + Q();
        PGresult* r = PQexec(raw_, sql.c_str());
        const int rows = std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
        // Every road must land exactly records_ rows into a table emptied just before it.
        if (rows != records_) Fail(std::string(what) + ": " + std::to_string(rows) + " rows landed");
    }

    // The best of runs_ runs; each road's own check follows every run.
    template <class Work, class After>
    Figures Measure(const Work& work, bool driverTrips, const After& after) {
        Figures best;
        for (int run = 0; run < runs_; ++run) {
            // Truncating, clearing the error and the after-check all run outside the timed span.
            Empty();
            runtime_.ClearError();
            Figures f;
            const uint64_t trips = PgRoundTripTotal();
            const auto start = std::chrono::steady_clock::now();
            // The work's return is the raw road's own trip count. For driver roads it is replaced
            // by the shared counter's difference.
            f.trips = work();
            f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (driverTrips) f.trips = PgRoundTripTotal() - trips;
            after();
            // The first run seeds best, because a default time of 0 would otherwise never be
            // beaten.
            if (run == 0 || f.seconds < best.seconds) best = f;
        }
        return best;
    }

    Figures RawCopy() {
        // The CSV is built once, outside the timed runs, and each run sends the same text.
        const std::string csv = CsvText(records_);
        const Figures f = Measure(
            [&]() -> uint64_t {
                const std::string sql = "copy " + Q() + " (\"RECNUM\", name, city, amount, born, note) from stdin csv";
                PGresult* r = PQexec(raw_, sql.c_str());
                if (PQresultStatus(r) != PGRES_COPY_IN) Fail(sql + ": " + PQerrorMessage(raw_));
                PQclear(r);
                // All the rows go in one PQputCopyData call, followed by the end of the data.
                if (PQputCopyData(raw_, csv.data(), static_cast<int>(csv.size())) != 1 || PQputCopyEnd(raw_, nullptr) != 1)
                    Fail(std::string("copy data: ") + PQerrorMessage(raw_));
                r = PQgetResult(raw_);
                if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(std::string("copy: ") + PQerrorMessage(raw_));
                PQclear(r);
                while ((r = PQgetResult(raw_))) PQclear(r);
                return 2;  // the COPY statement, then the data and its end
            },
            false, [&] { Check("raw copy", 0); });
        return f;
    }

    std::string TableName() const {
        return "//" + Env("PGHOST", "localhost") + "/" + Env("PGDATABASE", "postgres") + "*" + schema_ + "*people=5";
    }

    Figures CopyRoad() {
        int32_t result = 0;
        const Figures f = Measure(
            [&]() -> uint64_t {
                std::string text = "people||KVX_PG:" + TableName();
                // This road opens nothing itself: the text names the data file and the target
                // table, and handle 0 is passed.
                result = DBDK_Driver(0, "KVX_PG", text.data(), nullptr, 0, nullptr, kCopyByName);
                return 0;
            },
            true, [&] { Check("CALL_DRIVER 85", result); });
        return f;
    }

    Figures InsertRoad() {
        int32_t result = 0;
        const Figures f = Measure(
            [&]() -> uint64_t {
                int32_t source = 0;
                // Both opens and closes sit inside the timed span, so this road's time includes
                // opening and closing the source and the target.
                kvxhost::Runtime::Table()->FileOpen("people", 0, &source);
                int32_t table = runtime_.AllocateHandle();
                DBDK_FileOpen(TableName().c_str(), 0, &table);
                std::string src = std::to_string(source);
                // The source is passed by its handle number as text, and the record count carries
                // a leading minus sign, so 100,000 records pass "-100000".
                std::string count = "-" + std::to_string(records_);
                result = DBDK_Driver(table, "KVX_PG", src.data(), count.data(), 0, nullptr, kInsertCopy);
                DBDK_FileClose(table, 0);
                runtime_.ReleaseHandle(table);
                kvxhost::Runtime::Table()->FileClose(source);
                return 0;
            },
            true, [&] { Check("CALL_DRIVER 21", result); });
        return f;
    }

    void Print(const char* road, const Figures& f, const Figures& raw) {
        std::printf("%-32s %8.1f ms %7.2fx %12llu\n", road, f.seconds * 1e3, raw.seconds > 0 ? f.seconds / raw.seconds : 0,
                    static_cast<unsigned long long>(f.trips));
        std::fflush(stdout);
    }

    int records_;
    int runs_;
    kvxhost::Runtime runtime_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Zero or negative values are refused, because with no records or no runs there is nothing to
    // measure or check.
    if (records < 1 || runs < 1) Fail("records and runs must be 1 or more");
    return Bench(records, runs).Run();
}
