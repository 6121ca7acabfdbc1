// The driver's access layer against raw libpq doing the same work on the
// same 100,000-row table, in one process and one run: EQ finds by a random
// key, a sequential NEXT read of the whole table by a two-segment index,
// inserts inside one transaction, updates by key, and a bulk load of as
// many CSV lines by COPY FROM STDIN. For each it prints
// the time per operation of both (the median of the runs), their ratio, and
// the round trips the driver spent per operation. EQ, insert and update also
// run the driver's own statement texts by raw libpq ("same": its quoted
// names, its RETURNING list, prepared with the same parameter count, the
// same transaction wrapping), so that the ratio beside them is what the
// driver adds to the same work on the wire; they are measured in short
// rounds (the inserts of a round in one transaction), each round's ratio
// taken from runs a fraction of a second apart and the median printed, with
// the processor time this process spent per operation on both sides ("cpu"),
// the driver's own work without the server's. The sequential read runs
// both sides at once on the driver's own connection, taking turns a hundred
// rows at a time, and its "cpu same" column holds libpq's processor time.
//
//   kvx_bench [rows [eq|seq|insert|update|copy]]   (PG* variables name the server)
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"

namespace {

using namespace kvx_bench;

constexpr int kBlock = 100;        // rows per block of a sequential read
constexpr int kGroupRows = 250;    // rows per value of the leading segment
constexpr size_t kRounds = 5;      // runs of each measurement
constexpr size_t kSlices = 10;
constexpr size_t kChanges = 10000;  // inserts, and updates, per run     // rounds each run of an EQ, insert or update is cut into

// What an application does with a fetched row: takes its values.
struct RowCopy {
    char values[5][64];
    uint64_t checksum = 0;
    void Take(PGresult* result, int row) {
        const int columns = std::min(PQnfields(result), 5);
        for (int c = 0; c < columns; ++c) {
            const int length = std::min(PQgetlength(result, row, c), 63);
            std::memcpy(values[c], PQgetvalue(result, row, c), static_cast<size_t>(length));
            values[c][length] = '\0';
        }
        checksum += static_cast<uint64_t>(values[0][0]);
    }
};

// One run of work: its time, processor time, operations and the round
// trips it made on state (when given).
Measure Once(const Work& work, CConnectionState* state) {
    Measure measure;
    const uint64_t trips = state ? state->roundTrips : 0;
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    measure.operations = work();
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measure.cpuSeconds = CpuSeconds() - cpu;
    measure.roundTrips = state ? state->roundTrips - trips : 0;
    return measure;
}

// Microseconds per operation of a measure.
double PerOp(double seconds, const Measure& m) {
    return m.operations ? seconds * 1e6 / static_cast<double>(m.operations) : 0.0;
}

// The driver's work, libpq's and (when given) libpq's running the driver's
// own statements, each a median over the rounds, and the medians of each
// round's ratios.
struct Measures {
    Measure driver;
    double driverUs = 0, rawUs = 0, sameUs = 0;            // per operation
    double rawRatio = 0, sameRatio = 0;                     // the driver's time over theirs
    double driverCpuUs = 0, sameCpuUs = 0;                  // this process's processor time per operation
    double rawCpuUs = 0;                                    // the same for libpq's (the walk only)
};
class Bench {
public:
    Bench(int rows, std::string only) : rows_(rows), only_(std::move(only)), random_(20240501) {}

    int Run() {
        raw_ = ConnectRaw();
        schema_ = "kvx_bench_" + std::to_string(getpid());
        CreateTables();
        OpenDriverTable();

        if (Wanted("eq"))
            Report("EQ find by random key", Compare(EqDriver(), EqRaw(), api_.CurrentState(), EqSame(), kSlices),
                   1.2);
        if (Wanted("seq")) Report("sequential NEXT read (per row)", CompareWalks(), 1.3);
        if (Wanted("insert"))
            Report("insert in one transaction",
                   Compare(InsertDriver(), InsertRaw(), api_.CurrentState(), InsertSame(), kSlices), 1.2);
        if (Wanted("update"))
            Report("update by key",
                   Compare(UpdateDriver(), UpdateRaw(), api_.CurrentState(), UpdateSame(), kSlices), 0);
        if (Wanted("copy"))
            Report("COPY load (per row)", Compare(CopyDriver(), CopyRaw(), api_.CurrentState()), 1.1);

        api_.Logout(true);
        Exec(raw_, "drop schema " + schema_ + " cascade");
        PQfinish(raw_);
        return 0;
    }

private:
    bool Wanted(const char* phase) const { return only_.empty() || only_ == phase; }

    // The part of total operations the works of a sliced measurement run
    // this round: [first, second).
    std::pair<size_t, size_t> Part(size_t total) const {
        return {total * slice_ / slices_, total * (slice_ + 1) / slices_};
    }

    // kRounds runs of the whole work, taking turns, so that a change of the
    // machine's load meets all alike. Sliced (slices > 1), each run is cut
    // into slices and each round runs one slice by all three back to back:
    // a round's ratios compare runs a fraction of a second apart, and their
    // median keeps out the rounds that a burst of the machine's other work
    // met on one side only.
    Measures Compare(const Work& driver, const Work& raw, CConnectionState* state, const Work& same = nullptr,
                     size_t slices = 1) {
        std::vector<double> d, r, s, rawRatio, sameRatio, dCpu, sCpu;
        Measures result;
        slices_ = slices;
        for (size_t round = 0; round < kRounds * slices; ++round) {
            slice_ = round % slices;
            const Measure one = Once(driver, state);
            if (round == 0 || one.seconds < result.driver.seconds) result.driver = one;
            d.push_back(PerOp(one.seconds, one));
            dCpu.push_back(PerOp(one.cpuSeconds, one));
            const Measure other = Once(raw, nullptr);
            r.push_back(PerOp(other.seconds, other));
            rawRatio.push_back(d.back() / r.back());
            if (!same) continue;
            const Measure mirror = Once(same, nullptr);
            s.push_back(PerOp(mirror.seconds, mirror));
            sCpu.push_back(PerOp(mirror.cpuSeconds, mirror));
            sameRatio.push_back(d.back() / s.back());
        }
        slice_ = 0;
        slices_ = 1;
        result.driverUs = Median(d);
        result.rawUs = Median(r);
        result.sameUs = Median(s);
        result.rawRatio = Median(rawRatio);
        result.sameRatio = Median(sameRatio);
        result.driverCpuUs = Median(dCpu);
        result.sameCpuUs = Median(sCpu);
        return result;
    }

    void CreateTables() {
        Exec(raw_, "set client_min_messages = warning");
        Exec(raw_, "drop schema if exists " + schema_ + " cascade");
        Exec(raw_, "create schema " + schema_);
        Exec(raw_, "create table " + T() +
                       " (id int primary key, g int not null, name varchar(30) not null, qty int not null, note text)");
        Exec(raw_, "insert into " + T() + " select i, (i - 1) / " + std::to_string(kGroupRows) +
                       ", 'name ' || i, i % 97, 'note of row ' || i from generate_series(1, " +
                       std::to_string(rows_) + ") i");
        Exec(raw_, "create unique index t_g on " + T() + " (g, id)");
        Exec(raw_, "create table " + U() + " (id serial primary key, name varchar(30) not null, qty int not null)");
        Exec(raw_, "create table " + C() + " (name varchar(30) not null, qty int not null, note text)");
        Exec(raw_, "analyze " + T());
    }
    std::string C() const { return schema_ + ".c"; }
    // A table's name as the driver writes it.
    std::string Quoted(const char* table) const { return "\"" + schema_ + "\".\"" + table + "\""; }
    std::string T() const { return schema_ + ".t"; }
    std::string U() const { return schema_ + ".u"; }

    CTableDefinition* OpenTable(const char* name, const std::vector<std::pair<const char*, std::vector<const char*>>>& indexes) {
        int32_t number = api_.OpenTable(schema_.c_str(), name);
        if (number <= 0) Fail(std::string("open ") + name + ": " + api_.m_ErrorText);
        CTableDefinition* table = api_.FindOpenTable(number);
        for (const auto& [server, columns] : indexes) {
            auto* index = new CDFIndex;
            index->indexNum = table->DataFlexIndexCount();
            for (int32_t p = 0; p < table->ServerIndexCount(); ++p)
                if (std::strcmp(table->serverIndexes[static_cast<size_t>(p)]->name, server) == 0) index->nativeIndex = p;
            for (size_t i = 0; i < columns.size(); ++i) {
                auto segment = std::make_unique<CIndexSegment>();
                segment->segmentField = table->FindColumnByName(columns[i]);
                segment->segmentPosition = static_cast<int32_t>(i);
                segment->typeOid = table->columns[static_cast<size_t>(segment->segmentField)]->typeOid;
                segment->dataType = MapPgTypeToDataFlex(segment->typeOid);
                index->serverSegments.push_back(std::move(segment));
            }
            api_.AddDataFlexIndex(table, index);
        }
        CTableOptions options = table->options;
        options.maxRows = kBlock;
        options.primaryIndex = 0;
        options.retrieveRecByIndex = 0;
        api_.SetTableOptions(table, &options);
        return table;
    }

    void OpenDriverTable() {
        uint32_t port = static_cast<uint32_t>(std::atoi(Env("PGPORT", "5432").c_str()));
        if (!api_.Login(Env("PGHOST", "localhost").c_str(), Env("PGUSER", "postgres").c_str(),
                        Env("PGPASSWORD", "").c_str(), Env("PGDATABASE", "postgres").c_str(), &port))
            Fail(std::string("login: ") + api_.m_ErrorText);
        t_ = OpenTable("t", {{"t_pkey", {"id"}}, {"t_g", {"g", "id"}}});
        u_ = OpenTable("u", {{"u_pkey", {"id"}}});
        c_ = OpenTable("c", {});
        lines_.reserve(static_cast<size_t>(rows_));
        for (int i = 0; i < rows_; ++i)
            lines_.push_back("\"name " + std::to_string(i) + "\"," + std::to_string(i % 97) + ",\"note, of row " +
                             std::to_string(i) + "\"\n");
        keys_.resize(20000);
        for (int& key : keys_) key = static_cast<int>(random_() % static_cast<uint32_t>(rows_)) + 1;
    }

    void SetKey(CTableDefinition* table, int32_t index, int32_t segment, const std::string& text) {
        api_.SetKeyValue(table, table->GetDataFlexIndex(index), segment, text.data(), static_cast<uint32_t>(text.size()));
    }
    const CFieldValueBuffer& Value(CTableDefinition* table, const char* column) {
        return table->rowBuffer[static_cast<size_t>(table->FindColumnByName(column))];
    }

    // ---- EQ finds ----

    Work EqDriver() {
        auto one = [this](int key) {
            SetKey(t_, 0, 0, std::to_string(key));
            if (!api_.BuildFindSelect(t_, 0, kFindEQ, kBlock, nullptr)) Fail(std::string("EQ: ") + api_.m_ErrorText);
            checksum_ += static_cast<uint64_t>(Value(t_, "qty").data[0]);
        };
        for (int i = 0; i < 100; ++i) one(keys_[static_cast<size_t>(i)]);
        return [=, this] {
            const auto [from, to] = Part(keys_.size());
            for (size_t i = from; i < to; ++i) one(keys_[i]);
            return static_cast<uint64_t>(to - from);
        };
    }

    Work EqRawWith(const char* name, const std::string& sql) {
        Prepare(raw_, name, sql, 1);
        auto row = std::make_shared<RowCopy>();
        return [=, this] {
            const auto [from, to] = Part(keys_.size());
            for (size_t i = from; i < to; ++i) {
                std::string text = std::to_string(keys_[i]);
                PGresult* result = RunPrepared(raw_, name, {text.c_str()});
                if (PQntuples(result) != 1) Fail("raw EQ found nothing");
                row->Take(result, 0);
                PQclear(result);
            }
            return static_cast<uint64_t>(to - from);
        };
    }
    Work EqRaw() {
        return EqRawWith("eq", "select id, g, name, qty, note from " + T() + " where (id = $1) order by id limit 1");
    }
    Work EqSame() {
        return EqRawWith("eq_same", "select \"id\", \"g\", \"name\", \"qty\", \"note\" from " + Quoted("t") +
                                        " where (\"id\" = $1) order by \"id\" limit 1");
    }

    // ---- sequential read by (g, id) ----

    // A walk read kBlock rows a step, so that the two sides can take turns.
    // Each step answers the rows it read, 0 at the end.
    using WalkStep = std::function<uint64_t()>;

    WalkStep SequentialDriver() {
        struct State {
            bool started = false, found = false;
            uint64_t read = 0;
        };
        auto state = std::make_shared<State>();
        return [=, this]() -> uint64_t {
            // The record buffer's key fields seed the key, as the DataFlex
            // find does before each find.
            const CFieldValueBuffer& g = Value(t_, "g");
            const CFieldValueBuffer& id = Value(t_, "id");
            CDFIndex* index = t_->GetDataFlexIndex(1);
            if (!state->started) {
                state->started = true;
                SetKey(t_, 1, 0, "0");
                SetKey(t_, 1, 1, "0");
                state->found = api_.BuildFindSelect(t_, 1, kFindFirst, kBlock, nullptr);
            }
            uint64_t rows = 0;
            while (state->found && rows < kBlock) {
                ++rows;
                api_.SetKeyValue(t_, index, 0, g.data, g.length);
                api_.SetKeyValue(t_, index, 1, id.data, id.length);
                state->found = api_.BuildFindSelect(t_, 1, kFindNext, kBlock, nullptr);
            }
            state->read += rows;
            if (!state->found && rows == 0 && state->read != static_cast<uint64_t>(rows_))
                Fail("driver read " + std::to_string(state->read) + " rows");
            if (!state->found && rows == 0) *state = State{};
            return rows;
        };
    }

    // By hand on the driver's own connection: blocks of kBlock rows by
    // prepared statements, the rows' five values copied out.
    WalkStep SequentialRaw() {
        PGconn* conn = api_.CurrentState()->connection;
        const std::string columns = "select id, g, name, qty, note from " + T();
        const std::string tail = " order by g, id limit " + std::to_string(kBlock);
        Prepare(conn, "bench_first", columns + tail, 0);
        Prepare(conn, "bench_next2", columns + " where (g = $1 AND id > $2)" + tail, 2);
        Prepare(conn, "bench_next1", columns + " where (g > $1)" + tail, 1);
        struct State {
            PGresult* block = nullptr;
            int row = 0;
            bool started = false;
            uint64_t read = 0;
        };
        auto row = std::make_shared<RowCopy>();
        auto state = std::make_shared<State>();
        return [=, this]() -> uint64_t {
            if (!state->started) {
                state->started = true;
                state->block = RunPrepared(conn, "bench_first", {});
                state->row = 0;
            }
            uint64_t rows = 0;
            while (state->block && rows < kBlock) {
                const int n = PQntuples(state->block);
                if (state->row < n) {
                    row->Take(state->block, state->row++);
                    ++rows;
                    continue;
                }
                if (n == 0) {
                    PQclear(state->block);
                    state->block = nullptr;
                    break;
                }
                const std::string g = PQgetvalue(state->block, n - 1, 1);
                const std::string id = PQgetvalue(state->block, n - 1, 0);
                PQclear(state->block);
                state->block = RunPrepared(conn, "bench_next2", {g.c_str(), id.c_str()});
                if (PQntuples(state->block) == 0) {
                    PQclear(state->block);
                    state->block = RunPrepared(conn, "bench_next1", {g.c_str()});
                }
                state->row = 0;
            }
            state->read += rows;
            if (!state->block && rows == 0) {
                if (state->read != static_cast<uint64_t>(rows_)) Fail("raw read " + std::to_string(state->read) + " rows");
                *state = State{};
            }
            return rows;
        };
    }

    // kRounds walks of the whole table by both sides at once, taking turns
    // step by step (which goes first alternating), the raw side on the
    // driver's connection: each meets the processor, the server process and
    // the socket as the other leaves them. Times per row and the ratio are
    // the medians of the rounds'.
    Measures CompareWalks() {
        const WalkStep sides[2] = {SequentialDriver(), SequentialRaw()};
        CConnectionState* state = api_.CurrentState();
        std::vector<double> d, r, ratio, dCpu, rCpu;
        Measures result;
        for (size_t round = 0; round < kRounds; ++round) {
            double seconds[2] = {0, 0}, cpu[2] = {0, 0};
            uint64_t rows[2] = {0, 0};
            uint64_t trips = 0;
            bool more[2] = {true, true};
            for (size_t step = 0; more[0] || more[1]; ++step) {
                for (size_t turn = 0; turn < 2; ++turn) {
                    const size_t side = (step + turn) % 2;
                    if (!more[side]) continue;
                    const uint64_t tripsBefore = state->roundTrips;
                    const double cpuBefore = CpuSeconds();
                    const auto start = std::chrono::steady_clock::now();
                    const uint64_t done = sides[side]();
                    seconds[side] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    cpu[side] += CpuSeconds() - cpuBefore;
                    if (side == 0) trips += state->roundTrips - tripsBefore;
                    rows[side] += done;
                    more[side] = done > 0;
                }
            }
            Measure one;
            one.seconds = seconds[0];
            one.operations = rows[0];
            one.roundTrips = trips;
            one.cpuSeconds = cpu[0];
            if (round == 0 || one.seconds < result.driver.seconds) result.driver = one;
            d.push_back(seconds[0] * 1e6 / static_cast<double>(rows[0]));
            r.push_back(seconds[1] * 1e6 / static_cast<double>(rows[1]));
            dCpu.push_back(cpu[0] * 1e6 / static_cast<double>(rows[0]));
            rCpu.push_back(cpu[1] * 1e6 / static_cast<double>(rows[1]));
            ratio.push_back(d.back() / r.back());
        }
        result.driverUs = Median(d);
        result.rawUs = Median(r);
        result.rawRatio = Median(ratio);
        result.driverCpuUs = Median(dCpu);
        result.rawCpuUs = Median(rCpu);
        return result;
    }

    // ---- inserts in one transaction ----

    Work InsertDriver() {
        auto values = std::make_shared<CFieldValueList>(u_->BuildParameterList());
        for (CFieldValueBuffer& entry : values->entries) entry.parameterIndex = -1;
        const size_t name = static_cast<size_t>(u_->FindColumnByName("name"));
        const size_t qty = static_cast<size_t>(u_->FindColumnByName("qty"));
        return [=, this] {
            if (!api_.BeginTransaction()) Fail(std::string("begin: ") + api_.m_ErrorText);
            const auto [from, to] = Part(kChanges);
            for (size_t i = from; i < to; ++i) {
                std::string text = "driver " + std::to_string(i);
                std::string number = std::to_string(i % 50);
                Bind((*values)[name], 0, text);
                Bind((*values)[qty], 1, number);
                values->count = 2;
                if (!api_.InsertRecord(u_, values.get())) Fail(std::string("insert: ") + api_.m_ErrorText);
                checksum_ += static_cast<uint64_t>(u_->GetDataFlexIndex(0)->serverSegments[0]->keyLength);
            }
            if (!api_.CommitTransaction()) Fail(std::string("commit: ") + api_.m_ErrorText);
            return static_cast<uint64_t>(to - from);
        };
    }

    static void Bind(CFieldValueBuffer& entry, int32_t place, const std::string& text) {
        entry.parameterIndex = place;
        entry.parameterMode = kParamBoundValue;
        entry.SetBytes(text.data(), static_cast<uint32_t>(text.size()));
    }

    Work InsertRawWith(const char* name, const std::string& sql, const char* begin, const char* commit) {
        Prepare(raw_, name, sql, 2);
        return [=, this] {
            Exec(raw_, begin);
            const auto [from, to] = Part(kChanges);
            for (size_t i = from; i < to; ++i) {
                std::string text = "raw " + std::to_string(i);
                std::string number = std::to_string(i % 50);
                PGresult* result = RunPrepared(raw_, name, {text.c_str(), number.c_str()});
                checksum_ += static_cast<uint64_t>(PQgetlength(result, 0, 0));
                PQclear(result);
            }
            Exec(raw_, commit);
            return static_cast<uint64_t>(to - from);
        };
    }
    Work InsertRaw() {
        return InsertRawWith("insert", "insert into " + U() + " (\"name\", \"qty\") values ($1,$2) RETURNING \"id\"",
                             "begin", "commit");
    }
    Work InsertSame() {
        return InsertRawWith("insert_same",
                             "insert into " + Quoted("u") + " (\"name\", \"qty\") values ($1,$2) RETURNING \"id\"",
                             "start transaction", "commit transaction");
    }

    // ---- updates by key ----

    Work UpdateDriver() {
        auto values = std::make_shared<CFieldValueList>(t_->BuildParameterList());
        for (CFieldValueBuffer& entry : values->entries) entry.parameterIndex = -1;
        const size_t qty = static_cast<size_t>(t_->FindColumnByName("qty"));
        return [=, this] {
            const auto [from, to] = Part(kChanges);
            for (size_t i = from; i < to; ++i) {
                SetKey(t_, 0, 0, std::to_string(keys_[i]));
                Bind((*values)[qty], 0, std::to_string(i % 90));
                values->count = 1;
                if (!api_.UpdateRecord(t_, values.get())) Fail(std::string("update: ") + api_.m_ErrorText);
            }
            return static_cast<uint64_t>(to - from);
        };
    }

    Work UpdateRawWith(const char* name, const std::string& sql) {
        Prepare(raw_, name, sql, 2);
        return [=, this] {
            const auto [from, to] = Part(kChanges);
            for (size_t i = from; i < to; ++i) {
                std::string key = std::to_string(keys_[i]);
                std::string number = std::to_string(i % 90);
                PQclear(RunPrepared(raw_, name, {number.c_str(), key.c_str()}));
            }
            return static_cast<uint64_t>(to - from);
        };
    }
    Work UpdateRaw() { return UpdateRawWith("update", "update " + T() + " set \"qty\" = $1 where (\"id\" = $2)"); }
    Work UpdateSame() {
        // The driver's update returns the key columns of every index.
        return UpdateRawWith("update_same", "update " + Quoted("t") +
                                                " set \"qty\" = $1 where (\"id\" = $2) RETURNING \"id\", \"g\"");
    }

    // ---- bulk load by COPY: the same CSV lines into a table without indexes ----

    Work CopyDriver() {
        return [=, this] {
            if (!api_.CopyBegin(c_, true)) Fail(std::string("copy begin: ") + api_.m_ErrorText);
            for (const std::string& line : lines_)
                if (!api_.CopyLine(line.c_str())) Fail(std::string("copy line: ") + api_.m_ErrorText);
            if (!api_.CopyEnd()) Fail(std::string("copy end: ") + api_.m_ErrorText);
            return static_cast<uint64_t>(lines_.size());
        };
    }

    Work CopyRaw() {
        const std::string statement = "COPY " + C() + "(\"name\",\"qty\",\"note\") FROM STDIN CSV";
        return [=, this] {
            PGresult* begin = PQexec(raw_, statement.c_str());
            if (PQresultStatus(begin) != PGRES_COPY_IN) Fail(std::string("raw copy: ") + PQerrorMessage(raw_));
            PQclear(begin);
            for (const std::string& line : lines_)
                if (PQputCopyData(raw_, line.data(), static_cast<int>(line.size())) != 1)
                    Fail(std::string("raw copy line: ") + PQerrorMessage(raw_));
            if (PQputCopyEnd(raw_, nullptr) != 1) Fail(std::string("raw copy end: ") + PQerrorMessage(raw_));
            while (PGresult* result = PQgetResult(raw_)) {
                if (PQresultStatus(result) != PGRES_COMMAND_OK) Fail(std::string("raw copy: ") + PQerrorMessage(raw_));
                PQclear(result);
            }
            return static_cast<uint64_t>(lines_.size());
        };
    }

    void Report(const char* name, const Measures& measures, double target) {
        const Measure& driver = measures.driver;
        const double trips = static_cast<double>(driver.roundTrips) / static_cast<double>(driver.operations);
        if (!header_) {
            std::printf("%-31s %9s %9s %6s %9s %6s %9s %9s %9s %7s\n", "operation (us/op; medians)", "driver",
                        "libpq", "ratio", "same", "ratio", "cpu drv", "cpu same", "trips/op", "target");
            header_ = true;
        }
        std::string goal = target > 0 ? "<= " + std::to_string(target).substr(0, 3) : "-";
        std::printf("%-31s %9.2f %9.2f %6.3f", name, measures.driverUs, measures.rawUs, measures.rawRatio);
        if (measures.sameUs > 0)
            std::printf(" %9.2f %6.3f %9.2f %9.2f", measures.sameUs, measures.sameRatio, measures.driverCpuUs,
                        measures.sameCpuUs);
        else if (measures.rawCpuUs > 0)
            std::printf(" %9s %6s %9.2f %9.2f", "-", "-", measures.driverCpuUs, measures.rawCpuUs);
        else
            std::printf(" %9s %6s %9.2f %9s", "-", "-", measures.driverCpuUs, "-");
        std::printf(" %9.4f %7s\n", trips, goal.c_str());
        std::fflush(stdout);
    }

    int rows_;
    std::string only_;
    std::mt19937 random_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    CPgSqlApi api_;
    CTableDefinition* t_ = nullptr;
    CTableDefinition* u_ = nullptr;
    CTableDefinition* c_ = nullptr;
    std::vector<std::string> lines_;  // CSV lines of the COPY load
    std::vector<int> keys_;
    uint64_t checksum_ = 0;
    bool header_ = false;
    size_t slice_ = 0, slices_ = 1;  // the part of a sliced work this round runs
};

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (rows < kBlock) Fail("at least " + std::to_string(kBlock) + " rows");
    Bench bench(rows, argc > 2 ? argv[2] : "");
    return bench.Run();
}
