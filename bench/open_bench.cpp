// Opens and closes of a table through its ".int" file, as a program makes
// them at its start, in each table-definition mode: IntFile (nothing kept:
// the ".int" and the catalogue at every open), Cached (the process's cache)
// and TdFile (a ".td" file beside the ".int"). The first open of each mode
// reads the catalogue and keeps the definition; the measured ones take it
// from there. For each mode it prints the opens per second (an open and its
// close; best of the rounds) and the server round trips per open over all
// rounds, and the time of an open whose connection asks its stamps anew
// (after the driver forgot stored definitions). Then the same in a schema
// beside 3,000 other tables.
//
//   kvx_open_bench [opens]   (default 1000 a round; PG* variables name the server)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "host_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/td_retrieval.h"
#include "pg/connection_calls.h"
#include "runtime/driver_state.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr int kOtherTables = 3000;

class Bench {
public:
    explicit Bench(int opens) : opens_(opens) {}

    int Run() {
        schema_ = StartRunSchema(&raw_, "kvx_open_bench_");
        const std::string cust = schema_ + ".cust";
        Exec(raw_, "create sequence " + cust + "_dfseq");
        Exec(raw_, "create table " + cust + " (\"RECNUM\" int8 not null default nextval('" + cust +
                       "_dfseq'), code int4, name varchar(20), city varchar(20), amount numeric(10,2), born date)");
        Exec(raw_, "create unique index on " + cust + " (\"RECNUM\")");
        Exec(raw_, "create index on " + cust + " (code, \"RECNUM\")");
        Exec(raw_, "create index on " + cust + " (name, \"RECNUM\")");
        root_ = LoginThroughHost("kvx_open_bench_", runtime_);
        const fs::path data = root_ / "data";
        fs::create_directories(data);
        std::ofstream(data / "cust.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << Env("PGHOST", "localhost")
                                         << "\nDB_NAME " << Env("PGDATABASE", "postgres") << "\nSCHEMA_NAME "
                                         << schema_ << "\nPG_NAMESPACE " << schema_
                                         << "\nTABLE_NAME cust\nNUMBER_DF_FIELDS 5\n\n"
                                         << "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n\n"
                                         << "INDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 2\n\n";
        runtime_.SetOpenPath(data.string());

        MeasureModes("");
        // The same beside 3,000 other tables: what an open costs must not
        // grow with tables the program never opens.
        Exec(raw_, "do $$ begin for i in 1.." + std::to_string(kOtherTables) + " loop execute format('create table " +
                       schema_ + ".other_%s (id int primary key, name varchar(20))', i); end loop; end $$");
        MeasureModes(" +3000 tables");
        // Dropped a hundred a transaction: the schema's drop at the end
        // would lock them all at once.
        for (int first = 1; first <= kOtherTables; first += 100)
            Exec(raw_, "do $$ begin for i in " + std::to_string(first) + ".." + std::to_string(first + 99) +
                           " loop execute format('drop table " + schema_ + ".other_%s', i); end loop; end $$");
        EndHostRun(raw_, schema_, root_);
        return 0;
    }

private:
    void MeasureModes(const std::string& beside) {
        std::printf("%-36s %14s %14s %16s %18s\n", ("definitions" + beside).c_str(), "opens/s", "round trips",
                    "trips/open", "asked anew ms/open");
        const struct {
            const char* name;
            uint32_t mode;
        } modes[] = {{"none (IntFile)", kTableDefinitionIntFile},
                     {"Cached", kTableDefinitionCached},
                     {"TdFile", kTableDefinitionTdFile}};
        for (const auto& m : modes) {
            GetDriverState()->tableDefinitionMode = m.mode;
            OpenAndClose();  // reads the catalogue and keeps the definition
            double best = 1e30;
            uint64_t trips = 0;
            for (int round = 0; round < kRounds; ++round) {
                const uint64_t before = PgRoundTripTotal();
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < opens_; ++i) OpenAndClose();
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                trips += PgRoundTripTotal() - before;
                if (seconds < best) best = seconds;
            }
            // An open whose connection asks its stamps anew (as after the
            // driver forgot stored definitions, or a reconnection).
            const int anew = std::max(1, std::min(opens_, 50));
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < anew; ++i) {
                NoteStoredDefinitionsForgotten();
                OpenAndClose();
            }
            const double anewMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / anew;
            std::printf("%-36s %14.0f %14llu %16.3f %18.2f\n", m.name, opens_ / best,
                        static_cast<unsigned long long>(trips),
                        static_cast<double>(trips) / (static_cast<double>(opens_) * kRounds), anewMs);
            std::fflush(stdout);
        }
    }

    void OpenAndClose() {
        const int32_t handle = runtime_.AllocateHandle();
        int32_t passed = handle;
        runtime_.ClearError();
        DBDK_FileOpen("cust", 0, &passed);
        if (!runtime_.FileData(handle) || runtime_.LastError() != 0) Fail("open: " + runtime_.LastErrorText());
        DBDK_FileClose(handle, 0);
        runtime_.ReleaseHandle(handle);
    }

    int opens_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    fs::path root_;
    kvxhost::Runtime runtime_;
};

}  // namespace

int main(int argc, char** argv) {
    const int opens = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (opens < 1) Fail("at least one open");
    return Bench(opens).Run();
}
