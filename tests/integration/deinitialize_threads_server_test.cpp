// DBDK_Deinitialize on one thread while another thread runs commands: the
// teardown waits for the running command (one held on the server by a lock
// included), and the calls that come after it are refused with "no open
// file" until the program logs in and opens again.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/find_statement.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "support/admin_connection.h"
#include "support/host_driver_fixture.h"

namespace {

// rows (id primary key, name) with some thousand rows, reached through
// rows.int.
class DeinitializeWhileRunning : public kvx_test::HostDriverSchemaTest {
protected:
    DeinitializeWhileRunning() : HostDriverSchemaTest("kvx_dt_", "kvx_dt_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".rows (id int4 primary key, name varchar(20))");
        admin_.Exec("insert into " + schema_ + ".rows select n, 'row ' || n from generate_series(1, 3000) n");
        std::ofstream(ints_ / "rows.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                          << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                          << "\nTABLE_NAME rows\nNUMBER_DF_FIELDS 2\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                                             "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
    }

    // Logs in and opens rows: its handle, 0 when that failed.
    int32_t LoginAndOpen() {
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        if (runtime_.LastError() != 0) return 0;
        int32_t handle = 0;
        return Open("rows", &handle) ? handle : 0;
    }
};

// A program's work on the table: a walk through rows with a changed name
// saved now and then. The error the last call raised.
uint16_t Work(kvxhost::Runtime& runtime, int32_t handle, int step) {
    runtime.ClearError();
    switch (step % 4) {
    case 0: DBDK_RecordFind(handle, 1, kFindFirst); break;
    case 1:
    case 2: DBDK_RecordFind(handle, 1, kFindNext); break;
    default: {
        const std::string name = "saved " + std::to_string(step);
        DBDK_FieldPutString(handle, 2, name.c_str(), 0, static_cast<int32_t>(name.size()));
        if (runtime.LastError() == 0) DBDK_RecordSave(handle);
    }
    }
    return runtime.LastError();
}

TEST_F(DeinitializeWhileRunning, TeardownWaitsForTheCommandsOfAnotherThreadAndRefusesLaterOnes) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t handle = LoginAndOpen();
        ASSERT_NE(handle, 0) << runtime_.LastErrorText();
        std::atomic<int> calls{0}, callsAfter{0}, refusedAfter{0};
        std::atomic<bool> deinitialized{false};
        std::thread program([&] {
            for (int step = 0; callsAfter < 8; ++step) {
                const bool after = deinitialized;
                const uint16_t error = Work(runtime_, handle, step);
                ++calls;
                if (!after) continue;
                ++callsAfter;
                if (error == kHostErrorNoOpenFile) ++refusedAfter;
            }
        });
        while (calls < 5 + round * 7) std::this_thread::yield();
        DBDK_Deinitialize();
        deinitialized = true;
        program.join();
        EXPECT_EQ(GetDriverState(), nullptr);
        EXPECT_EQ(refusedAfter.load(), callsAfter.load()) << "every call after the teardown raises 72";
    }
    // A login after it works as before.
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    EXPECT_EQ(Work(runtime_, handle, 0), 0) << runtime_.LastErrorText();
}

// A find held on the server by another session's lock: the teardown ends
// only after the find has, and the find got its row; a forked child's call
// meanwhile does not wait for it.
TEST_F(DeinitializeWhileRunning, TeardownWaitsForACommandHeldOnTheServer) {
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    kvx_test::Admin locker;
    ASSERT_TRUE(locker.Ok());
    locker.Exec("begin");
    locker.Exec("lock table " + schema_ + ".rows in access exclusive mode");
    std::atomic<bool> found{false}, ended{false};
    std::thread program([&] {
        found = Work(runtime_, handle, 0) == 0;
        ended = true;
    });
    const std::string waiting = "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query like '%" +
                                schema_ + "%rows%'";
    for (int i = 0; i < 1000 && admin_.Value(waiting) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(admin_.Value(waiting), "1") << "the find waits for the lock";
    // A child forked meanwhile calls the driver: the parent's running call
    // does not hold it up (the alarm ends a child that would wait for ever).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        _exit(DBDK_GetServerName(0, nullptr, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The lock goes once the teardown has begun (or, on a slow machine,
    // before: the teardown then waits all the same, or finds nothing running).
    std::thread unlocker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        locker.Exec("commit");
    });
    DBDK_Deinitialize();
    const bool endedFirst = ended;
    unlocker.join();
    program.join();
    EXPECT_TRUE(endedFirst) << "the teardown waited for the find";
    EXPECT_TRUE(found.load()) << "the find ended with its row, on a connection still open";
    EXPECT_EQ(GetDriverState(), nullptr);
}

}  // namespace
