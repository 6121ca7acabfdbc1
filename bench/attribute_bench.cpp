// Attribute reads as the runtime makes them while it uses an open file: one
// million DBDK_AttributeGetNumeric calls on the field count (111), a field's
// length (203) and its name (207), tracing off, through the driver's own
// function table, beside the table's empty function called the same way.
// The name has no numeric answer: 207 takes the unsupported path, which asks
// the runtime whether to report it, so that path is measured too.
// Prints the time per call (best of five runs) and the server round trips
// over all runs: none is the right answer, all three come from the record.
// A last line reads the row count (104), which asks the server each time,
// to show that the round trips are counted.
//
//   kvx_attribute_bench [calls]   (PG* variables name the server)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "kvx/driver_func_table.h"
#include "lib/runtime.h"
#include "pg/connection_calls.h"
#include "runtime/driver_state.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

constexpr int kRounds = 5;  // each figure is the best of these
constexpr int32_t kFields = 4;
constexpr int32_t kAttributes[] = {111, 203, 207};

// Keeps the compiler from dropping the calls whose answers are unused.
volatile int64_t g_sink = 0;

class Bench {
public:
    explicit Bench(int calls) : calls_(calls) {}

    int Run() {
        PGconn* raw = ConnectRaw();
        schema_ = "kvx_attribute_bench_" + std::to_string(getpid());
        Exec(raw, "set client_min_messages = warning");
        Exec(raw, "create schema " + schema_);
        Exec(raw, "create table " + schema_ +
                      ".t (code int4 primary key, name varchar(20), amount numeric(8,2), born date)");
        char prefix[6] = {};
        dfDLLGetFuncTable(&table_, prefix);
        Open();

        std::printf("%-40s %10s %12s %12s\n", "work", "ns/call", "round trips", "trips/call");
        const auto attributes = [this] {
            int64_t sum = 0;
            for (int i = 0; i < calls_; ++i) {
                const int32_t id = kAttributes[i % 3];
                sum += entries().AttributeGetNumeric(handle_, id == 111 ? 0 : 1 + i % kFields, 0, id, 0);
            }
            g_sink = sum;
        };
        const auto empty = [this] {
            int64_t sum = 0;
            for (int i = 0; i < calls_; ++i) sum += entries().StructureCopy();
            g_sink = sum;
        };
        Report("GN 111, 203, 207 (in turn)", calls_, attributes);
        Report("empty entry (same table)", calls_, empty);
        constexpr int kCounts = 200;
        Report("GN 104, row count (the server's)", kCounts, [this] {
            for (int i = 0; i < kCounts; ++i) g_sink = entries().AttributeGetNumeric(handle_, 0, 0, 104, 0);
        });
        if (runtime_.LastError() != 0) Fail("attribute reads raised " + std::to_string(runtime_.LastError()));

        runtime_.ReleaseHandle(handle_);
        entries().Logout("");
        entries().Deinitialize();
        g_LoaderGlobals = nullptr;
        Exec(raw, "drop schema " + schema_ + " cascade");
        PQfinish(raw);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        return 0;
    }

private:
    const DriverEntries& entries() const { return table_->entries; }

    void Open() {
        root_ = fs::temp_directory_path() / ("kvx_attribute_bench_" + std::to_string(getpid()));
        const fs::path key = root_ / "HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0";
        fs::create_directories(key);
        std::ofstream(key / "Port") << "REG_DWORD\n" << Env("PGPORT", "5432") << "\n";
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        dfDLLSetLoaderGlobals(kvxhost::Runtime::Table());
        const std::string host = Env("PGHOST", "localhost"), database = Env("PGDATABASE", "postgres");
        runtime_.ClearError();
        entries().Login((host + "//" + database).c_str(), Env("PGUSER", "postgres").c_str(),
                        Env("PGPASSWORD", "").c_str());
        if (runtime_.LastError() != 0) Fail("login: " + runtime_.LastErrorText());
        handle_ = runtime_.AllocateHandle();
        int32_t passed = handle_;
        const std::string name = "//" + host + "/" + database + "*" + schema_ + "*t=" + std::to_string(kFields);
        entries().FileOpen(name.c_str(), 0, &passed);
        if (!runtime_.FileData(handle_) || runtime_.LastError() != 0) Fail("open: " + runtime_.LastErrorText());
        // The runtime reads the structure once on opening: a lazily opened
        // file fetches its metadata here, outside the measured calls.
        if (entries().AttributeGetNumeric(handle_, 0, 0, 111, 0) != kFields) Fail("field count");
    }

    template <class Work>
    void Report(const char* what, int calls, const Work& work) {
        double best = 1e30;
        uint64_t trips = 0;
        for (int round = 0; round < kRounds; ++round) {
            const uint64_t before = PgRoundTripTotal();
            const auto start = std::chrono::steady_clock::now();
            work();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            trips += PgRoundTripTotal() - before;
            if (seconds < best) best = seconds;
        }
        std::printf("%-40s %10.1f %12llu %12.2f\n", what, best / calls * 1e9, static_cast<unsigned long long>(trips),
                    static_cast<double>(trips) / (static_cast<double>(calls) * kRounds));
        std::fflush(stdout);
    }

    int calls_;
    std::string schema_;
    fs::path root_;
    DriverFuncTable* table_ = nullptr;
    kvxhost::Runtime runtime_;
    int32_t handle_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000000;
    if (calls < 1) Fail("at least one call");
    return Bench(calls).Run();
}
