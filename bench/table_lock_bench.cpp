// The table locks of an emptying, of CALL_DRIVER 72 (the record numbers set
// from the rows) and of an End (its lock with a retyped column, taken in a
// transaction, and its ALTER) on a quiet table, one no other program holds:
// what each call costs, with the server round trips it spent. The rows an
// emptying removed are put back on the raw connection between calls,
// outside the measured time.
//
//   kvx_table_lock_bench [calls]   (default 200 a round; PG* variables name the server)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"

namespace {

using namespace kvx_bench;

constexpr int kRounds = 3;

class Bench {
public:
    explicit Bench(int calls) : calls_(calls) {}

    int Run() {
        schema_ = StartRunSchema(&raw_, "kvx_table_lock_bench_");
        const std::string t = schema_ + ".t";
        Exec(raw_, "create sequence " + t + "_dfseq");
        Exec(raw_, "create table " + t + " (recnum int primary key default nextval('" + t +
                       "_dfseq'::text), name varchar(20))");
        Exec(raw_, "alter sequence " + t + "_dfseq owned by " + t + ".recnum");
        Refill();
        const std::string port = Env("PGPORT", "5432");
        uint32_t portNumber = static_cast<uint32_t>(std::atoi(port.c_str()));
        if (!api_.Login(Env("PGHOST", "localhost").c_str(), Env("PGUSER", "postgres").c_str(),
                        Env("PGPASSWORD", "").c_str(), Env("PGDATABASE", "postgres").c_str(), &portNumber))
            Fail(std::string("login: ") + api_.m_ErrorText);
        const int32_t number = api_.OpenTable(schema_.c_str(), "t");
        if (number <= 0) Fail(std::string("open: ") + api_.m_ErrorText);
        CTableDefinition* table = api_.FindOpenTable(number);

        std::printf("%-12s %12s %14s %14s\n", "work", "ms/call", "round trips", "trips/call");
        Measure("emptying", [&] { return api_.DeleteAllRecords(table); }, true);
        Measure("72", [&] { return api_.ResetRecnumSequence(table); }, false);
        int length = 20;
        Measure(
            "End", [&] { return End(t, ++length); }, false);
        api_.Logout(true);
        DropSchemaAndClose(raw_, schema_);
        return 0;
    }

private:
    void Refill() {
        Exec(raw_, "insert into " + schema_ + ".t (name) select 'n' || i from generate_series(1, 3) i");
    }
    // What the End does with the table: its lock, the column retyped.
    bool End(const std::string& t, int length) {
        if (!api_.BeginTransaction()) return false;
        int64_t waited = 0;
        bool done = api_.LockTableInShortTries("LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE", {"name"}, &waited) ==
                    CDBMS::TableLock::kLocked;
        const std::string alter = "alter table " + t + " alter column name type varchar(" + std::to_string(length) + ")";
        done = done && api_.ExecuteSQL(alter.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        api_.CloseResultSet(false);
        return done ? api_.CommitTransaction() : (api_.RollbackTransaction(), false);
    }
    void Measure(const char* name, const std::function<bool()>& call, bool empties) {
        std::vector<double> ms;
        uint64_t trips = 0;
        for (int round = 0; round < kRounds; ++round) {
            double total = 0;
            for (int i = 0; i < calls_; ++i) {
                if (empties) Refill();
                const uint64_t before = PgRoundTripTotal();
                const auto start = std::chrono::steady_clock::now();
                if (!call()) Fail(std::string(name) + ": " + api_.m_ErrorText);
                total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                trips += PgRoundTripTotal() - before;
            }
            ms.push_back(total / calls_);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-12s %12.3f %14llu %14.2f\n", name, ms[ms.size() / 2], static_cast<unsigned long long>(trips),
                    static_cast<double>(trips) / (static_cast<double>(calls_) * kRounds));
        std::fflush(stdout);
    }

    int calls_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    CPgSqlApi api_;
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    if (calls < 1) Fail("at least one call");
    return Bench(calls).Run();
}
