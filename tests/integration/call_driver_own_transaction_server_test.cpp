// CALL_DRIVER id 3 outside the program's transaction, in this process
// against the real server: the statement runs in a transaction of its own,
// committed when it and its commit succeed and rolled back otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "pg/pg_sql_api.h"
#include "support/host_driver_fixture.h"

namespace {

class OwnTransaction : public kvx_test::HostDriverSchemaTest {
protected:
    OwnTransaction() : HostDriverSchemaTest("kvx_x2_ot_", "kvx_x2_ot_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + T("item") + " (id int primary key, name varchar(20))");
        // Checked only when the transaction commits.
        admin_.Exec("create table " + T("later") + " (n int, constraint later_n unique (n) deferrable initially deferred)");
        admin_.Exec("insert into " + T("later") + " values (1)");
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin(host_.c_str())->dbms);
    }

    std::string T(const std::string& table) const { return schema_ + "." + table; }
    int32_t Call(int32_t function, const std::string* text = nullptr) {
        std::string copy = text ? *text : "";
        return DBDK_Driver(0, "KVX_PG", nullptr, text ? copy.data() : nullptr, 0, nullptr, function);
    }
    // Ids 1 and 3: the answer; the errors raised are in the runtime's log.
    int32_t Run(const std::string& text) {
        runtime_.ClearErrorLog();
        Call(1, &text);
        return Call(3);
    }
    std::string Count(const std::string& table) { return admin_.Value("select count(*) from " + T(table)); }

    CPgSqlApi* api_ = nullptr;
};

TEST_F(OwnTransaction, AFailedCommitIsAFailureAndKeepsNothing) {
    EXPECT_EQ(Run("insert into " + T("later") + " values (1)"), -1);
    ASSERT_EQ(runtime_.Errors().size(), 1u);
    EXPECT_EQ(runtime_.Errors()[0].number, 25000);
    EXPECT_NE(runtime_.Errors()[0].text.find("later_n"), std::string::npos) << runtime_.Errors()[0].text;
    EXPECT_EQ(Count("later"), "1");
    EXPECT_EQ(api_->GetTransactionDepth(), 0);
    EXPECT_EQ(Run("insert into " + T("later") + " values (2)"), 0);
    EXPECT_EQ(Count("later"), "2");
}

TEST_F(OwnTransaction, AConnectionLostInTheStatementLeavesNoTransactionOpen) {
    EXPECT_EQ(Run("select pg_terminate_backend(pg_backend_pid())"), -1);
    ASSERT_FALSE(runtime_.Errors().empty());
    EXPECT_EQ(runtime_.Errors().back().number, 4245);
    EXPECT_EQ(api_->GetTransactionDepth(), 0);
    // The next statement is committed as its own.
    EXPECT_EQ(Run("insert into " + T("item") + " values (1, 'after')"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Count("item"), "1");
}

}  // namespace
