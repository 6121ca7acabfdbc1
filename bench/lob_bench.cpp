// Large objects through CALL_DRIVER beside raw libpq on the same table:
//  - a 100 MB object read in 64 KB chunks with the buffered read (id 106),
//    inside a driver transaction and without one (each chunk then runs in a
//    transaction of its own), against a raw lo_read loop in one transaction;
//  - a 10 MB value staged with id 104 and carried out by the record save,
//    against raw lo_creat + lo_write and the row's update in one transaction.
// Prints the best time of a few rounds, the ratio, the round trips per run
// and the peak resident memory each run added over what the process held
// before it.
//
//   kvx_lob_bench [megabytes read] [megabytes written]   (PG* variables name the server)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "pg/connection_calls.h"

namespace {

using namespace kvx_bench;
namespace fs = std::filesystem;

// Each comparison runs this many rounds, and Best keeps the fastest driver run and the fastest raw
// run separately.
constexpr int kRounds = 3;
// 65,536 bytes a read, so the default 100 MB object takes 1,600 full chunks and then one read that
// returns nothing.
constexpr uint32_t kChunk = 64 * 1024;
// Used as the mode for lo_creat and lo_open, so that the same descriptor serves both reading and
// writing.
constexpr int kInvReadWrite = 0x60000;
// Field number of the body column, used both to check the open file's field and as the field
// packed into each queued command.
constexpr int32_t kBody = 2;

// Peak resident memory in KB since the last reset (VmHWM), and the reset.
long ReadStatus(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    // A line matches when it begins with the key. Parsing starts one character past it, and atol
    // skips the blanks there, so "VmHWM:\t  51200 kB" yields 51200.
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    // No matching line gives -1, which then flows into the peak figure unchanged.
    return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
    // Starts far above any real time, so in Best the first measured round always replaces the
    // default.
    double seconds = 1e30;
    uint64_t trips = 0;
    long peakKb = 0;  // peak resident memory over the resident memory at the start
    uint64_t bytes = 0;
};

template <class Work>
Figures Measure(const Work& work, bool countDriverTrips) {
    Figures run;
    // The peak is reset before the resident size is sampled, so the VmHWM read afterwards covers
    // only this run's work.
    ResetPeak();
    const long before = ReadStatus("VmRSS:");
    const uint64_t trips = PgRoundTripTotal();
    const auto start = std::chrono::steady_clock::now();
    // The work returns the bytes it moved. The raw lambdas also fill in their own round-trip count
    // through the pointer.
    run.bytes = work(&run.trips);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For driver runs the shared counter's difference replaces whatever the work wrote. Raw runs
    // keep their hand count, because their libpq calls are counted inside the lambda.
    if (countDriverTrips) run.trips = PgRoundTripTotal() - trips;
    // A run that stays within the memory already resident shows about zero here.
    run.peakKb = ReadStatus("VmHWM:") - before;
    return run;
}

void Print(const char* what, const Figures& ours, const Figures& raw) {
    // The ratio is driver time over raw time, so 2.00x means the driver took twice as long. A raw
    // time of zero prints 0.00 instead of dividing.
    std::printf("%-50s %9.1f ms %9.1f ms %6.2fx   trips %7llu / %-6llu  peak +%ld KB / +%ld KB\n", what,
                ours.seconds * 1e3, raw.seconds * 1e3, raw.seconds > 0 ? ours.seconds / raw.seconds : 0.0,
                static_cast<unsigned long long>(ours.trips), static_cast<unsigned long long>(raw.trips), ours.peakKb,
                raw.peakKb);
    std::fflush(stdout);
}

class Bench {
public:
    Bench(uint32_t readBytes, uint32_t writeBytes) : readBytes_(readBytes), writeBytes_(writeBytes) {}

    int Run() {
        // The raw connection builds everything first. Row 1 carries the object to read and row 2
        // starts with no object, ready for the write test.
        schema_ = StartRunSchema(&raw_, "kvx_lob_bench_");
        Exec(raw_, "create table " + schema_ + ".t (id int primary key, body oid)");
        Exec(raw_, "insert into " + schema_ + ".t values (1, " + std::to_string(MakeReadObject()) + "), (2, null)");
        // The driver is logged in only after the rows exist, and Open needs that login.
        root_ = LoginThroughHost("kvx_lob_bench_", runtime_);
        Open();

        std::printf("%-50s %12s %12s %7s   %s\n", "work (driver / raw libpq)", "driver", "raw", "ratio",
                    "round trips and peak memory per run");
        ReportRead(true);
        ReportRead(false);
        ReportWrite();

        // Teardown runs in reverse: the handle goes, then the driver session, and only then the
        // raw side.
        runtime_.ReleaseHandle(handle_);
        DBDK_Logout("");
        DBDK_Deinitialize();
        // Dropping the table leaves large objects in place, so every object still referenced is
        // unlinked before the schema goes.
        Exec(raw_, "select lo_unlink(body) from " + schema_ + ".t where body is not null");
        DropRunSchema(raw_, schema_, root_);
        return 0;
    }

private:
    Oid MakeReadObject() {
        // Large-object descriptors last only within a transaction, so creation and every write sit
        // between begin and commit.
        Exec(raw_, "begin");
        const Oid oid = lo_creat(raw_, kInvReadWrite);
        const int fd = lo_open(raw_, oid, kInvReadWrite);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        // Writes go in pieces of up to 1 MB, and the last piece takes the remainder; 2.5 MB gives
        // writes of 1 MB, 1 MB and 0.5 MB. A size of zero writes nothing and leaves an empty
        // object.
        for (uint32_t done = 0; done < readBytes_;) {
            const uint32_t n = std::min<uint32_t>(readBytes_ - done, static_cast<uint32_t>(block.size()));
            if (lo_write(raw_, fd, block.data(), n) != static_cast<int>(n)) Fail("lo_write");
            done += n;
        }
        lo_close(raw_, fd);
        Exec(raw_, "commit");
        return oid;
    }

    void Open() {
        handle_ = runtime_.AllocateHandle();
        // A separate copy of the handle is passed, so handle_ stays the number used later with
        // FileData and every driver call.
        int32_t passed = handle_;
        const std::string name = "//" + Env("PGHOST", "localhost") + "/" + Env("PGDATABASE", "postgres") + "*" +
                                 schema_ + "*t=2";
        DBDK_FileOpen(name.c_str(), 0, &passed);
        file_ = static_cast<CDriverFile*>(runtime_.FileData(handle_));
        if (!file_ || runtime_.LastError() != 0) Fail("open: " + runtime_.LastErrorText());
        // Ids 104 and 106 work on the body field, so a body column the driver did not type as a
        // large object stops the run here.
        if (file_->fields[kBody].nativeDataType != 26) Fail("body is not a large-object field");
    }

    void Check(const char* what) {
        if (runtime_.LastError() != 0)
            Fail(std::string(what) + ": " + std::to_string(runtime_.LastError()) + " " + runtime_.LastErrorText());
    }

    void Find(int32_t id) {
        // The buffer is cleared so that only the id put into field 1 drives the find.
        DBDK_FileClear(handle_);
        const std::string text = std::to_string(id);
        PutFieldValue(file_, 1, text.data(), static_cast<int32_t>(text.size()));
        // Clearing the error first makes Check report only this find's failure.
        runtime_.ClearError();
        DBDK_RecordFind(handle_, 1, 2);
        Check("find");
    }

    // A queued command with its packed record; the record's length comes back.
    int32_t Queue(int32_t function, const void* data, uint32_t length, uint32_t* lengthOut = nullptr) {
        // Byte layout: size at 0 (2 bytes), field at 2 (4), buffer address at 6 (8), length at 14
        // (4) and offset at 18 (4). That totals the 22 bytes stored as the size, and memcpy is
        // used because the 4-byte fields at 2, 6 and 18 are unaligned.
        uint8_t record[22] = {};
        const uint16_t size = 22;
        const int32_t field = kBody;
        const uint64_t address = reinterpret_cast<uintptr_t>(data);
        const uint32_t offset = 0xFFFFFFFFu;
        std::memcpy(record, &size, 2);
        std::memcpy(record + 2, &field, 4);
        std::memcpy(record + 6, &address, 8);
        std::memcpy(record + 14, &length, 4);
        std::memcpy(record + 18, &offset, 4);
        const int32_t result = DBDK_Driver(handle_, "KVX_PG", nullptr, nullptr,
                                           static_cast<int64_t>(reinterpret_cast<uintptr_t>(record)), nullptr, function);
        // The length slot is read back after the call, which is how a read learns how many bytes
        // id 106 delivered.
        if (lengthOut) std::memcpy(lengthOut, record + 14, 4);
        return result;
    }

    void ReportRead(bool inTransaction) {
        std::vector<uint8_t> chunk(kChunk);
        // The pointer argument is unused, since Measure counts the driver's trips from the shared
        // counter.
        const auto ours = [&](uint64_t*) {
            if (inTransaction) DBDK_TransactionStart();
            Find(1);
            uint64_t total = 0;
            for (;;) {
                uint32_t got = 0;
                if (Queue(106, chunk.data(), kChunk, &got) != 0) Fail("read: " + runtime_.LastErrorText());
                // A zero length ends the loop. The total must then equal readBytes_ or Best fails
                // the run.
                if (got == 0) break;
                total += got;
            }
            if (inTransaction) DBDK_TransactionCommit();
            return total;
        };
        const auto raw = [&](uint64_t* trips) {
            // Begin and select go in one PQexec, which keeps the result of the select, the last
            // statement.
            PGresult* row = PQexec(raw_, ("begin; select body from " + schema_ + ".t where id = 1").c_str());
            const Oid oid = static_cast<Oid>(std::strtoul(PQgetvalue(row, 0, 0), nullptr, 10));
            PQclear(row);
            const int fd = lo_open(raw_, oid, kInvReadWrite);
            uint64_t total = 0;
            *trips = 2;
            for (;;) {
                const int got = lo_read(raw_, fd, reinterpret_cast<char*>(chunk.data()), kChunk);
                ++*trips;
                // Both end of object (0) and an error (negative) stop the loop. An error leaves
                // the total short, and Best then fails the run.
                if (got <= 0) break;
                total += static_cast<uint64_t>(got);
            }
            lo_close(raw_, fd);
            Exec(raw_, "commit");
            *trips += 2;
            return total;
        };
        Best(inTransaction ? "read 64 KB chunks (id 106, in a transaction)" : "read 64 KB chunks (id 106, no transaction)",
             ours, raw, readBytes_);
    }

    void ReportWrite() {
        std::vector<uint8_t> value(writeBytes_);
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>('A' + i % 26);
        // Runs before every timed run on either side, so each write starts from a row with no
        // object and the objects of earlier runs do not pile up.
        const auto reset = [&] {
            Exec(raw_, "select lo_unlink(body) from " + schema_ + ".t where id = 2 and body is not null");
            Exec(raw_, "update " + schema_ + ".t set body = null where id = 2");
        };
        const auto ours = [&](uint64_t*) {
            // The staged value must be carried out by the save inside this transaction, and the
            // commit makes it visible to the reset that follows.
            DBDK_TransactionStart();
            Find(2);
            if (Queue(104, value.data(), writeBytes_) != 0) Fail("queue: " + runtime_.LastErrorText());
            DBDK_RecordSave(handle_);
            Check("save");
            DBDK_TransactionCommit();
            return static_cast<uint64_t>(writeBytes_);
        };
        const auto raw = [&](uint64_t* trips) {
            Exec(raw_, "begin");
            const Oid oid = lo_creat(raw_, kInvReadWrite);
            const int fd = lo_open(raw_, oid, kInvReadWrite);
            if (lo_write(raw_, fd, reinterpret_cast<const char*>(value.data()), writeBytes_) !=
                static_cast<int>(writeBytes_))
                Fail("lo_write");
            lo_close(raw_, fd);
            Exec(raw_, "update " + schema_ + ".t set body = " + std::to_string(oid) + " where id = 2");
            Exec(raw_, "commit");
            *trips = 7;
            return static_cast<uint64_t>(writeBytes_);
        };
        Best("queued write + save (id 104) / lo_creat+lo_write", ours, raw, writeBytes_, reset);
    }

    template <class Ours, class Raw>
    void Best(const char* what, const Ours& ours, const Raw& raw, uint64_t expected, const std::function<void()>& reset = {}) {
        Figures bestOurs, bestRaw;
        for (int round = 0; round < kRounds; ++round) {
            // Driver and raw runs alternate within each round, so a slow spell on the machine
            // tends to hit both sides rather than one.
            if (reset) reset();
            const Figures o = Measure(ours, true);
            if (o.bytes != expected) Fail(std::string(what) + ": driver moved " + std::to_string(o.bytes) + " bytes");
            if (o.seconds < bestOurs.seconds) bestOurs = o;
            if (reset) reset();
            const Figures r = Measure(raw, false);
            if (r.bytes != expected) Fail(std::string(what) + ": raw moved " + std::to_string(r.bytes) + " bytes");
            if (r.seconds < bestRaw.seconds) bestRaw = r;
        }
        Print(what, bestOurs, bestRaw);
    }

    uint32_t readBytes_;
    uint32_t writeBytes_;
    PGconn* raw_ = nullptr;
    std::string schema_;
    fs::path root_;
    kvxhost::Runtime runtime_;
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const uint32_t readMb = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100;
    const uint32_t writeMb = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 10;
    // Megabytes become bytes by a 20-bit shift, so 100 gives 104,857,600. A non-numeric argument
    // reads as 0 through atoi.
    return Bench(readMb << 20, writeMb << 20).Run();
}
