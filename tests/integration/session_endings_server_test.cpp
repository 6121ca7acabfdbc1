// Sessions that end under the program: a logout or a de-initialisation
// inside the program's transaction (from its own thread, another thread or
// the runtime's error handler), a handler that ends the session while a
// find or a save reports its error, children forked while another thread
// is inside a call, and the process's exit while a call waits on the server.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/dbms.h"
#include "model/find_statement.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/trace.h"
#include "support/address_sanitizer.h"
#include "support/admin_connection.h"
#include "support/host_driver_fixture.h"
#include "support/lines_sink.h"
#include "support/session_schema_fixture.h"

namespace {

// rows (id primary key, name) with rows 1 to 3, reached through rows.int.
class SessionEndings : public kvx_test::HostDriverSchemaTest {
protected:
    SessionEndings() : HostDriverSchemaTest("kvx_se_", "kvx_se_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".rows (id int4 primary key, name varchar(20))");
        admin_.Exec("insert into " + schema_ + ".rows select n, 'row ' || n from generate_series(1, 3) n");
        std::ofstream(ints_ / "rows.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                          << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                          << "\nTABLE_NAME rows\nNUMBER_DF_FIELDS 2\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                                             "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
    }
    void TearDown() override {
        runtime_.HandleErrors(nullptr);
        HostDriverSchemaTest::TearDown();
    }

    // Logs in and opens rows: its handle, 0 when that failed.
    int32_t LoginAndOpen() {
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        if (runtime_.LastError() != 0) return 0;
        int32_t handle = 0;
        return Open("rows", &handle) && runtime_.LastError() == 0 ? handle : 0;
    }
    void Put(int32_t handle, int32_t field, const std::string& value) {
        DBDK_FieldPutString(handle, field, value.c_str(), 0, static_cast<int32_t>(value.size()));
    }
    // A new record id (name "new") saved: the error raised.
    uint16_t SaveNew(int32_t handle, int id) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        Put(handle, 1, std::to_string(id));
        Put(handle, 2, "new");
        DBDK_RecordSave(handle);
        return runtime_.LastError();
    }
    // A find GT past the last row: error 42.
    uint16_t FindPastTheEnd(int32_t handle) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        Put(handle, 1, "1000");
        DBDK_RecordFind(handle, 1, kFindGT);
        return runtime_.LastError();
    }
    std::string Count(const std::string& where) {
        return admin_.Value("select count(*) from " + schema_ + ".rows where " + where);
    }
};

enum class Ending { kLogout, kDeinitialize };
enum class From { kSameThread, kOtherThread, kErrorHandler };

void End(Ending ending) {
    if (ending == Ending::kLogout)
        DBDK_Logout("");
    else
        DBDK_Deinitialize();
}

// The program's transaction ended by a logout or a de-initialisation: its
// commit says that the work was rolled back, and a commit or an abort after
// that answers as ever.
TEST_F(SessionEndings, ALogoutInsideTheTransactionMakesTheCommitSayItWasRolledBack) {
    int id = 100;
    for (Ending ending : {Ending::kLogout, Ending::kDeinitialize}) {
        for (From from : {From::kSameThread, From::kOtherThread, From::kErrorHandler}) {
            SCOPED_TRACE("ending " + std::to_string(static_cast<int>(ending)) + " from " +
                         std::to_string(static_cast<int>(from)));
            const int32_t handle = LoginAndOpen();
            ASSERT_NE(handle, 0) << runtime_.LastErrorText();
            runtime_.ClearError();
            DBDK_TransactionStart();
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            ASSERT_EQ(SaveNew(handle, ++id), 0) << runtime_.LastErrorText();
            switch (from) {
            case From::kSameThread: End(ending); break;
            case From::kOtherThread: std::thread([&] { End(ending); }).join(); break;
            case From::kErrorHandler:
                runtime_.HandleErrors([&](int32_t number) {
                    if (number == kHostErrorFindPastLast) End(ending);
                });
                EXPECT_EQ(FindPastTheEnd(handle), kHostErrorFindPastLast);
                runtime_.HandleErrors(nullptr);
                break;
            }
            runtime_.ClearErrorLog();
            runtime_.ClearError();
            DBDK_TransactionCommit();
            EXPECT_EQ(runtime_.LastError(), kHostErrorServer);
            EXPECT_NE(runtime_.LastErrorText().find("rolled back"), std::string::npos) << runtime_.LastErrorText();
            EXPECT_EQ(Count("id = " + std::to_string(id)), "0");
            // Said once: the next transaction is the program's new one.
            runtime_.ClearError();
            DBDK_TransactionCommit();
            EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
    }
    // An abort after such a logout is what happened: no error, and the
    // next transaction keeps its work.
    int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0);
    DBDK_TransactionStart();
    ASSERT_EQ(SaveNew(handle, 200), 0);
    DBDK_Logout("");
    handle = LoginAndOpen();
    ASSERT_NE(handle, 0);
    runtime_.ClearError();
    DBDK_TransactionAbort();
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    DBDK_TransactionStart();
    ASSERT_EQ(SaveNew(handle, 201), 0);
    runtime_.ClearError();
    DBDK_TransactionCommit();
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Count("id in (200, 201)"), "1");
    EXPECT_EQ(Count("id = 201"), "1");
}

// The runtime's error handler logs out or de-initialises while a find
// reports 42 or a save reports 28: the call ends with its error and
// without touching what the handler's call freed; the session is over when
// the program gets control back.
TEST_F(SessionEndings, AnErrorHandlerThatEndsTheSessionDuringAReportIsSafe) {
    for (Ending ending : {Ending::kLogout, Ending::kDeinitialize}) {
        for (int32_t error : {kHostErrorFindPastLast, kHostErrorDuplicateKey}) {
            SCOPED_TRACE("ending " + std::to_string(static_cast<int>(ending)) + " error " + std::to_string(error));
            const int32_t handle = LoginAndOpen();
            ASSERT_NE(handle, 0) << runtime_.LastErrorText();
            int calls = 0;
            runtime_.HandleErrors([&](int32_t number) {
                if (number != error) return;
                ++calls;
                End(ending);
            });
            if (error == kHostErrorFindPastLast)
                EXPECT_EQ(FindPastTheEnd(handle), error);
            else
                EXPECT_EQ(SaveNew(handle, 2), error);
            runtime_.HandleErrors(nullptr);
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(FirstServerLogin(), nullptr);
            if (ending == Ending::kDeinitialize) EXPECT_EQ(GetDriverState(), nullptr);
            runtime_.ClearError();
            DBDK_RecordFind(handle, 1, kFindFirst);
            EXPECT_EQ(runtime_.LastError(), kHostErrorNoOpenFile);
        }
    }
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    runtime_.ClearError();
    DBDK_RecordFind(handle, 1, kFindFirst);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
}

// Forks a child that runs work (its answer is the child's exit status,
// 0 for success) and waits for it: the child's status. A child that waits
// for ever is ended by its alarm.
int InChild(const std::function<int()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(work());
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// In a forked child: two finds on the parent's open file, then a save and
// its row read back. 0 when every one answered without an error, else the
// step that failed.
int ChildWork(kvxhost::Runtime& runtime, int32_t handle, int id) {
    runtime.ClearError();
    DBDK_RecordFind(handle, 1, kFindFirst);
    if (runtime.LastError() != 0) return 1;
    DBDK_RecordFind(handle, 1, kFindNext);
    if (runtime.LastError() != 0) return 2;
    DBDK_FileClear(handle);
    const std::string text = std::to_string(id);
    DBDK_FieldPutString(handle, 1, text.c_str(), 0, static_cast<int32_t>(text.size()));
    DBDK_FieldPutString(handle, 2, "child", 0, 5);
    DBDK_RecordSave(handle);
    if (runtime.LastError() != 0) return 3;
    return 0;
}

// A child forked inside the parent's own SQL transaction (CALL_DRIVER 22)
// connects anew, and its call is refused saying that the transaction is the
// parent's, not that a connection was lost; the parent's transaction goes
// on whole.
TEST_F(SessionEndings, AChildForkedInsideTheProgramsSqlTransactionIsToldItIsNotItsOwn) {
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    const auto id22 = [&](const std::string& text) {
        runtime_.ClearError();
        std::string two = text;
        DBDK_Driver(0, "KVX_PG", nullptr, two.data(), 0, nullptr, 22);
        DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 5, nullptr, 22);
        return runtime_.LastError();
    };
    ASSERT_EQ(id22("begin"), 0) << runtime_.LastErrorText();
    ASSERT_EQ(id22("update " + schema_ + ".rows set name = 'parent' where id = 1"), 0) << runtime_.LastErrorText();
    const std::filesystem::path told = root_ / "child_told.txt";
    const int status = InChild([&] {
        runtime_.ClearError();
        DBDK_RecordFind(handle, 1, kFindFirst);
        std::ofstream(told) << runtime_.LastError() << " " << runtime_.LastErrorText();
        return 0;
    });
    EXPECT_EQ(status, 0);
    std::ifstream read(told);
    const std::string said((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.rfind("0 ", 0), 0u) << "refused: " << said;
    EXPECT_NE(said.find("forked"), std::string::npos) << said;
    EXPECT_EQ(said.find("lost"), std::string::npos) << said;
    EXPECT_EQ(PQtransactionStatus(FirstServerLogin()->dbms->CurrentConnectionHandle()), PQTRANS_INTRANS);
    EXPECT_EQ(id22("commit"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select name from " + schema_ + ".rows where id = 1"), "parent");
}

// A child forked while another thread of the parent is inside a pipelined
// exchange (a one-trip CALL_DRIVER 3 waiting on the server): its inherited
// connection is lost to it, and its calls connect anew and work; the
// parent's call ends as it would have.
TEST_F(SessionEndings, AChildForkedDuringAPipelinedExchangeConnectsAnew) {
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int32_t> answer{-1};
        std::thread running([&] {
            std::string text = "select pg_sleep(0.4)";
            DBDK_Driver(0, "KVX_PG", nullptr, text.data(), 0, nullptr, 1);
            answer = DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 0, nullptr, 3);
        });
        const std::string sleeping =
            "select count(*) from pg_stat_activity where state = 'active' and query = 'select pg_sleep(0.4)'";
        for (int i = 0; i < 300 && admin_.Value(sleeping) != "1"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string inside = admin_.Value(sleeping);
        const int status = InChild([&] { return ChildWork(runtime_, handle, 500 + round); });
        running.join();
        ASSERT_EQ(inside, "1") << "the statement was running at the fork";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(answer.load(), 0);
        EXPECT_EQ(Count("id = " + std::to_string(500 + round) + " and name = 'child'"), "1");
    }
    runtime_.ClearError();
    DBDK_RecordFind(handle, 1, kFindFirst);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
}

// A child forked while another thread held the trace lock (writing a
// line, say) traces and works: no lock of the driver stays held for it.
TEST_F(SessionEndings, AChildForkedWhileAnotherThreadHeldTheTraceLockWorks) {
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    auto* sink = new kvx_test::LinesSink;  // the tracer's from here on
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_MainSink = sink;
        g_Tracer.m_On = true;
        g_Tracer.m_Level = 3;
    }
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    const int status = InChild([&] { return ChildWork(runtime_, handle, 600); });
    release = true;
    holder.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count("id = 600"), "1");
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    g_Tracer.Close();
    g_Tracer.m_On = false;
}

// The process's exit while another thread's call waits on the server (for
// another program's lock): the exit ends while the lock is still held, so
// it never waited for the call.
class ExitWhileACallWaits : public kvx_test::SessionSchemaTest {
protected:
    ExitWhileACallWaits() : SessionSchemaTest("kvx_sx_", "kvx_sx_s_") {}
};

TEST_F(ExitWhileACallWaits, TheExitEndsSoon) {
    admin_.Exec("create table " + schema_ + ".item (n int)");
    kvx_test::Admin locker;
    ASSERT_TRUE(locker.Ok());
    locker.Exec("begin");
    locker.Exec("lock table " + schema_ + ".item in access exclusive mode");
    // The child says when it calls exit: the time from there counts.
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        close(said[0]);
        StartSession();
        LoginSession(host_);
        if (s().LastError() != 0) _exit(3);
        std::thread([this] {
            s().CallDriver(0, 1, std::nullopt, "insert into " + schema_ + ".item values (1)");
            s().CallDriver(0, 3, std::nullopt, std::nullopt);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const char byte = 1;
        if (write(said[1], &byte, 1) != 1) _exit(4);
        std::exit(0);
    }
    close(said[1]);
    char byte = 0;
    const bool exiting = read(said[0], &byte, 1) == 1;
    close(said[0]);
    const auto start = std::chrono::steady_clock::now();
    // The lock stays until the child ended; after a minute it goes, so
    // that a child that waits for it still ends (and the test fails).
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    locker.Exec("rollback");
    EXPECT_EQ(ended, child) << "the exit waited for the call, which waited for the lock";
    if (ended == 0) ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(exiting);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Children forked one after another while another thread of the parent
// runs CALL_DRIVER 1+3 without a pause: each child, whatever that thread
// was in the middle of at its fork, connects anew and works; none touches
// what the parent's connection held (its results, its cursors), and none
// dies of it.
TEST_F(SessionEndings, ChildrenForkedWhileAnotherThreadRunsStatementsWork) {
#ifdef KVX_ASAN
    // This AddressSanitizer does not hold its allocator across a fork: a
    // child forked while the other thread allocates inherits the
    // allocator's lock held and waits for it at its first allocation
    // (PQmakeEmptyPGresult, say), whatever the driver does. The normal
    // build runs the test.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside a thread that allocates";
#endif
    const int32_t handle = LoginAndOpen();
    ASSERT_NE(handle, 0) << runtime_.LastErrorText();
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread running([&] {
        for (int n = 0; !stop; ++n) {
            std::string text = "select id, name from " + schema_ + ".rows where id <= " + std::to_string(n % 3 + 1);
            DBDK_Driver(0, "KVX_PG", nullptr, text.data(), 0, nullptr, 1);
            if (DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 0, nullptr, 3) != 0) ++failed;
        }
    });
    std::map<int, int> statuses;  // exit status (100 + signal when killed) -> children
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        ++statuses[InChild([&] {
            std::string text = "select " + std::to_string(n);
            DBDK_Driver(0, "KVX_PG", nullptr, text.data(), 0, nullptr, 1);
            if (DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 0, nullptr, 3) != 0) return 4;
            runtime_.ClearError();
            DBDK_RecordFind(handle, 1, kFindFirst);
            return runtime_.LastError() == 0 ? 0 : 5;
        })];
    }
    stop = true;
    running.join();
    std::string told;
    for (const auto& [status, children] : statuses) told += std::to_string(status) + ": " + std::to_string(children) + " ";
    EXPECT_EQ(statuses.size(), 1u) << told;
    EXPECT_GT(statuses[0], 0) << told;
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
