// The program's own SQL transaction (begun with embedded SQL or CALL_DRIVER
// 22) whose server session ends while the program is idle: the backend
// terminated, or the server stopped and started. Whichever call meets the
// loss first (a find, a save, a delete, an open, a close, a reread, an
// attribute read that asks the server) makes no new session in which the
// rest of the transaction would run on its own: the call that meets it and
// every statement after it fail saying the transaction was lost, its commit
// keeps nothing, and after it the program works again. The server is the
// test's own, so that it can be stopped for real.
#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "model/find_statement.h"
#include "pg/pg_sql_api.h"
#include "support/host_driver_fixture.h"
#include "support/private_server.h"
#include "support/test_env.h"

namespace {

using kvxhost::RaisedError;

constexpr const char* kLostInside = "lost inside the open transaction";

struct Answer {
    int32_t error = 0;
    std::string text;
};

// The PG* variables name the private server while the suite runs, so that
// the fixture's administrator and the driver's login both reach it.
struct ServerEnv {
    explicit ServerEnv(const kvx_test::PrivateServer& server)
        : port(std::to_string(server.Port())),
          host("PGHOST", "127.0.0.1"),
          at("PGPORT", port.c_str()),
          user("PGUSER", "postgres"),
          password("PGPASSWORD", server.Password().c_str()),
          database("PGDATABASE", "postgres") {}
    const std::string port;
    kvx_test::ScopedEnv host, at, user, password, database;
};

class LostSqlTransaction : public kvx_test::HostDriverSchemaTest {
protected:
    LostSqlTransaction() : HostDriverSchemaTest("kvx_lst_", "kvx_lst_s_") {}

    static void SetUpTestSuite() {
        server_ = new kvx_test::PrivateServer();
        if (server_->Ok()) env_ = new ServerEnv(*server_);
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->Ok()) << server_->Log();
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + T("acct") + " (id int primary key, bal int not null)");
        admin_.Exec("create table " + T("ownlog") + " (t text, n int)");
        runtime_.ClearError();
        kvx_test::LoginDriver("127.0.0.1", database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin("127.0.0.1")->dbms);
    }

    std::string T(const std::string& name) const { return schema_ + "." + name; }
    int32_t OpenTable(const std::string& table) {
        int32_t handle = 0;
        Open("//127.0.0.1/" + database_ + "*" + schema_ + "*" + table + "=2", &handle);
        return handle;
    }
    Answer Raised(const std::function<void()>& work) {
        runtime_.ClearErrorLog();
        runtime_.ClearError();
        work();
        Answer answer;
        for (const RaisedError& error : runtime_.Errors()) {
            answer.error = error.number;
            answer.text += std::to_string(error.number) + " " + error.text + "\n";
        }
        return answer;
    }
    // A statement of the flat embedded-SQL functions; a failure is the text
    // they keep.
    static Answer Flat(const std::string& text) {
        Answer answer;
        int32_t id = -1;
        EXPECT_EQ(ESqlOpenCommand(&id), 0);
        EXPECT_EQ(ESqlSetStatement(id, text.c_str()), 0);
        if (ESqlPrepareStatement(id, 0) != 0 || ESqlExecuteStatement(id, 0) != 0) {
            const char* why = nullptr;
            ESqlGetLastError(id, &why);
            answer.error = -1;
            answer.text = why ? why : "";
        }
        ESqlCloseStatement(id);
        return answer;
    }
    // A statement through CALL_DRIVER 22: set, then run.
    Answer Id22(const std::string& text) {
        return Raised([&] {
            std::string two = text;
            DBDK_Driver(0, "KVX_PG", nullptr, two.data(), 0, nullptr, 22);
            DBDK_Driver(0, "KVX_PG", nullptr, nullptr, 5, nullptr, 22);
        });
    }
    Answer FindId(int32_t handle, int32_t id) {
        return Raised([&] {
            DBDK_FileClear(handle);
            const std::string key = std::to_string(id);
            DBDK_FieldPutString(handle, 1, key.c_str(), 0, static_cast<int32_t>(key.size()));
            DBDK_RecordFind(handle, 1, kFindEQ);
        });
    }
    std::string Balance(int32_t id) {
        return admin_.Value("select bal from " + T("acct") + " where id = " + std::to_string(id), "null");
    }
    void Terminate() {
        PGconn* connection = api_->CurrentState()->connection;
        ASSERT_EQ(PQstatus(connection), CONNECTION_OK);
        admin_.Value("select pg_terminate_backend(" + std::to_string(PQbackendPID(connection)) + ", 5000)");
    }
    void Restart() {
        ASSERT_TRUE(server_->Stop()) << server_->Log();
        ASSERT_TRUE(server_->Start()) << server_->Log();
        PQreset(admin_.Raw());
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
    }

    static kvx_test::PrivateServer* server_;
    static ServerEnv* env_;
    CPgSqlApi* api_ = nullptr;
};

kvx_test::PrivateServer* LostSqlTransaction::server_ = nullptr;
ServerEnv* LostSqlTransaction::env_ = nullptr;

// ESql begin, a debit of account 101, the session ends while idle, then a
// call of the record roads meets the loss first; the program goes on with
// an insert and a commit. The server keeps neither half.
TEST_F(LostSqlTransaction, NoCallMeetingTheLossFirstLetsTheTransactionGoOnAlone) {
    int32_t acct = OpenTable("acct");
    ASSERT_NE(acct, 0) << runtime_.LastErrorText();
    const struct Call {
        const char* name;
        bool sends;  // the call asks the server, so it meets the loss itself
        std::function<Answer()> run;
    } calls[] = {
        {"find", true, [&] { return FindId(acct, 102); }},
        {"save of the record found before", true,
         [&] {
             return Raised([&] {
                 DBDK_FieldPutString(acct, 2, "1005", 0, 4);
                 DBDK_RecordSave(acct);
             });
         }},
        {"delete", true, [&] { return Raised([&] { DBDK_RecordDelete(acct); }); }},
        {"reread", true, [&] { return Raised([&] { DBDK_FileReread(acct); }); }},
        {"open of another table", true, [&] { return Raised([&] { OpenTable("ownlog"); }); }},
        {"records used", true, [&] { return Raised([&] { DBDK_AttributeGetNumeric(acct, 0, 0, 104, 0); }); }},
        {"close", false, [&] { return Raised([&] { DBDK_FileClose(acct, 0); }); }},
    };
    const struct Road {
        const char* name;
        std::function<Answer(const std::string&)> run;
    } roads[] = {{"flat ESql", [](const std::string& text) { return Flat(text); }},
                 {"CALL_DRIVER 22", [&](const std::string& text) { return Id22(text); }}};
    int32_t turn = 0;
    for (bool restart : {false, true}) {
        for (const Call& call : calls) {
            const Road& road = roads[turn++ % 2];
            SCOPED_TRACE(std::string(restart ? "server restarted, " : "backend terminated, ") + call.name + ", " +
                         road.name);
            admin_.Exec("truncate " + T("ownlog"));
            admin_.Exec("delete from " + T("acct"));
            admin_.Exec("insert into " + T("acct") + " values (101, 1000), (102, 1000)");
            if (acct == 0) acct = OpenTable("acct");
            ASSERT_EQ(FindId(acct, 102).error, 0);
            ASSERT_EQ(road.run("begin").error, 0);
            ASSERT_EQ(road.run("update " + T("acct") + " set bal = bal - 5 where id = 101").error, 0);
            if (restart)
                Restart();
            else
                Terminate();
            if (HasFatalFailure()) return;
            const Answer met = call.run();
            if (call.sends) {
                EXPECT_NE(met.error, 0);
                EXPECT_NE(met.text.find(kLostInside), std::string::npos) << met.text;
            }
            if (std::string(call.name) == "close") acct = 0;
            const Answer insert = road.run("insert into " + T("ownlog") + " values ('x', 1)");
            EXPECT_NE(insert.error, 0);
            EXPECT_NE(insert.text.find("lost"), std::string::npos) << insert.text;
            const Answer commit = road.run("commit");
            EXPECT_NE(commit.error, 0);
            EXPECT_NE(commit.text.find("lost"), std::string::npos) << commit.text;
            // Nothing of the transaction committed alone, nothing else changed.
            EXPECT_EQ(Balance(101), "1000");
            EXPECT_EQ(Balance(102), "1000");
            EXPECT_EQ(admin_.Value("select count(*) from " + T("ownlog")), "0");
            // After its end the program works again: finds, and a transaction.
            if (acct == 0) acct = OpenTable("acct");
            const Answer found = FindId(acct, 102);
            EXPECT_EQ(found.error, 0) << found.text;
            EXPECT_EQ(road.run("begin").error, 0);
            EXPECT_EQ(road.run("update " + T("acct") + " set bal = bal - 5 where id = 101").error, 0);
            EXPECT_EQ(road.run("insert into " + T("ownlog") + " values ('y', 2)").error, 0);
            EXPECT_EQ(road.run("commit").error, 0);
            EXPECT_EQ(Balance(101), "995");
            EXPECT_EQ(admin_.Value("select count(*) from " + T("ownlog")), "1");
            PGconn* connection = api_->CurrentState()->connection;
            EXPECT_EQ(PQtransactionStatus(connection), PQTRANS_IDLE);
        }
    }
}

}  // namespace
