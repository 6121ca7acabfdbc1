// The bounded lock of an emptying and of CALL_DRIVER 72 beside what else
// works on the table: the server's autovacuum never keeps them from it,
// reports that read the table back to back do not starve them, and a
// refusal names what truly holds the table.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autovacuum_at_work.h"
#include "busy_programs.h"
#include "model/table_definition.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::AutovacuumAtWork;
using kvx_test::BusyPrograms;
using kvx_test::UniqueName;

class TableLockBesideOthers : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_tl_");
        admin_.Exec("create schema " + schema_);
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
    }
    void TearDown() override {
        api_.Logout(true);
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
    }
    std::string Q(const std::string& table) const { return schema_ + "." + table; }
    // A RECNUM table as the driver makes one, rows 1..20000, opened.
    CTableDefinition* CreateAndOpen(const std::string& table) {
        const std::string sequence = Q(table) + "_dfseq";
        admin_.Exec("create sequence " + sequence);
        admin_.Exec("create table " + Q(table) + " (recnum int primary key default nextval('" + sequence +
                    "'::text), name text)");
        admin_.Exec("alter sequence " + sequence + " owned by " + Q(table) + ".recnum");
        admin_.Exec("insert into " + Q(table) + " select i, 'n' || i from generate_series(1, 20000) i");
        admin_.Value("select setval('" + sequence + "', 20000)");
        const int32_t number = api_.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << api_.m_ErrorText;
        return number > 0 ? api_.FindOpenTable(number) : nullptr;
    }
    bool Run(const std::string& statement) {
        const bool ran = api_.ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        api_.CloseResultSet(false);
        return ran;
    }
    std::string Count(const std::string& table) { return admin_.Value("select count(*) from " + Q(table)); }

    // The work whose lock is tried: an emptying outside a transaction, one
    // inside the program's transaction after it read another table (whose
    // lock it holds), and the numbering set from the rows (72).
    struct Work {
        const char* name;
        bool (*run)(TableLockBesideOthers& test, CTableDefinition* table);
        bool empties;
    };
    static std::vector<Work> Works() {
        return {
            {"emptying", [](TableLockBesideOthers& t, CTableDefinition* d) { return t.api_.DeleteAllRecords(d); },
             true},
            {"emptying in a transaction holding a lock",
             [](TableLockBesideOthers& t, CTableDefinition* d) {
                 return t.api_.BeginTransaction() && t.Run("select count(*) from " + t.Q("other")) &&
                        t.api_.DeleteAllRecords(d) && t.api_.CommitTransaction();
             },
             true},
            {"72", [](TableLockBesideOthers& t, CTableDefinition* d) { return t.api_.ResetRecnumSequence(d); },
             false},
        };
    }

    Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
};

// The server's autovacuum at work on the table (slowly, as on a large
// table) holds a lock every one of these waits for: the server cancels the
// vacuum only once a lock request has waited its deadlock_timeout, so each
// gets its lock, well within its bound, and does its work.
TEST_F(TableLockBesideOthers, AutovacuumNeverKeepsAnEmptyingOrANumberingFromItsLock) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set autovacuum_naptime";
    admin_.Exec("create table " + Q("other") + " (id int)");
    int n = 0;
    for (const Work& work : Works()) {
        SCOPED_TRACE(work.name);
        const std::string table = "av" + std::to_string(++n);
        CTableDefinition* definition = CreateAndOpen(table);
        ASSERT_NE(definition, nullptr);
        AutovacuumAtWork autovacuum(kvx_test::Server().database, Q(table));
        ASSERT_TRUE(autovacuum.Working()) << "no autovacuum worker came to the table";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(work.run(*this, definition)) << api_.m_ErrorText;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(ms, 15000) << "past the bound of a lock wait";
        EXPECT_EQ(Count(table), work.empties ? "0" : "20000");
        if (api_.GetTransactionDepth() > 0) api_.RollbackTransaction();
    }
}

// Four reports read the table back to back, their statements of 1.9 to 3 s
// overlapping, so that the table is never free: an emptying and a 72 each
// get their lock within the bound, and no report is held up much longer
// than the longest statement ahead of the lock.
TEST_F(TableLockBesideOthers, ReportsReadingBackToBackNeverStarveAnEmptyingOrANumbering) {
    int n = 0;
    for (const Work& work : Works()) {
        if (std::string(work.name).find("transaction") != std::string::npos) continue;
        SCOPED_TRACE(work.name);
        const std::string table = "rp" + std::to_string(++n);
        CTableDefinition* definition = CreateAndOpen(table);
        ASSERT_NE(definition, nullptr);
        BusyPrograms reports(kvx_test::Server().database, 4,
                             {"select count(*), pg_sleep(1.5 + # * 0.375) from " + Q(table)});
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        reports.ResetLongest();
        EXPECT_TRUE(work.run(*this, definition)) << api_.m_ErrorText;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t longest = reports.LongestMs();
        reports.Stop();
        EXPECT_LT(longest, 2 * 3000 + 2500) << "a report was held up by the lock";
        EXPECT_EQ(reports.Failures(), 0);
    }
}

// A lock not given within the bound (here the program's own lock_timeout
// of 2 s) says what held the table: the server's autovacuum (which the
// server cancels only after a wait of its deadlock_timeout, here longer
// than the bound), a program idle in its transaction, a statement of
// another program that runs longer than the bound.
TEST_F(TableLockBesideOthers, ARefusalNamesWhatHoldsTheTable) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set deadlock_timeout";
    const std::string database = kvx_test::Server().database;
    CTableDefinition* held = CreateAndOpen("held");
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(Run("set lock_timeout = '2s'")) << api_.m_ErrorText;
    {
        ASSERT_TRUE(Run("set deadlock_timeout = '10s'")) << api_.m_ErrorText;
        AutovacuumAtWork autovacuum(database, Q("held"));
        ASSERT_TRUE(autovacuum.Working()) << "no autovacuum worker came to the table";
        EXPECT_FALSE(api_.DeleteAllRecords(held));
        EXPECT_NE(std::string(api_.m_ErrorText).find("autovacuum works on the table"), std::string::npos)
            << api_.m_ErrorText;
        ASSERT_TRUE(Run("reset deadlock_timeout")) << api_.m_ErrorText;
    }
    {
        Admin idle(database);
        idle.Exec("begin");
        idle.Value("select count(*) from " + Q("held"));
        EXPECT_FALSE(api_.DeleteAllRecords(held));
        EXPECT_NE(std::string(api_.m_ErrorText).find("idle in its transaction"), std::string::npos)
            << api_.m_ErrorText;
        idle.Exec("commit");
    }
    {
        std::thread statement([&] {
            Admin reader(database);
            reader.Value("select count(*), pg_sleep(5) from " + Q("held"));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(api_.DeleteAllRecords(held));
        EXPECT_NE(std::string(api_.m_ErrorText).find("a statement of another program"), std::string::npos)
            << api_.m_ErrorText;
        statement.join();
    }
    EXPECT_EQ(Count("held"), "20000");
    EXPECT_TRUE(api_.DeleteAllRecords(held)) << api_.m_ErrorText;
    EXPECT_EQ(Count("held"), "0");
}

}  // namespace
