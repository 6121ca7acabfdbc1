// The driver transaction over every connection of one login: begin, commit
// and rollback across two databases, the failed statement that loses the
// transaction's work, and begins and commits that fail part-way.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

// Two databases of one login, each with a table t (id int primary key).
class PgTransactions : public ::testing::Test {
protected:
    // Creates a uniquely named database and a table named after it, both in the admin's own
    // database and in the new one. It then logs the driver in and adds the new database, so entry
    // 0 is the admin's database (checked through admin_) and entry 1 is the new one (checked
    // through Second()).
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        database_ = UniqueName("kvx_m2_tx_");
        admin_.Value("create database " + database_);
        // Column v is unique but checked only at commit, so duplicate v values insert without
        // error and fail when the transaction ends; CommitFailingPartWayEndsTheOtherTransactions
        // depends on this.
        for (Admin* admin : {&admin_, &Second()})
            admin->Value("create table " + database_ + "_t (id int primary key, "
                         "v int unique deferrable initially deferred)");
        // The tools schema is a global setting, so it is saved here and restored in TearDown;
        // otherwise the changed value would leak into later tests.
        savedTools_ = g_DriverSettings.m_ToolsSchema;
        g_DriverSettings.m_ToolsSchema = "kvx_m2_no_tools_schema";  // no function is created anywhere
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
        ASSERT_EQ(api_.SelectDatabase(database_.c_str(), -1), 1) << api_.m_ErrorText;
        // Makes entry 0 current, so code that calls Connection() without Insert starts on the
        // admin's database.
        ASSERT_TRUE(api_.SelectDatabaseByIndex(0));
    }
    void TearDown() override {
        // The driver logs out and the second admin connection is closed before the drops. The
        // forced drop also ends any sessions that remain.
        api_.Logout(true);
        g_DriverSettings.m_ToolsSchema = savedTools_;
        second_.reset();
        // database_ stays empty if SetUp stopped before naming it, and then there is nothing to
        // drop.
        if (!database_.empty()) {
            admin_.Value("drop table if exists " + database_ + "_t");
            admin_.Value("drop database if exists " + database_ + " with (force)");
        }
    }
    Admin& Second() {
        if (!second_) second_ = std::make_unique<Admin>(database_);
        return *second_;
    }
    std::string Table() const { return database_ + "_t"; }
    // Makes entry current before executing, so every later Connection() call also runs on that
    // entry. A failing statement throws out of Execute instead of being recorded.
    void Insert(int32_t entry, int id, int v) {
        ASSERT_TRUE(api_.SelectDatabaseByIndex(entry)) << api_.m_ErrorText;
        std::string sql = "insert into " + Table() + " values (" + std::to_string(id) + ", " + std::to_string(v) + ")";
        api_.Connection().Execute(sql.c_str());
    }
    // Returns the sorted ids joined by commas, for example "2,3" for rows 2 and 3. coalesce turns
    // an empty table into "" instead of null.
    std::string Ids(Admin& admin) {
        return admin.Value("select coalesce(string_agg(id::text, ',' order by id), '') from " + Table());
    }
    // Reads libpq's own transaction state for the entry's connection, without going through the
    // driver, so the tests see what the server session is really in.
    PGTransactionStatusType Status(int32_t entry) {
        return PQtransactionStatus(api_.ConnectionManager().m_Entries[static_cast<size_t>(entry)].state->connection);
    }

    Admin admin_;
    std::unique_ptr<Admin> second_;
    std::string database_, savedTools_;
    CPgSqlApi api_;
};

TEST_F(PgTransactions, RollbackUndoesTheWorkOfBothDatabases) {
    ASSERT_TRUE(api_.BeginTransaction());
    EXPECT_TRUE(api_.BeginTransaction()) << "a nested begin does nothing";
    EXPECT_EQ(api_.GetTransactionDepth(), 1);
    EXPECT_EQ(Status(0), PQTRANS_INTRANS);
    EXPECT_EQ(Status(1), PQTRANS_INTRANS);
    Insert(0, 1, 1);
    Insert(1, 1, 1);
    EXPECT_TRUE(api_.RollbackTransaction());
    EXPECT_EQ(api_.GetTransactionDepth(), 0);
    EXPECT_EQ(Ids(admin_), "");
    EXPECT_EQ(Ids(Second()), "");
    EXPECT_EQ(Status(0), PQTRANS_IDLE);
    EXPECT_EQ(Status(1), PQTRANS_IDLE);

    // Rollback and commit outside a transaction send nothing.
    uint64_t before = api_.ConnectionManager().RoundTrips();
    EXPECT_TRUE(api_.RollbackTransaction());
    EXPECT_TRUE(api_.CommitTransaction());
    EXPECT_EQ(api_.ConnectionManager().RoundTrips(), before);
    EXPECT_EQ(api_.GetTransactionDepth(), 0);

    ASSERT_TRUE(api_.BeginTransaction());
    Insert(0, 2, 2);
    Insert(1, 3, 3);
    EXPECT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
    EXPECT_EQ(Ids(admin_), "2");
    EXPECT_EQ(Ids(Second()), "3");
}

// A fresh login has only its default database, so database_ is first connected after the
// transaction has begun.
TEST_F(PgTransactions, ConnectionMadeInsideATransactionJoinsIt) {
    CPgSqlApi api;
    ASSERT_TRUE(kvx_test::LoginTestServer(api));
    ASSERT_TRUE(api.BeginTransaction());
    api.Connection().Execute(("insert into " + Table() + " values (1, 1)").c_str());
    ASSERT_EQ(api.SelectDatabase(database_.c_str(), -1), 1) << api.m_ErrorText;
    EXPECT_EQ(PQtransactionStatus(api.CurrentState()->connection), PQTRANS_INTRANS);
    api.Connection().Execute(("insert into " + Table() + " values (1, 1)").c_str());
    EXPECT_TRUE(api.RollbackTransaction());
    EXPECT_EQ(Ids(admin_), "");
    EXPECT_EQ(Ids(Second()), "") << "the new connection's work is undone too";
    api.Logout(true);
}

TEST_F(PgTransactions, CommitAfterAFailedStatementReportsTheLossAndKeepsNothing) {
    ASSERT_TRUE(api_.BeginTransaction());
    Insert(0, 1, 1);
    Insert(1, 1, 1);
    ASSERT_TRUE(api_.SelectDatabaseByIndex(0));
    EXPECT_THROW(api_.Connection().Execute(("insert into " + Table() + " values (1, 2)").c_str()), CDBMSException);
    // The connection stays usable inside the transaction.
    Insert(0, 2, 2);
    EXPECT_EQ(Status(0), PQTRANS_INTRANS);

    EXPECT_FALSE(api_.CommitTransaction());
    // The commit reports its own error number, while the message still names the statement that
    // failed.
    EXPECT_EQ(api_.m_HostError, 25000) << "not the duplicate-key number of the failed statement";
    std::string text = api_.m_ErrorText;
    EXPECT_NE(text.find("rolled back"), std::string::npos) << text;
    EXPECT_NE(text.find("duplicate key"), std::string::npos) << text;
    EXPECT_EQ(api_.GetTransactionDepth(), 0);
    EXPECT_EQ(Ids(admin_), "");
    EXPECT_EQ(Ids(Second()), "");
    EXPECT_EQ(Status(0), PQTRANS_IDLE);
    EXPECT_EQ(Status(1), PQTRANS_IDLE);

    // The next transaction starts whole.
    ASSERT_TRUE(api_.BeginTransaction());
    Insert(0, 3, 3);
    EXPECT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
    EXPECT_EQ(Ids(admin_), "3");
}

TEST_F(PgTransactions, CommitFailingPartWayEndsTheOtherTransactions) {
    ASSERT_TRUE(api_.BeginTransaction());
    // A deferred unique check fails only at the first database's commit.
    Insert(0, 1, 7);
    // v is 7 in both rows. The insert succeeds because the unique check is deferred.
    Insert(0, 2, 7);
    Insert(1, 1, 1);
    EXPECT_FALSE(api_.CommitTransaction());
    EXPECT_NE(std::string(api_.m_ErrorText).find("duplicate key"), std::string::npos) << api_.m_ErrorText;
    EXPECT_EQ(api_.GetTransactionDepth(), 0);
    EXPECT_EQ(Status(0), PQTRANS_IDLE);
    EXPECT_EQ(Status(1), PQTRANS_IDLE) << "no connection stays inside the transaction";
    EXPECT_EQ(Ids(admin_), "");
    EXPECT_EQ(Ids(Second()), "");
}

// Kills the server session behind entry 1 while the driver still holds it. Reconnection is off, so
// the begin cannot recover that connection.
TEST_F(PgTransactions, BeginFailingPartWayLeavesNoTransactionOpen) {
    bool saved = g_DriverSettings.m_AutoReconnect;
    g_DriverSettings.m_AutoReconnect = false;
    CConnectionState* second = api_.ConnectionManager().m_Entries[1].state.get();
    int pid = PQbackendPID(second->connection);
    // The 5000 ms timeout makes the call wait until the backend has ended, so the connection is
    // already dead when the begin runs.
    EXPECT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");

    EXPECT_FALSE(api_.BeginTransaction());
    EXPECT_EQ(api_.m_HostError, 4245);
    EXPECT_EQ(api_.GetTransactionDepth(), 0);
    EXPECT_EQ(Status(0), PQTRANS_IDLE) << "the transaction begun on the first database is ended";

    // With reconnection the begin gets the broken connection back.
    g_DriverSettings.m_AutoReconnect = true;
    EXPECT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
    EXPECT_EQ(Status(0), PQTRANS_INTRANS);
    EXPECT_EQ(Status(1), PQTRANS_INTRANS);
    Insert(1, 5, 5);
    EXPECT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
    EXPECT_EQ(Ids(Second()), "5");
    // Every check in this test is an EXPECT, which does not return early, so this restore always
    // runs.
    g_DriverSettings.m_AutoReconnect = saved;
}

}  // namespace
