// The driver's entry points, called as the DataFlex runtime calls them
// (through the test host's runtime), against raw libpq doing the same work
// on the same table: EQ finds by a random key reading one field, a GT walk
// of the whole table reading five fields per row, inserts of new records
// inside one transaction, and updates of one field of twenty (find, put,
// save). For each it prints the time per operation of both, their ratio,
// the processor time of this process per operation and the round trips the
// driver spent per operation (medians of the runs; EQ, insert and update in
// short rounds, the inserts of a round in one transaction, see Report).
//
// Two raw columns: "libpq" is the work as a program would write it by hand
// (a cursor fetched 100 rows at a time, the columns it reads), "same" runs
// exactly the driver's statements (its select lists, its blocks of rows, its
// prepared texts), so that the ratio beside it compares the same work on the
// wire and measures what the driver adds. The GT walk is also run on a
// narrow table (5 columns) and a wide one (50 columns), reading five fields
// of each, to show how a row's cost follows the table's width. On a table
// with a unique index over a nullable column (every tenth row NULL there):
// EQ finds by it, an EQ by the primary key followed by a GT by it, and the
// same with a save in between (the read on after a save), against libpq
// running one statement for each step.
//
//   kvx_entry_bench [rows [eq|gt|wide|gt5|gt50|insert|update|nullable|trace]]   (PG* variables name the server)
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "host_login.h"
#include "dbdk/entry_frame.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/trace.h"

namespace {

using namespace kvx_bench;

namespace fs = std::filesystem;

constexpr int kFields = 20;      // data fields besides the key
constexpr size_t kRounds = 3;    // runs of each measurement
constexpr size_t kSlices = 10;   // rounds each run of an EQ, insert or update is cut into
constexpr int kEqFinds = 5000;
constexpr int kInserts = 2000;
constexpr int kUpdates = 2000;
constexpr int kBlock = 10;       // rows per block: the table's default maximum rows
constexpr int32_t kFindEq = 2;
constexpr int32_t kFindGt = 4;
constexpr int32_t kFindFirstRecord = 8;

// One table of the run, opened through the entry points.
struct Table {
    std::string name;  // unqualified
    int fields = 0;    // data fields besides the key
    int32_t handle = 0;
    CDriverFile* file = nullptr;
};

class Bench {
public:
    Bench(int rows, std::string only) : rows_(rows), only_(std::move(only)), random_(20241214) {}

    int Run() {
        schema_ = StartRunSchema(&raw_, "kvx_entry_bench_");
        main_ = {"t", kFields};
        narrow_ = {"t5", 4};
        wide_ = {"t50", 49};
        const bool narrow = Wanted("wide") || only_ == "gt5", wide = Wanted("wide") || only_ == "gt50";
        CreateTable(main_);
        if (narrow) CreateTable(narrow_);
        if (wide) CreateTable(wide_);
        Login();
        Open(main_);
        if (narrow) Open(narrow_);
        if (wide) Open(wide_);
        keys_.resize(kEqFinds);
        for (int& k : keys_) k = static_cast<int>(random_() % static_cast<uint32_t>(rows_)) + 1;

        std::printf("%-40s %11s %11s %7s %11s %7s %10s %10s %9s\n", "work (medians)", "driver", "libpq", "ratio",
                    "same", "ratio", "cpu drv", "cpu same", "trips/op");
        if (Wanted("eq")) Report("EQ find, one field read", EqDriver(), EqRaw(), EqSame(), kSlices);
        if (Wanted("gt")) Report("GT walk, 5 of 21 read (per row)", GtDriver(main_), GtRaw(main_), GtSame(main_));
        if (narrow) Report("GT walk, 5 of 5 read (per row)", GtDriver(narrow_), GtRaw(narrow_), GtSame(narrow_));
        if (wide) Report("GT walk, 5 of 50 read (per row)", GtDriver(wide_), GtRaw(wide_), GtSame(wide_));
        if (Wanted("insert"))
            Report("insert in one transaction", InsertDriver(), InsertRaw(), InsertSame(), kSlices);
        if (Wanted("update"))
            Report("update one field of twenty", UpdateDriver(), UpdateRaw(), UpdateSame(), kSlices);
        if (Wanted("nullable")) NullableKeys();
        if (Wanted("nokey")) WithoutAKey();
        if (Wanted("trace")) TracingOff();

        for (const Table* table : {&main_, &narrow_, &wide_, &nullable_, &keyless_})
            if (table->handle) runtime_.ReleaseHandle(table->handle);
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        DropRunSchema(raw_, schema_, root_);
        return 0;
    }

private:
    bool Wanted(const char* phase) const { return only_.empty() || only_ == phase; }
    std::string Raw(const Table& table) const { return schema_ + "." + table.name; }
    // The names as the driver writes them.
    std::string Quoted(const Table& table) const { return "\"" + schema_ + "\".\"" + table.name + "\""; }
    static std::string Columns(const Table& table) {
        std::string columns = "\"code\"";
        for (int f = 1; f <= table.fields; ++f) columns += ", \"f" + std::to_string(f) + "\"";
        return columns;
    }
    std::string Select(const Table& table) const { return "select " + Columns(table) + " from " + Quoted(table); }

    void CreateTable(const Table& table) {
        std::string columns, values;
        for (int f = 1; f <= table.fields; ++f) {
            columns += ", f" + std::to_string(f) + " varchar(12)";
            values += ", 'v" + std::to_string(f) + "_' || i";
        }
        Exec(raw_, "create table " + Raw(table) + " (code int4 primary key" + columns + ")");
        Exec(raw_, "insert into " + Raw(table) + " select i" + values + " from generate_series(1, " +
                       std::to_string(rows_) + ") i");
        Exec(raw_, "analyze " + Raw(table));
    }

    void Login() {
        root_ = LoginThroughHost("kvx_entry_bench_", runtime_);
        host_ = Env("PGHOST", "localhost");
        database_ = Env("PGDATABASE", "postgres");
    }

    void Open(Table& table) {
        table.handle = runtime_.AllocateHandle();
        int32_t passed = table.handle;
        const std::string name = "//" + host_ + "/" + database_ + "*" + schema_ + "*" + table.name + "=" +
                                 std::to_string(table.fields + 1);
        DBDK_FileOpen(name.c_str(), 0, &passed);
        table.file = static_cast<CDriverFile*>(runtime_.FileData(table.handle));
        if (!table.file || runtime_.LastError() != 0) Fail("open: " + runtime_.LastErrorText());
        api_ = static_cast<CPgSqlApi*>(table.file->dbms);
    }

    // The DataFlex number of the index over the server index of that name.
    static int32_t IndexNamed(const Table& table, const char* name) {
        for (int32_t i = 0; i <= table.file->numIndexes; ++i)
            if (const char* native = table.file->indexes[i].nativeName; native && std::strcmp(native, name) == 0)
                return i;
        Fail(table.name + ": no index " + name);
        return -1;
    }

    void Put(int32_t field, const std::string& text) {
        DBDK_FieldPutString(main_.handle, field, text.data(), 0, static_cast<int32_t>(text.size()));
    }
    void Get(int32_t handle, int32_t field) { DBDK_FieldGetString(handle, field, buffer_, 0, sizeof buffer_); }
    void Check(const char* what) {
        if (runtime_.LastError() != 0) Fail(std::string(what) + ": " + std::to_string(runtime_.LastError()) + " " +
                                            runtime_.LastErrorText());
    }
    // A value taken as the runtime takes it: copied into its buffer, with
    // the length libpq already knows (a plain copy, the least a program
    // does with a value).
    void Take(const PGresult* result, int row, int column) {
        const size_t length = std::min(static_cast<size_t>(PQgetlength(result, row, column)), sizeof buffer_ - 1);
        std::memcpy(buffer_, PQgetvalue(result, row, column), length);
        buffer_[length] = '\0';
    }

    Work EqDriver() {
        return [this] {
            const auto [from, to] = Part(keys_.size());
            for (size_t i = from; i < to; ++i) {
                DBDK_FileClear(main_.handle);
                Put(1, std::to_string(keys_[i]));
                DBDK_RecordFind(main_.handle, 1, kFindEq);
                Get(main_.handle, 2);
            }
            Check("EQ find");
            return static_cast<uint64_t>(to - from);
        };
    }
    // Finds by the prepared statement name, reading one column.
    Work EqRawWith(const char* name) {
        return [this, name] {
            const auto [from, to] = Part(keys_.size());
            for (size_t i = from; i < to; ++i) {
                const std::string text = std::to_string(keys_[i]);
                PGresult* result = RunPrepared(raw_, name, {text.c_str()});
                Take(result, 0, 1);
                PQclear(result);
            }
            return static_cast<uint64_t>(to - from);
        };
    }
    Work EqRaw() {
        Prepare(raw_, "eq", "select * from " + Raw(main_) + " where code = $1");
        return EqRawWith("eq");
    }
    Work EqSame() {
        Prepare(raw_, "eq_same", Select(main_) + " where (\"code\" = $1) order by \"code\" limit 1");
        return EqRawWith("eq_same");
    }

    Work GtDriver(const Table& table) {
        return [this, &table] {
            uint64_t rows = 0;
            DBDK_FileClear(table.handle);
            runtime_.ClearError();
            for (;;) {
                DBDK_RecordFind(table.handle, 1, kFindGt);
                if (runtime_.LastError() != 0) break;
                for (int32_t f = 1; f <= 5; ++f) Get(table.handle, f);
                ++rows;
            }
            runtime_.ClearError();
            return rows;
        };
    }
    Work GtRaw(const Table& table) {
        // The same walk as a program would do it with libpq: one cursor
        // fetched in blocks, five columns taken from each row.
        return [this, &table] {
            uint64_t rows = 0;
            Exec(raw_, "begin");
            Exec(raw_, "declare walk no scroll cursor for select code, f1, f2, f3, f4 from " + Raw(table) +
                           " order by code");
            for (;;) {
                PGresult* result = PQexec(raw_, "fetch 100 from walk");
                const int n = PQntuples(result);
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < 5; ++c) Take(result, r, c);
                PQclear(result);
                rows += static_cast<uint64_t>(n);
                if (n == 0) break;
            }
            Exec(raw_, "commit");
            return rows;
        };
    }
    Work GtSame(const Table& table) {
        // The driver's walk: the first row by a plain select, the second by
        // a prepared select of one row, then prepared blocks of kBlock rows
        // from the last key seen until a block comes back short; every
        // column selected, five read.
        const std::string one = "gt_one_" + table.name, block = "gt_block_" + table.name;
        Prepare(raw_, one.c_str(), Select(table) + " where (\"code\" > $1) order by \"code\" limit 1");
        Prepare(raw_, block.c_str(),
                Select(table) + " where (\"code\" > $1) order by \"code\" limit " + std::to_string(kBlock));
        return [this, &table, one, block] {
            uint64_t rows = 0;
            std::string last;
            const auto take = [&](PGresult* result) {
                const int n = PQntuples(result);
                for (int r = 0; r < n; ++r) {
                    for (int c = 0; c < 5; ++c) Take(result, r, c);
                    ++rows;
                }
                if (n > 0) last = PQgetvalue(result, n - 1, 0);
                PQclear(result);
                return n;
            };
            PGresult* first = PQexec(raw_, (Select(table) + " order by \"code\" limit 1").c_str());
            if (take(first) == 0) return rows;
            if (take(RunPrepared(raw_, one.c_str(), {last.c_str()})) == 0) return rows;
            while (take(RunPrepared(raw_, block.c_str(), {last.c_str()})) == kBlock) {
            }
            return rows;
        };
    }

    Work InsertDriver() {
        return [this] {
            DBDK_TransactionStart();
            const auto [from, to] = Part(kInserts);
            for (size_t i = from; i < to; ++i) {
                DBDK_FileClear(main_.handle);
                Put(1, std::to_string(nextCode_++));
                for (int32_t f = 2; f <= kFields + 1; ++f) Put(f, "n" + std::to_string(f));
                DBDK_RecordSave(main_.handle);
            }
            DBDK_TransactionCommit();
            Check("insert");
            return static_cast<uint64_t>(to - from);
        };
    }
    Work InsertRawWith(const char* name, const std::string& sql, const char* begin, const char* commit) {
        Prepare(raw_, name, sql);
        return [this, name, begin, commit] {
            Exec(raw_, begin);
            std::vector<std::string> texts(kFields + 1);
            std::vector<const char*> values(kFields + 1);
            const auto [from, to] = Part(kInserts);
            for (size_t i = from; i < to; ++i) {
                texts[0] = std::to_string(nextCode_++);
                for (int f = 1; f <= kFields; ++f) texts[static_cast<size_t>(f)] = "n" + std::to_string(f + 1);
                for (size_t v = 0; v < texts.size(); ++v) values[v] = texts[v].c_str();
                PQclear(RunPrepared(raw_, name, values));
            }
            Exec(raw_, commit);
            return static_cast<uint64_t>(to - from);
        };
    }
    Work InsertRaw() {
        std::string columns = "code", placeholders = "$1";
        for (int f = 1; f <= kFields; ++f) {
            columns += ", f" + std::to_string(f);
            placeholders += ", $" + std::to_string(f + 1);
        }
        return InsertRawWith("ins", "insert into " + Raw(main_) + " (" + columns + ") values (" + placeholders + ")",
                             "begin", "commit");
    }
    Work InsertSame() {
        std::string placeholders = "$1";
        for (int f = 1; f <= kFields; ++f) placeholders += ",$" + std::to_string(f + 1);
        // The insert returns the row's key columns.
        return InsertRawWith("ins_same",
                             "insert into " + Quoted(main_) + " (" + Columns(main_) + ") values (" + placeholders +
                                 ") RETURNING \"code\"",
                             "start transaction", "commit transaction");
    }

    Work UpdateDriver() {
        return [this] {
            const auto [from, to] = Part(kUpdates);
            for (size_t i = from; i < to; ++i) {
                DBDK_FileClear(main_.handle);
                Put(1, std::to_string(keys_[i]));
                DBDK_RecordFind(main_.handle, 1, kFindEq);
                Put(8, "u" + std::to_string(serial_++));
                DBDK_RecordSave(main_.handle);
            }
            Check("update");
            return static_cast<uint64_t>(to - from);
        };
    }
    Work UpdateRawWith(const char* select, const char* update) {
        return [this, select, update] {
            const auto [from, to] = Part(kUpdates);
            for (size_t i = from; i < to; ++i) {
                const std::string key = std::to_string(keys_[i]);
                const std::string value = "u" + std::to_string(serial_++);
                PQclear(RunPrepared(raw_, select, {key.c_str()}));
                PQclear(RunPrepared(raw_, update, {value.c_str(), key.c_str()}));
            }
            return static_cast<uint64_t>(to - from);
        };
    }
    Work UpdateRaw() {
        // The program's work: the record is read by its key, then one field
        // written back.
        Prepare(raw_, "sel", "select * from " + Raw(main_) + " where code = $1");
        Prepare(raw_, "upd", "update " + Raw(main_) + " set f7 = $1 where code = $2");
        return UpdateRawWith("sel", "upd");
    }
    Work UpdateSame() {
        Prepare(raw_, "sel_same", Select(main_) + " where (\"code\" = $1) order by \"code\" limit 1");
        // The save returns the row's key columns.
        Prepare(raw_, "upd_same",
                "update " + Quoted(main_) + " set \"f7\" = $1 where (\"code\" = $2) RETURNING \"code\"");
        return UpdateRawWith("sel_same", "upd_same");
    }

    // Table tn: code, f1 (unique, NULL in every tenth row), f2.
    void NullableKeys() {
        nullable_ = {"tn", 2};
        Exec(raw_, "create table " + Raw(nullable_) + " (code int4 primary key, f1 varchar(12), f2 varchar(12))");
        Exec(raw_, "create unique index tn_z_f1 on " + Raw(nullable_) + " (f1)");
        Exec(raw_, "insert into " + Raw(nullable_) + " select i, case when i % 10 = 0 then null else 'm' || i end,"
                   " 'v' || i from generate_series(1, " + std::to_string(rows_) + ") i");
        Exec(raw_, "analyze " + Raw(nullable_));
        Open(nullable_);
        Table& t = nullable_;
        const int32_t byMail = IndexNamed(t, "tn_z_f1"), byCode = IndexNamed(t, "tn_pkey");
        std::vector<int> mails;
        for (int k : keys_)
            if (k % 10 != 0) mails.push_back(k);
        const auto put = [&t](int32_t field, const std::string& text) {
            DBDK_FieldPutString(t.handle, field, text.data(), 0, static_cast<int32_t>(text.size()));
        };
        const Work eq = [&, byMail] {
            for (int k : mails) {
                DBDK_FileClear(t.handle);
                put(2, "m" + std::to_string(k));
                DBDK_RecordFind(t.handle, byMail, kFindEq);
                Get(t.handle, 3);
            }
            Check("EQ by f1");
            return static_cast<uint64_t>(mails.size());
        };
        Prepare(raw_, "tn_eq", "select * from " + Raw(t) + " where f1 = $1");
        const Work eqRaw = [&] {
            for (int k : mails) {
                const std::string key = "m" + std::to_string(k);
                PGresult* result = RunPrepared(raw_, "tn_eq", {key.c_str()});
                Take(result, 0, 2);
                PQclear(result);
            }
            return static_cast<uint64_t>(mails.size());
        };
        Report("EQ by a nullable unique index", eq, eqRaw, eqRaw);

        const auto pairs = [&, byMail, byCode](bool save) {
            return Work([&, byMail, byCode, save] {
                for (int i = 0; i < kUpdates; ++i) {
                    DBDK_FileClear(t.handle);
                    put(1, std::to_string(keys_[static_cast<size_t>(i)]));
                    DBDK_RecordFind(t.handle, byCode, kFindEq);
                    if (save) {
                        put(3, "u" + std::to_string(serial_++));
                        DBDK_RecordSave(t.handle);
                    }
                    DBDK_RecordFind(t.handle, byMail, kFindGt);
                }
                Check(save ? "EQ, save, GT" : "EQ, GT");
                return static_cast<uint64_t>(kUpdates);
            });
        };
        Prepare(raw_, "tn_code", "select * from " + Raw(t) + " where code = $1");
        Prepare(raw_, "tn_upd", "update " + Raw(t) + " set f2 = $1 where code = $2 returning code, f1");
        Prepare(raw_, "tn_next", "select * from " + Raw(t) + " where (f1, code) > ($1, $2) order by f1, code limit 1");
        const auto pairsRaw = [&](bool save) {
            return Work([&, save] {
                for (int i = 0; i < kUpdates; ++i) {
                    const std::string key = std::to_string(keys_[static_cast<size_t>(i)]);
                    PGresult* row = RunPrepared(raw_, "tn_code", {key.c_str()});
                    const std::string mail = PQntuples(row) ? PQgetvalue(row, 0, 1) : "";
                    PQclear(row);
                    if (save) {
                        const std::string value = "u" + std::to_string(serial_++);
                        PQclear(RunPrepared(raw_, "tn_upd", {value.c_str(), key.c_str()}));
                    }
                    PQclear(RunPrepared(raw_, "tn_next", {mail.c_str(), key.c_str()}));
                }
                return static_cast<uint64_t>(kUpdates);
            });
        };
        Report("EQ by key, GT by nullable (per pair)", pairs(false), pairsRaw(false), pairsRaw(false));
        Report("EQ, save, GT: read on after a save", pairs(true), pairsRaw(true), pairsRaw(true));
    }

    // Table tk without any NOT NULL unique key: code, f1 (unique, NULL in
    // three rows of four). Rows sharing a key are read as one group.
    void WithoutAKey() {
        keyless_ = {"tk", 2};
        Exec(raw_, "create table " + Raw(keyless_) + " (code int4, f1 varchar(12), f2 varchar(12))");
        Exec(raw_, "create unique index tk_z_f1 on " + Raw(keyless_) + " (f1)");
        Exec(raw_, "insert into " + Raw(keyless_) + " select i, case when i % 4 = 0 then 'm' || i end,"
                   " 'v' || i from generate_series(1, " + std::to_string(rows_) + ") i");
        Exec(raw_, "analyze " + Raw(keyless_));
        Open(keyless_);
        Table& t = keyless_;
        const int32_t byMail = IndexNamed(t, "tk_z_f1");

        const Work walk = [&, byMail] {
            uint64_t rows = 0;
            DBDK_FileClear(t.handle);
            for (int32_t type = kFindFirstRecord; ; type = kFindGt) {
                runtime_.ClearError();
                DBDK_RecordFind(t.handle, byMail, type);
                if (runtime_.LastError() != 0) break;
                Get(t.handle, 1);
                ++rows;
            }
            if (rows != static_cast<uint64_t>(rows_)) Fail("tk walk: " + std::to_string(rows) + " rows");
            return rows;
        };
        const Work walkRaw = [&] {
            PGresult* result = PQexec(raw_, ("select * from " + Raw(t) + " order by f1 nulls first").c_str());
            const int n = PQntuples(result);
            for (int row = 0; row < n; ++row) Take(result, row, 0);
            PQclear(result);
            return static_cast<uint64_t>(n);
        };
        Report("FIRST, GT walk without a key (per row)", walk, walkRaw, walkRaw);

        const Work eqEmpty = [&, byMail] {
            for (int i = 0; i < 100; ++i) {
                DBDK_FileClear(t.handle);
                DBDK_FieldPutString(t.handle, 2, "", 0, 0);
                DBDK_RecordFind(t.handle, byMail, kFindEq);
                Get(t.handle, 1);
            }
            Check("EQ by an empty f1");
            return uint64_t{100};
        };
        Prepare(raw_, "tk_empty", "select * from " + Raw(t) +
                                      " where (f1 is null or f1 <= ' ') order by f1 nulls first limit 2");
        const Work eqEmptyRaw = [&] {
            for (int i = 0; i < 100; ++i) {
                PGresult* result = RunPrepared(raw_, "tk_empty", {});
                Take(result, 0, 0);
                PQclear(result);
            }
            return uint64_t{100};
        };
        Report("EQ by an empty key, no key", eqEmpty, eqEmptyRaw, eqEmptyRaw);
    }

    // What the trace costs when it is off: an entry point's frame (the
    // separator, Begin and End lines), its command-trace line and a level-1
    // line, five guarded calls per pass, against the same loop without them.
    void TracingOff() {
        constexpr int kPasses = 1000000;
        constexpr int kGuarded = 5;
        const auto loop = [](bool traced) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kPasses; ++i) {
                if (traced) {
                    EntryFrame frame("Bench", true);
                    frame.SeparatorAfterEnd();
                    CommandTrace("Bench %d\n", i);
                    TraceLine(1, "Bench: ", "line");
                }
                asm volatile("" ::: "memory");
            }
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        double traced = 1e30, empty = 1e30;
        for (size_t round = 0; round < kRounds; ++round) {
            traced = std::min(traced, loop(true));
            empty = std::min(empty, loop(false));
        }
        std::printf("%-40s %8.2f ns per guarded call over an empty loop\n", "tracing off",
                    std::max(traced - empty, 0.0) / (kPasses * kGuarded) * 1e9);
        std::fflush(stdout);
    }

    Measure Once(const Work& work, bool driver) {
        Measure measure;
        const uint64_t trips = driver ? api_->ConnectionManager().RoundTrips() : 0;
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        measure.operations = work();
        measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        measure.cpuSeconds = CpuSeconds() - cpu;
        measure.roundTrips = driver ? api_->ConnectionManager().RoundTrips() - trips : 0;
        return measure;
    }

    // The part of total operations the works of a sliced measurement run
    // this round: [first, second).
    std::pair<size_t, size_t> Part(size_t total) const {
        return {total * slice_ / slices_, total * (slice_ + 1) / slices_};
    }

    // kRounds runs of each, taking turns, so that a change of the machine's
    // load meets all alike; times per operation and ratios are the medians
    // of the rounds'. Sliced (slices > 1), each run is cut into slices and
    // each round runs one slice by all three back to back: a round's ratios
    // compare runs a fraction of a second apart, and their median keeps out
    // the rounds that a burst of the machine's other work met on one side
    // only. "cpu" is this process's processor time per operation, the
    // driver's own work without the server's.
    void Report(const char* what, const Work& driver, const Work& raw, const Work& same, size_t slices = 1) {
        std::vector<double> d, r, s, rawRatio, sameRatio, dCpu, sCpu;
        uint64_t operations = 0, trips = 0;
        const auto perOp = [](double seconds, const Measure& m) {
            return m.operations ? seconds / static_cast<double>(m.operations) * 1e6 : 0.0;
        };
        slices_ = slices;
        for (size_t round = 0; round < kRounds * slices; ++round) {
            slice_ = round % slices;
            runtime_.ClearError();
            const Measure one = Once(driver, true);
            const Measure other = Once(raw, false);
            const Measure mirror = Once(same, false);
            if (mirror.operations != one.operations)
                Fail(std::string(what) + ": the driver did " + std::to_string(one.operations) +
                     " operations, the same statements " + std::to_string(mirror.operations));
            operations += one.operations;
            trips += one.roundTrips;
            d.push_back(perOp(one.seconds, one));
            r.push_back(perOp(other.seconds, other));
            s.push_back(perOp(mirror.seconds, mirror));
            dCpu.push_back(perOp(one.cpuSeconds, one));
            sCpu.push_back(perOp(mirror.cpuSeconds, mirror));
            rawRatio.push_back(r.back() > 0 ? d.back() / r.back() : 0.0);
            sameRatio.push_back(s.back() > 0 ? d.back() / s.back() : 0.0);
        }
        slice_ = 0;
        slices_ = 1;
        std::printf("%-40s %8.2f us %8.2f us %6.2fx %8.2f us %6.2fx %7.2f us %7.2f us %9.2f\n", what, Median(d),
                    Median(r), Median(rawRatio), Median(s), Median(sameRatio), Median(dCpu), Median(sCpu),
                    operations ? static_cast<double>(trips) / static_cast<double>(operations) : 0.0);
        std::fflush(stdout);
    }

    int rows_;
    std::string only_;
    std::mt19937 random_;
    PGconn* raw_ = nullptr;
    std::string schema_, host_, database_;
    fs::path root_;
    kvxhost::Runtime runtime_;
    Table main_, narrow_, wide_, nullable_, keyless_;
    CPgSqlApi* api_ = nullptr;
    std::vector<int> keys_;
    int nextCode_ = 100000000;
    int serial_ = 0;  // every update writes a new value, so that each one is sent
    size_t slice_ = 0, slices_ = 1;  // the part of a sliced work this round runs
    char buffer_[256] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rows < 100) Fail("at least 100 rows");
    Bench bench(rows, argc > 2 ? argv[2] : "");
    return bench.Run();
}
