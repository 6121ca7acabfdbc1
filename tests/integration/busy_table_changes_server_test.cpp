// Emptying a table and setting its numbering (CALL_DRIVER 72) beside other
// programs that hold the table: the change waits for its lock without
// holding up the others' statements for long, answers (done, or refused
// with a text that names the lock and the table) in bounded time, and never
// makes another program's transaction fail.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "busy_programs.h"
#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/session_schema_fixture.h"

namespace {

using namespace kvx_test;

class BusyTableChanges : public kvx_test::SessionSchemaTest {
protected:
    BusyTableChanges() : SessionSchemaTest("kvx_bt_", "kvx_bt_s_") {}

    void SetUp() override { SetUpInSchema("", std::nullopt); }
    // The session logged in again with the server's limit on lock waits
    // (the program's own lock_timeout) set to ms.
    void LoginWithLockTimeout(int ms) {
        s().Logout("");
        setenv("PGOPTIONS", ("-c lock_timeout=" + std::to_string(ms)).c_str(), 1);
        LoginInSchema();
        unsetenv("PGOPTIONS");
    }
    // wk: a RECNUM table of rows 1..rows, its sequence at rows; open.
    int32_t OpenTable(const std::string& table, int rows) {
        CreateRecnumTable(table, ", name varchar(20)");
        admin_.Exec("insert into " + Q(table) + " (name) select 'n' || i from generate_series(1, " +
                    std::to_string(rows) + ") i");
        const int32_t h = s().Open(Direct(table, 1));
        EXPECT_NE(h, 0) << s().LastErrorText();
        return h;
    }
    std::string Q(const std::string& table) const { return schema_ + "." + table; }
    // Whether another program's lock request on the table waits, within
    // five seconds.
    bool LockAwaited(const std::string& table) {
        for (int i = 0; i < 500; ++i) {
            if (admin_.Value("select count(*) from pg_locks where not granted and relation = '" + Q(table) +
                             "'::regclass") != "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // How long a third program's statement took, in milliseconds; failed
    // when the server refused it.
    int64_t Timed(Admin& program, const std::string& statement, bool* failed) {
        const auto start = std::chrono::steady_clock::now();
        *failed = !program.TryExec(statement);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
};

// Another program reads the table in its transaction and sits idle: an
// emptying (outside and inside the program's transaction) waits for it
// without queueing a third program's reads and inserts behind it, and is
// refused once the program's lock_timeout has passed, naming the lock and
// the table, every row kept. Once the reader is done the table empties.
TEST_F(BusyTableChanges, EmptyingBesideAnIdleReaderHoldsNoOneUp) {
    LoginWithLockTimeout(4000);
    if (HasFatalFailure()) return;
    for (const bool inTransaction : {false, true}) {
        const std::string table = inTransaction ? "idle_tx" : "idle";
        SCOPED_TRACE(table);
        const int32_t h = OpenTable(table, 3);
        ASSERT_NE(h, 0);
        Admin reader(database_), third(database_);
        reader.Exec("begin");
        EXPECT_EQ(reader.Value("select count(*) from " + Q(table)), "3");
        if (inTransaction) s().Begin();
        kvx_test::Timed emptying([&] { s().calls().FileDeleteAllRecords(h); });
        ASSERT_TRUE(LockAwaited(table));
        bool failed = false;
        EXPECT_LT(Timed(third, "select count(*) from " + Q(table), &failed), 2500);
        EXPECT_FALSE(failed) << third.Error();
        EXPECT_LT(Timed(third, "insert into " + Q(table) + " (name) values ('third')", &failed), 2500);
        EXPECT_FALSE(failed) << third.Error();
        EXPECT_TRUE(emptying.Wait(20000)) << "the emptying waited without end";
        reader.Exec("commit");
        emptying.Join();
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find("ACCESS EXCLUSIVE lock on table"), std::string::npos)
            << s().LastErrorText();
        EXPECT_NE(s().LastErrorText().find(table), std::string::npos) << s().LastErrorText();
        if (inTransaction) s().Abort();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q(table)), "4");
        s().ClearErrors();
        s().calls().FileDeleteAllRecords(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q(table)), "0");
        s().Close(h);
    }
}

// Another program inserted a row and sits idle in its transaction: CALL_DRIVER
// 72 (outside and inside the program's transaction) must not number under
// that row, so it waits for it; meanwhile a third program's insert is not
// held up for long, and 72 is refused once the program's lock_timeout has
// passed, naming the lock and the table. Once the insert is committed, 72
// numbers past it.
TEST_F(BusyTableChanges, NumberingBesideAnUncommittedInsertHoldsNoOneUp) {
    LoginWithLockTimeout(4000);
    if (HasFatalFailure()) return;
    for (const bool inTransaction : {false, true}) {
        const std::string table = inTransaction ? "ins_tx" : "ins";
        SCOPED_TRACE(table);
        const int32_t h = OpenTable(table, 3);
        ASSERT_NE(h, 0);
        Admin inserter(database_), third(database_);
        inserter.Exec("begin");
        inserter.Exec("insert into " + Q(table) + " (\"RECNUM\", name) values (40, 'uncommitted')");
        if (inTransaction) s().Begin();
        int32_t result = 0;
        kvx_test::Timed numbering([&] { result = s().CallDriver(h, 72, std::nullopt, std::nullopt, 0).result; });
        ASSERT_TRUE(LockAwaited(table));
        bool failed = false;
        EXPECT_LT(Timed(third, "insert into " + Q(table) + " (name) values ('third')", &failed), 2500);
        EXPECT_FALSE(failed) << third.Error();
        EXPECT_TRUE(numbering.Wait(20000)) << "72 waited without end";
        inserter.Exec("commit");
        numbering.Join();
        EXPECT_EQ(result, -1);
        EXPECT_NE(s().LastErrorText().find("SHARE ROW EXCLUSIVE lock on table"), std::string::npos)
            << s().LastErrorText();
        EXPECT_NE(s().LastErrorText().find(table), std::string::npos) << s().LastErrorText();
        if (inTransaction) s().Commit();
        s().ClearErrors();
        EXPECT_NE(s().CallDriver(h, 72, std::nullopt, std::nullopt, 0).result, -1) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select nextval('" + Q(table) + "_dfseq')"), "41");
        s().Close(h);
    }
}

// The program changed a record in its transaction and calls 72 while
// another program, which inserted a row in its own, waits to change that
// record: waiting for the other's insert would close a circle the server
// breaks by rolling one of them back. 72 is refused at once, saying so,
// and the other program's transaction goes on and commits its work.
TEST_F(BusyTableChanges, NumberingNeverMakesAWaitingProgramsTransactionFail) {
    const int32_t h = OpenTable("circle", 3);
    ASSERT_NE(h, 0);
    Admin other(database_);
    other.Exec("begin");
    other.Exec("insert into " + Q("circle") + " (\"RECNUM\", name) values (40, 'other')");
    s().Begin();
    s().Clear(h);
    s().PutField(h, 0, "1");
    s().Find(h, 0, kvxhost::FindMode::EQ);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().PutField(h, 1, "mine");
    s().Save(h);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    bool updated = false;
    std::string why;
    std::thread waiting([&] {
        Admin* program = &other;
        updated = program->TryExec("update " + Q("circle") + " set name = 'theirs' where \"RECNUM\" = 1");
        why = program->Error();
    });
    bool waits = false;
    for (int i = 0; i < 500 && !waits; ++i) {
        waits = admin_.Value("select count(*) from pg_locks where not granted and locktype = 'transactionid'") != "0";
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waits);
    const int32_t result = s().CallDriver(h, 72, std::nullopt, std::nullopt, 0).result;
    const std::string text = s().LastErrorText();
    s().ClearErrors();
    s().Commit();
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    waiting.join();
    EXPECT_TRUE(updated) << why;
    EXPECT_TRUE(other.TryExec("commit")) << other.Error();
    EXPECT_EQ(result, -1);
    EXPECT_NE(text.find("waits for this program's transaction"), std::string::npos) << text;
    EXPECT_EQ(admin_.Value("select name from " + Q("circle") + " where \"RECNUM\" = 1"), "theirs");
    EXPECT_EQ(admin_.Value("select name from " + Q("circle") + " where \"RECNUM\" = 40"), "other");
    s().Close(h);
}

}  // namespace
