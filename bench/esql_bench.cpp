// The flat embedded-SQL functions against raw libpq doing the same work on
// the same table: a one-row parameterised SELECT executed 10,000 times
// (parameter set, execute, row, one column), and a scan of every row reading
// all ten columns. Prints the time per operation of both and their ratio.
//
//   kvx_esql_bench [rows]   (default 100000; PG* variables name the server)
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host_login.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "lib/runtime.h"
#include "runtime/driver_state.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

// Number of columns read per row in the scan; it is also passed to StartWideTableRun, so the table
// gets the same count.
constexpr int kColumns = 10;
constexpr int kLookups = 10000;
// Timing rounds per measurement, handed to ReportPair.
constexpr int kRounds = 7;

// The raw_ connection, rows_, schema_ and sink_ used below come from the privately inherited
// WideTableBench.
class Bench : WideTableBench {
public:
    explicit Bench(int rows) : WideTableBench(rows) {}

    int Run() {
        // The wide table must exist before Login, because Login prepares statements against it.
        schema_ = StartWideTableRun(&raw_, "kvx_esql_bench_", kColumns, rows_);
        Login();
        std::printf("%-40s %12s %12s %7s\n", "work", "ESql*", "libpq", "ratio");
        Report("one-row parameterised SELECT", LookupFlat(), LookupRaw());
        Report("scan, ten columns read (per row)", ScanFlat(), ScanRaw());
        // Both flat statements are closed before EndHostRun tears down the raw connection and
        // schema.
        ESqlCloseStatement(lookup_);
        ESqlCloseStatement(scan_);
        EndHostRun(raw_, schema_, root_);
        return 0;
    }

private:
    void Login() {
        root_ = LoginThroughHost("kvx_esql_bench_", runtime_);

        // The lookup takes one parameter and the scan none; Prepared gives each parameter a value
        // before preparing.
        lookup_ = Prepared("select c2 from " + T() + " where id = $1::int", 1);
        scan_ = Prepared("select * from " + T(), 0);
        // The same statement as the flat functions prepare it: a varchar parameter.
        const Oid varchar = 1043;
        // Passing the varchar type OID makes libpq send the key as text, like the flat path, so
        // the server-side int cast runs in both.
        PQclear(PQprepare(raw_, "lookup", ("select c2 from " + T() + " where id = $1::int").c_str(), 1, &varchar));
        Prepare(raw_, "scan", "select * from " + T());
    }

    int32_t Prepared(const std::string& text, int parameters) {
        int32_t id = 0;
        ESqlOpenCommand(&id);
        ESqlSetStatement(id, text.c_str());
        // Parameters are numbered from 1, and each gets the value "1" so the statement can be
        // prepared.
        for (int p = 1; p <= parameters; ++p) ESqlSetParameter(id, p, "1");
        if (ESqlPrepareStatement(id, 0) != 0) {
            const char* error = nullptr;
            ESqlGetLastError(id, &error);
            Fail("prepare: " + std::string(error ? error : ""));
        }
        return id;
    }

    // A zero code means success; otherwise the statement's last error text, or an empty string
    // when there is none, goes into the failure message.
    void Check(int32_t id, int32_t code) {
        if (code == 0) return;
        const char* error = nullptr;
        ESqlGetLastError(id, &error);
        Fail("ESql " + std::to_string(code) + ": " + (error ? error : ""));
    }

    Work LookupFlat() {
        return [this] {
            for (int i = 0; i < kLookups; ++i) {
                // Keys cycle through 1..rows_; with 100000 rows the 10000 lookups use keys 1 to
                // 10000, and with 3 rows they repeat 1, 2, 3.
                const std::string key = std::to_string(i % rows_ + 1);
                Check(lookup_, ESqlSetParameter(lookup_, 1, key.c_str()));
                Check(lookup_, ESqlExecuteStatement(lookup_, 0));
                Check(lookup_, ESqlGetNextRow(lookup_));
                const char* value = nullptr;
                Check(lookup_, ESqlGetColumnData(lookup_, 1, &value));
                // Adding the first character to sink_ makes each fetched value count as used.
                sink_ += value[0];
            }
            // The count of operations returned lets the time be reported per lookup.
            return static_cast<uint64_t>(kLookups);
        };
    }
    Work LookupRaw() {
        return [this] {
            for (int i = 0; i < kLookups; ++i) {
                const std::string key = std::to_string(i % rows_ + 1);
                PGresult* result = RunPrepared(raw_, "lookup", {key.c_str()});
                sink_ += PQgetvalue(result, 0, 0)[0];
                PQclear(result);
            }
            return static_cast<uint64_t>(kLookups);
        };
    }

    Work ScanFlat() {
        return [this] {
            Check(scan_, ESqlExecuteStatement(scan_, 0));
            uint64_t rows = 0;
            // Rows are fetched until ESqlGetNextRow returns nonzero.
            while (ESqlGetNextRow(scan_) == 0) {
                for (int c = 1; c <= kColumns; ++c) {
                    const char* value = nullptr;
                    ESqlGetColumnData(scan_, c, &value);
                    sink_ += value[0];
                }
                ++rows;
            }
            // The row count makes the scan time come out per row.
            return rows;
        };
    }
    Work ScanRaw() {
        return [this] { return ScanPrepared(raw_, "scan", kColumns, sink_); };
    }

    // The 40 matches the width of the first column in the header printed by Run.
    void Report(const char* what, const Work& flat, const Work& raw) { ReportPair(what, 40, kRounds, flat, raw); }

    fs::path root_;
    kvxhost::Runtime runtime_;
    int32_t lookup_ = 0, scan_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    // atoi yields 0 for non-numeric input, so such input is rejected here as well.
    if (rows < 1) Fail("rows must be at least 1");
    return Bench(rows).Run();
}
