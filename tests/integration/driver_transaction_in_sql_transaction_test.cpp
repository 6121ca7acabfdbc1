// A DataFlex transaction begun inside the program's own SQL transaction (begun
// by flat embedded SQL, by CALL_DRIVER 22, or run on the embedded-SQL object
// road) joins it: its commit ends nothing, its abort takes back its own work
// alone and gives the records back, and the program's COMMIT or ROLLBACK
// decides. The login is an application's, no superuser; another program
// changes the tables beside it.
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "model/find_statement.h"
#include "pg/pg_sql_api.h"
#include "support/host_driver_fixture.h"
#include "support/variant_holder.h"

namespace {

using kvx::automation::ToUtf16;

class DriverTransactionInSqlTransaction : public kvx_test::HostDriverSchemaTest {
protected:
    DriverTransactionInSqlTransaction() : HostDriverSchemaTest("kvx_jt_", "kvx_jt_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        role_ = kvx_test::UniqueName("kvx_jt_r_");
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("create table " + T("acct") + " (id int primary key, bal int not null)");
        admin_.Exec("create table " + T("ownlog") + " (t text)");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role_);
        admin_.Exec("grant select, insert, update, delete on " + T("acct") + ", " + T("ownlog") + " to " + role_);
        runtime_.ClearError();
        DBDK_Login((host_ + "//" + database_).c_str(), role_.c_str(), ("pw_" + role_).c_str());
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin(host_.c_str())->dbms);
        acct_ = OpenTable("acct");
        ASSERT_NE(acct_, 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        HostDriverSchemaTest::TearDown();
        admin_.Exec("drop owned by " + role_);
        admin_.Exec("drop role if exists " + role_);
    }

    std::string T(const std::string& name) const { return schema_ + "." + name; }
    int32_t OpenTable(const std::string& table) {
        int32_t handle = 0;
        Open("//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=2", &handle);
        return handle;
    }
    // The errors the work raised, one line each; empty when none.
    std::string Raised(const std::function<void()>& work) {
        runtime_.ClearErrorLog();
        runtime_.ClearError();
        work();
        std::string text;
        for (const kvxhost::RaisedError& error : runtime_.Errors())
            text += std::to_string(error.number) + " " + error.text + "\n";
        return text;
    }
    static std::string Flat(const std::string& text) {
        int32_t id = -1;
        if (ESqlOpenCommand(&id) != 0) return "no command";
        std::string failure;
        if (ESqlSetStatement(id, text.c_str()) != 0 || ESqlPrepareStatement(id, 0) != 0 ||
            ESqlExecuteStatement(id, 0) != 0) {
            const char* why = nullptr;
            ESqlGetLastError(id, &why);
            failure = why && *why ? why : "failed";
        }
        ESqlCloseStatement(id);
        return failure;
    }
    std::string Id22(const std::string& text) {
        return Raised([&] {
            std::string two = text;
            DBDK_Driver(0, "KVX_PG", nullptr, two.data(), 0, nullptr, 22);
            DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 5, nullptr, 22);
        });
    }
    static std::string Object(const std::string& text) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(ToUtf16(text));
        command->SetCommandType(ESQL_COMMAND_TYPE_ESQL);
        const std::string thrown = kvx_test::Thrown([&] { command->Execute(); });
        return thrown == "<nothing thrown>" ? "" : thrown;
    }
    std::string Field(int32_t field) {
        char buffer[32] = {};
        const int32_t n = DBDK_FieldGetString(acct_, field, buffer, 0, sizeof buffer - 1);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The DataFlex way: find account 102 by its key, put a balance, save.
    std::string SaveBalanceOf102(const char* balance) {
        return Raised([&] {
            DBDK_FileClear(acct_);
            DBDK_FieldPutString(acct_, 1, "102", 0, 3);
            DBDK_RecordFind(acct_, 1, kFindEQ);
            DBDK_FieldPutString(acct_, 2, balance, 0, static_cast<int32_t>(std::strlen(balance)));
            DBDK_RecordSave(acct_);
        });
    }
    std::string Held() {
        return admin_.Value("select (select string_agg(id || '=' || bal, ',' order by id) from " + T("acct") +
                            ") || '|' || coalesce((select string_agg(t, ',' order by t) from " + T("ownlog") +
                            "), '')");
    }
    PGTransactionStatusType ServerStatus() { return PQtransactionStatus(api_->CurrentState()->connection); }

    std::string role_;
    CPgSqlApi* api_ = nullptr;
    int32_t acct_ = 0;
};

TEST_F(DriverTransactionInSqlTransaction, TheProgramsEndDecidesAndTheAbortTakesBackItsOwnWorkAlone) {
    const struct Road {
        const char* name;
        std::function<std::string(const std::string&)> run;
    } roads[] = {{"flat ESql", [](const std::string& text) { return Flat(text); }},
                 {"CALL_DRIVER 22", [&](const std::string& text) { return Id22(text); }}};
    const struct Case {
        bool innerCommit;
        const char* outer;
        const char* held;
    } cases[] = {
        {true, "commit", "101=995,102=1005,103=7|log"},
        {true, "rollback", "101=1000,102=1000,103=7|"},
        {false, "commit", "101=995,102=1000,103=7|log"},
        {false, "rollback", "101=1000,102=1000,103=7|"},
    };
    for (const Road& road : roads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + (c.innerCommit ? ", inner commit, " : ", inner abort, ") +
                         c.outer);
            admin_.Exec("truncate " + T("ownlog"));
            admin_.Exec("delete from " + T("acct"));
            admin_.Exec("insert into " + T("acct") + " values (101, 1000), (102, 1000), (103, 0)");
            ASSERT_EQ(road.run("begin"), "");
            ASSERT_EQ(road.run("update " + T("acct") + " set bal = bal - 5 where id = 101"), "");
            EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }), "");
            EXPECT_EQ(SaveBalanceOf102("1005"), "");
            EXPECT_EQ(Raised(c.innerCommit ? DBDK_TransactionCommit : DBDK_TransactionAbort), "");
            // The record reads the row as the program's transaction holds it.
            EXPECT_EQ(Raised([&] { DBDK_FileReread(acct_); }), "");
            EXPECT_EQ(Field(2), c.innerCommit ? "1005" : "1000");
            EXPECT_EQ(ServerStatus(), PQTRANS_INTRANS) << "the program's transaction still open";
            // Another program changes a row the program's transaction does
            // not hold while it is open.
            admin_.Exec("update " + T("acct") + " set bal = 7 where id = 103");
            EXPECT_EQ(Held(), "101=1000,102=1000,103=7|") << "nothing committed before the program's end";
            ASSERT_EQ(road.run("insert into " + T("ownlog") + " values ('log')"), "");
            EXPECT_EQ(road.run(c.outer), "");
            EXPECT_EQ(Held(), c.held);
            EXPECT_EQ(ServerStatus(), PQTRANS_IDLE);
        }
    }
}

// The object road runs its statements in the program's open transaction, the
// DataFlex transaction's among them, and its end is the program's.
TEST_F(DriverTransactionInSqlTransaction, OnTheObjectRoadTheProgramsEndDecides) {
    for (const char* outer : {"commit", "rollback"}) {
        for (bool innerCommit : {true, false}) {
            SCOPED_TRACE(std::string(outer) + (innerCommit ? ", inner commit" : ", inner abort"));
            admin_.Exec("truncate " + T("ownlog"));
            admin_.Exec("delete from " + T("acct"));
            admin_.Exec("insert into " + T("acct") + " values (101, 1000), (102, 1000), (103, 0)");
            ASSERT_EQ(Id22("begin"), "");
            ASSERT_EQ(Object("update " + T("acct") + " set bal = bal - 5 where id = 101"), "");
            EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }), "");
            EXPECT_EQ(SaveBalanceOf102("1005"), "");
            EXPECT_EQ(Object("insert into " + T("ownlog") + " values ('in')"), "");
            EXPECT_EQ(Raised(innerCommit ? DBDK_TransactionCommit : DBDK_TransactionAbort), "");
            EXPECT_EQ(ServerStatus(), PQTRANS_INTRANS);
            ASSERT_EQ(Object("insert into " + T("ownlog") + " values ('log')"), "");
            EXPECT_EQ(Object(outer), "");
            const std::string kept = std::string(outer) == "rollback" ? "101=1000,102=1000,103=0|"
                                     : innerCommit                   ? "101=995,102=1005,103=0|in,log"
                                                                     : "101=995,102=1000,103=0|log";
            EXPECT_EQ(Held(), kept);
            EXPECT_EQ(ServerStatus(), PQTRANS_IDLE);
        }
    }
}

// Where the program's transaction is aborted already, a DataFlex transaction
// cannot join it: its begin is refused with a text, and the program's
// rollback ends it as before.
TEST_F(DriverTransactionInSqlTransaction, AnAbortedSqlTransactionRefusesTheBegin) {
    admin_.Exec("insert into " + T("acct") + " values (101, 1000), (102, 1000)");
    ASSERT_EQ(Flat("begin"), "");
    EXPECT_NE(Flat("insert into " + T("acct") + " values (101, 1)"), "");
    ASSERT_EQ(ServerStatus(), PQTRANS_INERROR);
    const std::string begun = Raised([] { DBDK_TransactionStart(); });
    EXPECT_NE(begun.find("roll"), std::string::npos) << begun;
    EXPECT_EQ(Flat("rollback"), "");
    EXPECT_EQ(ServerStatus(), PQTRANS_IDLE);
    EXPECT_EQ(Held(), "101=1000,102=1000|");
    // A DataFlex transaction after it is one of its own again.
    EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }), "");
    EXPECT_EQ(SaveBalanceOf102("1005"), "");
    EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }), "");
    EXPECT_EQ(Held(), "101=1000,102=1005|");
}

// The session ends inside the DataFlex transaction that joined the program's:
// both transactions went with it. The DataFlex commit fails, and the
// program's statements after it are refused until its own end, so that
// nothing of either runs alone on the session made again.
TEST_F(DriverTransactionInSqlTransaction, ALostSessionTakesBothAndNothingRunsAlone) {
    admin_.Exec("insert into " + T("acct") + " values (101, 1000), (102, 1000)");
    ASSERT_EQ(Flat("begin"), "");
    ASSERT_EQ(Flat("update " + T("acct") + " set bal = bal - 5 where id = 101"), "");
    EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }), "");
    EXPECT_EQ(SaveBalanceOf102("1005"), "");
    admin_.Value("select pg_terminate_backend(" + std::to_string(PQbackendPID(api_->CurrentState()->connection)) +
                 ", 5000)");
    EXPECT_NE(Raised([] { DBDK_TransactionCommit(); }), "");
    EXPECT_NE(Flat("insert into " + T("ownlog") + " values ('log')"), "");
    EXPECT_NE(Flat("commit"), "");
    EXPECT_EQ(Held(), "101=1000,102=1000|");
    // After the program's end both roads work again.
    ASSERT_EQ(Flat("begin"), "");
    EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }), "");
    EXPECT_EQ(SaveBalanceOf102("1005"), "");
    EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }), "");
    EXPECT_EQ(Flat("commit"), "");
    EXPECT_EQ(Held(), "101=1000,102=1005|");
}

}  // namespace
