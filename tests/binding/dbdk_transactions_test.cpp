// Transaction entry points through the loaded driver against the real
// server: their trace and command trace, a second begin, and ends without a
// begin.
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

// Collects the error numbers in the order they were raised, dropping the texts, so a test can
// compare them with one vector literal.
std::vector<int32_t> Numbers(const std::vector<kvxhost::RaisedError>& errors) {
    std::vector<int32_t> numbers;
    for (const kvxhost::RaisedError& e : errors) numbers.push_back(e.number);
    return numbers;
}

// Every test runs two logins, so each Begin, Commit or Abort is expected to act once per login and
// to raise any refusal once per login.
class DbdkTransactions : public DriverSessionTest {
protected:
    DbdkTransactions() : DriverSessionTest("kvx_d1_tx_registry_") {}
    // Logs in to two server names with the same database and credentials. Only the last error is
    // checked once both logins are done. ClearErrors then leaves each test holding only the errors
    // its own calls raise.
    void LoginBoth() {
        const std::string database = Env("PGDATABASE", "postgres");
        s().Login(host_ + "//" + database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        s().Login(other_ + "//" + database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().ClearErrors();
    }
    // Two different login strings let the trace lines tell the two logins apart by name.
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string other_ = "127.0.0.1";
};

TEST_F(DbdkTransactions, BeginCommitAndAbortOverEveryLoginNewestFirst) {
    LoginBoth();
    s().Begin();
    s().Commit();
    s().Begin();
    s().Abort();
    // The streamed message is only built when the check fails, that is, when there is a front
    // error to print.
    EXPECT_TRUE(s().Errors().empty()) << s().Errors().front().number;

    Lines lines = s().TraceLines();
    // Gives the index of the first line equal to the text, or lines.size() when there is none.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // Each block lists other_ before host_ because other_ logged in last and the calls go newest
    // login first.
    const std::vector<std::string> expected = {
        "TransactionStart - Begin", "TransactionStart",        "BeginTransaction: " + other_,
        "BeginTransaction: " + host_, "TransactionStart - End", "TransactionCommit - Begin",
        "TransactionCommit",        "CommitTransaction: " + other_, "CommitTransaction: " + host_,
        "TransactionCommit - End",  "TransactionAbort - Begin", "TransactionAbort",
        "RollBackTransaction: " + other_, "RollBackTransaction: " + host_, "TransactionAbort - End"};
    // Only first occurrences are compared, so the lines of the second Begin do not count. Each
    // expected line must be present (the ASSERT stops at the first one missing) and must come
    // after the line before it.
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LT(at(expected[i]), static_cast<long>(lines.size())) << expected[i];
        if (i > 0) {
            EXPECT_LT(at(expected[i - 1]), at(expected[i])) << expected[i];
        }
    }
    Lines commands = s().CommandTraceLines();
    // The last four command lines show that Commit is issued as end_transaction.
    Lines calls(commands.end() - 4, commands.end());
    EXPECT_EQ(calls, (Lines{"begin_transaction", "end_transaction", "begin_transaction", "abort_transaction"}));
}

// A second Begin is refused once per login with 4143 and leaves the first transaction open. A
// Commit or Abort with nothing open is refused once per login with 4232.
TEST_F(DbdkTransactions, SecondBeginAndEndsWithoutBeginAreRefusedPerLogin) {
    LoginBoth();
    s().Begin();
    s().Begin();
    EXPECT_EQ(Numbers(s().Errors()), (std::vector<int32_t>{4143, 4143}));
    s().ClearErrors();
    s().Commit();
    EXPECT_TRUE(s().Errors().empty()) << "the first begin is still open and commits";

    s().Commit();
    EXPECT_EQ(Numbers(s().Errors()), (std::vector<int32_t>{4232, 4232}));
    s().ClearErrors();
    s().Abort();
    EXPECT_EQ(Numbers(s().Errors()), (std::vector<int32_t>{4232, 4232}));
}

TEST_F(DbdkTransactions, WithoutLoginsNothingHappens) {
    // One login, logged out again, leaves Begin, Commit and Abort with no login to act on, so
    // unlike the refusals above they raise nothing. ClearErrors drops whatever the login and
    // logout raised.
    s().Login(host_ + "//" + Env("PGDATABASE", "postgres"), Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
    s().Logout("");
    s().ClearErrors();
    s().Begin();
    s().Commit();
    s().Abort();
    EXPECT_TRUE(s().Errors().empty());
}

}  // namespace
