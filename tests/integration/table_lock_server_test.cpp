// The bounded lock of an emptying and of CALL_DRIVER 72 beside what else
// works on the table, each as the test server's login (a superuser) and as
// an application login that owns the tables but is not a superuser, which
// the server shows next to nothing of other logins' sessions: the server's
// autovacuum never keeps them from it, reports that read the table back to
// back do not starve them, a refusal names what truly holds the table, and
// a lock refused in the end never held the other programs up for long.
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

// Who the driver logs in as.
enum class LoginKind { kSuperuser, kOwner };

class TableLockBesideOthers : public ::testing::TestWithParam<LoginKind> {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_tl_");
        if (GetParam() == LoginKind::kOwner) {
            role_ = UniqueName("kvx_tl_app_");
            admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
            admin_.Exec("create schema " + schema_ + " authorization " + role_);
        } else {
            admin_.Exec("create schema " + schema_);
        }
        ASSERT_TRUE(Login()) << api_.m_ErrorText;
    }
    void TearDown() override {
        api_.Logout(true);
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        if (!role_.empty()) admin_.Exec("drop role if exists " + role_);
    }
    bool Login() {
        if (role_.empty()) return kvx_test::LoginTestServer(api_);
        kvx_test::Server server;
        return api_.Login(server.host.c_str(), role_.c_str(), ("pw_" + role_).c_str(), server.database.c_str(),
                          &server.port);
    }
    // The login's deadlock_timeout: a superuser sets its own; the owner's
    // is set for the role and taken at a new login (which opens table
    // anew: *opened).
    void SetDeadlockTimeout(const std::string& value, const std::string& table, CTableDefinition** opened) {
        if (role_.empty()) {
            ASSERT_TRUE(Run("set deadlock_timeout = " + value)) << api_.m_ErrorText;
            return;
        }
        admin_.Exec("alter role " + role_ + " set deadlock_timeout = " + value);
        api_.Logout(true);
        ASSERT_TRUE(Login()) << api_.m_ErrorText;
        *opened = Open(table);
        ASSERT_NE(*opened, nullptr);
    }
    // A table of the schema, made by the admin, owned as the login's are.
    void Own(const std::string& table) {
        if (!role_.empty()) admin_.Exec("alter table " + Q(table) + " owner to " + role_);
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
        Own(table);
        return Open(table);
    }
    CTableDefinition* Open(const std::string& table) {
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
    std::string role_;  // the owner login, when the driver logs in as one
    CPgSqlApi api_;
};

INSTANTIATE_TEST_SUITE_P(Logins, TableLockBesideOthers, ::testing::Values(LoginKind::kSuperuser, LoginKind::kOwner),
                         [](const ::testing::TestParamInfo<LoginKind>& info) {
                             return info.param == LoginKind::kSuperuser ? "Superuser" : "Owner";
                         });

// The server's autovacuum at work on the table (slowly, as on a large
// table) holds a lock every one of these waits for: the server cancels the
// vacuum only once a lock request has waited its deadlock_timeout, so each
// gets its lock, well within its bound, and does its work.
TEST_P(TableLockBesideOthers, AutovacuumNeverKeepsAnEmptyingOrANumberingFromItsLock) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set autovacuum_naptime";
    admin_.Exec("create table " + Q("other") + " (id int)");
    Own("other");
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
TEST_P(TableLockBesideOthers, ReportsReadingBackToBackNeverStarveAnEmptyingOrANumbering) {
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
TEST_P(TableLockBesideOthers, ARefusalNamesWhatHoldsTheTable) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set deadlock_timeout";
    const std::string database = kvx_test::Server().database;
    CTableDefinition* held = CreateAndOpen("held");
    ASSERT_NE(held, nullptr);
    {
        SetDeadlockTimeout("'10s'", "held", &held);
        ASSERT_TRUE(Run("set lock_timeout = '2s'")) << api_.m_ErrorText;
        AutovacuumAtWork autovacuum(database, Q("held"));
        ASSERT_TRUE(autovacuum.Working()) << "no autovacuum worker came to the table";
        EXPECT_FALSE(api_.DeleteAllRecords(held));
        EXPECT_NE(std::string(api_.m_ErrorText).find("autovacuum works on the table"), std::string::npos)
            << api_.m_ErrorText;
        SetDeadlockTimeout("default", "held", &held);
        ASSERT_TRUE(Run("set lock_timeout = '2s'")) << api_.m_ErrorText;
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

// Another login idle in its transaction after writing a row of the table
// holds it for good while eight readers read it without a pause. Within the bound
// (here the program's lock_timeout of 4 s) each of these is refused, the
// text naming the program idle in its transaction, nothing changed; no
// reader was held up much longer than a single try (about a second).
TEST_P(TableLockBesideOthers, AProgramIdleInItsTransactionHoldsNoReaderLongForARefusal) {
    const std::string database = kvx_test::Server().database;
    admin_.Exec("create table " + Q("other") + " (id int)");
    Own("other");
    ASSERT_TRUE(Run("set lock_timeout = '4s'")) << api_.m_ErrorText;
    int n = 0;
    for (const Work& work : Works()) {
        SCOPED_TRACE(work.name);
        const std::string table = "idle" + std::to_string(++n);
        CTableDefinition* definition = CreateAndOpen(table);
        ASSERT_NE(definition, nullptr);
        Admin idle(database);
        idle.Exec("begin");
        idle.Exec("update " + Q(table) + " set name = name where recnum = 1");
        BusyPrograms readers(database, 8, {"select count(*), pg_sleep(0.1) from " + Q(table)},
                             [](int) { return int64_t{100}; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        readers.ResetLongest();
        EXPECT_FALSE(work.run(*this, definition));
        const std::string text = api_.m_ErrorText;
        if (api_.GetTransactionDepth() > 0) api_.RollbackTransaction();
        const int64_t held = readers.LongestHeldMs();
        readers.Stop();
        idle.Exec("commit");
        EXPECT_NE(text.find("idle in its transaction"), std::string::npos) << text;
        EXPECT_LT(held, 1800) << "a reader was held up by a lock that was refused";
        EXPECT_EQ(readers.Failures(), 0);
        EXPECT_EQ(Count(table), "20000");
    }
}

// Four reports of 4.5 to 9 s read the table back to back, so that it is
// never free and a report that has just begun outlasts any short wait: an
// emptying and a 72 each get their lock, or are refused naming what holds
// the table, and then held no report up for more than about a second.
TEST_P(TableLockBesideOthers, LongReportsBackToBackAreNeverHeldLongForARefusal) {
    int n = 0;
    for (const Work& work : Works()) {
        if (std::string(work.name).find("transaction") != std::string::npos) continue;
        SCOPED_TRACE(work.name);
        const std::string table = "long" + std::to_string(++n);
        CTableDefinition* definition = CreateAndOpen(table);
        ASSERT_NE(definition, nullptr);
        BusyPrograms reports(kvx_test::Server().database, 4,
                             {"select count(*), pg_sleep(3 + # * 1.5) from " + Q(table)},
                             [](int i) { return int64_t{3000 + i * 1500}; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        reports.ResetLongest();
        const bool done = work.run(*this, definition);
        const std::string text = api_.m_ErrorText;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t held = reports.LongestHeldMs();
        reports.Stop();
        EXPECT_EQ(reports.Failures(), 0);
        if (done) {
            EXPECT_EQ(Count(table), work.empties ? "0" : "20000");
            continue;
        }
        EXPECT_NE(text.find("a statement of another program"), std::string::npos) << text;
        EXPECT_LT(held, 1800) << "a report was held up by a lock that was refused";
        EXPECT_EQ(Count(table), "20000");
    }
}

}  // namespace
