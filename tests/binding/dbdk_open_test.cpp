// Opens, clears and closes through the loaded driver against the real server:
// what the trace and the command trace say, and a failed open that leaves
// the handle free.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using kvx_test::Env;
using kvx_test::WriteSavedPort;

bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The test's own statements go through psql (the host does not link libpq);
// they hold no single quote.
void Exec(const std::string& sql) {
    // -X skips the user's psql start-up file, and ON_ERROR_STOP makes a failed statement give a
    // non-zero status. client_min_messages=warning keeps server notices out of the test output.
    std::string command =
        "PGOPTIONS='-c client_min_messages=warning' psql -X -q -v ON_ERROR_STOP=1 -c '" + sql + "' >/dev/null";
    // system() returns the wait status, which is 0 only when psql exited with status 0.
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << sql;
}

class DbdkOpen : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        // The process id in the path keeps test processes running in parallel from sharing a root.
        root_ = fs::path(::testing::TempDir()) / ("kvx_d2_open_" + std::to_string(getpid()));
        WriteSavedPort(root_);
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "ints");

        // The schema name is per process for the same reason. The table has a quoted "RECNUM"
        // column with a unique index on it.
        schema_ = "kvx_d2_b" + std::to_string(getpid());
        Exec("create schema " + schema_);
        Exec("create table " + schema_ + ".orders (\"RECNUM\" int8 not null, item varchar(12))");
        Exec("create unique index orders_rec on " + schema_ + ".orders (\"RECNUM\")");
        // The .int file is a list of "KEY value" lines naming the driver, server, database, schema
        // and table, plus one field.
        std::ofstream(root_ / "ints" / "orders.int")
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nPG_NAMESPACE "
            << schema_ << "\nTABLE_NAME orders\nNUMBER_DF_FIELDS 1\nFIELD_NUMBER 1\nFIELD_INDEX 0\n";

        session_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH);
        session_->EnableTrace(3);
        // The directory holding orders.int, used by the opens by bare name.
        session_->runtime().SetOpenPath((root_ / "ints").string());
        session_->Login(host_ + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(session_->LastError(), 0) << session_->LastErrorText();
    }
    void TearDown() override {
        // Logout comes before the session is destroyed and the schema dropped; cascade also
        // removes the table and its index.
        if (session_) session_->Logout("");
        session_.reset();
        if (!schema_.empty()) Exec("drop schema if exists " + schema_ + " cascade");
        unsetenv("KVX_REGISTRY_ROOT");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    kvxhost::Session& s() { return *session_; }

    fs::path root_;
    std::string schema_;
    std::unique_ptr<kvxhost::Session> session_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(DbdkOpen, OpenClearAndCloseAreTracedAndCommandTraced) {
    int32_t handle = s().Open("ORDERS");
    ASSERT_NE(handle, 0) << s().LastError() << " " << s().LastErrorText();
    // The direct form "//host/database*schema*table=1" names the table without an .int file, e.g.
    // "//localhost/postgres*kvx_d2_b123*orders=1".
    std::string direct = "//" + host_ + "/" + database_ + "*" + schema_ + "*orders=1";
    int32_t second = s().Open(direct);
    ASSERT_NE(second, 0) << s().LastError() << " " << s().LastErrorText();
    s().Clear(handle);
    EXPECT_EQ(s().LastError(), 0);
    s().Close(second);
    s().Close(handle);
    EXPECT_EQ(s().LastError(), 0);
    s().Close(handle);
    // Closing a handle that is already closed gives 72.
    EXPECT_EQ(s().LastError(), 72);

    Lines lines = s().TraceLines();
    const std::string table = schema_ + ".orders";
    // The trace shows the plain table name when opening and the quoted identifier when clearing
    // and closing.
    const std::string quoted = "\"" + schema_ + "\".\"orders\"";
    const std::string h = std::to_string(handle);
    const Lines traced = {"OpenFile: ORDERS",        "FileOpen - Begin",
                          "OpenTable: " + table,     "OpenTable: " + table + " OK",
                          "hFileHandle: " + h,       "FileOpen - End",
                          "GetTableMetadata: " + table, "ClearFileBuffer: [" + h + "] " + quoted,
                          "CloseTable: " + quoted + " FileHandle: " + h, "FileClose - End"};
    for (const std::string& line : traced) EXPECT_TRUE(Contains(lines, line)) << line;

    Lines commands = s().CommandTraceLines();
    // The command trace records each open under the "KVX_PG:" prefix together with the handle it
    // was given.
    const Lines commanded = {"open \"KVX_PG:ORDERS\" as " + h,
                             "open \"KVX_PG:" + direct + "\" as " + std::to_string(second), "clear " + h,
                             "close " + h};
    for (const std::string& line : commanded) EXPECT_TRUE(Contains(commands, line)) << line;
}

TEST_F(DbdkOpen, FailedOpenLeavesTheHandleFree) {
    EXPECT_EQ(s().Open("missing"), 0);
    EXPECT_EQ(s().LastError(), 4271);
    Lines lines = s().TraceLines();
    EXPECT_TRUE(Contains(lines, "ERROR: Trouble opening INT file (./missing.int)"));
    EXPECT_TRUE(Contains(lines, "ERROR: CAN NOT OpenTable: ."));
    // The failed open must not keep a handle. Handle 1 stays free.
    EXPECT_FALSE(s().runtime().IsHandleInUse(1));

    // A table the server does not have.
    std::ofstream(root_ / "ints" / "ghost.int")
        << "DRIVER_NAME KVX_PG\nDB_NAME " << database_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME ghost\n"
        << "NUMBER_DF_FIELDS 1\nFIELD_NUMBER 1\n";
    // ghost.int lists no SERVER_NAME, and the server has no such table, so the open fails at the
    // metadata step with 25000.
    EXPECT_EQ(s().Open("ghost"), 0);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_TRUE(Contains(s().TraceLines(), "ERROR: GetTableMetaData failed"));
    // A failed open must leave the login usable for later opens.
    EXPECT_NE(s().Open("orders"), 0) << "the login is still usable: " << s().LastErrorText();
}

}  // namespace
