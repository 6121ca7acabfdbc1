// The flat embedded-SQL functions against the real server, through the
// driver's own login: statement ids, the road from text to rows with its
// refusals and server errors, parameters, dates, another database, a logout
// under a prepared statement, statements closed inside a failed transaction
// and a session the server ended.
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "kvx/loader_globals.h"
#include "lib/runtime.h"
#include "model/dbms.h"
#include "support/admin_connection.h"
#include "support/driver_test_support.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::UniqueName;

std::string Text(const char* text) { return text ? text : "<null>"; }

int32_t Open(std::vector<int32_t>* opened = nullptr) {
    int32_t id = -1;
    EXPECT_EQ(ESqlOpenCommand(&id), 0);
    if (opened) opened->push_back(id);
    return id;
}

std::string LastText(int32_t id) {
    const char* text = nullptr;
    ESqlGetLastError(id, &text);
    return Text(text);
}

int32_t LastCode(int32_t id) { return ESqlGetLastError(id, nullptr); }

std::string Data(int32_t id, int32_t column) {
    const char* text = nullptr;
    EXPECT_EQ(ESqlGetColumnData(id, column, &text), 0) << LastText(id);
    return Text(text);
}

class ESqlFlat : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        registry_ = ::testing::TempDir() + UniqueName("kvx_e1_reg_");
        kvx_test::StartHostDriver(registry_);
        for (std::string* database : {&db1_, &db2_}) {
            *database = UniqueName("kvx_e1_");
            admin_.Exec("create database " + *database + " template template0");
        }
        Admin(db1_).Exec("create table d (id int, day date, stamp timestamp)");
        Admin(db1_).Exec(
            "insert into d values (1, '0001-01-01', '2024-03-05 12:34:56.5'), (2, '2024-03-05', null), (3, null, null)");
        kvx_test::LoginDriver(host_, db1_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        for (int32_t id : opened_) ESqlCloseStatement(id);
        kvx_test::StopHostDriver();
        for (const std::string& database : {db1_, db2_})
            if (!database.empty()) admin_.Exec("drop database if exists " + database + " with (force)");
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }
    // Opens, sets the text and prepares; the id.
    int32_t Prepared(const std::string& text) {
        int32_t id = Open(&opened_);
        EXPECT_EQ(ESqlSetStatement(id, text.c_str()), 0);
        EXPECT_EQ(ESqlPrepareStatement(id, 0), 0) << LastText(id);
        return id;
    }
    // The first column of every row of an executed statement.
    std::vector<std::string> Column(int32_t id, int32_t column = 1) {
        std::vector<std::string> values;
        while (ESqlGetNextRow(id) == 0) values.push_back(Data(id, column));
        return values;
    }

    kvxhost::Runtime runtime_;
    Admin admin_;
    std::string host_ = Env("PGHOST", "localhost");
    std::string registry_, db1_, db2_;
    std::vector<int32_t> opened_;
};

TEST_F(ESqlFlat, IdsAreReusedAndBadIdsAreRefusedEverywhere) {
    const int32_t a = Open(&opened_);
    const int32_t b = Open(&opened_);
    EXPECT_GT(a, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(ESqlCloseStatement(a), 0);
    EXPECT_EQ(Open(&opened_), a);  // the lowest free id
    const int32_t closed = Open();
    EXPECT_EQ(ESqlCloseStatement(closed), 0);

    const char* text = nullptr;
    int64_t number = 0;
    for (int32_t id : {0, -5, closed, 1 << 30}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ESqlSetStatement(id, "select 1"), 1);
        EXPECT_EQ(ESqlAppendStatement(id, "x"), 1);
        EXPECT_EQ(ESqlSetServer(id, "x"), 1);
        EXPECT_EQ(ESqlSetDatabase(id, "x"), 1);
        EXPECT_EQ(ESqlGetServer(id, &text), 1);
        EXPECT_EQ(ESqlGetDatabase(id, &text), 1);
        EXPECT_EQ(ESqlSetParameter(id, 1, "x"), 1);
        EXPECT_EQ(ESqlGetParameter(id, 1, &text), 1);
        EXPECT_EQ(ESqlPrepareStatement(id, 0), 1);
        EXPECT_EQ(ESqlPrepareStatement(id, 3), 8);  // the mode is checked first
        EXPECT_EQ(ESqlPrepareStatement(id, -1), 8);
        EXPECT_EQ(ESqlExecuteStatement(id, 0), 1);
        EXPECT_EQ(ESqlGetNextRow(id), 1);
        EXPECT_EQ(ESqlGetColumnCount(id, &number), 1);
        EXPECT_EQ(ESqlGetRowCount(id, &number), 1);
        EXPECT_EQ(ESqlGetColumnData(id, 1, &text), 1);
        EXPECT_EQ(ESqlGetLastError(id, &text), 1);
        EXPECT_EQ(ESqlGetNextResultSet(id), 1);
        EXPECT_EQ(ESqlCloseStatement(id), 1);
    }

    // A new statement takes the newest login's server and database.
    ESqlGetServer(b, &text);
    EXPECT_EQ(Text(text), host_);
    ESqlGetDatabase(b, &text);
    EXPECT_EQ(Text(text), db1_);
    EXPECT_EQ(ESqlSetServer(b, "elsewhere"), 0);
    ESqlGetServer(b, &text);
    EXPECT_EQ(Text(text), "elsewhere");
    ESqlGetDatabase(b, &text);
    EXPECT_EQ(Text(text), db1_);
}

TEST_F(ESqlFlat, TextToRowsWithItsRefusalsAndServerErrors) {
    const int32_t id = Open(&opened_);
    EXPECT_EQ(ESqlExecuteStatement(id, 0), 2);
    EXPECT_EQ(LastText(id), "Cannot execute, statement not prepared.");

    // A syntax error at prepare leaves the statement open to be corrected.
    ASSERT_EQ(ESqlSetStatement(id, "selec $1"), 0);
    EXPECT_EQ(ESqlPrepareStatement(id, 0), 9);
    EXPECT_NE(LastText(id).find("syntax error"), std::string::npos) << LastText(id);
    ASSERT_EQ(ESqlSetStatement(id, "select $1::int + $2::int as sum, "), 0);
    ASSERT_EQ(ESqlAppendStatement(id, "$2 as second"), 0);
    ASSERT_EQ(ESqlSetParameter(id, 1, "2"), 0);
    ASSERT_EQ(ESqlSetParameter(id, 2, "3"), 0);
    ASSERT_EQ(ESqlPrepareStatement(id, 2), 0) << LastText(id);

    const char* out = nullptr;
    int64_t number = 0;
    const std::vector<std::pair<int32_t, std::string>> refusals = {
        {ESqlSetStatement(id, "x"), "Cannot append, statement already prepared."},
        {ESqlAppendStatement(id, "x"), "Cannot append, statement already prepared."},
        {ESqlSetServer(id, "x"), "Cannot set server, statement already prepared."},
        {ESqlSetDatabase(id, "x"), "Cannot set database, statement already prepared."},
        {ESqlPrepareStatement(id, 0), "Cannot prepare, statement already prepared."},
        {ESqlGetNextRow(id), "Cannot get next row, statement not executed."},
        {ESqlGetColumnCount(id, &number), "Cannot get column count, statement not executed."},
        {ESqlGetRowCount(id, &number), "Cannot get row count, statement not executed."},
        {ESqlGetColumnData(id, 1, &out), "Cannot get column data, statement not executed."},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].second);
        EXPECT_EQ(refusals[i].first, i < 5 ? 11 : 3);
    }
    // Each refusal left its own text; the last one stands.
    EXPECT_EQ(LastCode(id), 3);
    EXPECT_EQ(LastText(id), "Cannot get column data, statement not executed.");

    ASSERT_EQ(ESqlExecuteStatement(id, 7), 0) << LastText(id);
    EXPECT_EQ(ESqlGetColumnCount(id, &number), 0);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(ESqlGetRowCount(id, &number), 0);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(ESqlGetNextRow(id), 0);
    EXPECT_EQ(Data(id, 1), "5");
    EXPECT_EQ(Data(id, 2), "3");
    EXPECT_EQ(ESqlGetColumnData(id, 0, &out), 4);
    EXPECT_EQ(LastText(id), "Invalid column number.");
    EXPECT_EQ(ESqlGetColumnData(id, 3, &out), 4);
    EXPECT_EQ(ESqlGetNextRow(id), 5);
    EXPECT_EQ(LastCode(id), 0);
    EXPECT_EQ(LastText(id), "");
    EXPECT_EQ(Data(id, 1), "");  // past the last row

    // Parameters change between executions; the statement runs again.
    ASSERT_EQ(ESqlSetParameter(id, 2, "40"), 0);
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0);
    EXPECT_EQ(Data(id, 1), "");  // before the first row
    EXPECT_EQ(Column(id), std::vector<std::string>{"42"});

    EXPECT_EQ(ESqlGetNextResultSet(id), 14);
    EXPECT_EQ(LastText(id), "Not valid for this driver.");

    // Both parameters were typed varchar by the prepare.
    const int32_t look = Prepared("select parameter_types::text from pg_prepared_statements where name = 'qztesql" +
                                  std::to_string(id) + "'");
    ASSERT_EQ(ESqlExecuteStatement(look, 0), 0);
    EXPECT_EQ(Column(look), std::vector<std::string>{"{\"character varying\",\"character varying\"}"});

    // A server error at execute, and a failed execution has no rows.
    const int32_t divide = Prepared("select 1/0");
    EXPECT_EQ(ESqlExecuteStatement(divide, 0), 10);
    EXPECT_NE(LastText(divide).find("division by zero"), std::string::npos) << LastText(divide);
    EXPECT_EQ(ESqlGetNextRow(divide), 3);  // never executed
    const int32_t again = Prepared("select $1::int / $2::int");
    ESqlSetParameter(again, 1, "6");
    ESqlSetParameter(again, 2, "3");
    ASSERT_EQ(ESqlExecuteStatement(again, 0), 0);
    ESqlSetParameter(again, 2, "0");
    EXPECT_EQ(ESqlExecuteStatement(again, 0), 10);
    EXPECT_EQ(ESqlGetRowCount(again, &number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(ESqlGetNextRow(again), 5);

    // Closing frees the server statement: the id can be prepared again.
    EXPECT_EQ(ESqlCloseStatement(id), 0);
    const int32_t reused = Prepared("select 'again'");
    EXPECT_EQ(reused, id);
    ASSERT_EQ(ESqlExecuteStatement(reused, 0), 0);
    EXPECT_EQ(Column(reused), std::vector<std::string>{"again"});
}

TEST_F(ESqlFlat, ParametersLeftUnsetAreSqlNullAndNumbersAreChecked) {
    const int32_t id = Open(&opened_);
    ASSERT_EQ(ESqlSetStatement(id, "select ($1::text is null)::text, ($2::text is null)::text, $3::text"), 0);
    ASSERT_EQ(ESqlSetParameter(id, 3, "x"), 0);
    const char* text = "untouched";
    EXPECT_EQ(ESqlGetParameter(id, 1, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ESqlGetParameter(id, 3, &text), 0);
    EXPECT_EQ(Text(text), "x");
    for (int32_t number : {0, -1, 4}) EXPECT_EQ(ESqlGetParameter(id, number, &text), 6) << number;
    for (int32_t number : {0, -1, 65536, 1 << 30}) {
        EXPECT_EQ(ESqlSetParameter(id, number, "x"), 6) << number;
        EXPECT_EQ(LastText(id), "");
    }
    ASSERT_EQ(ESqlPrepareStatement(id, 0), 0) << LastText(id);
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);
    ASSERT_EQ(ESqlGetNextRow(id), 0);
    EXPECT_EQ(Data(id, 1), "true");
    EXPECT_EQ(Data(id, 2), "true");
    EXPECT_EQ(Data(id, 3), "x");

    // Prepared without parameters, the server infers their types; they may
    // be set afterwards.
    const int32_t inferred = Prepared("select $1::int + 1");
    ESqlSetParameter(inferred, 1, "41");
    ASSERT_EQ(ESqlExecuteStatement(inferred, 0), 0) << LastText(inferred);
    EXPECT_EQ(Column(inferred), std::vector<std::string>{"42"});
}

TEST_F(ESqlFlat, DatesReadInTheRuntimesFormat) {
    runtime_.SetAttribute(DF_DATE_FORMAT, 1);
    runtime_.SetAttribute(DF_DATE_SEPARATOR, '.');
    const int32_t id = Prepared("select day, stamp from d order by id");
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);
    EXPECT_EQ(Column(id, 1), (std::vector<std::string>{"", "05.03.2024", ""}));
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0);
    EXPECT_EQ(Column(id, 2), (std::vector<std::string>{"2024-03-05 12:34:56.5", "", ""}));
}

TEST_F(ESqlFlat, AnotherDatabaseRunsThereAndTheLoginKeepsItsOwn) {
    const int32_t id = Open(&opened_);
    ASSERT_EQ(ESqlSetDatabase(id, db2_.c_str()), 0);
    ASSERT_EQ(ESqlSetStatement(id, "select current_database()"), 0);
    ASSERT_EQ(ESqlPrepareStatement(id, 0), 0) << LastText(id);
    EXPECT_EQ(Text(FirstServerLogin()->dbms->GetCurrentDatabaseName()), db1_);
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);
    EXPECT_EQ(Column(id), std::vector<std::string>{db2_});

    // A database that does not exist is refused at prepare, not run elsewhere.
    const int32_t missing = Open(&opened_);
    ESqlSetDatabase(missing, "kvx_e1_no_such_database");
    ESqlSetStatement(missing, "select 1");
    EXPECT_EQ(ESqlPrepareStatement(missing, 0), 9);
    EXPECT_NE(LastText(missing).find("kvx_e1_no_such_database"), std::string::npos) << LastText(missing);
    EXPECT_EQ(Text(FirstServerLogin()->dbms->GetCurrentDatabaseName()), db1_);
}

TEST_F(ESqlFlat, ALogoutUnderAPreparedStatementLeavesNothingDangling) {
    const int32_t id = Prepared("select 1");
    DBDK_Logout(host_.c_str());
    EXPECT_EQ(ESqlExecuteStatement(id, 0), 10);
    EXPECT_EQ(LastText(id), "Failed to execute statement");
    // Logged in again, the statement still belongs to the login that went.
    kvx_test::LoginDriver(host_, db1_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(ESqlExecuteStatement(id, 0), 10);
    EXPECT_EQ(ESqlCloseStatement(id), 0);

    // Without any login a statement has no server; it cannot be prepared.
    DBDK_Logout("");
    const int32_t lone = Open(&opened_);
    const char* text = nullptr;
    ESqlGetServer(lone, &text);
    EXPECT_EQ(Text(text), "");
    ESqlGetDatabase(lone, &text);
    EXPECT_EQ(Text(text), "");
    ESqlSetStatement(lone, "select 1");
    EXPECT_EQ(ESqlPrepareStatement(lone, 0), 9);
    EXPECT_EQ(LastText(lone), "Not logged in");
}

// A DEALLOCATE refused inside an aborted transaction leaves the server
// statement behind; the next statement with that id prepares all the same.
TEST_F(ESqlFlat, ANameLeftBehindIsFreedAtTheNextPrepare) {
    const int32_t left = Prepared("select 1");
    const int32_t begin = Prepared("begin");
    const int32_t fail = Prepared("select 1/0");
    const int32_t rollback = Prepared("rollback");
    ASSERT_EQ(ESqlExecuteStatement(begin, 0), 0) << LastText(begin);
    EXPECT_EQ(ESqlExecuteStatement(fail, 0), 10);
    EXPECT_EQ(ESqlCloseStatement(left), 0);  // its DEALLOCATE is refused
    ASSERT_EQ(ESqlExecuteStatement(rollback, 0), 0) << LastText(rollback);

    const int32_t id = Prepared("select 'fresh'");
    EXPECT_EQ(id, left);
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);
    EXPECT_EQ(Column(id), std::vector<std::string>{"fresh"});
}

// A statement closed inside an aborted transaction cannot free its server
// statement then; it goes once the transaction has ended, so failing cycles
// leave no server statements behind.
TEST_F(ESqlFlat, StatementsClosedInsideAnAbortedTransactionGoOnceItEnds) {
    const int32_t count = Prepared("select count(*) from pg_prepared_statements");
    const auto counted = [&] {
        EXPECT_EQ(ESqlExecuteStatement(count, 0), 0) << LastText(count);
        return Column(count);
    };
    const std::vector<std::string> before = counted();
    const int32_t begin = Prepared("begin");
    const int32_t fail = Prepared("select 1/0");
    const int32_t rollback = Prepared("rollback");
    for (int i = 0; i < 1000; ++i) {
        const int32_t id = Prepared("select " + std::to_string(i));
        ASSERT_EQ(ESqlExecuteStatement(begin, 0), 0) << LastText(begin);
        ASSERT_EQ(ESqlExecuteStatement(fail, 0), 10);
        ASSERT_EQ(ESqlCloseStatement(id), 0);
        ASSERT_EQ(ESqlExecuteStatement(rollback, 0), 0) << LastText(rollback);
    }
    ESqlCloseStatement(begin);
    ESqlCloseStatement(fail);
    ESqlCloseStatement(rollback);
    EXPECT_EQ(counted(), before);
}

// A statement that fails inside the program's driver transaction makes the
// server roll that transaction back, with what ran before it: the commit
// must say so instead of passing, whether the prepare or the execution failed.
TEST_F(ESqlFlat, AFailedStatementInsideADriverTransactionFailsItsCommit) {
    Admin(db1_).Exec("create table k (id int primary key)");
    const int32_t insert = Prepared("insert into k values ($1::int)");
    const int32_t divide = Prepared("select 1/0");
    for (const bool atPrepare : {false, true}) {
        SCOPED_TRACE(atPrepare ? "prepare" : "execute");
        runtime_.ClearError();
        runtime_.ClearErrorLog();
        DBDK_TransactionStart();
        ASSERT_EQ(ESqlSetParameter(insert, 1, "1"), 0);
        ASSERT_EQ(ESqlExecuteStatement(insert, 0), 0) << LastText(insert);
        if (atPrepare) {
            const int32_t id = Open(&opened_);
            ASSERT_EQ(ESqlSetStatement(id, "selec 1"), 0);
            EXPECT_EQ(ESqlPrepareStatement(id, 0), 9);
        } else {
            EXPECT_EQ(ESqlExecuteStatement(divide, 0), 10);
        }
        DBDK_TransactionCommit();
        ASSERT_FALSE(runtime_.Errors().empty()) << "the commit passed over a transaction the server rolled back";
        EXPECT_EQ(runtime_.Errors().back().number, 25000);
        const std::string text = runtime_.Errors().back().text;
        EXPECT_NE(text.find("was rolled back"), std::string::npos) << text;
        EXPECT_NE(text.find(atPrepare ? "syntax error" : "division by zero"), std::string::npos) << text;
        EXPECT_EQ(Admin(db1_).Value("select count(*) from k"), "0");

        // The next transaction is whole again.
        runtime_.ClearErrorLog();
        DBDK_TransactionStart();
        ASSERT_EQ(ESqlSetParameter(insert, 1, "2"), 0);
        ASSERT_EQ(ESqlExecuteStatement(insert, 0), 0) << LastText(insert);
        DBDK_TransactionCommit();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.Errors().back().text;
        EXPECT_EQ(Admin(db1_).Value("select count(*) from k"), "1");
        Admin(db1_).Exec("delete from k");
    }
}

// After the server ended the login's session, a prepared statement runs
// again on a new one; inside a transaction of the program's own it fails,
// and so does every later statement of that transaction until the
// program's rollback.
TEST_F(ESqlFlat, ADroppedConnectionIsMadeAgainForPreparedStatements) {
    const int32_t id = Prepared("select $1::int + 1");
    ASSERT_EQ(ESqlSetParameter(id, 1, "41"), 0);
    const auto terminate = [&] {
        const int pid = PQbackendPID(FirstServerLogin()->dbms->CurrentConnectionHandle());
        ASSERT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    };
    terminate();
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);
    EXPECT_EQ(Column(id), std::vector<std::string>{"42"});

    const int32_t begin = Prepared("begin");
    ASSERT_EQ(ESqlExecuteStatement(begin, 0), 0) << LastText(begin);
    terminate();
    EXPECT_EQ(ESqlExecuteStatement(id, 0), 10);
    EXPECT_EQ(ESqlExecuteStatement(id, 0), 10);
    EXPECT_NE(LastText(id).find("lost"), std::string::npos) << LastText(id);
    const int32_t rollback = Prepared("rollback");
    ASSERT_EQ(ESqlExecuteStatement(rollback, 0), 0) << LastText(rollback);
    ASSERT_EQ(ESqlExecuteStatement(id, 0), 0) << LastText(id);  // the connection is back
    EXPECT_EQ(Column(id), std::vector<std::string>{"42"});
}

// A thread running statements while another thread ends the driver: each
// statement runs before the teardown or fails after it, never on the freed
// login.
TEST_F(ESqlFlat, StatementsOfAnotherThreadAroundDeinitializeRunOrFail) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            kvx_test::LoginDriver(host_, db1_);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        std::atomic<int> runs{0}, runsAfter{0}, failedAfter{0};
        std::atomic<bool> ended{false};
        std::thread program([&] {
            while (runsAfter < 5) {
                const bool after = ended;
                int32_t id = -1;
                ESqlOpenCommand(&id);
                const bool ok = ESqlSetStatement(id, "select count(*) from d, generate_series(1, 2000)") == 0 &&
                                ESqlPrepareStatement(id, 0) == 0 && ESqlExecuteStatement(id, 0) == 0 &&
                                ESqlGetNextRow(id) == 0;
                ESqlCloseStatement(id);
                ++runs;
                if (!after) continue;
                ++runsAfter;
                if (!ok) ++failedAfter;
            }
        });
        while (runs < 5 + round * 5) std::this_thread::yield();
        DBDK_Deinitialize();
        ended = true;
        program.join();
        EXPECT_EQ(failedAfter.load(), runsAfter.load()) << "no statement runs once the login is gone";
    }
}

// The program's own transaction after a statement of it failed, each
// statement opened, run and closed as programs do (so the failed one's id,
// whose server statement could not be freed inside the failed transaction,
// is the next one's): a rollback to a savepoint, or a COMMIT AND CHAIN,
// leaves a transaction the server goes on with, and the statements after
// it run and are kept by the commit.
TEST_F(ESqlFlat, TheProgramsTransactionGoesOnAfterItsFailedStatementIsRolledBack) {
    Admin(db1_).Exec("create table k (id int primary key)");
    const auto run = [](const std::string& text) {
        int32_t id = -1;
        EXPECT_EQ(ESqlOpenCommand(&id), 0);
        int32_t done = ESqlSetStatement(id, text.c_str());
        if (done == 0) done = ESqlPrepareStatement(id, 0);
        if (done == 0) done = ESqlExecuteStatement(id, 0);
        const std::string why = done == 0 ? "" : LastText(id);
        ESqlCloseStatement(id);
        return std::to_string(done) + (why.empty() ? "" : " " + why);
    };
    struct Case {
        const char* name;
        const char* rescue;  // after the failed insert of 1
        const char* rescued; // what it answers
        const char* kept;    // the rows the commit keeps
    };
    const Case cases[] = {
        {"rollback to a savepoint", "rollback to savepoint s", "0", "1,2"},
        {"commit and chain", "commit and chain", "10 Can not commit transaction", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Admin(db1_).Exec("truncate k");
        ASSERT_EQ(run("begin"), "0");
        ASSERT_EQ(run("insert into k values (1)"), "0");
        ASSERT_EQ(run("savepoint s"), "0");
        EXPECT_EQ(run("insert into k values (1)").substr(0, 2), "10");  // a duplicate key
        EXPECT_EQ(run(c.rescue).substr(0, std::string(c.rescued).size()), c.rescued);
        EXPECT_EQ(run("insert into k values (2)"), "0");
        EXPECT_EQ(run("commit"), "0");
        EXPECT_EQ(Admin(db1_).Value("select coalesce(string_agg(id::text, ',' order by id), '') from k"), c.kept);
    }
}

// The program's DEALLOCATE ALL, inside its own transaction, drops the
// server statements of its statements too: the one that ran it, and one
// held prepared across it, close and run without failing the transaction.
TEST_F(ESqlFlat, TheProgramsDeallocateAllLeavesItsTransactionWhole) {
    Admin(db1_).Exec("create table k (id int primary key)");
    const int32_t held = Prepared("insert into k values ($1::int)");
    const int32_t begin = Prepared("begin");
    ASSERT_EQ(ESqlExecuteStatement(begin, 0), 0) << LastText(begin);
    ASSERT_EQ(ESqlSetParameter(held, 1, "1"), 0);
    ASSERT_EQ(ESqlExecuteStatement(held, 0), 0) << LastText(held);
    const int32_t all = Prepared("deallocate all");
    ASSERT_EQ(ESqlExecuteStatement(all, 0), 0) << LastText(all);
    EXPECT_EQ(ESqlCloseStatement(all), 0);
    ASSERT_EQ(ESqlSetParameter(held, 1, "2"), 0);
    EXPECT_EQ(ESqlExecuteStatement(held, 0), 0) << LastText(held);
    const int32_t commit = Prepared("commit");
    EXPECT_EQ(ESqlExecuteStatement(commit, 0), 0) << LastText(commit);
    EXPECT_EQ(Admin(db1_).Value("select coalesce(string_agg(id::text, ',' order by id), '') from k"), "1,2");
}

// The program's DEALLOCATE of one of its own prepared statements by name,
// outside and inside its own transaction: the statement runs again (prepared
// anew) and, let go of without running, closes without failing the
// transaction, which commits what it wrote.
TEST_F(ESqlFlat, AStatementTheProgramDeallocatedByNameRunsAgain) {
    Admin(db1_).Exec("create table k (id int primary key)");
    struct Case {
        const char* deallocate;
        bool inTransaction;
    };
    const Case cases[] = {
        {"deallocate ", false},
        {"deallocate prepare ", true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deallocate) + (c.inTransaction ? "in the program's transaction" : ""));
        Admin(db1_).Exec("truncate k");
        const int32_t held = Prepared("insert into k values ($1::int)");
        const int32_t closed = Prepared("insert into k values ($1::int + 100)");
        if (c.inTransaction) ASSERT_EQ(ESqlExecuteStatement(Prepared("begin"), 0), 0);
        const int32_t names = Prepared("select name from pg_prepared_statements where statement like 'insert into k%'");
        ASSERT_EQ(ESqlExecuteStatement(names, 0), 0) << LastText(names);
        for (const std::string& name : Column(names)) {
            const int32_t drop = Prepared(c.deallocate + std::string("\"") + name + "\"");
            ASSERT_EQ(ESqlExecuteStatement(drop, 0), 0) << LastText(drop);
        }
        ASSERT_EQ(ESqlSetParameter(held, 1, std::to_string(++id).c_str()), 0);
        EXPECT_EQ(ESqlExecuteStatement(held, 0), 0) << LastText(held);
        EXPECT_EQ(ESqlCloseStatement(closed), 0);
        if (c.inTransaction) EXPECT_EQ(ESqlExecuteStatement(Prepared("commit"), 0), 0);
        EXPECT_EQ(Admin(db1_).Value("select coalesce(string_agg(id::text, ','), '') from k"), std::to_string(id));
        ESqlSetParameter(held, 1, std::to_string(++id).c_str());
        EXPECT_EQ(ESqlExecuteStatement(held, 0), 0) << LastText(held);
    }
}

}  // namespace
