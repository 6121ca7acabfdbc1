// Embedded SQL through CALL_DRIVER against raw libpq doing the same work:
// a scan of every row reading all ten columns by id 22 items 5, 6 and 7
// (against PQexecParams and PQgetvalue), and one statement run by id 3
// (against one PQexec), outside and inside a transaction. Prints the time
// per operation of both, their ratio and the driver's round trips per
// operation. The raw side runs on the driver's own connection (the same
// server process, socket and libpq wait), so that only what the driver
// adds on this side of the socket differs; the two take turns round by
// round.
//
//   kvx_call_driver_esql_bench [rows]   (default 10000; PG* variables name the server)
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "host_login.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "lib/runtime.h"
#include "pg/connection_calls.h"
#include "runtime/driver_state.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

constexpr int kColumns = 10;
constexpr int kStatements = 2000;
constexpr int kRounds = 5;

class Bench : WideTableBench {
public:
    explicit Bench(int rows) : WideTableBench(rows) {}

    int Run() {
        schema_ = StartWideTableRun(&raw_, "kvx_cd_esql_bench_", kColumns, rows_);
        root_ = LoginThroughHost("kvx_cd_esql_bench_", runtime_);
        shared_ = FirstServerLogin()->dbms->CurrentConnectionHandle();
        if (!shared_) Fail("the driver's connection");
        std::printf("%-44s %12s %12s %7s %8s\n", "work", "CALL_DRIVER", "libpq", "ratio", "trips/op");
        Report("scan, ten columns read (per row)", ScanDriver(), ScanRaw());
        Report("id 3 statement, own transaction", StatementDriver(false), StatementRaw(false));
        Report("id 3 statement, in a transaction", StatementDriver(true), StatementRaw(true));
        EndHostRun(raw_, schema_, root_);
        return 0;
    }

private:
    // A CALL_DRIVER as the program makes it: its texts in their own buffers
    // (copied plainly: the copy is the program's work, not the driver's).
    int32_t Call(int32_t function, const char* string1, const char* string2, int64_t number) {
        if (string1) Copy(one_, sizeof one_, string1);
        if (string2) Copy(two_, sizeof two_, string2);
        return DBDK_Driver(0, "KVX_PG", string1 ? one_ : nullptr, string2 ? two_ : nullptr, number, nullptr, function);
    }

    static void Copy(char* to, size_t room, const char* from) {
        const size_t n = std::min(std::strlen(from), room - 1);
        std::memcpy(to, from, n);
        to[n] = '\0';
    }

    Work ScanDriver() {
        const std::string text = "select * from " + T();
        return [this, text] {
            if (Call(22, nullptr, text.c_str(), 0) != 0 || Call(22, nullptr, nullptr, 5) != 0)
                Fail("execute: " + runtime_.LastErrorText());
            uint64_t rows = 0;
            const std::string blanks(63, ' ');
            while (Call(22, nullptr, nullptr, 6) == 0) {
                for (int c = 1; c <= kColumns; ++c) {
                    Call(22, std::to_string(c).c_str(), blanks.c_str(), 7);
                    sink_ += two_[0];
                }
                ++rows;
            }
            Call(22, nullptr, nullptr, 4);
            return rows;
        };
    }
    Work ScanRaw() {
        const std::string text = "select * from " + T();
        return [this, text] {
            PGresult* result = PQexecParams(shared_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            if (PQresultStatus(result) != PGRES_TUPLES_OK) Fail(PQerrorMessage(shared_));
            const int rows = PQntuples(result);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < kColumns; ++c) sink_ += PQgetvalue(result, r, c)[0];
            PQclear(result);
            return static_cast<uint64_t>(rows);
        };
    }

    std::string Update() const { return "update " + T() + " set c2 = c2 where id = 1"; }

    Work StatementDriver(bool transaction) {
        return [this, transaction] {
            if (transaction) DBDK_TransactionStart();
            for (int i = 0; i < kStatements; ++i) {
                Call(1, nullptr, Update().c_str(), 0);
                if (Call(3, nullptr, nullptr, 0) != 0) Fail("id 3: " + runtime_.LastErrorText());
            }
            if (transaction) DBDK_TransactionCommit();
            return static_cast<uint64_t>(kStatements);
        };
    }
    Work StatementRaw(bool transaction) {
        return [this, transaction] {
            if (transaction) Exec(shared_, "begin");
            for (int i = 0; i < kStatements; ++i) Exec(shared_, Update());
            if (transaction) Exec(shared_, "commit");
            return static_cast<uint64_t>(kStatements);
        };
    }

    void Report(const char* what, const Work& driver, const Work& raw) {
        ReportPair(what, 44, kRounds, driver, raw, PgRoundTripTotal);
    }

    fs::path root_;
    kvxhost::Runtime runtime_;
    PGconn* shared_ = nullptr;  // the driver's connection
    char one_[64] = {};
    char two_[4096] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (rows < 1) Fail("rows must be at least 1");
    return Bench(rows).Run();
}
