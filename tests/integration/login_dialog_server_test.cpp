// The automatic login and its dialog against the real server, a person's
// clicks and keys played by a scripted presenter: the silent login, the
// suppressed pop-ups, the database list's one login, Save Password, the
// database choice, Cancel and Connect on the key store, the About box.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dbdk/entry_frame.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "platform/registry.h"
#include "runtime/auto_login.h"
#include "runtime/driver_state.h"
#include "runtime/password_cipher.h"
#include "runtime/saved_connections.h"
#include "runtime/settings.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"
#include "support/pg_test_support.h"
#include "support/scripted_dialogs.h"

namespace {

using kvx_test::Env;
using kvx_test::RecordedBoxes;
using kvx_test::ScopedEnv;
using kvx_test::ScriptedDialogs;
using kvx_test::UniqueName;

// Key handed to the driver through KVX_SAVED_PASSWORD_KEY while Start initializes it; Start(false)
// unsets that variable instead, which leaves the driver with no cipher key.
constexpr const char* kCipherKey = "0123456789abcdef" "fedcba9876543210" "0011223344556677";

// Maps each path below root, relative to root, to its bytes. Any entry that is not a regular file
// maps to the marker "<key>", so a key that is added or removed also changes the map. Comparing a
// snapshot taken before with one taken after therefore catches any write to the key store.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string key = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[key] = bytes.str();
        } else {
            files[key] = "<key>";
        }
    }
    return files;
}

// Whole file as bytes. A file that cannot be opened inserts nothing, so the result is empty and a
// later find in it fails rather than throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class LoginDialog : public ::testing::Test {
protected:
    // Each test gets its own key store under a unique name, so tests that run side by side never
    // share saved connections.
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        registry_ = ::testing::TempDir() + UniqueName("kvx_l1_reg_");
        kvx_test::WriteSavedPort(registry_);
        // The last argument, 1, overwrites any value left in the variable, so the driver reads
        // this test's store.
        setenv("KVX_REGISTRY_ROOT", registry_.c_str(), 1);
        trace_ = registry_ + ".trace";
        // The loader's globals must point at the runtime's table before Start calls
        // EntryInitialize.
        g_LoaderGlobals = kvxhost::Runtime::Table();
        role_ = UniqueName("kvx_l1_role_");
        // The role's password is "pw_" followed by the role name, the same text that Password()
        // builds.
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        dialogs_ = ScriptedDialogs::Install();
        boxes_ = RecordedBoxes::Install();
    }
    void TearDown() override {
        // These globals outlive the test. The presenters are removed and the pop-up and service
        // flags reset first, so nothing scripted leaks into the next test.
        SetDialogPresenter(nullptr);
        SetMessageBoxes(nullptr);
        g_DriverSettings.m_SuppressPopups = false;
        g_ConfigSettings.ServiceMode = false;
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        unsetenv("KVX_REGISTRY_ROOT");
        if (!role_.empty()) {
            // Ends every session of the role. Backends(0) then waits until the server reports none
            // left, and only after that is the role dropped.
            admin_.Exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = '" + role_ + "'");
            Backends(0);
            admin_.Exec("drop role if exists " + role_);
        }
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
        std::filesystem::remove(trace_, ignored);
        // The driver may trace to a name carrying a load count, so the file actually written is
        // removed as well.
        if (!tracedTo_.empty() && tracedTo_ != trace_) std::filesystem::remove(tracedTo_, ignored);
    }

    // Starts the driver, with the cipher's key unless told otherwise, and a
    // trace to read the warnings from.
    void Start(bool withKey = true) {
        // These variables are set only around EntryInitialize, so the driver picks up the key and
        // the trace settings while it initializes.
        ScopedEnv key("KVX_SAVED_PASSWORD_KEY", withKey ? kCipherKey : nullptr);
        ScopedEnv trace("TRACE_ON", trace_.c_str());
        ScopedEnv level("TRACE_LEVEL", "3");
        ScopedEnv flush("TRACE_FLUSH", "1");
        // An ASSERT in a helper returns only from Start. The calling test keeps running after it,
        // so a failed start shows up in later expectations too.
        ASSERT_TRUE(EntryInitialize());
        // A desktop session, whatever the test runs under.
        g_ConfigSettings.ServiceMode = false;
        g_DriverSettings.m_SuppressPopups = false;
        // The trace's real name is recorded for TearDown.
        tracedTo_ = g_Tracer.m_Name;
    }
    // The remembered connection: this role on the test server.
    void Remember(const std::string& password, int32_t savePassword) {
        // Fills the global remembered connection. EncryptPassword stores only the cipher of the
        // password. The tests pass 2 for a remembered password with automatic logon, 1 for a saved
        // password and 0 for none.
        g_ConnectionInfo.server = host_;
        g_ConnectionInfo.userName = role_;
        g_ConnectionInfo.databaseName = database_;
        g_ConnectionInfo.savePassword = savePassword;
        EncryptPassword(password.c_str());
    }
    // Backend ids of the role. The expected count is passed along, and tests compare the sets to
    // tell a login that was kept from a new one.
    std::set<uint32_t> Backends(size_t expected) { return admin_.SettledBackends(role_, expected); }
    // The trace as written: its file name may carry the load count when
    // other programs trace to the same target.
    std::string TraceText() const { return ReadFile(g_Tracer.m_Name); }
    std::string Password() const { return "pw_" + role_; }

    kvxhost::Runtime runtime_;
    kvx_test::Admin admin_;
    ScriptedDialogs* dialogs_ = nullptr;
    RecordedBoxes* boxes_ = nullptr;
    std::string registry_, trace_, tracedTo_, role_;
    // Taken from the libpq environment variables, with these defaults when a variable is unset.
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string port_ = Env("PGPORT", "5432");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(LoginDialog, RememberedPasswordWithAutomaticLogonLogsInWithoutADialog) {
    Start();
    Remember(Password(), 2);
    // 0 is the answer for a logged-in server; the other tests get 0xFFFF for a failure or a
    // Cancel.
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0);
    EXPECT_TRUE(dialogs_->shown.empty());
    EXPECT_TRUE(boxes_->errors.empty());
    CServerLogin* login = FindServerLogin(host_.c_str());
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login->userName, role_.c_str());
    EXPECT_STREQ(ConnectionDatabase, "") << "the remembered database is the login database";
    // Exactly one session proves that the silent login connected once.
    EXPECT_EQ(Backends(1).size(), 1u);
}

// Without a database override a new table goes to the database of the
// saved connection in use before the login's own.
TEST_F(LoginDialog, NewTableTakesTheConnectionDatabase) {
    Start();
    Remember(Password(), 2);
    ASSERT_EQ(EnsureServerLoggedIn(host_.c_str()), 0);
    // Makes the connection database differ from the login's own, so the test can see which of the
    // two a new table takes.
    std::snprintf(ConnectionDatabase, sizeof ConnectionDatabase, "%s", "template1");
    g_ConfigSettings.ServiceMode = true;  // no restructure warning box
    int32_t handle = -6;
    DBDK_StructureStart(&handle, "KVX_PG");
    // FileData returns the working definition that StructureStart made for the handle.
    const auto* working = static_cast<const CDriverFile*>(runtime_.FileData(handle));
    ASSERT_NE(working, nullptr);
    EXPECT_STREQ(working->databaseName, "template1");
    DBDK_StructureAbort(handle);
    // Clears the global again so that later tests start from an empty connection database.
    ConnectionDatabase[0] = '\0';
}

TEST_F(LoginDialog, SuppressedPopupsAndAFailedSilentLoginShowNothing) {
    std::string events = registry_ + ".events";
    ScopedEnv eventLog("KVX_EVENTLOG_FILE", events.c_str());
    Start();
    // A person who typed the password as the user name: the server's text
    // names the user, and so would carry the password.
    std::string secret = UniqueName("kvx_l1_secret_");
    g_ConnectionInfo.server = host_;
    g_ConnectionInfo.userName = secret;
    g_ConnectionInfo.savePassword = 2;
    // The user name and the password are the same text, so a server message naming the user would
    // leak the password.
    EncryptPassword(secret.c_str());
    g_DriverSettings.m_SuppressPopups = true;
    for (bool serviceMode : {false, true}) {
        SCOPED_TRACE(serviceMode ? "service mode" : "desktop");
        g_ConfigSettings.ServiceMode = serviceMode;
        // With pop-ups suppressed, a failed login returns 0xFFFF in both modes and shows neither
        // the dialog nor an error box.
        EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0xFFFF);
        EXPECT_TRUE(dialogs_->shown.empty());
        EXPECT_TRUE(boxes_->errors.empty());
        EXPECT_EQ(FindServerLogin(host_.c_str()), nullptr);
    }
    std::string logged = ReadFile(events);
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_NE(logged.find("0xC0050100"), std::string::npos) << "one error record, in service mode: " << logged;
    EXPECT_NE(logged.find("***"), std::string::npos) << logged;
}

// Nothing is remembered here, so the person has to fill in the user and the password.
TEST_F(LoginDialog, DatabaseListLogsInOnceAndConnectSavesTheCipher) {
    Start();
    Remember("", 0);
    std::set<uint32_t> first;
    auto& d = *dialogs_;
    d.Then([&](DialogWindow& w) {
        EXPECT_FALSE(w.IsEnabled(kIdServer)) << "the server was asked for";
        EXPECT_EQ(w.Focus(), kIdUser);
        EXPECT_FALSE(w.IsEnabled(kIdTrusted));
        EXPECT_FALSE(w.IsChecked(kIdSavePassword));
        EXPECT_FALSE(w.IsEnabled(kIdLogonAutomatically));
        EXPECT_EQ(w.Text(kIdPort), port_);
        EXPECT_EQ(w.Text(kIdDatabase), database_);
    });
    // Save Password off clears and disables "Next time logon automatically".
    d.Click(kIdSavePassword).Click(kIdLogonAutomatically).Click(kIdSavePassword);
    d.Then([](DialogWindow& w) {
        EXPECT_FALSE(w.IsChecked(kIdLogonAutomatically));
        EXPECT_FALSE(w.IsEnabled(kIdLogonAutomatically));
        EXPECT_FALSE(w.Click(kIdLogonAutomatically));
    });
    d.Type(kIdPassword, Password());
    // Typing into the user box happens after the password: the order a
    // person chooses does not matter.
    d.Type(kIdUser, role_);
    d.DropDown(kIdDatabase).Then([&](DialogWindow& w) {
        first = Backends(1);
        EXPECT_EQ(first.size(), 1u);
        std::vector<std::string> items = w.Items(kIdDatabase);
        EXPECT_NE(std::find(items.begin(), items.end(), database_), items.end());
        EXPECT_NE(std::find(items.begin(), items.end(), "template1"), items.end());
        // The database list is sorted without regard to case.
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
            return ToLowerCopy(a) < ToLowerCopy(b);
        }));
        EXPECT_EQ(w.Text(kIdDatabase), "");
    });
    d.DropDown(kIdDatabase).Then([&](DialogWindow&) { EXPECT_EQ(Backends(1), first) << "one login"; });
    // Another port: the login ends, and the new one fails (nothing listens).
    d.Arrow(kIdPortUpDown, 1).DropDown(kIdDatabase).Then([&](DialogWindow& w) {
        EXPECT_TRUE(Backends(0).empty()) << "logged out";
        EXPECT_EQ(boxes_->errors.size(), 1u);
        EXPECT_EQ(w.Text(kIdUser), role_) << "the entries stay";
    });
    d.Arrow(kIdPortUpDown, -1).DropDown(kIdDatabase).Then([&](DialogWindow& w) {
        std::set<uint32_t> again = Backends(1);
        EXPECT_EQ(again.size(), 1u);
        EXPECT_NE(again, first) << "logged in again";
        EXPECT_FALSE(w.Items(kIdDatabase).empty());
    });
    // The list's login was made without a database: template1.
    d.Choose(kIdDatabase, "template1").Then([](DialogWindow&) { EXPECT_STREQ(ConnectionDatabase, ""); });
    d.Choose(kIdDatabase, database_).Then([&](DialogWindow&) {
        EXPECT_STREQ(ConnectionDatabase, database_ == "template1" ? "" : database_.c_str());
    });
    // Save Password back on, then Enter, which connects with the list's login.
    d.Click(kIdSavePassword).Enter();

    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0);
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(Backends(1).size(), 1u) << "Connect used the list's login";
    // No error box may quote the password.
    for (const std::string& text : boxes_->errors) EXPECT_EQ(text.find(Password()), std::string::npos) << text;

    // The list was saved, the password only as its cipher.
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(RegHive::CurrentUser, SavedConnectionKey(0), &key), RegStatus::Ok);
    auto value = [&](const char* name) {
        RegValue read;
        EXPECT_EQ(key.Read(name, &read), RegStatus::Ok) << name;
        // DWORD values are turned into decimal text, so every value compares as a string.
        return read.type == kRegDword ? std::to_string(read.dword) : read.data;
    };
    EXPECT_EQ(value("Server"), host_);
    EXPECT_EQ(value("UserName"), role_);
    EXPECT_EQ(value("DatabaseName"), database_);
    EXPECT_EQ(value("SavePassword"), "1");
    EXPECT_EQ(value("Port"), port_);
    std::string hex = value("Password");
    EXPECT_EQ(hex.find(Password()), std::string::npos);
    // The hex is two characters per byte. Two 8-byte blocks plus the zero byte give 17 bytes,
    // which is 34 characters, and 34 % 16 = 2.
    EXPECT_EQ(hex.size() % 16, 2u) << "whole 8-byte blocks and a zero byte";
    std::string clear;
    ASSERT_TRUE(g_PasswordCipher.Decrypt(HexDecode(hex), &clear));
    EXPECT_EQ(clear, Password());
}

TEST_F(LoginDialog, CancelLeavesTheKeyStoreAndTheLoginsAsTheyWere) {
    Start();
    // Two saved connections, the second with this role and its password.
    Remember(Password(), 1);
    // Each call saves the global remembered connection. The second save follows a change of
    // server, user and Save Password.
    SaveConnectionList();
    g_ConnectionInfo.server = "elsewhere.invalid";
    g_ConnectionInfo.userName = "nobody";
    g_ConnectionInfo.savePassword = 0;
    SaveConnectionList();
    std::map<std::string, std::string> before = Snapshot(registry_);
    // The port before the dialog, used to check that Cancel puts it back.
    int32_t port = g_DriverSettings.m_Port;

    std::string about;
    auto& d = *dialogs_;
    d.DropDown(kIdServer).Then([&](DialogWindow& w) {
        // The registry's first entry, which named only the port, comes last.
        EXPECT_EQ(w.Items(kIdServer), (std::vector<std::string>{"elsewhere.invalid", host_, ""}));
    });
    d.Choose(kIdServer, host_).Then([&](DialogWindow& w) {
        EXPECT_EQ(w.Text(kIdUser), role_);
        EXPECT_EQ(w.Text(kIdPassword), Password());
        EXPECT_TRUE(w.IsChecked(kIdSavePassword));
    });
    // A port nothing listens on changes the driver's port; the right one
    // then gives the list its login.
    d.Arrow(kIdPortUpDown, 3).DropDown(kIdDatabase).Arrow(kIdPortUpDown, -3).DropDown(kIdDatabase);
    d.Then([&](DialogWindow&) {
        EXPECT_EQ(Backends(1).size(), 1u);
        EXPECT_EQ(boxes_->errors.size(), 1u);
    });
    d.Click(kIdAbout).Then([&](DialogWindow& w) {
        EXPECT_EQ(w.Template().caption, "About Korvex");
        // The About box must belong to the login dialog. A box with no owner yields 0, which fails
        // the check.
        EXPECT_EQ(w.Owner() ? w.Owner()->Template().resourceId : 0, kLoginDialogId);
        about = w.Text(kIdAboutText);
    });
    d.Escape();  // the About box
    d.Escape();  // the login dialog

    // An empty server name still shows the dialog, and Cancel returns 0xFFFF.
    EXPECT_EQ(EnsureServerLoggedIn(""), 0xFFFF);
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(dialogs_->shown, (std::vector<std::string>{"Orvane Database Drivers Automatic Login for PostgreSQL",
                                                         "About Korvex"}));
    EXPECT_EQ(about, "KVX_PG 17.2.10434.0 ");
    // Cancel writes nothing to the key store, not even the second choice of server.
    EXPECT_EQ(Snapshot(registry_), before);
    EXPECT_EQ(g_ConnectionInfo.server, "elsewhere.invalid") << "the remembered connection stays";
    EXPECT_EQ(g_DriverSettings.m_Port, port);
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 0) << "the list's login is taken back";
    EXPECT_TRUE(Backends(0).empty());

    // The headless default answers Cancel and says so in the trace.
    SetDialogPresenter(nullptr);
    EXPECT_EQ(EnsureServerLoggedIn(""), 0xFFFF);
    EXPECT_EQ(Snapshot(registry_), before);
    EXPECT_NE(TraceText().find("Dialog not shown (no display): \"Orvane Database Drivers Automatic Login for "
                                    "PostgreSQL\" answered Cancel"),
              std::string::npos);
}

TEST_F(LoginDialog, WithoutACipherKeyConnectSavesNothing) {
    Start(false);
    Remember("", 1);
    std::map<std::string, std::string> before = Snapshot(registry_);
    // Enter connects with what was typed into the dialog.
    dialogs_->Type(kIdUser, role_).Type(kIdPassword, Password()).Enter();
    EXPECT_EQ(EnsureServerLoggedIn(host_.c_str()), 0);
    EXPECT_NE(FindServerLogin(host_.c_str()), nullptr);
    // The login succeeds, but with no key nothing is written to the key store, so the snapshot is
    // unchanged.
    EXPECT_EQ(Snapshot(registry_), before);
    std::string trace = TraceText();
    EXPECT_NE(trace.find("WARNING: No key for saved passwords is configured (KVX_SAVED_PASSWORD_KEY): the "
                         "connection is not saved"),
              std::string::npos)
        << trace;
    // The password appears neither in the warning nor anywhere else in the trace.
    EXPECT_EQ(trace.find(Password()), std::string::npos);
}

}  // namespace
