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
#include "support/pg_env.h"

namespace {

using Lines = std::vector<std::string>;

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The driver takes its port from the remembered connection: a registry
// below root naming the test server's port.
void WriteSavedPort(const std::string& root) {
    const std::string key =
        root + "/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0";
    std::filesystem::create_directories(key);
    std::ofstream(key + "/Port") << "REG_DWORD\n" << Env("PGPORT", "5432") << "\n";
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::vector<int32_t> Numbers(const std::vector<kvxhost::RaisedError>& errors) {
    std::vector<int32_t> numbers;
    for (const kvxhost::RaisedError& e : errors) numbers.push_back(e.number);
    return numbers;
}

class DbdkTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        registry_ = ::testing::TempDir() + "kvx_d1_tx_registry_" + std::to_string(getpid());
        WriteSavedPort(registry_);
        root_.emplace("KVX_REGISTRY_ROOT", registry_.c_str());
        session_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH);
        session_->EnableTrace(3);
    }
    void TearDown() override {
        if (session_) session_->Logout("");
        session_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }
    kvxhost::Session& s() { return *session_; }
    void LoginBoth() {
        const std::string database = Env("PGDATABASE", "postgres");
        s().Login(host_ + "//" + database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        s().Login(other_ + "//" + database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().ClearErrors();
    }
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string other_ = "127.0.0.1";
    std::string registry_;
    std::optional<ScopedEnv> root_;
    std::unique_ptr<kvxhost::Session> session_;
};

TEST_F(DbdkTransactions, BeginCommitAndAbortOverEveryLoginNewestFirst) {
    LoginBoth();
    s().Begin();
    s().Commit();
    s().Begin();
    s().Abort();
    EXPECT_TRUE(s().Errors().empty()) << s().Errors().front().number;

    Lines lines = s().TraceLines();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    const std::vector<std::string> expected = {
        "TransactionStart - Begin", "TransactionStart",        "BeginTransaction: " + other_,
        "BeginTransaction: " + host_, "TransactionStart - End", "TransactionCommit - Begin",
        "TransactionCommit",        "CommitTransaction: " + other_, "CommitTransaction: " + host_,
        "TransactionCommit - End",  "TransactionAbort - Begin", "TransactionAbort",
        "RollBackTransaction: " + other_, "RollBackTransaction: " + host_, "TransactionAbort - End"};
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LT(at(expected[i]), static_cast<long>(lines.size())) << expected[i];
        if (i > 0) EXPECT_LT(at(expected[i - 1]), at(expected[i])) << expected[i];
    }
    Lines commands = s().CommandTraceLines();
    Lines calls(commands.end() - 4, commands.end());
    EXPECT_EQ(calls, (Lines{"begin_transaction", "end_transaction", "begin_transaction", "abort_transaction"}));
}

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
    s().Login(host_ + "//" + Env("PGDATABASE", "postgres"), Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
    s().Logout("");
    s().ClearErrors();
    s().Begin();
    s().Commit();
    s().Abort();
    EXPECT_TRUE(s().Errors().empty());
}

}  // namespace
