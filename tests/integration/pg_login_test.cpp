// Login, database selection and reconnection against the real server: the
// login's failure codes, the session settings (also after a reconnection),
// a second database of one login, the reconnect question, and a role that
// may not create the driver's server functions.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"
#include "pg/server_functions.h"
#include "platform/message_box.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::Server;
using kvx_test::UniqueName;

// Creates a uniquely named database when constructed and drops it when destroyed, so the database
// is removed even when an ASSERT leaves the test early. It is built from template0 rather than
// template1 so that leftovers from other tests' logins are not copied in.
class ScratchDatabase {
public:
    explicit ScratchDatabase(Admin& admin) : admin_(admin), name_(UniqueName("kvx_m2_db_")) {
        // From template0: template1 may hold objects other tests' logins put
        // there (the driver's default database is template1).
        admin_.Value("create database " + name_ + " template template0");
    }
    // "if exists" keeps the destructor quiet when the test has already dropped the database
    // itself, as RoleWithoutCreateRightsStillLogsIn does. "with (force)" ends sessions that are
    // still connected to it, such as the driver's own or a second Admin.
    ~ScratchDatabase() { admin_.Value("drop database if exists " + name_ + " with (force)"); }
    const std::string& Name() const { return name_; }

private:
    // This is a reference, so the Admin must outlive this object; in the tests it is the fixture's
    // admin_, which outlives every local in a test body.
    Admin& admin_;
    std::string name_;
};

// The value of a setting on the driver's current connection.
std::string Show(CPgSqlApi& api, const char* setting) {
    // Only the first column of the first row is read. It is copied into the std::string before
    // ClearResult, because the pointer from PQgetvalue belongs to the result that ClearResult
    // releases.
    PGresult* result = api.Connection().Execute((std::string("show ") + setting).c_str());
    std::string value = PQgetvalue(result, 0, 0);
    api.Connection().ClearResult();
    return value;
}

// These are the four settings the driver imposes on every session it opens. DateStyle is checked
// only for its "ISO" prefix because the server reports it together with a field order, e.g. "ISO,
// MDY". The last check compares libpq's own idea of the encoding, which can differ from the
// server's setting.
void ExpectSessionSettings(CPgSqlApi& api) {
    EXPECT_EQ(Show(api, "client_encoding"), "UTF8");
    EXPECT_EQ(Show(api, "DateStyle").rfind("ISO", 0), 0u) << Show(api, "DateStyle");
    EXPECT_EQ(Show(api, "bytea_output"), "escape");
    EXPECT_EQ(Show(api, "extra_float_digits"), "3");
    EXPECT_EQ(PQclientEncoding(api.CurrentState()->connection), pg_char_to_encoding("UTF8"));
}

// The 5000 ms timeout makes pg_terminate_backend wait until the backend has really ended, so the
// driver's next call finds the connection gone instead of racing the termination.
void Terminate(Admin& admin, CConnectionState* state) {
    int pid = PQbackendPID(state->connection);
    EXPECT_EQ(admin.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
}

// Connects directly through libpq with a deliberately wrong password. If that succeeds, the server
// does not check passwords and the password cases cannot be tested. PQfinish runs on both outcomes
// because PQconnectdb returns a connection object even when it fails.
bool ServerChecksPasswords(const Server& server) {
    std::string text = "host='" + server.host + "' port='" + std::to_string(server.port) + "' dbname='" +
                       server.database + "' user='" + server.user + "' password='kvx-surely-wrong'";
    PGconn* conn = PQconnectdb(text.c_str());
    bool refused = PQstatus(conn) != CONNECTION_OK;
    PQfinish(conn);
    return refused;
}

// Stands in for the message boxes. It records the text of every yes/no question and hands out the
// scripted answers in order. Once the script is used up, every further question gets No, so a
// retry loop driven by it always ends. Errors are swallowed.
class ScriptedBoxes final : public IMessageBoxes {
public:
    explicit ScriptedBoxes(std::vector<MessageBoxAnswer> answers) : answers_(std::move(answers)) {}
    void ShowError(const std::string&, const std::string&) override {}
    MessageBoxAnswer AskYesNo(const std::string&, const std::string& text) override {
        questions.push_back(text);
        if (answers_.empty()) return MessageBoxAnswer::No;
        MessageBoxAnswer answer = answers_.front();
        answers_.erase(answers_.begin());
        return answer;
    }
    std::vector<std::string> questions;

private:
    std::vector<MessageBoxAnswer> answers_;
};

// Gives each test its own tools schema and saves the global driver and config settings that tests
// change. TearDown puts those settings back.
class PgLogin : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        // The driver's server functions go to a schema of this test alone.
        tools_ = UniqueName("kvx_m2_tools_");
        admin_.Value("create schema " + tools_);
        // The tools schema setting is only overwritten after tools_ is set. That is why TearDown
        // restores it only when tools_ is non-empty.
        savedTools_ = g_DriverSettings.m_ToolsSchema;
        g_DriverSettings.m_ToolsSchema = tools_;
        savedAutoReconnect_ = g_DriverSettings.m_AutoReconnect;
        savedDialog_ = g_ConfigSettings.AutoReconnectDialog;
    }
    void TearDown() override {
        g_DriverSettings.m_AutoReconnect = savedAutoReconnect_;
        g_ConfigSettings.AutoReconnectDialog = savedDialog_;
        // Drops any scripted boxes a test installed. With nullptr the headless default is used,
        // which answers No, as the failed-reconnection test shows.
        SetMessageBoxes(nullptr);
        if (!tools_.empty()) {
            g_DriverSettings.m_ToolsSchema = savedTools_;
            admin_.Value("drop schema if exists " + tools_ + " cascade");
        }
    }
    // An empty user or password means "use the server's own", so this helper cannot log in with a
    // really empty password. The port goes through a local copy, so whatever api.Login does with
    // the pointer leaves server_.port as it is.
    bool Login(CPgSqlApi& api, const std::string& database, const std::string& user = "",
               const std::string& password = "") {
        uint32_t port = server_.port;
        return api.Login(server_.host.c_str(), (user.empty() ? server_.user : user).c_str(),
                         (password.empty() ? server_.password : password).c_str(), database.c_str(), &port);
    }
    Server server_;
    Admin admin_;
    std::string tools_, savedTools_;
    bool savedAutoReconnect_ = true, savedDialog_ = false;
};

// Two refusals with different causes are expected to give the same error class 4, code 28 and host
// error 25000, not 4245, the code a lost connection gives elsewhere.
TEST_F(PgLogin, RefusedLoginsReportTheServersReasonAndLeaveNothingOpen) {
    struct Case {
        std::string database, password, reason;
    };
    std::vector<Case> cases = {{"kvx_m2_no_such_database", "", "does not exist"}};
    // The wrong-password case is added only when the server rejects wrong passwords; otherwise
    // only the missing database is tried.
    if (ServerChecksPasswords(server_))
        cases.push_back({server_.database, "kvx-surely-wrong", "password authentication failed"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        CPgSqlApi api;
        EXPECT_FALSE(Login(api, c.database, "", c.password));
        EXPECT_EQ(api.m_ErrorClass, 4u);
        EXPECT_EQ(api.m_ErrorCode, 28);
        EXPECT_EQ(api.m_HostError, 25000) << "a refused login is no lost connection";
        EXPECT_NE(std::string(api.m_ErrorText).find("Unable to open database. "), std::string::npos);
        EXPECT_NE(std::string(api.m_ErrorText).find(c.reason), std::string::npos) << api.m_ErrorText;
        // The password the login was given must never be echoed in the error text.
        EXPECT_EQ(std::string(api.m_ErrorText).find("kvx-surely-wrong"), std::string::npos);
        EXPECT_FALSE(api.IsConnected());
        // A refused login leaves no connection entry behind, so the next Login starts from
        // nothing.
        EXPECT_EQ(api.ConnectionManager().EntryCount(), 0);
    }
}

TEST_F(PgLogin, LoginSetsTheSessionUpAndLogoutClosesIt) {
    CPgSqlApi api;
    ASSERT_TRUE(Login(api, server_.database)) << api.m_ErrorText;
    EXPECT_TRUE(api.IsConnected());
    ExpectSessionSettings(api);
    EXPECT_EQ(api.GetDateStyle(), 2);
    EXPECT_EQ(api.BackendPid(), static_cast<uint32_t>(PQbackendPID(api.CurrentState()->connection)));
    // The login's own connection is entry 0; the database-switching tests rely on this to get back
    // to it by index.
    EXPECT_EQ(api.ConnectionManager().m_LoginEntry, 0);
    EXPECT_TRUE(api.FindDatabase(server_.database.c_str()));
    EXPECT_FALSE(api.FindDatabase("kvx_m2_no_such_database"));
    EXPECT_TRUE(api.IsKnownSchema(tools_.c_str()));
    EXPECT_STREQ(api.GetServerEncoding(), "UTF8");
    // The collation bounds of the database, read once and kept.
    std::string answer = admin_.Value(kLowestHighestCharQuery);
    int32_t expected[4];
    ParseLowestHighest(answer.c_str(), true, expected);
    EXPECT_EQ(api.ConnectionManager().m_LowestCharacter, 0);
    EXPECT_EQ(api.ConnectionManager().m_HighestCharacter, expected[1]);
    // Exactly one copy of the server function must exist, and it must be in this test's tools
    // schema, not elsewhere.
    EXPECT_EQ(admin_.Value("select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace where "
                           "n.nspname = '" + tools_ + "' and p.proname = 'FLOWEST_HIGHEST_CHARv2'"),
              "1");

    // A backslash in a plain default literal: the server says what it is.
    bool standard = admin_.Value("show standard_conforming_strings") == "on";
    char literal[16];
    // -1 means the string-literal rule has not been asked yet. ParseDefaultLiteral asks the server
    // on first use and stores 1 or 0. Example: the C text "'a\\b'" is the SQL literal 'a\b'. With
    // standard strings on, the backslash stays, giving a\b; with them off, \b is an escape and
    // yields a backspace, the C "a\b".
    EXPECT_EQ(api.CurrentState()->standardStrings, -1);
    EXPECT_TRUE(api.ParseDefaultLiteral(literal, "'a\\b'"));
    EXPECT_STREQ(literal, standard ? "a\\b" : "a\b");
    EXPECT_EQ(api.CurrentState()->standardStrings, standard ? 1 : 0);

    EXPECT_TRUE(api.Logout(true));
    EXPECT_FALSE(api.IsConnected());
    EXPECT_EQ(api.ConnectionManager().EntryCount(), 0);
    // A second Logout with nothing connected returns false.
    EXPECT_FALSE(api.Logout(true)) << "nothing left to log out of";
}

TEST_F(PgLogin, SecondDatabaseOfOneLogin) {
    ScratchDatabase second(admin_);
    CPgSqlApi api;
    ASSERT_TRUE(Login(api, server_.database)) << api.m_ErrorText;
    CConnectionState* home = api.CurrentState();

    // The return value of SelectDatabase, as this test uses it: 1 means it switched (a new or an
    // already open entry), 0 means the database was already current, and -1 means it failed.
    EXPECT_EQ(api.SelectDatabase(second.Name().c_str(), -1), 1) << api.m_ErrorText;
    EXPECT_NE(api.CurrentState(), home);
    // Both the api's Connection and the manager's connection must follow the new state; otherwise
    // queries would still go to the login database.
    EXPECT_EQ(api.Connection().m_State, api.CurrentState());
    EXPECT_EQ(api.ConnectionManager().m_Connection.m_State, api.CurrentState());
    EXPECT_EQ(Show(api, "server_version_num"), admin_.Value("show server_version_num"));
    EXPECT_EQ(std::string(PQgetvalue(api.Connection().Execute("select current_database()"), 0, 0)), second.Name());
    ExpectSessionSettings(api);
    EXPECT_STREQ(api.GetCurrentDatabaseName(), second.Name().c_str());
    EXPECT_TRUE(api.DataReader().TableExists("pg_catalog", "pg_class"));

    // Back by index: only the schema list is read again.
    uint64_t before = api.ConnectionManager().RoundTrips();
    EXPECT_TRUE(api.SelectDatabaseByIndex(0));
    EXPECT_EQ(api.CurrentState(), home);
    EXPECT_EQ(api.ConnectionManager().RoundTrips() - before, 1u);
    // The current one again by name: nothing at all.
    before = api.ConnectionManager().RoundTrips();
    EXPECT_EQ(api.SelectDatabase(server_.database.c_str(), -1), 0);
    EXPECT_EQ(api.ConnectionManager().RoundTrips(), before);
    // Again by name after a switch: the connection is not set up anew.
    EXPECT_EQ(api.SelectDatabase(second.Name().c_str(), -1), 1);
    // The second database's entry is reused, so the count stays at two instead of growing with
    // each switch.
    EXPECT_EQ(api.ConnectionManager().EntryCount(), 2);
    EXPECT_TRUE(api.ReselectLoginDatabase());
    EXPECT_EQ(api.CurrentState(), home);

    // A database that does not exist changes nothing.
    EXPECT_EQ(api.SelectDatabase("kvx_m2_no_such_database", -1), -1);
    EXPECT_NE(std::string(api.m_ErrorText).find("does not exist"), std::string::npos) << api.m_ErrorText;
    EXPECT_EQ(api.ConnectionManager().EntryCount(), 2);
    EXPECT_EQ(api.CurrentState(), home);
    EXPECT_STREQ(api.GetCurrentDatabaseName(), server_.database.c_str());
    api.Logout(true);
}

TEST_F(PgLogin, ClientEncodingForEveryConnectionAndAfterReconnection) {
    ScratchDatabase second(admin_);
    CPgSqlApi api;
    ASSERT_TRUE(Login(api, server_.database)) << api.m_ErrorText;
    // An unknown encoding is refused and the stored name stays "UTF8". With nullptr the encoding
    // applies to every connection, including ones opened later, as the next steps show.
    EXPECT_FALSE(api.SetClientEncoding("KVX_NO_SUCH_ENCODING", nullptr));
    EXPECT_STREQ(api.ConnectionManager().m_ClientEncoding, "UTF8") << "an unknown name is not kept";
    EXPECT_TRUE(api.SetClientEncoding("LATIN1", nullptr));
    EXPECT_EQ(Show(api, "client_encoding"), "LATIN1");
    // A database connected later gets it too.
    ASSERT_EQ(api.SelectDatabase(second.Name().c_str(), -1), 1) << api.m_ErrorText;
    EXPECT_EQ(Show(api, "client_encoding"), "LATIN1");
    // One database alone.
    EXPECT_TRUE(api.SetClientEncoding("UTF8", server_.database.c_str()));
    EXPECT_EQ(api.ConnectionManager().m_CurrentEntry, 0);
    EXPECT_EQ(Show(api, "client_encoding"), "UTF8");

    // Each connection keeps its own across a reset or a new connection.
    Terminate(admin_, api.CurrentState());
    EXPECT_THROW(api.Connection().Execute("select 1"), CDBMSException);
    EXPECT_TRUE(api.ReconnectAfterFailover());
    EXPECT_EQ(Show(api, "client_encoding"), "UTF8");
    EXPECT_TRUE(api.SelectDatabaseByIndex(1));
    CConnectionState* old = api.CurrentState();
    EXPECT_TRUE(api.ReconnectDatabase()) << api.m_ErrorText;
    EXPECT_NE(api.CurrentState(), old);
    EXPECT_EQ(api.ConnectionManager().EntryCount(), 2);
    EXPECT_EQ(Show(api, "client_encoding"), "LATIN1");
    EXPECT_EQ(Show(api, "bytea_output"), "escape");
    EXPECT_EQ(Show(api, "DateStyle").rfind("ISO", 0), 0u);
    EXPECT_EQ(Show(api, "extra_float_digits"), "3");
    api.Logout(true);
}

// The role's defaults differ from all four driver settings, so if a reconnection did not send them
// again, the new backend would show the role's values.
TEST_F(PgLogin, ReconnectionSendsTheSessionSettingsAgain) {
    // A role whose sessions start with other settings than the driver's: a
    // new server session that is not told again shows them.
    std::string role = UniqueName("kvx_m2_session_");
    admin_.Value("create role " + role + " login password 'session-Pw1'");
    admin_.Value("alter role " + role + " set DateStyle = 'SQL, DMY'");
    admin_.Value("alter role " + role + " set client_encoding = 'LATIN1'");
    admin_.Value("alter role " + role + " set bytea_output = 'hex'");
    admin_.Value("alter role " + role + " set extra_float_digits = 0");
    {
        CPgSqlApi api;
        ASSERT_TRUE(Login(api, server_.database, role, "session-Pw1")) << api.m_ErrorText;
        ExpectSessionSettings(api);
        int oldPid = PQbackendPID(api.CurrentState()->connection);
        Terminate(admin_, api.CurrentState());

        // The next operation finds the connection lost, gets it back and works.
        char* schema = api.GetCurrentSchema();
        ASSERT_NE(schema, nullptr) << api.m_ErrorText;
        std::free(schema);
        EXPECT_NE(PQbackendPID(api.CurrentState()->connection), oldPid);
        EXPECT_EQ(api.BackendPid(), static_cast<uint32_t>(PQbackendPID(api.CurrentState()->connection)));
        EXPECT_FALSE(api.IsConnectionLost());
        ExpectSessionSettings(api);
        // Binary values, dates, text and floats read the way the driver
        // expects them.
        PGresult* row = api.Connection().Execute(
            "select 'a\\001'::bytea, date '2024-05-01', 'caf\xc3\xa9', real '12345.67', float8 '123456789012345.6'");
        EXPECT_STREQ(PQgetvalue(row, 0, 0), "a\\001");
        EXPECT_STREQ(PQgetvalue(row, 0, 1), "2024-05-01");
        EXPECT_STREQ(PQgetvalue(row, 0, 2), "caf\xc3\xa9");
        EXPECT_STREQ(PQgetvalue(row, 0, 3), "12345.67");
        EXPECT_STREQ(PQgetvalue(row, 0, 4), "123456789012345.6");
        api.Connection().ClearResult();
        api.Logout(true);
    }
    admin_.Value("drop role " + role);
}

TEST_F(PgLogin, ReconnectionInsideATransactionLosesIt) {
    CPgSqlApi api;
    ASSERT_TRUE(Login(api, server_.database)) << api.m_ErrorText;
    std::string table = tools_ + ".t";
    admin_.Value("create table " + table + " (id int)");
    ASSERT_TRUE(api.BeginTransaction());
    api.Connection().Execute(("insert into " + table + " values (1)").c_str());
    Terminate(admin_, api.CurrentState());

    // The reconnect succeeds, but the call still fails with 4245 because the open transaction
    // could not survive the loss. The transaction depth stays 1, so the program's own later commit
    // still has a transaction to match.
    EXPECT_EQ(api.GetCurrentSchema(), nullptr) << "the operation must not pass as if nothing happened";
    EXPECT_EQ(api.m_HostError, 4245);
    EXPECT_FALSE(api.IsConnectionLost()) << "the connection itself is back";
    EXPECT_TRUE(api.IsTransactionLost());
    EXPECT_EQ(api.GetTransactionDepth(), 1) << "the program's commit still finds a transaction";
    ExpectSessionSettings(api);

    api.Connection().Execute(("insert into " + table + " values (2)").c_str());
    // The commit fails with 25000 and an explanation, resets the depth and the lost flag, and the
    // count of 0 shows that neither insert, before or after the loss, was kept.
    EXPECT_FALSE(api.CommitTransaction());
    EXPECT_EQ(api.m_HostError, 25000);
    EXPECT_NE(std::string(api.m_ErrorText).find("rolled back"), std::string::npos) << api.m_ErrorText;
    EXPECT_NE(std::string(api.m_ErrorText).find("connection"), std::string::npos) << api.m_ErrorText;
    EXPECT_EQ(api.GetTransactionDepth(), 0);
    EXPECT_FALSE(api.IsTransactionLost());
    EXPECT_EQ(admin_.Value("select count(*) from " + table), "0");
    EXPECT_EQ(PQtransactionStatus(api.CurrentState()->connection), PQTRANS_IDLE);
    api.Logout(true);
}

TEST_F(PgLogin, WithoutAutoReconnectALostConnectionIs4245) {
    CPgSqlApi api;
    ASSERT_TRUE(Login(api, server_.database)) << api.m_ErrorText;
    // With auto-reconnect off, the call fails with 4245 and ReconnectAfterFailover refuses. It
    // succeeds once the setting is turned back on.
    g_DriverSettings.m_AutoReconnect = false;
    Terminate(admin_, api.CurrentState());
    EXPECT_EQ(api.GetCurrentSchema(), nullptr);
    EXPECT_EQ(api.m_HostError, 4245);
    EXPECT_FALSE(api.ReconnectAfterFailover());
    g_DriverSettings.m_AutoReconnect = true;
    EXPECT_TRUE(api.ReconnectAfterFailover());
    ExpectSessionSettings(api);
    api.Logout(true);
}

TEST_F(PgLogin, FailedReconnectionAsksAgainOnlyWhenTheAnswerIsYes) {
    if (!ServerChecksPasswords(server_)) GTEST_SKIP() << "the server takes any password";
    std::string role = UniqueName("kvx_m2_role_");
    admin_.Value("create role " + role + " login password 'first-Pw1'");
    {
        CPgSqlApi api;
        ASSERT_TRUE(Login(api, server_.database, role, "first-Pw1")) << api.m_ErrorText;
        // A reset connects with the login's password, which no longer works.
        admin_.Value("alter role " + role + " password 'second-Pw2'");
        g_ConfigSettings.AutoReconnectDialog = true;
        bool savedPopups = g_DriverSettings.m_SuppressPopups;
        g_DriverSettings.m_SuppressPopups = false;
        // The script answers Yes once and then runs out, so exactly two questions are expected:
        // Yes leads to one more try and the implicit No ends it. The raw pointer stays valid only
        // until the boxes are replaced.
        auto boxes = std::make_unique<ScriptedBoxes>(std::vector<MessageBoxAnswer>{MessageBoxAnswer::Yes});
        ScriptedBoxes* script = boxes.get();
        SetMessageBoxes(std::move(boxes));

        Terminate(admin_, api.CurrentState());
        EXPECT_FALSE(api.ReconnectAfterFailover());
        ASSERT_EQ(script->questions.size(), 2u) << "Yes tries again, No gives up";
        EXPECT_EQ(script->questions[0],
                  "An error has occurred with the PostgreSQL connection.  Retry the operation?");
        EXPECT_TRUE(api.IsConnectionLost());
        EXPECT_NE(std::string(api.m_ErrorText).find("password authentication failed"), std::string::npos)
            << api.m_ErrorText;

        // The headless default answers No at once.
        SetMessageBoxes(nullptr);
        EXPECT_FALSE(api.ReconnectAfterFailover());
        g_DriverSettings.m_SuppressPopups = savedPopups;

        admin_.Value("alter role " + role + " password 'first-Pw1'");
        EXPECT_TRUE(api.ReconnectAfterFailover());
        EXPECT_FALSE(api.IsConnectionLost());
        ExpectSessionSettings(api);
        api.Logout(true);
    }
    admin_.Value("drop role " + role);
}

TEST_F(PgLogin, RoleWithoutCreateRightsStillLogsIn) {
    ScratchDatabase database(admin_);
    std::string role = UniqueName("kvx_m2_plain_");
    admin_.Value("create role " + role + " login password 'plain-Pw1'");
    // The public schema of a new database takes no objects from other roles
    // (the rule from PostgreSQL 15 on); make sure of it on any server.
    Admin inDatabase(database.Name());
    // Together with clearing the tools schema, this leaves the plain role nowhere it may create
    // the driver's function.
    inDatabase.Value("revoke create on schema public from public");
    g_DriverSettings.m_ToolsSchema.clear();  // the default schema, public
    {
        CPgSqlApi api;
        ASSERT_TRUE(Login(api, database.Name(), role, "plain-Pw1")) << api.m_ErrorText;
        ExpectSessionSettings(api);
        int32_t expected[4];
        ParseLowestHighest(inDatabase.Value(kLowestHighestCharQuery).c_str(), true, expected);
        // The highest character is still right, and no function was created.
        EXPECT_EQ(api.ConnectionManager().m_HighestCharacter, expected[1]);
        EXPECT_EQ(inDatabase.Value("select count(*) from pg_proc where proname = 'FLOWEST_HIGHEST_CHARv2'"), "0");
        // The error text must be empty, so the refused create leaves no error behind.
        EXPECT_EQ(api.m_ErrorText[0], '\0') << api.m_ErrorText;
        api.Logout(true);
    }
    // The database is dropped here while inDatabase still holds a session on it, which "with
    // (force)" ends; the later destructor finds nothing to drop.
    admin_.Value("drop database " + database.Name() + " with (force)");
    admin_.Value("drop role " + role);
}

}  // namespace
