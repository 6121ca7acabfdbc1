// CALL_DRIVER id 3 outside the program's transaction, in this process
// against the real server: the statement runs in a transaction of its own,
// committed when it and its commit succeed and rolled back otherwise. On a
// login of one connection a text that is surely one statement goes out with
// its begin and commit in one round trip; every text answers, keeps, reports
// and traces what the road of three round trips does.
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "pg/pg_sql_api.h"
#include "runtime/trace.h"
#include "support/host_driver_fixture.h"
#include "support/lines_sink.h"

namespace {

using kvxhost::RaisedError;

// What one id 3 left: its answer, the errors raised, the round trips it
// took, its trace, what ids 39, 40 and 22 (items 6 and 7) then read of the
// statement's result, and the tables' rows on the server.
struct Outcome {
    int32_t answer = 0;
    std::vector<RaisedError> errors;
    uint64_t trips = 0;
    std::vector<std::string> trace;
    std::string result;
    std::string rows;
};

class OwnTransaction : public kvx_test::HostDriverSchemaTest {
protected:
    OwnTransaction() : HostDriverSchemaTest("kvx_x2_ot_", "kvx_x2_ot_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + T("item") + " (id int primary key, name varchar(20))");
        // Checked only when the transaction commits.
        admin_.Exec("create table " + T("later") +
                    " (n int, constraint later_n unique (n) deferrable initially deferred)");
        FillTables();
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin(host_.c_str())->dbms);
    }

    std::string T(const std::string& table) const { return schema_ + "." + table; }
    void FillTables() {
        admin_.Exec("truncate " + T("item") + ", " + T("later"));
        admin_.Exec("insert into " + T("item") + " values (1, 'one')");
        admin_.Exec("insert into " + T("later") + " values (1)");
    }
    std::string Rows() {
        return admin_.Value("select (select string_agg(id || ':' || name, ',' order by id) from " + T("item") +
                            ") || '|' || (select string_agg(n::text, ',' order by n) from " + T("later") + ")");
    }

    int32_t Call(int32_t function, const char* string1 = nullptr, const char* string2 = nullptr, int64_t number = 0) {
        std::string one = string1 ? string1 : "", two = string2 ? string2 : "";
        return DBDK_Driver(0, "KVX_PG", string1 ? one.data() : nullptr, string2 ? two.data() : nullptr, number,
                           nullptr, function);
    }
    int32_t Run(const std::string& text) {
        runtime_.ClearErrorLog();
        Call(1, nullptr, text.c_str());
        return Call(3);
    }
    Outcome Id3(const std::string& text) {
        Outcome out;
        auto* sink = new kvx_test::LinesSink;  // the tracer's from here on
        {
            std::lock_guard<std::recursive_mutex> lock(TraceLock());
            g_Tracer.Close();
            g_Tracer.m_MainSink = sink;
            g_Tracer.m_On = true;
            g_Tracer.m_Level = 3;
            // Each trace starts as a new one, with its separator: the mark
            // that one was written is the process's, left by whatever ran
            // before (an earlier test, the previous case).
            SeparatorWritten = false;
        }
        runtime_.ClearErrorLog();
        Call(1, nullptr, text.c_str());
        const uint64_t before = api_->ConnectionManager().RoundTrips();
        out.answer = Call(3);
        out.trips = api_->ConnectionManager().RoundTrips() - before;
        out.errors = runtime_.Errors();
        {
            std::lock_guard<std::recursive_mutex> lock(TraceLock());
            out.trace = sink->lines;
            g_Tracer.Close();
            g_Tracer.m_On = false;
        }
        out.result = std::to_string(Call(39)) + "x" + std::to_string(Call(40));
        if (Call(22, nullptr, nullptr, 6) == 0) {
            char column[] = "1";
            char value[21] = "                    ";
            DBDK_Driver(0, "KVX_PG", column, value, 7, nullptr, 22);
            out.result += std::string(":") + value;
        }
        runtime_.ClearErrorLog();
        out.rows = Rows();
        return out;
    }
    PGconn* Connection() { return api_->CurrentState()->connection; }
    // Nothing is left of the statement's transaction, on either side.
    void ExpectSettled() {
        EXPECT_EQ(api_->GetTransactionDepth(), 0);
        EXPECT_EQ(api_->CurrentState()->transactionCount, 0);
        EXPECT_EQ(PQpipelineStatus(Connection()), PQ_PIPELINE_OFF);
        EXPECT_EQ(PQtransactionStatus(Connection()), PQTRANS_IDLE);
        EXPECT_EQ(admin_.Value("select state from pg_stat_activity where pid = " +
                               std::to_string(PQbackendPID(Connection()))),
                  "idle");
    }

    CPgSqlApi* api_ = nullptr;
};

TEST_F(OwnTransaction, EveryTextAnswersAsTheRoadOfThreeRoundTrips) {
    const std::string item = T("item");
    const struct Case {
        std::string text;
        int32_t answer;
        uint64_t trips;     // on this login of one connection
        std::string error;  // a part of the text raised with 25000
        std::string result;
        std::string rows;
    } cases[] = {
        {"update " + item + " set name = 'u' where id = 1", 0, 1, "", "0x0", "1:u|1"},
        {"  select id, name from " + item + " order by id", 0, 1, "", "2x1:1", "1:one|1"},
        {"insert into " + item + " values (2, 'two') returning id", 0, 1, "", "1x1:2", "1:one,2:two|1"},
        {"insert into " + item + " values (2, 'two');\n ;", 0, 1, "", "0x0", "1:one,2:two|1"},
        {"insert into " + item + " valuez (2, 'two')", -1, 2, "syntax error at or near \"valuez\"\nLINE 1: insert into",
         "0x0", "1:one|1"},
        {"insert into " + item + " values (1, 'again')", -1, 2, "duplicate key", "0x0", "1:one|1"},
        {"vacuum " + item, -1, 2, "cannot run inside a transaction block", "0x0", "1:one|1"},
        {"insert into " + T("later") + " values (1)", -1, 1, "later_n", "0x0", "1:one|1"},
        // Texts that take three round trips, or five when they fail.
        {"insert into " + item + " values (2, 'a;b')", 0, 3, "", "0x0", "1:one,2:a;b|1"},
        {"insert into " + item + " values (2, $$two$$)", 0, 3, "", "0x0", "1:one,2:two|1"},
        {"insert into " + item + " values (2, 'two'); update " + item + " set name = 'x' where id = 1", 0, 3, "",
         "0x0", "1:x,2:two|1"},
        {"-- a note\ninsert into " + item + " values (2, 'two')", 0, 3, "", "0x0", "1:one,2:two|1"},
        {"insert into " + item + " values ($1, 'two')", -1, 5, "there is no parameter $1", "0x0", "1:one|1"},
    };
    // Ids 39, 40 and 22 find the statement's cursor by the kind id 22
    // item 5 left; the first statement makes the cursor (and traces so).
    auto start = [&] {
        Call(22, nullptr, "select 1", 0);
        ASSERT_EQ(Call(22, nullptr, nullptr, 5), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Run("select 1"), 0) << runtime_.LastErrorText();
    };
    start();
    std::vector<Outcome> oneTrip;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FillTables();
        oneTrip.push_back(Id3(c.text));
        const Outcome& out = oneTrip.back();
        EXPECT_EQ(out.answer, c.answer);
        EXPECT_EQ(out.trips, c.trips);
        if (c.error.empty()) {
            EXPECT_TRUE(out.errors.empty()) << out.errors[0].text;
        } else {
            ASSERT_EQ(out.errors.size(), 1u);
            EXPECT_EQ(out.errors[0].number, 25000);
            EXPECT_NE(out.errors[0].text.find(c.error), std::string::npos) << out.errors[0].text;
        }
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.rows, c.rows);
        ExpectSettled();
    }

    // A second connection of the login: every text takes the three round
    // trips (on each connection).
    ASSERT_GE(api_->SelectDatabase(NewDatabase().c_str(), -1), 0) << api_->m_ErrorText;
    ASSERT_TRUE(api_->ReselectLoginDatabase()) << api_->m_ErrorText;
    start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        FillTables();
        const Outcome out = Id3(cases[i].text);
        EXPECT_GT(out.trips, 3u);
        EXPECT_EQ(out.answer, oneTrip[i].answer);
        EXPECT_EQ(out.errors, oneTrip[i].errors);
        EXPECT_EQ(out.trace, oneTrip[i].trace);
        EXPECT_EQ(out.result, oneTrip[i].result);
        EXPECT_EQ(out.rows, oneTrip[i].rows);
        ExpectSettled();
    }
}

TEST_F(OwnTransaction, InsideTheProgramsTransactionTheStatementGoesAlone) {
    DBDK_TransactionStart();
    const Outcome out = Id3("insert into " + T("item") + " values (2, 'two')");
    EXPECT_EQ(out.answer, 0);
    EXPECT_EQ(out.trips, 1u);
    EXPECT_EQ(out.rows, "1:one|1") << "not committed by the command";
    EXPECT_EQ(api_->GetTransactionDepth(), 1);
    DBDK_TransactionCommit();
    EXPECT_EQ(Rows(), "1:one,2:two|1");
}

// A transaction the program began with its own embedded SQL (id 22) holds
// the statement as well: it runs in it and ends none of it, on the road of
// one round trip and on that of three (a second connection). The program's
// rollback keeps nothing, its commit all; a failed statement leaves the
// transaction to the program.
TEST_F(OwnTransaction, InsideTheProgramsSqlTransactionTheStatementIsPartOfIt) {
    const auto sql = [&](const char* text) {
        Call(22, nullptr, text, 0);
        return Call(22, nullptr, nullptr, 5);
    };
    const auto insert = [&](int32_t id) {
        return "insert into " + T("item") + " values (" + std::to_string(id) + ", 'n')";
    };
    for (bool secondConnection : {false, true}) {
        if (secondConnection) {
            ASSERT_GE(api_->SelectDatabase(NewDatabase().c_str(), -1), 0) << api_->m_ErrorText;
            ASSERT_TRUE(api_->ReselectLoginDatabase()) << api_->m_ErrorText;
        }
        for (const char* end : {"rollback", "commit"}) {
            SCOPED_TRACE(std::string(end) + (secondConnection ? ", a second connection" : ""));
            FillTables();
            ASSERT_EQ(sql("begin"), 0) << runtime_.LastErrorText();
            ASSERT_EQ(sql(insert(2).c_str()), 0) << runtime_.LastErrorText();
            EXPECT_EQ(Run(insert(3)), 0) << runtime_.LastErrorText();
            EXPECT_EQ(PQtransactionStatus(Connection()), PQTRANS_INTRANS);
            EXPECT_EQ(Rows(), "1:one|1") << "nothing committed before the program's end";
            ASSERT_EQ(sql(insert(4).c_str()), 0) << runtime_.LastErrorText();
            EXPECT_EQ(sql(end), 0) << runtime_.LastErrorText();
            EXPECT_EQ(Rows(), std::string(end) == "commit" ? "1:one,2:n,3:n,4:n|1" : "1:one|1");
            ExpectSettled();
        }
        // A statement that fails leaves the program's transaction open, in
        // error, for the program to end.
        FillTables();
        ASSERT_EQ(sql("begin"), 0) << runtime_.LastErrorText();
        ASSERT_EQ(sql(insert(2).c_str()), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Run(insert(1)), -1);
        EXPECT_EQ(PQtransactionStatus(Connection()), PQTRANS_INERROR);
        EXPECT_EQ(sql("rollback"), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Rows(), "1:one|1");
        ExpectSettled();
    }
}

TEST_F(OwnTransaction, AFailedCommitIsAFailureAndKeepsNothing) {
    EXPECT_EQ(Run("insert into " + T("later") + " values (1)"), -1);
    ASSERT_EQ(runtime_.Errors().size(), 1u);
    EXPECT_EQ(runtime_.Errors()[0].number, 25000);
    EXPECT_NE(runtime_.Errors()[0].text.find("later_n"), std::string::npos) << runtime_.Errors()[0].text;
    EXPECT_EQ(Rows(), "1:one|1");
    ExpectSettled();
    EXPECT_EQ(Run("insert into " + T("later") + " values (2)"), 0);
    EXPECT_EQ(Rows(), "1:one|1,2");
}

TEST_F(OwnTransaction, ALostConnectionIsMadeAgainAndNeverLeftInPipelineMode) {
    // Lost while idle: nothing had run, so the statement runs once more on
    // the connection made again.
    admin_.Exec("select pg_terminate_backend(" + std::to_string(PQbackendPID(Connection())) + ", 5000)");
    EXPECT_EQ(Run("insert into " + T("item") + " values (2, 'two')"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Rows(), "1:one,2:two|1");
    ExpectSettled();

    // Lost in the statement: reported, and no transaction stays open to
    // swallow the next statement.
    EXPECT_EQ(Run("select pg_terminate_backend(pg_backend_pid())"), -1);
    ASSERT_FALSE(runtime_.Errors().empty());
    EXPECT_EQ(runtime_.Errors().back().number, 4245);
    ExpectSettled();
    EXPECT_EQ(Run("insert into " + T("item") + " values (3, 'three')"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Rows(), "1:one,2:two,3:three|1");
}

}  // namespace
