// The driver's entry points, called as the DataFlex runtime calls them
// (through the test host's runtime), against raw libpq doing the same work
// on the same table: EQ finds by a random key reading one field, a GT walk
// of the whole table reading five fields per row, inserts of new records
// inside one transaction, and updates of one field of twenty (find, put,
// save). For each it prints the time per operation of both, their ratio,
// the processor time of this process per operation and the round trips the
// driver spent per operation (medians of slices of the rounds; the inserts
// of a round in one transaction, see Report).
//
// The sides are measured on equal terms: the raw sides run on the driver's
// own connection (the same server process, socket and libpq wait: a
// blocking poll, then the read), and the three take turns operation by
// operation, which goes first rotating (a walk: a hundred rows by each in
// turn), so that none finds the processor woken, clocked up or its caches
// warmed by its own run before. On a virtual machine whose idle processors sleep, a blocking
// wait costs the wake-up; run one side alone for a few seconds and it
// meets the processor otherwise than the others do.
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
// running one statement for each step. On a table without a NOT NULL
// unique key: a FIRST, GT walk by a nullable unique index, and EQ by an
// empty key.
//
// Asked for by name alone ("group"): a group of 150,000 equal keys on a
// table without a key, FIRST and GE from a cleared buffer starting it and
// GT on in it, with the bytes the driver holds after each find.
//
//   kvx_entry_bench [rows [eq|gt|wide|gt5|gt50|insert|update|nullable|nokey|trace|group|txnum]]   (PG* variables name the server)
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/trace.h"

namespace {

using namespace kvx_bench;

namespace fs = std::filesystem;

constexpr int kFields = 20;      // data fields besides the key
constexpr size_t kRounds = 3;    // runs of each measurement
constexpr size_t kSlices = 10;   // slices a round of single operations is cut into
constexpr uint64_t kWalkStep = 100;  // rows a step of a walk reads
constexpr size_t kWholeWalk = SIZE_MAX;  // the steps of a walk: until it ends
constexpr int kEqFinds = 5000;
constexpr int kInserts = 2000;
constexpr int kUpdates = 2000;
constexpr int kBlock = 10;       // rows per block: the table's default maximum rows
constexpr int32_t kFindEq = 2;
constexpr int32_t kFindGe = 3;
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
        if (Wanted("eq"))
            Report("EQ find, one field read", EqDriver(), EqRaw(), EqSame(), keys_.size(), nullptr,
                   [this] { Check("EQ find"); });
        if (Wanted("gt")) ReportWalk("GT walk, 5 of 21 read (per row)", main_);
        if (narrow) ReportWalk("GT walk, 5 of 5 read (per row)", narrow_);
        if (wide) ReportWalk("GT walk, 5 of 50 read (per row)", wide_);
        if (Wanted("insert")) ReportInserts();
        if (Wanted("update"))
            Report("update one field of twenty", UpdateDriver(), UpdateRaw(), UpdateSame(), kUpdates, nullptr,
                   [this] { Check("update"); });
        if (Wanted("nullable")) NullableKeys();
        if (Wanted("nokey")) WithoutAKey();
        if (only_ == "group") LargeGroup();
        if (Wanted("trace")) TracingOff();
        if (only_ == "txnum") NumbersAndTransactions();

        for (const Table* table : {&main_, &narrow_, &wide_, &nullable_, &keyless_, &group_, &numbers_})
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

    // One step of a side's work, by its number: the operations it did (for
    // a walk, the rows it read; 0 once the walk is at its end).
    using Step = std::function<uint64_t(size_t)>;
    // Untimed work around a round (a transaction, a walk's start).
    using Around = std::function<void()>;

    // The raw sides run on the driver's own connection: the same server
    // process and socket, and libpq's same wait for each answer (a poll of
    // the socket, then its read), so that only what the driver adds on this
    // side of the socket differs.
    PGconn* Shared() { return api_->CurrentConnectionHandle(); }

    Step EqDriver() {
        return [this](size_t i) {
            DBDK_FileClear(main_.handle);
            Put(1, std::to_string(keys_[i]));
            DBDK_RecordFind(main_.handle, 1, kFindEq);
            Get(main_.handle, 2);
            return uint64_t{1};
        };
    }
    // Finds by the prepared statement name, reading one column.
    Step EqRawWith(const char* name) {
        return [this, name](size_t i) {
            const std::string text = std::to_string(keys_[i]);
            PGresult* result = RunPrepared(Shared(), name, {text.c_str()});
            Take(result, 0, 1);
            PQclear(result);
            return uint64_t{1};
        };
    }
    Step EqRaw() {
        Prepare(Shared(), "bench_eq", "select * from " + Raw(main_) + " where code = $1");
        return EqRawWith("bench_eq");
    }
    Step EqSame() {
        Prepare(Shared(), "bench_eq_same", Select(main_) + " where (\"code\" = $1) order by \"code\" limit 1");
        return EqRawWith("bench_eq_same");
    }

    // The walks go kWalkStep rows a step; each round starts them anew.
    struct Walk {
        bool ended = false;
        std::string last;  // the key of the last row read
        int phase = 0;     // the same statements: the first row, the second, then blocks
    };

    Step GtDriver(const Table& table, Walk& walk) {
        return [this, &table, &walk](size_t) {
            uint64_t rows = 0;
            while (!walk.ended && rows < kWalkStep) {
                DBDK_RecordFind(table.handle, 1, kFindGt);
                if (runtime_.LastError() != 0) {
                    runtime_.ClearError();
                    walk.ended = true;
                    break;
                }
                for (int32_t f = 1; f <= 5; ++f) Get(table.handle, f);
                ++rows;
            }
            return rows;
        };
    }
    // The same walk as a program would do it with libpq: one cursor fetched
    // in blocks, five columns taken from each row. Its own connection: the
    // cursor's transaction stays out of the driver's session.
    Step GtRaw(const Table& table, Walk& walk) {
        return [this, &table, &walk](size_t) {
            if (walk.ended) return uint64_t{0};
            if (walk.phase == 0) {
                Exec(raw_, "begin");
                Exec(raw_, "declare walk no scroll cursor for select code, f1, f2, f3, f4 from " + Raw(table) +
                               " order by code");
                walk.phase = 1;
            }
            const std::string fetch = "fetch " + std::to_string(kWalkStep) + " from walk";
            PGresult* result = PQexec(raw_, fetch.c_str());
            const int n = PQntuples(result);
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < 5; ++c) Take(result, r, c);
            PQclear(result);
            if (n < static_cast<int>(kWalkStep)) {
                Exec(raw_, "commit");
                walk.ended = true;
            }
            return static_cast<uint64_t>(n);
        };
    }
    // The driver's walk: the first row by a plain select, the second by a
    // prepared select of one row, then prepared blocks of kBlock rows from
    // the last key seen until a block comes back short; every column
    // selected, five read.
    Step GtSame(const Table& table, Walk& walk) {
        const std::string one = "bench_gt_one_" + table.name, block = "bench_gt_block_" + table.name;
        Prepare(Shared(), one.c_str(), Select(table) + " where (\"code\" > $1) order by \"code\" limit 1");
        Prepare(Shared(), block.c_str(),
                Select(table) + " where (\"code\" > $1) order by \"code\" limit " + std::to_string(kBlock));
        return [this, &table, &walk, one, block](size_t) {
            uint64_t rows = 0;
            while (!walk.ended && rows < kWalkStep) {
                PGresult* result = nullptr;
                if (walk.phase == 0)
                    result = PQexec(Shared(), (Select(table) + " order by \"code\" limit 1").c_str());
                else
                    result = RunPrepared(Shared(), walk.phase == 1 ? one.c_str() : block.c_str(), {walk.last.c_str()});
                const int n = PQntuples(result);
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < 5; ++c) Take(result, r, c);
                if (n > 0) walk.last = PQgetvalue(result, n - 1, 0);
                PQclear(result);
                rows += static_cast<uint64_t>(n);
                if (n < (walk.phase == 2 ? kBlock : 1)) walk.ended = true;
                walk.phase = std::min(walk.phase + 1, 2);
            }
            return rows;
        };
    }
    void ReportWalk(const char* what, const Table& table) {
        const Around start = [this, &table] {
            DBDK_FileClear(table.handle);
            runtime_.ClearError();
            walks_[0] = walks_[1] = walks_[2] = Walk{};
        };
        Report(what, GtDriver(table, walks_[0]), GtRaw(table, walks_[1]), GtSame(table, walks_[2]), kWholeWalk,
               start);
    }

    Step InsertDriver() {
        return [this](size_t) {
            DBDK_FileClear(main_.handle);
            Put(1, std::to_string(nextCode_++));
            for (int32_t f = 2; f <= kFields + 1; ++f) Put(f, "n" + std::to_string(f));
            DBDK_RecordSave(main_.handle);
            return uint64_t{1};
        };
    }
    Step InsertRawWith(const char* name, const std::string& sql) {
        Prepare(Shared(), name, sql);
        return [this, name](size_t) {
            std::vector<std::string> texts(kFields + 1);
            std::vector<const char*> values(kFields + 1);
            texts[0] = std::to_string(nextCode_++);
            for (int f = 1; f <= kFields; ++f) texts[static_cast<size_t>(f)] = "n" + std::to_string(f + 1);
            for (size_t v = 0; v < texts.size(); ++v) values[v] = texts[v].c_str();
            PQclear(RunPrepared(Shared(), name, values));
            return uint64_t{1};
        };
    }
    Step InsertRaw() {
        std::string columns = "code", placeholders = "$1";
        for (int f = 1; f <= kFields; ++f) {
            columns += ", f" + std::to_string(f);
            placeholders += ", $" + std::to_string(f + 1);
        }
        return InsertRawWith("bench_ins",
                             "insert into " + Raw(main_) + " (" + columns + ") values (" + placeholders + ")");
    }
    Step InsertSame() {
        std::string placeholders = "$1";
        for (int f = 1; f <= kFields; ++f) placeholders += ",$" + std::to_string(f + 1);
        // The insert returns the row's key columns.
        return InsertRawWith("bench_ins_same", "insert into " + Quoted(main_) + " (" + Columns(main_) +
                                                   ") values (" + placeholders + ") RETURNING \"code\"");
    }
    // The inserts of a round share the program's one transaction, begun
    // and committed outside the times.
    void ReportInserts() {
        Report("insert in one transaction", InsertDriver(), InsertRaw(), InsertSame(), kInserts,
               [] { DBDK_TransactionStart(); },
               [this] {
                   DBDK_TransactionCommit();
                   Check("insert");
               });
    }

    Step UpdateDriver() {
        return [this](size_t i) {
            DBDK_FileClear(main_.handle);
            Put(1, std::to_string(keys_[i]));
            DBDK_RecordFind(main_.handle, 1, kFindEq);
            Put(8, "u" + std::to_string(serial_++));
            DBDK_RecordSave(main_.handle);
            return uint64_t{1};
        };
    }
    Step UpdateRawWith(const char* select, const char* update) {
        return [this, select, update](size_t i) {
            const std::string key = std::to_string(keys_[i]);
            const std::string value = "u" + std::to_string(serial_++);
            PQclear(RunPrepared(Shared(), select, {key.c_str()}));
            PQclear(RunPrepared(Shared(), update, {value.c_str(), key.c_str()}));
            return uint64_t{1};
        };
    }
    Step UpdateRaw() {
        // The program's work: the record is read by its key, then one field
        // written back.
        Prepare(Shared(), "bench_sel", "select * from " + Raw(main_) + " where code = $1");
        Prepare(Shared(), "bench_upd", "update " + Raw(main_) + " set f7 = $1 where code = $2");
        return UpdateRawWith("bench_sel", "bench_upd");
    }
    Step UpdateSame() {
        Prepare(Shared(), "bench_sel_same", Select(main_) + " where (\"code\" = $1) order by \"code\" limit 1");
        // The save returns the row's key columns.
        Prepare(Shared(), "bench_upd_same",
                "update " + Quoted(main_) + " set \"f7\" = $1 where (\"code\" = $2) RETURNING \"code\"");
        return UpdateRawWith("bench_sel_same", "bench_upd_same");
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
        const Step eq = [&, byMail](size_t i) {
            DBDK_FileClear(t.handle);
            put(2, "m" + std::to_string(mails[i]));
            DBDK_RecordFind(t.handle, byMail, kFindEq);
            Get(t.handle, 3);
            return uint64_t{1};
        };
        Prepare(Shared(), "bench_tn_eq", "select * from " + Raw(t) + " where f1 = $1");
        const Step eqRaw = [&](size_t i) {
            const std::string key = "m" + std::to_string(mails[i]);
            PGresult* result = RunPrepared(Shared(), "bench_tn_eq", {key.c_str()});
            Take(result, 0, 2);
            PQclear(result);
            return uint64_t{1};
        };
        Report("EQ by a nullable unique index", eq, eqRaw, eqRaw, mails.size(), nullptr, [this] { Check("EQ by f1"); });

        const auto pairs = [&, byMail, byCode](bool save) {
            return Step([&, byMail, byCode, save](size_t i) {
                DBDK_FileClear(t.handle);
                put(1, std::to_string(keys_[i]));
                DBDK_RecordFind(t.handle, byCode, kFindEq);
                if (save) {
                    put(3, "u" + std::to_string(serial_++));
                    DBDK_RecordSave(t.handle);
                }
                DBDK_RecordFind(t.handle, byMail, kFindGt);
                return uint64_t{1};
            });
        };
        Prepare(Shared(), "bench_tn_code", "select * from " + Raw(t) + " where code = $1");
        Prepare(Shared(), "bench_tn_upd", "update " + Raw(t) + " set f2 = $1 where code = $2 returning code, f1");
        Prepare(Shared(), "bench_tn_next",
                "select * from " + Raw(t) + " where (f1, code) > ($1, $2) order by f1, code limit 1");
        const auto pairsRaw = [&](bool save) {
            return Step([&, save](size_t i) {
                const std::string key = std::to_string(keys_[i]);
                PGresult* row = RunPrepared(Shared(), "bench_tn_code", {key.c_str()});
                const std::string mail = PQntuples(row) ? PQgetvalue(row, 0, 1) : "";
                PQclear(row);
                if (save) {
                    const std::string value = "u" + std::to_string(serial_++);
                    PQclear(RunPrepared(Shared(), "bench_tn_upd", {value.c_str(), key.c_str()}));
                }
                PQclear(RunPrepared(Shared(), "bench_tn_next", {mail.c_str(), key.c_str()}));
                return uint64_t{1};
            });
        };
        Report("EQ by key, GT by nullable (per pair)", pairs(false), pairsRaw(false), pairsRaw(false), kUpdates,
               nullptr, [this] { Check("EQ, GT"); });
        Report("EQ, save, GT: read on after a save", pairs(true), pairsRaw(true), pairsRaw(true), kUpdates, nullptr,
               [this] { Check("EQ, save, GT"); });
    }

    // Asked for by name alone ("txnum"): on a table of numbers (code, a
    // numeric(12,2), an int4 and a text), an empty transaction (begin,
    // commit), one new record in a transaction of its own (begin, save,
    // commit), an EQ find reading both numbers as the runtime's numbers,
    // an EQ find with a new number put and saved, and an EQ find putting
    // back the number it read (nothing to send); libpq doing the same.
    void NumbersAndTransactions() {
        numbers_ = {"tq", 3};
        Table& t = numbers_;
        Exec(raw_, "create table " + Raw(t) + " (code int4 primary key, amount numeric(12,2), qty int4, f1 varchar(12))");
        Exec(raw_, "insert into " + Raw(t) + " select i, i * 1.25, i % 97, 'v' || i from generate_series(1, " +
                       std::to_string(rows_) + ") i");
        Exec(raw_, "analyze " + Raw(t));
        Open(t);
        const auto put = [&t](int32_t field, const std::string& text) {
            DBDK_FieldPutString(t.handle, field, text.data(), 0, static_cast<int32_t>(text.size()));
        };
        const auto find = [&, put](size_t i) {
            DBDK_FileClear(t.handle);
            put(1, std::to_string(keys_[i]));
            DBDK_RecordFind(t.handle, 1, kFindEq);
        };
        const Step emptyTx = [](size_t) {
            DBDK_TransactionStart();
            DBDK_TransactionCommit();
            return uint64_t{1};
        };
        const Step emptyTxRaw = [this](size_t) {
            Exec(Shared(), "begin");
            Exec(Shared(), "commit");
            return uint64_t{1};
        };
        Report("begin, commit (nothing in it)", emptyTx, emptyTxRaw, emptyTxRaw, kInserts, nullptr,
               [this] { Check("begin, commit"); });

        const Step insertTx = [&, put](size_t) {
            DBDK_TransactionStart();
            DBDK_FileClear(t.handle);
            put(1, std::to_string(nextCode_++));
            put(2, "12.5");
            put(3, "7");
            put(4, "n");
            DBDK_RecordSave(t.handle);
            DBDK_TransactionCommit();
            return uint64_t{1};
        };
        Prepare(Shared(), "bench_tq_ins", "insert into " + Raw(t) + " (code, amount, qty, f1) values ($1, $2, $3, $4)");
        Prepare(Shared(), "bench_tq_ins_same", "insert into " + Quoted(t) +
                                                   " (\"code\", \"amount\", \"qty\", \"f1\") values ($1,$2,$3,$4)"
                                                   " RETURNING \"code\"");
        const auto insertRaw = [this](const char* name) {
            return Step([this, name](size_t) {
                const std::string code = std::to_string(nextCode_++);
                Exec(Shared(), "begin");
                PQclear(RunPrepared(Shared(), name, {code.c_str(), "12.5", "7", "n"}));
                Exec(Shared(), "commit");
                return uint64_t{1};
            });
        };
        Report("begin, insert, commit", insertTx, insertRaw("bench_tq_ins"), insertRaw("bench_tq_ins_same"), kInserts,
               nullptr, [this] { Check("begin, insert, commit"); });

        HostNumber number{};
        const Step readNumbers = [&, find](size_t i) {
            find(i);
            DBDK_FieldGetBCD(t.handle, 2, &number);
            DBDK_FieldGetBCD(t.handle, 3, &number);
            return uint64_t{1};
        };
        Prepare(Shared(), "bench_tq_eq", "select * from " + Raw(t) + " where code = $1");
        Prepare(Shared(), "bench_tq_eq_same", "select \"code\", \"amount\", \"qty\", \"f1\" from " + Quoted(t) +
                                                  " where (\"code\" = $1) order by \"code\" limit 1");
        const auto eqRaw = [this](const char* name) {
            return Step([this, name](size_t i) {
                const std::string key = std::to_string(keys_[i]);
                PGresult* result = RunPrepared(Shared(), name, {key.c_str()});
                Take(result, 0, 1);
                Take(result, 0, 2);
                PQclear(result);
                return uint64_t{1};
            });
        };
        Report("EQ find, two numbers read (BCD)", readNumbers, eqRaw("bench_tq_eq"), eqRaw("bench_tq_eq_same"),
               keys_.size(), nullptr, [this] { Check("numbers read"); });

        const Step putNumber = [&, find, put](size_t i) {
            find(i);
            put(2, std::to_string(serial_++ % 100000) + ".25");
            DBDK_RecordSave(t.handle);
            return uint64_t{1};
        };
        Prepare(Shared(), "bench_tq_upd", "update " + Raw(t) + " set amount = $1 where code = $2");
        Prepare(Shared(), "bench_tq_upd_same",
                "update " + Quoted(t) + " set \"amount\" = $1 where (\"code\" = $2) RETURNING \"code\"");
        const auto updateRaw = [this](const char* select, const char* update) {
            return Step([this, select, update](size_t i) {
                const std::string key = std::to_string(keys_[i]);
                const std::string value = std::to_string(serial_++ % 100000) + ".25";
                PQclear(RunPrepared(Shared(), select, {key.c_str()}));
                PQclear(RunPrepared(Shared(), update, {value.c_str(), key.c_str()}));
                return uint64_t{1};
            });
        };
        Report("EQ find, number put, save", putNumber, updateRaw("bench_tq_eq", "bench_tq_upd"),
               updateRaw("bench_tq_eq_same", "bench_tq_upd_same"), kUpdates, nullptr,
               [this] { Check("number put"); });

        const Step putBack = [&, find](size_t i) {
            find(i);
            DBDK_FieldGetBCD(t.handle, 2, &number);
            DBDK_FieldPutBCD(t.handle, 2, &number);
            char text[64];
            const int32_t n = DBDK_FieldGetString(t.handle, 3, text, 0, sizeof text);
            DBDK_FieldPutString(t.handle, 3, text, 0, n);
            DBDK_RecordSave(t.handle);
            return uint64_t{1};
        };
        Report("EQ find, numbers put back, save", putBack, eqRaw("bench_tq_eq"), eqRaw("bench_tq_eq_same"),
               kUpdates, nullptr, [this] { Check("numbers put back"); });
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

        uint64_t walked = 0;
        const Step walk = [&, byMail](size_t step) {
            uint64_t rows = 0;
            if (walks_[0].ended) return rows;
            for (int32_t type = step == 0 ? kFindFirstRecord : kFindGt; rows < kWalkStep; type = kFindGt) {
                DBDK_RecordFind(t.handle, byMail, type);
                if (runtime_.LastError() != 0) {
                    runtime_.ClearError();
                    walks_[0].ended = true;
                    break;
                }
                Get(t.handle, 1);
                ++rows;
            }
            walked += rows;
            return rows;
        };
        // One statement reads them all.
        const auto walkRaw = [&](Walk& state) {
            return Step([&](size_t) {
                if (state.ended) return uint64_t{0};
                state.ended = true;
                PGresult* result =
                    PQexec(Shared(), ("select * from " + Raw(t) + " order by f1 nulls first").c_str());
                const int n = PQntuples(result);
                for (int row = 0; row < n; ++row) Take(result, row, 0);
                PQclear(result);
                return static_cast<uint64_t>(n);
            });
        };
        Report("FIRST, GT walk without a key (per row)", walk, walkRaw(walks_[1]), walkRaw(walks_[2]), kWholeWalk,
               [&] {
                   DBDK_FileClear(t.handle);
                   runtime_.ClearError();
                   walks_[0] = walks_[1] = walks_[2] = Walk{};
                   walked = 0;
               },
               [&] {
                   if (walked != static_cast<uint64_t>(rows_)) Fail("tk walk: " + std::to_string(walked) + " rows");
               });

        const Step eqEmpty = [&, byMail](size_t) {
            DBDK_FileClear(t.handle);
            DBDK_FieldPutString(t.handle, 2, "", 0, 0);
            DBDK_RecordFind(t.handle, byMail, kFindEq);
            Get(t.handle, 1);
            return uint64_t{1};
        };
        Prepare(Shared(), "bench_tk_empty", "select * from " + Raw(t) +
                                                " where (f1 is null or f1 <= ' ') order by f1 nulls first limit 2");
        // The driver's statement: its select list with the row's identity
        // (place, version, file), the blank key bound as a varchar of the
        // field's width.
        const std::string blanks(12, ' ');
        Prepare(Shared(), "bench_tk_empty_same",
                "select \"code\", \"f1\", \"f2\", ctid, xmin, pg_relation_filenode(tableoid) from " + Quoted(t) +
                    " where ((\"f1\" IS NULL OR \"f1\" <= $1::varchar)) order by \"f1\" NULLS FIRST limit 2");
        const auto emptyWith = [&](const char* name, std::vector<const char*> values) {
            return Step([&, name, values](size_t) {
                PGresult* result = RunPrepared(Shared(), name, values);
                Take(result, 0, 0);
                PQclear(result);
                return uint64_t{1};
            });
        };
        Report("EQ by an empty key, no key", eqEmpty, emptyWith("bench_tk_empty", {}),
               emptyWith("bench_tk_empty_same", {blanks.c_str()}), 100, nullptr,
               [this] { Check("EQ by an empty f1"); });
    }

    // A group of 150,000 equal keys on a table without a key: FIND FIRST
    // and GE from a cleared buffer, each starting the group, then GT
    // through 5,000 of its rows; the time and round trips per find, the
    // bytes of the results the driver's cursors hold after it, and the
    // process's peak memory.
    void LargeGroup() {
        constexpr int kGroupRows = 150000;
        constexpr int kRuns = 5;
        constexpr int kSteps = 5000;
        group_ = {"tg", 2};
        Table& t = group_;
        Exec(raw_, "create table " + Raw(t) + " (code int4 not null, f1 varchar(12), f2 varchar(12))");
        Exec(raw_, "insert into " + Raw(t) + " select 7, 'v' || i, 'w' || i from generate_series(1, " +
                       std::to_string(kGroupRows) + ") i");
        Exec(raw_, "create index tg_code on " + Raw(t) + " (code)");
        Exec(raw_, "analyze " + Raw(t));
        Open(t);
        const int32_t byCode = IndexNamed(t, "tg_code");
        const auto held = [this] {
            size_t bytes = 0;
            for (int32_t i = 0; i < api_->CursorPool().Size(); ++i)
                if (const CPgCursor* cursor = api_->CursorPool().At(i); cursor && cursor->m_Result)
                    bytes += PQresultMemorySize(cursor->m_Result);
            return bytes;
        };
        const auto peak = [] {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            return static_cast<long>(usage.ru_maxrss) / 1024;
        };
        const std::string title = std::to_string(kGroupRows) + " equal keys, no key";
        std::printf("\n%-50s %11s %9s %11s %9s\n", title.c_str(), "ms/find", "trips", "held bytes", "peak MB");
        for (const int32_t type : {kFindFirstRecord, kFindGe}) {
            std::vector<double> times;
            size_t bytes = 0;
            uint64_t trips = 0;
            for (int run = 0; run < kRuns; ++run) {
                DBDK_FileClear(t.handle);
                if (type == kFindGe) DBDK_FieldPutString(t.handle, 1, "7", 0, 1);
                const uint64_t before = api_->ConnectionManager().RoundTrips();
                const auto start = std::chrono::steady_clock::now();
                DBDK_RecordFind(t.handle, byCode, type);
                Get(t.handle, 2);
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                    .count());
                trips += api_->ConnectionManager().RoundTrips() - before;
                Check("group find");
                bytes = std::max(bytes, held());
            }
            std::sort(times.begin(), times.end());
            std::printf("%-50s %11.2f %9.1f %11zu %9ld\n",
                        type == kFindGe ? "GE from a cleared buffer" : "FIRST from a cleared buffer", times[kRuns / 2],
                        static_cast<double>(trips) / kRuns, bytes, peak());
        }
        size_t bytes = 0;
        const uint64_t before = api_->ConnectionManager().RoundTrips();
        const auto start = std::chrono::steady_clock::now();
        for (int step = 0; step < kSteps; ++step) {
            DBDK_RecordFind(t.handle, byCode, kFindGt);
            Get(t.handle, 2);
            Check("group GT");
            if (step % 100 == 0) bytes = std::max(bytes, held());
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-50s %11.4f %9.3f %11zu %9ld\n", "GT on in the group (per find)", ms / kSteps,
                    static_cast<double>(api_->ConnectionManager().RoundTrips() - before) / kSteps, bytes, peak());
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

    // What one side spent in a slice of a round.
    struct Spent {
        double seconds = 0, cpu = 0;
        uint64_t operations = 0;
    };

    // One step of a side, its wall-clock and processor time added to spent.
    static uint64_t Timed(const Step& step, size_t i, Spent& spent) {
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const uint64_t done = step(i);
        spent.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        spent.cpu += CpuSeconds() - cpu;
        spent.operations += done;
        return done;
    }

    // kRounds rounds; in each the three sides take turns step by step (the
    // driver's operation, the program's by hand, the driver's statements by
    // hand; which goes first rotates), so that each meets the processor as
    // the others leave it (as awake, at the same clock, with the machine's
    // other work alike) and waits for the same server process the same way. A round of count
    // steps is cut into kSlices slices; a walk (count kWholeWalk) runs until
    // no side reads more, as one slice. Times per operation and ratios are
    // the medians of the slices'. "cpu" is this process's processor time per
    // operation (the server's left out); the round trips are the driver's.
    void Report(const char* what, const Step& driver, const Step& raw, const Step& same, size_t count,
                const Around& before = nullptr, const Around& after = nullptr) {
        const bool walk = count == kWholeWalk;
        const size_t slices = walk ? 1 : kSlices;
        std::vector<double> d, r, s, rawRatio, sameRatio, dCpu, sCpu;
        uint64_t operations = 0, trips = 0;
        const auto perOp = [](double seconds, uint64_t n) {
            return n ? seconds / static_cast<double>(n) * 1e6 : 0.0;
        };
        for (size_t round = 0; round < kRounds; ++round) {
            runtime_.ClearError();
            if (before) before();
            std::vector<std::array<Spent, 3>> spent(slices);
            const Step* sides[3] = {&driver, &raw, &same};
            for (size_t i = 0; walk || i < count; ++i) {
                std::array<Spent, 3>& slice = spent[walk ? 0 : i * slices / count];
                uint64_t done = 0;
                // Each side goes first, second and third in turn: the one
                // that follows another meets the processor it left.
                for (size_t turn = 0; turn < 3; ++turn) {
                    const size_t side = (i + turn) % 3;
                    const uint64_t tripsBefore = api_->ConnectionManager().RoundTrips();
                    done += Timed(*sides[side], i, slice[side]);
                    if (side == 0) trips += api_->ConnectionManager().RoundTrips() - tripsBefore;
                }
                if (walk && done == 0) break;
            }
            if (after) after();
            for (const std::array<Spent, 3>& slice : spent) {
                const Spent &one = slice[0], &other = slice[1], &mirror = slice[2];
                if (mirror.operations != one.operations)
                    Fail(std::string(what) + ": the driver did " + std::to_string(one.operations) +
                         " operations, the same statements " + std::to_string(mirror.operations));
                operations += one.operations;
                d.push_back(perOp(one.seconds, one.operations));
                r.push_back(perOp(other.seconds, other.operations));
                s.push_back(perOp(mirror.seconds, mirror.operations));
                dCpu.push_back(perOp(one.cpu, one.operations));
                sCpu.push_back(perOp(mirror.cpu, mirror.operations));
                rawRatio.push_back(r.back() > 0 ? d.back() / r.back() : 0.0);
                sameRatio.push_back(s.back() > 0 ? d.back() / s.back() : 0.0);
            }
        }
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
    Table main_, narrow_, wide_, nullable_, keyless_, group_, numbers_;
    CPgSqlApi* api_ = nullptr;
    std::vector<int> keys_;
    int nextCode_ = 100000000;
    int serial_ = 0;  // every update writes a new value, so that each one is sent
    Walk walks_[3];  // the walks of the driver, libpq and the same statements
    char buffer_[256] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rows < 100) Fail("at least 100 rows");
    Bench bench(rows, argc > 2 ? argv[2] : "");
    return bench.Run();
}
