// Logins through the loaded driver against the real server: the
// "server//database" form, a second login of the same user, a refused
// password, logouts and the list of logged-in servers with its trace.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "session_fixture.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

using Lines = std::vector<std::string>;
using kvx_test::Env;

// Exact match on a whole line. Partial matches do not count.
bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DbdkLogin : public DriverSessionTest {
protected:
    DbdkLogin() : DriverSessionTest("kvx_d1_registry_") {}
    // Another name for the same server: a second login of its own.
    const std::string other_ = "127.0.0.1";
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string user_ = Env("PGUSER", "postgres");
    // With the default empty password, the leak check in the first test is skipped, because an
    // empty string is found in every line.
    const std::string password_ = Env("PGPASSWORD", "");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(DbdkLogin, ServerSlashSlashDatabaseLogsInToThatDatabase) {
    s().Login(host_ + "//" + database_, user_, password_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    std::string name;
    // The return value is the number of logged-in servers. Index 1 also writes the newest server's
    // name.
    EXPECT_EQ(s().GetServerName(1, &name), 1);
    EXPECT_EQ(name, host_);
    Lines lines = s().TraceLines();
    EXPECT_TRUE(Contains(lines, "Select Database : " + database_));
    EXPECT_TRUE(Contains(lines, "Login (ServerName=" + host_ + ",UserName=" + user_ + ")"));
    EXPECT_TRUE(Contains(lines, "DBDKLogin - End"));
    if (!password_.empty()) {
        for (const std::string& line : lines) EXPECT_EQ(line.find(password_), std::string::npos) << line;
    }
}

TEST_F(DbdkLogin, SameUserAgainChangesNothing) {
    s().Login(host_ + "//" + database_, user_, password_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Login(host_ + "//" + database_, user_, password_);
    // The second login returns no error and the list still holds one server.
    EXPECT_EQ(s().LastError(), 0);
    EXPECT_EQ(s().GetServerName(0), 1);
    // The Begin line of the second login is the last thing it wrote.
    Lines lines = s().TraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "DBDKLogin - Begin");
    // Only one "Select Database" line means the second login made no new connection.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Select Database : " + database_), 1);
}

TEST_F(DbdkLogin, RefusedPasswordGives25000AndLeavesTheListAlone) {
    s().Login(host_ + "//" + database_, user_, password_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    // The refused login uses the other name for the server, so it is a separate attempt. The
    // existing login stays listed.
    s().Login(other_ + "//" + database_, user_, password_ + "-wrong");
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find("password authentication failed"), std::string::npos) << s().LastErrorText();
    std::string name;
    EXPECT_EQ(s().GetServerName(1, &name), 1);
    EXPECT_EQ(name, host_);
    EXPECT_TRUE(Contains(s().TraceLines(), "Logon was NOT successful"));
}

TEST_F(DbdkLogin, AnotherPasswordForTheSameServerIsANewLogin) {
    s().Login(host_ + "//" + database_, user_, password_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Login(host_ + "//" + database_, user_, password_ + "-wrong");
    EXPECT_EQ(s().LastError(), 25000);
    // The same server with a different password logs out the existing login first. The failed
    // attempt then leaves nothing listed.
    EXPECT_EQ(s().GetServerName(0), 0) << "the first login was logged out before the new one was tried";
    EXPECT_TRUE(Contains(s().TraceLines(), "LogoutFrom: (ServerName=" + host_ + ")"));
}

TEST_F(DbdkLogin, ServerNamesNewestFirstAndLogouts) {
    s().Login(host_ + "//" + database_, user_, password_);
    s().Login(other_ + "//" + database_, user_, password_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();

    std::string name;
    // Index 0 returns only the count. Index 1 is the newest login (other_) and index 2 the older
    // one (host_).
    EXPECT_EQ(s().GetServerName(0), 2);
    EXPECT_EQ(s().GetServerName(1, &name), 2);
    EXPECT_EQ(name, other_);
    EXPECT_EQ(s().GetServerName(2, &name), 2);
    EXPECT_EQ(name, host_);
    EXPECT_EQ(s().LastError(), 0);
    // An index past the count, or a negative one, still returns the count but sets 4099.
    EXPECT_EQ(s().GetServerName(3, &name), 2);
    EXPECT_EQ(s().LastError(), 4099);
    EXPECT_EQ(s().GetServerName(-1), 2);
    EXPECT_EQ(s().LastError(), 4099);
    EXPECT_EQ(s().GetServerName(1, &name, static_cast<int16_t>(other_.size())), 2);
    EXPECT_EQ(s().LastError(), 4101) << "no room for the terminating zero";

    s().Logout("nosuch");
    EXPECT_EQ(s().LastError(), 4206);
    EXPECT_TRUE(Contains(s().TraceLines(), "CAN NOT LogoutFrom: (ServerName=nosuch)"));

    std::string upper = host_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Logout matches server names regardless of case, so the upper-cased host_ removes host_ and
    // leaves other_ listed.
    s().Logout(upper);
    EXPECT_EQ(s().LastError(), 0);
    EXPECT_EQ(s().GetServerName(1, &name), 1);
    EXPECT_EQ(name, other_);

    s().Login(host_ + "//" + database_, user_, password_);
    // An empty name logs out every listed server. host_ is traced twice (once above and once here)
    // and other_ once.
    s().Logout("");
    EXPECT_EQ(s().LastError(), 0);
    EXPECT_EQ(s().GetServerName(0), 0);
    Lines lines = s().TraceLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "LogoutFrom: (ServerName=" + other_ + ")"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "LogoutFrom: (ServerName=" + host_ + ")"), 2);
    EXPECT_TRUE(Contains(lines, "Logout - Begin"));
}

TEST_F(DbdkLogin, ServerNamesBeforeTheDriverIsInitialised) {
    // Before any login there is no driver state. The count is 0 without an error, index 1 still
    // sets 4099, and neither call initialises the driver.
    EXPECT_EQ(s().GetServerName(0), 0);
    EXPECT_EQ(s().LastError(), 0);
    EXPECT_EQ(s().GetServerName(1), 0);
    EXPECT_EQ(s().LastError(), 4099);
    s().Logout("");  // nothing to do without the driver state
    EXPECT_EQ(s().LastError(), 0);
    EXPECT_FALSE(s().module().IsInitialized());
}

}  // namespace
