// The driver's entry points, called as the DataFlex runtime calls them
// (through the test host's runtime), against raw libpq doing the same work
// on the same table: EQ finds by a random key reading one field, a GT walk
// of the whole table reading five fields per row, inserts of new records
// inside one transaction, and updates of one field of twenty (find, put,
// save). For each it prints the time per operation of both, their ratio,
// and the round trips the driver spent per operation.
//
//   kvx_entry_bench [rows [eq|gt|insert|update]]   (PG* variables name the server)
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"

namespace {

using namespace kvx_bench;

namespace fs = std::filesystem;

constexpr int kFields = 20;      // data fields besides the key
constexpr int kRounds = 3;       // each measurement is the best of these
constexpr int kEqFinds = 5000;
constexpr int kInserts = 2000;
constexpr int kUpdates = 2000;
constexpr int32_t kFindEq = 2;
constexpr int32_t kFindGt = 4;

class Bench {
public:
    Bench(int rows, std::string only) : rows_(rows), only_(std::move(only)), random_(20241214) {}

    int Run() {
        raw_ = ConnectRaw();
        schema_ = "kvx_entry_bench_" + std::to_string(getpid());
        CreateTable();
        OpenThroughEntries();

        std::printf("%-36s %12s %12s %7s %12s\n", "work", "driver", "libpq", "ratio", "trips/op");
        if (Wanted("eq")) Report("EQ find, one field read", EqDriver(), EqRaw());
        if (Wanted("gt")) Report("GT walk, five fields read (per row)", GtDriver(), GtRaw());
        if (Wanted("insert")) Report("insert in one transaction", InsertDriver(), InsertRaw());
        if (Wanted("update")) Report("update one field of twenty", UpdateDriver(), UpdateRaw());

        runtime_.ReleaseHandle(handle_);
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        Exec(raw_, "drop schema " + schema_ + " cascade");
        PQfinish(raw_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        return 0;
    }

private:
    bool Wanted(const char* phase) const { return only_.empty() || only_ == phase; }
    std::string T() const { return schema_ + ".t"; }

    void CreateTable() {
        Exec(raw_, "set client_min_messages = warning");
        Exec(raw_, "create schema " + schema_);
        std::string columns, values;
        for (int f = 1; f <= kFields; ++f) {
            columns += ", f" + std::to_string(f) + " varchar(12)";
            values += ", 'v" + std::to_string(f) + "_' || i";
        }
        Exec(raw_, "create table " + T() + " (code int4 primary key" + columns + ")");
        Exec(raw_, "insert into " + T() + " select i" + values + " from generate_series(1, " + std::to_string(rows_) +
                       ") i");
        Exec(raw_, "analyze " + T());
    }

    void OpenThroughEntries() {
        root_ = fs::temp_directory_path() / ("kvx_entry_bench_" + std::to_string(getpid()));
        const fs::path key = root_ / "HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0";
        fs::create_directories(key);
        std::ofstream(key / "Port") << "REG_DWORD\n" << Env("PGPORT", "5432") << "\n";
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        g_LoaderGlobals = kvxhost::Runtime::Table();
        const std::string host = Env("PGHOST", "localhost"), database = Env("PGDATABASE", "postgres");
        runtime_.ClearError();
        DBDK_Login((host + "//" + database).c_str(), Env("PGUSER", "postgres").c_str(), Env("PGPASSWORD", "").c_str());
        if (runtime_.LastError() != 0) Fail("login: " + runtime_.LastErrorText());
        handle_ = runtime_.AllocateHandle();
        int32_t passed = handle_;
        const std::string name =
            "//" + host + "/" + database + "*" + schema_ + "*t=" + std::to_string(kFields + 1);
        DBDK_FileOpen(name.c_str(), 0, &passed);
        file_ = static_cast<CDriverFile*>(runtime_.FileData(handle_));
        if (!file_ || runtime_.LastError() != 0) Fail("open: " + runtime_.LastErrorText());
        api_ = static_cast<CPgSqlApi*>(file_->dbms);
        keys_.resize(kEqFinds);
        for (int& k : keys_) k = static_cast<int>(random_() % static_cast<uint32_t>(rows_)) + 1;
    }

    void Put(int32_t field, const std::string& text) {
        DBDK_FieldPutString(handle_, field, text.data(), 0, static_cast<int32_t>(text.size()));
    }
    void Get(int32_t field) { DBDK_FieldGetString(handle_, field, buffer_, 0, sizeof buffer_); }
    void Check(const char* what) {
        if (runtime_.LastError() != 0) Fail(std::string(what) + ": " + std::to_string(runtime_.LastError()) + " " +
                                            runtime_.LastErrorText());
    }

    Work EqDriver() {
        return [this] {
            for (int k : keys_) {
                DBDK_FileClear(handle_);
                Put(1, std::to_string(k));
                DBDK_RecordFind(handle_, 1, kFindEq);
                Get(2);
            }
            Check("EQ find");
            return static_cast<uint64_t>(keys_.size());
        };
    }
    Work EqRaw() {
        Prepare(raw_, "eq", "select * from " + T() + " where code = $1");
        return [this] {
            for (int k : keys_) {
                const std::string text = std::to_string(k);
                PGresult* result = RunPrepared(raw_, "eq", {text.c_str()});
                std::snprintf(buffer_, sizeof buffer_, "%s", PQgetvalue(result, 0, 1));
                PQclear(result);
            }
            return static_cast<uint64_t>(keys_.size());
        };
    }

    Work GtDriver() {
        return [this] {
            uint64_t rows = 0;
            DBDK_FileClear(handle_);
            runtime_.ClearError();
            for (;;) {
                DBDK_RecordFind(handle_, 1, kFindGt);
                if (runtime_.LastError() != 0) break;
                for (int32_t f = 1; f <= 5; ++f) Get(f);
                ++rows;
            }
            runtime_.ClearError();
            return rows;
        };
    }
    Work GtRaw() {
        // The same walk as a program would do it with libpq: one cursor
        // fetched in blocks, five columns taken from each row.
        return [this] {
            uint64_t rows = 0;
            Exec(raw_, "begin");
            Exec(raw_, "declare walk no scroll cursor for select code, f1, f2, f3, f4 from " + T() + " order by code");
            for (;;) {
                PGresult* result = PQexec(raw_, "fetch 100 from walk");
                const int n = PQntuples(result);
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < 5; ++c) std::snprintf(buffer_, sizeof buffer_, "%s", PQgetvalue(result, r, c));
                PQclear(result);
                rows += static_cast<uint64_t>(n);
                if (n == 0) break;
            }
            Exec(raw_, "commit");
            return rows;
        };
    }

    Work InsertDriver() {
        return [this] {
            DBDK_TransactionStart();
            for (int i = 0; i < kInserts; ++i) {
                DBDK_FileClear(handle_);
                Put(1, std::to_string(nextCode_++));
                for (int32_t f = 2; f <= kFields + 1; ++f) Put(f, "n" + std::to_string(f));
                DBDK_RecordSave(handle_);
            }
            DBDK_TransactionCommit();
            Check("insert");
            return static_cast<uint64_t>(kInserts);
        };
    }
    Work InsertRaw() {
        std::string columns = "code", placeholders = "$1";
        for (int f = 1; f <= kFields; ++f) {
            columns += ", f" + std::to_string(f);
            placeholders += ", $" + std::to_string(f + 1);
        }
        Prepare(raw_, "ins", "insert into " + T() + " (" + columns + ") values (" + placeholders + ")");
        return [this] {
            Exec(raw_, "begin");
            std::vector<std::string> texts(kFields + 1);
            std::vector<const char*> values(kFields + 1);
            for (int i = 0; i < kInserts; ++i) {
                texts[0] = std::to_string(nextCode_++);
                for (int f = 1; f <= kFields; ++f) texts[static_cast<size_t>(f)] = "n" + std::to_string(f + 1);
                for (size_t v = 0; v < texts.size(); ++v) values[v] = texts[v].c_str();
                PQclear(RunPrepared(raw_, "ins", values));
            }
            Exec(raw_, "commit");
            return static_cast<uint64_t>(kInserts);
        };
    }

    Work UpdateDriver() {
        return [this] {
            for (int i = 0; i < kUpdates; ++i) {
                DBDK_FileClear(handle_);
                Put(1, std::to_string(keys_[static_cast<size_t>(i)]));
                DBDK_RecordFind(handle_, 1, kFindEq);
                Put(8, "u" + std::to_string(serial_++));
                DBDK_RecordSave(handle_);
            }
            Check("update");
            return static_cast<uint64_t>(kUpdates);
        };
    }
    Work UpdateRaw() {
        // The program's work: the record is read by its key, then one field
        // written back.
        Prepare(raw_, "sel", "select * from " + T() + " where code = $1");
        Prepare(raw_, "upd", "update " + T() + " set f7 = $1 where code = $2");
        return [this] {
            for (int i = 0; i < kUpdates; ++i) {
                const std::string key = std::to_string(keys_[static_cast<size_t>(i)]);
                const std::string value = "u" + std::to_string(serial_++);
                PQclear(RunPrepared(raw_, "sel", {key.c_str()}));
                PQclear(RunPrepared(raw_, "upd", {value.c_str(), key.c_str()}));
            }
            return static_cast<uint64_t>(kUpdates);
        };
    }

    Measure Once(const Work& work, bool driver) {
        Measure measure;
        const uint64_t trips = driver ? api_->ConnectionManager().RoundTrips() : 0;
        const auto start = std::chrono::steady_clock::now();
        measure.operations = work();
        measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        measure.roundTrips = driver ? api_->ConnectionManager().RoundTrips() - trips : 0;
        return measure;
    }

    // The best of kRounds runs of each, taking turns, so that a change of
    // the machine's load meets both alike.
    void Report(const char* what, const Work& driver, const Work& raw) {
        Measure bestDriver, bestRaw;
        for (int round = 0; round < kRounds; ++round) {
            runtime_.ClearError();
            Measure d = Once(driver, true);
            if (d.seconds < bestDriver.seconds) bestDriver = d;
            Measure r = Once(raw, false);
            if (r.seconds < bestRaw.seconds) bestRaw = r;
        }
        const auto perOp = [](const Measure& m) { return m.operations ? m.seconds / m.operations * 1e6 : 0.0; };
        const double d = perOp(bestDriver), r = perOp(bestRaw);
        std::printf("%-36s %9.1f us %9.1f us %6.2fx %12.2f\n", what, d, r, r > 0 ? d / r : 0.0,
                    bestDriver.operations ? static_cast<double>(bestDriver.roundTrips) / bestDriver.operations : 0.0);
        std::fflush(stdout);
    }

    int rows_;
    std::string only_;
    std::mt19937 random_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    fs::path root_;
    kvxhost::Runtime runtime_;
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
    CPgSqlApi* api_ = nullptr;
    std::vector<int> keys_;
    int nextCode_ = 100000000;
    int serial_ = 0;  // every update writes a new value, so that each one is sent
    char buffer_[256] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rows < 100) Fail("at least 100 rows");
    Bench bench(rows, argc > 2 ? argv[2] : "");
    return bench.Run();
}
