// The embedded-SQL object model against raw libpq doing the same work on the
// same table: a scan reading every column of every row as VARIANTs (the
// record set's MoveNext and GetFieldValue) against PQgetvalue, and one
// parameterised single-row command executed 10,000 times outside and inside
// a driver transaction against PQexecPrepared (bare, and between start and
// commit as the command's own transaction bracket sends them).
//
//   kvx_esql_objects_bench [rows]   (default 100000; PG* variables name the server)
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "pg/pg_sql_api.h"

namespace {

using namespace kvx_bench;

constexpr int kColumns = 10;
// Each lookup work executes its command this many times, cycling keys 1..rows_ (with rows 3: 1, 2,
// 3, 1, …).
constexpr int kLookups = 10000;
constexpr int kRounds = 5;

// The private base supplies raw_, schema_, rows_, sink_ and T(), which every work below reads.
class Bench : WideTableBench {
public:
    explicit Bench(int rows) : WideTableBench(rows) {}

    int Run() {
        // Order matters: the table and raw_ connection come first, then the driver login and
        // attach, and only then are statements prepared and works built.
        schema_ = StartWideTableRun(&raw_, "kvx_esql_objects_bench_", kColumns, rows_);
        const std::string host = Env("PGHOST", "localhost"), user = Env("PGUSER", ""),
                          password = Env("PGPASSWORD", ""), database = Env("PGDATABASE", user.c_str());
        // atoi yields 0 for a non-numeric PGPORT, and that 0 is what Login receives.
        uint32_t port = static_cast<uint32_t>(std::atoi(Env("PGPORT", "5432").c_str()));
        if (!api_.Login(host.c_str(), user.c_str(), password.c_str(), database.c_str(), &port))
            Fail(std::string("login: ") + api_.m_ErrorText);
        // Commands made by Command() come from g_ESqlInterface, so this attach must precede every
        // report and the detach must follow them.
        g_ESqlInterface->AttachDatabase(&api_);
        Prepare(raw_, "lookup", "select c2 from " + T() + " where id = $1::int");
        Prepare(raw_, "scan", "select * from " + T());

        std::printf("%-44s %12s %12s %7s\n", "work", "objects", "libpq", "ratio");
        Report("scan, ten fields per row (per row)", ScanObjects(), ScanRaw());
        // The pairing is crossed: the command outside a driver transaction is set against libpq
        // bracketed per execute, and the driver transaction against bare libpq.
        Report("execute, own transaction (per execute)", LookupObjects(false), LookupRaw(true));
        Report("execute, in driver transaction", LookupObjects(true), LookupRaw(false));

        g_ESqlInterface->DetachDatabase();
        api_.Logout(true);
        DropSchemaAndClose(raw_, schema_);
        return 0;
    }

private:
    // Each work call builds and prepares a fresh command, so preparing falls inside the timed
    // work; the returned pointer owns it.
    std::unique_ptr<CESqlCommand> Command(const std::string& text) {
        auto command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(kvx::automation::ToUtf16(text));
        command->Prepare();
        return command;
    }

    Work ScanObjects() {
        return [this] {
            auto command = Command("select * from " + T());
            command->Execute();
            CESqlPgRecordSetPtr rows = command->GetNextResult();
            uint64_t count = 0;
            VARIANT v;
            VariantInit(&v);
            // The first MoveNext positions on the first row; IsEOF then ends the loop after the
            // last one.
            for (rows->MoveNext(); !rows->IsEOF(); rows->MoveNext()) {
                for (int c = 0; c < kColumns; ++c) {
                    rows->GetFieldValue(c, &v);
                    // Adding each value's type to sink_ makes every fetched field count toward a
                    // result.
                    sink_ += v.vt;
                }
                ++count;
            }
            VariantClear(&v);
            return count;
        };
    }
    Work ScanRaw() {
        return [this] { return ScanPrepared(raw_, "scan", kColumns, sink_); };
    }

    Work LookupObjects(bool inTransaction) {
        return [this, inTransaction] {
            auto command = Command("select c2 from " + T() + " where id = $1::int");
            // The parameter is fetched once and only its value changes per execute.
            CESqlPgParameterPtr key = command->GetParameter(0);
            if (inTransaction && !api_.BeginTransaction()) Fail("begin");
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_I4;
            for (int i = 0; i < kLookups; ++i) {
                // i % rows_ + 1 keeps keys within 1..rows_; with 100000 rows, i = 100000 would
                // wrap to 1.
                v.lVal = i % rows_ + 1;
                key->SetValue(v);
                command->Execute();
            }
            if (inTransaction && !api_.CommitTransaction()) Fail("commit");
            return static_cast<uint64_t>(kLookups);
        };
    }
    Work LookupRaw(bool bracket) {
        return [this, bracket] {
            for (int i = 0; i < kLookups; ++i) {
                const std::string key = std::to_string(i % rows_ + 1);
                // Bracketed, each lookup costs two extra statements on the wire.
                if (bracket) Exec(raw_, "start transaction");
                PGresult* result = RunPrepared(raw_, "lookup", {key.c_str()});
                // Every key in 1..rows_ exists, so row 0 is read without checking the row count.
                sink_ += PQgetvalue(result, 0, 0)[0];
                PQclear(result);
                if (bracket) Exec(raw_, "commit transaction");
            }
            return static_cast<uint64_t>(kLookups);
        };
    }

    void Report(const char* what, const Work& objects, const Work& raw) {
        ReportPair(what, 44, kRounds, objects, raw);
    }

    CPgSqlApi api_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    // Rows below 1 are rejected because the lookups take i % rows_, and atoi gives 0 for a
    // non-numeric argument.
    if (rows < 1) Fail("rows must be at least 1");
    return Bench(rows).Run();
}
