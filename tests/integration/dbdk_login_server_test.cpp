// Logins of the driver, run in this process against the real server with the
// test host's runtime: which backend a login keeps, what another user does
// to it, a failed login of a record found again, a login on a session the
// server ended, a logout whose files cannot be closed, and the automatic login
// with its dialog.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/entry_frame.h"
#include "dbdk/server_login.h"
#include "esql/esql_interface.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "pg/pg_sql_api.h"
#include "runtime/auto_login.h"
#include "runtime/driver_state.h"
#include "runtime/saved_connections.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"
#include "support/scripted_dialogs.h"

namespace {

using kvx_test::Env;
using kvx_test::UniqueName;
using kvx_test::WriteSavedPort;

using Admin = kvx_test::Admin;

// The driver in this process, bound to the test host's runtime, taking the
// test server's port from a registry of its own.
class LoginServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        registry_ = ::testing::TempDir() + UniqueName("kvx_d1_reg_");
        WriteSavedPort(registry_);
        setenv("KVX_REGISTRY_ROOT", registry_.c_str(), 1);
        g_LoaderGlobals = kvxhost::Runtime::Table();
        for (std::string* role : {&roleA_, &roleB_}) {
            *role = UniqueName("kvx_d1_role_");
            admin_.Exec("create role " + *role + " login password 'pw_" + *role + "'");
        }
    }
    void TearDown() override {
        SetDialogPresenter(nullptr);
        SetMessageBoxes(nullptr);
        g_DriverSettings.m_SuppressPopups = false;
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        unsetenv("KVX_REGISTRY_ROOT");
        for (const std::string& role : {roleA_, roleB_}) {
            if (role.empty()) continue;
            admin_.Exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = '" + role + "'");
            admin_.SettledBackends(role, 0);
            admin_.Exec("drop role if exists " + role);
        }
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }

    void Login(const std::string& server, const std::string& role, const std::string& password = "") {
        runtime_.ClearError();
        DBDK_Login((server + "//" + database_).c_str(), role.c_str(),
                   (password.empty() ? "pw_" + role : password).c_str());
    }
    static uint32_t BackendOf(CServerLogin* login) {
        return login && login->dbms ? static_cast<CPgSqlApi*>(login->dbms)->BackendPid() : 0;
    }

    kvxhost::Runtime runtime_;
    Admin admin_;
    std::string registry_, roleA_, roleB_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(LoginServer, SameUserKeepsItsBackendAnotherUserReplacesIt) {
    Login(host_, roleA_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    CServerLogin* first = FindServerLogin(host_.c_str());
    uint32_t pid = BackendOf(first);
    EXPECT_EQ(admin_.Backends(roleA_), std::set<uint32_t>{pid});
    EXPECT_STREQ(CurrentServerName, host_.c_str());
    EXPECT_STREQ(LoginDatabase, database_.c_str());
    EXPECT_STREQ(first->databaseName, database_.c_str());
    EXPECT_EQ(g_ESqlInterface->AttachedDatabase(), first->dbms) << "embedded SQL runs on the new login";

    Login(host_, roleA_);
    EXPECT_EQ(runtime_.LastError(), 0);
    EXPECT_EQ(FindServerLogin(host_.c_str()), first);
    EXPECT_EQ(BackendOf(first), pid);
    EXPECT_EQ(admin_.Backends(roleA_), std::set<uint32_t>{pid});

    // Roles are case-sensitive: the same name in capitals is another user.
    std::string upper = roleA_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    Login(host_, upper, "pw_" + roleA_);
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 0);
    EXPECT_TRUE(admin_.SettledBackends(roleA_, 0).empty());
    EXPECT_EQ(g_ESqlInterface->AttachedDatabase(), nullptr) << "the logout and the failed login leave none attached";

    Login(host_, roleA_);
    Login(host_, roleB_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 1);
    CServerLogin* second = FindServerLogin(host_.c_str());
    EXPECT_STREQ(second->userName, roleB_.c_str());
    EXPECT_TRUE(admin_.SettledBackends(roleA_, 0).empty());
    EXPECT_EQ(admin_.Backends(roleB_), std::set<uint32_t>{BackendOf(second)});
    EXPECT_EQ(g_ESqlInterface->AttachedDatabase(), second->dbms);
    DBDK_Logout(host_.c_str());
    EXPECT_EQ(g_ESqlInterface->AttachedDatabase(), nullptr);
}

TEST_F(LoginServer, FailedLoginOfARecordFoundAgainTakesItOutOfTheList) {
    Login(host_, roleA_);
    Login("127.0.0.1", roleA_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    CServerLogin* lost = FindServerLogin(host_.c_str());
    ASSERT_NE(lost, nullptr);
    lost->dbms->Logout(true);  // as a connection that could not be restored
    ASSERT_FALSE(lost->dbms->IsConnected());

    Login(host_, roleA_, "wrong");
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(FindServerLogin(host_.c_str()), nullptr);
    char name[256] = {};
    EXPECT_EQ(DBDK_GetServerName(1, name, sizeof name), 1);
    EXPECT_STREQ(name, "127.0.0.1");
    EXPECT_EQ(FirstServerLogin()->previous, nullptr);

    // With a file still open on it the record stays for that file to close against.
    Login(host_, roleA_);
    CServerLogin* kept = FindServerLogin(host_.c_str());
    CDriverFile* file = AllocateDriverFile();
    LinkLoginFile(kept, file);
    kept->dbms->Logout(true);
    Login(host_, roleA_, "wrong");
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(FindServerLogin(host_.c_str()), kept);
    EXPECT_EQ(file->login, kept);
    EXPECT_EQ(file->dbms, kept->dbms);

    Login(host_, roleA_);  // and the next good login uses it
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(FindServerLogin(host_.c_str()), kept);
    EXPECT_TRUE(kept->dbms->IsConnected());
}

// A login whose server session was ended is no login to keep: logging in
// again with the same credentials connects anew.
TEST_F(LoginServer, ALoginOnADeadConnectionConnectsAnew) {
    Login(host_, roleA_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    CServerLogin* login = FindServerLogin(host_.c_str());
    const uint32_t pid = BackendOf(login);
    EXPECT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    ASSERT_FALSE(login->dbms->IsConnectionAlive(nullptr));  // libpq learns it here
    EXPECT_FALSE(login->dbms->IsConnected());

    Login(host_, roleA_);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(FindServerLogin(host_.c_str()), login);
    EXPECT_TRUE(login->dbms->IsConnected());
    EXPECT_NE(BackendOf(login), pid);
    EXPECT_EQ(admin_.SettledBackends(roleA_, 1), std::set<uint32_t>{BackendOf(login)});
    EXPECT_EQ(g_ESqlInterface->AttachedDatabase(), login->dbms);
}

TEST_F(LoginServer, LogoutEndsWhenItsFilesCannotBeClosed) {
    Login(host_, roleA_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    CServerLogin* login = FindServerLogin(host_.c_str());
    // Records no handle leads back to: each is reported, and none can be
    // closed through its handle.
    for (int32_t handle : {7, 8}) {
        CDriverFile* file = AllocateDriverFile();
        file->fileHandle = handle;
        LinkLoginFile(login, file);
    }
    runtime_.ClearErrorLog();
    DBDK_Logout(host_.c_str());
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 0);
    EXPECT_EQ(std::count(runtime_.Errors().begin(), runtime_.Errors().end(), kvxhost::RaisedError{4282, ""}), 2);
    // The connection ended although an error was pending.
    EXPECT_TRUE(admin_.SettledBackends(roleA_, 0).empty());
}

TEST_F(LoginServer, AutomaticLoginEndsWhenTheDialogIsCancelled) {
    ASSERT_EQ(DBDK_GetServerName(0, nullptr, 0), 0);
    ASSERT_TRUE(EntryInitialize());
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0xFFFF);
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 0);

    // The silent login with the remembered connection lacks its password;
    // with pop-ups suppressed nothing else is tried.
    g_ConnectionInfo.server = host_;
    g_ConnectionInfo.userName = roleA_;
    g_ConnectionInfo.savePassword = 2;
    g_DriverSettings.m_SuppressPopups = true;
    runtime_.ClearErrorLog();
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0xFFFF);
    EXPECT_EQ(runtime_.Errors().size(), 1u) << "one silent attempt";
    g_DriverSettings.m_SuppressPopups = false;
    g_ConnectionInfo.savePassword = 0;

    // The person fills the dialog in with role A and connects.
    kvx_test::ScriptedDialogs* dialogs = kvx_test::ScriptedDialogs::Install();
    LoginDialogState seen{};
    bool serverBoxEnabled = true;
    dialogs->Then([&](DialogWindow& d) {
        seen = LoginDialogStateRecord();
        serverBoxEnabled = d.IsEnabled(kIdServer);
    });
    dialogs->Type(kIdUser, roleA_).Type(kIdPassword, "pw_" + roleA_).Type(kIdDatabase, database_);
    dialogs->Type(kIdPort, Env("PGPORT", "5432")).Enter();
    g_ConfigSettings.ServiceMode = true;  // no window in service mode
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0xFFFF);
    EXPECT_TRUE(dialogs->shown.empty());
    g_ConfigSettings.ServiceMode = false;
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0);
    EXPECT_EQ(seen.serverFixed, 1);
    EXPECT_FALSE(serverBoxEnabled);
    EXPECT_STREQ(seen.server, host_.c_str());
    CServerLogin* login = FindServerLogin(host_.c_str());
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login->userName, roleA_.c_str());
    EXPECT_STREQ(ConnectionDatabase, "") << "the login database needs no selection";
    EXPECT_EQ(g_ConnectionInfo.server, host_);

    // A server that has a login (any case) asks nobody.
    SetDialogPresenter(nullptr);
    std::string upper = host_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(EnsureServerLoggedIn(upper.c_str()), 0);
}

}  // namespace
