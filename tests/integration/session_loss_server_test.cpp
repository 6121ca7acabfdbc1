// A login whose server sessions end under it: backends terminated while
// idle, while a statement runs and right after its commit, and outages in
// which no connection can be made (a relay that refuses them, as a server
// that restarts). Every answer 0 means the work is on the server once;
// anything else says that the work failed or that its outcome is unknown;
// after each answer the login holds exactly the transactions its program
// began (the server agrees), and the next calls work.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "support/cutting_proxy.h"
#include "support/host_driver_fixture.h"
#include "support/variant_holder.h"

namespace {

using kvxhost::RaisedError;

constexpr const char* kUnknown = "Outcome unknown";

// How a call ended: the DataFlex errors raised, the last one's number.
struct Answer {
    int32_t error = 0;
    std::string text;
    std::vector<int32_t> numbers;
    bool Unknown() const { return text.find(kUnknown) != std::string::npos || text.find("Can not tell") != std::string::npos; }
};

class SessionLoss : public kvx_test::HostDriverSchemaTest {
protected:
    SessionLoss() : HostDriverSchemaTest("kvx_v29_sl_", "kvx_v29_sl_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(proxy_.Port(), 0);
        kvx_test::WriteSavedPort(root_, std::to_string(proxy_.Port()));
        // The login's connections (and none of the fixture's) carry it.
        appName_ = schema_;
        setenv("PGAPPNAME", appName_.c_str(), 1);
        admin_.Exec("create table " + T("pk") + " (id int primary key, v varchar(10))");
        admin_.Exec("create table " + T("mark") + " (n int)");
        runtime_.ClearError();
        kvx_test::LoginDriver(kHost, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        login_ = FindServerLogin(kHost);
        api_ = static_cast<CPgSqlApi*>(login_->dbms);
    }

    void TearDown() override {
        unsetenv("PGAPPNAME");
        HostDriverSchemaTest::TearDown();
    }

    std::string T(const std::string& name) const { return schema_ + "." + name; }
    std::string Count(const std::string& what) { return admin_.Value("select count(*) from " + T(what)); }
    int32_t OpenTable(const std::string& table, int fields, const std::string& server = kHost) {
        int32_t handle = 0;
        EXPECT_NE(Open("//" + server + "/" + database_ + "*" + schema_ + "*" + table + "=" +
                           std::to_string(fields),
                       &handle),
                  nullptr)
            << runtime_.LastErrorText();
        return handle;
    }
    void Put(int32_t handle, int32_t field, const std::string& text) {
        DBDK_FieldPutString(handle, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    }
    Answer Raised(const std::function<void()>& work) {
        runtime_.ClearErrorLog();
        runtime_.ClearError();
        work();
        Answer answer;
        for (const RaisedError& error : runtime_.Errors()) {
            answer.error = error.number;
            answer.numbers.push_back(error.number);
            answer.text += std::to_string(error.number) + " " + error.text + "\n";
        }
        return answer;
    }
    int32_t Driver(int32_t function, const char* string2 = nullptr, int64_t number = 0) {
        std::string two = string2 ? string2 : "";
        return DBDK_Driver(0, "KVX_PG", nullptr, string2 ? two.data() : nullptr, number, nullptr, function);
    }
    uint32_t BackendPid() {
        PGconn* connection = api_->CurrentState() ? api_->CurrentState()->connection : nullptr;
        return connection && PQstatus(connection) == CONNECTION_OK ? static_cast<uint32_t>(PQbackendPID(connection))
                                                                    : 0;
    }

    // The login holds no transaction, as its program began none: neither
    // the driver nor the server (whose view of the session is asked).
    // askServer false: the server is asked once for every login
    // (ExpectNoServerTransaction).
    void ExpectNoTransaction(CServerLogin* of = nullptr, bool askServer = true) {
        CServerLogin* login = of ? of : login_;
        auto* api = static_cast<CPgSqlApi*>(login->dbms);
        SCOPED_TRACE(login->serverName);
        EXPECT_EQ(login->transactionDepth, 0);
        EXPECT_EQ(api->GetTransactionDepth(), 0);
        EXPECT_FALSE(api->IsTransactionLost());
        PGconn* connection = api->CurrentState() ? api->CurrentState()->connection : nullptr;
        if (!connection || PQstatus(connection) != CONNECTION_OK) return;
        EXPECT_EQ(PQtransactionStatus(connection), PQTRANS_IDLE);
        if (!askServer) return;
        const std::string state = admin_.Value("select state from pg_stat_activity where pid = " +
                                               std::to_string(PQbackendPID(connection)));
        EXPECT_EQ(state.find("in transaction"), std::string::npos) << state;
    }

    // No session of the program's logins is inside a transaction.
    void ExpectNoServerTransaction() {
        EXPECT_EQ(admin_.Value("select count(*) from pg_stat_activity where application_name = '" + appName_ +
                               "' and state like '%in transaction%'"),
                  "0");
    }

    // Ends the login's backend while it is idle and waits until the end has
    // reached the driver's side of the relay.
    void TerminateIdle() {
        const uint64_t ended = proxy_.Ended();
        admin_.Value("select pg_terminate_backend(" + std::to_string(BackendPid()) + ", 5000)");
        for (int i = 0; i < 5000 && proxy_.Ended() == ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A new pk row in the record buffer, saved.
    Answer SaveNew(int32_t handle, int32_t id) {
        return Raised([&] {
            DBDK_FileClear(handle);
            Put(handle, 1, std::to_string(id));
            DBDK_RecordSave(handle);
        });
    }
    // A statement of the flat embedded-SQL functions (on the newest login)
    // prepared and run; a failure is the text they keep.
    static Answer FlatCommand(const std::string& text) {
        Answer answer;
        int32_t id = -1;
        EXPECT_EQ(ESqlOpenCommand(&id), 0);
        EXPECT_EQ(ESqlSetStatement(id, text.c_str()), 0);
        if (ESqlPrepareStatement(id, 0) != 0 || ESqlExecuteStatement(id, 0) != 0) {
            const char* why = nullptr;
            ESqlGetLastError(id, &why);
            answer.error = kHostErrorConnectionLost;
            answer.numbers.push_back(answer.error);
            answer.text = why ? why : "";
        }
        ESqlCloseStatement(id);
        return answer;
    }
    // A command of the embedded-SQL object model (as CALL_DRIVER 120's root
    // hands them out) made and run; a failure is what it threw.
    static Answer ObjectCommand(const std::string& text) {
        Answer answer;
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(kvx::automation::ToUtf16(text));
        answer.text = kvx_test::Thrown([&] { command->Execute(); });
        if (answer.text == "<nothing thrown>") {
            answer.text.clear();
        } else {
            answer.error = kHostErrorConnectionLost;
            answer.numbers.push_back(answer.error);
        }
        return answer;
    }
    Answer Statement(const std::string& text) {
        return Raised([&] {
            Driver(1, text.c_str());
            Driver(3);
        });
    }

    static constexpr const char* kHost = "127.0.0.1";
    kvx_test::CuttingProxy proxy_;
    CServerLogin* login_ = nullptr;
    CPgSqlApi* api_ = nullptr;
    std::string appName_;
};

// The program's transaction loses its connection while the server cannot
// be reached, so that the driver cannot connect again at once; the
// program's next step finds the server back. The transaction is lost, and
// stays so for the program: a step after it never runs outside it (a save
// kept on its own, a CALL_DRIVER 3 committed on its own), its commit fails
// saying so and keeps nothing, and the next transaction works.
TEST_F(SessionLoss, ATransactionLostInAnOutageIsToldLostToItsEnd) {
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    const struct Case {
        const char* name;
        bool statement;  // the step after the outage: CALL_DRIVER 3, else a save
        bool abort;      // the program ends with an abort, else a commit
    } cases[] = {
        {"a save, then commit", false, false},
        {"a statement, then commit", true, false},
        {"a save, then abort", false, true},
        {"a statement, then abort", true, true},
    };
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t first = ++id, second = ++id, third = ++id;
        ASSERT_EQ(Raised([] { DBDK_TransactionStart(); }).error, 0);
        ASSERT_EQ(SaveNew(pk, first).error, 0);
        proxy_.RefuseConnections(true);
        TerminateIdle();
        const Answer lost = SaveNew(pk, second);
        proxy_.RefuseConnections(false);
        EXPECT_EQ(lost.error, kHostErrorConnectionLost) << lost.text;
        const Answer after = c.statement ? Statement("insert into " + T("pk") + " values (" + std::to_string(third) + ")")
                                         : SaveNew(pk, third);
        const Answer ended = Raised([&] { c.abort ? DBDK_TransactionAbort() : DBDK_TransactionCommit(); });
        // Nothing of the lost transaction stays, and nothing after it.
        EXPECT_EQ(Count("pk"), "0") << after.text << ended.text;
        if (!c.abort) {
            EXPECT_NE(ended.error, 0);
            EXPECT_NE(ended.text.find("lost"), std::string::npos) << ended.text;
        }
        ExpectNoTransaction();
        // The next transaction works.
        const int32_t next = ++id;
        EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }).error, 0);
        EXPECT_EQ(SaveNew(pk, next).error, 0);
        EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }).error, 0);
        EXPECT_EQ(Count("pk"), "1");
        ExpectNoTransaction();
        admin_.Exec("truncate " + T("pk"));
    }
}

// A backend terminated while the statement runs (a trigger that takes a
// number from a sequence, which no rollback gives back, then sleeps) sends
// the same FATAL as one terminated while idle, but the server had the work
// and did part of it: it never runs again, and the answer is never done.
// The same termination while the login is idle: the next call finds it
// before anything leaves, connects again and runs the work once, done.
TEST_F(SessionLoss, WorkTerminatedWhileItRunsNeverRunsAgain) {
    admin_.Exec("create sequence " + T("side"));
    admin_.Exec("create table " + T("slow") + " (id int primary key, v varchar(10))");
    admin_.Exec("create function " + T("slowly") + "() returns trigger language plpgsql as $$ begin perform nextval('" +
                T("side") + "'); perform pg_sleep(case when current_setting('application_name') = '" + appName_ +
                "' then 0.3 else 0 end); return coalesce(new, old); end $$");
    admin_.Exec("create trigger slowly before insert or update or delete on " + T("slow") +
                " for each row execute function " + T("slowly") + "()");
    const int32_t slow = OpenTable("slow", 2);
    ASSERT_FALSE(HasFailure());
    const auto find = [&](int32_t id) {
        runtime_.ClearError();
        DBDK_FileClear(slow);
        Put(slow, 1, std::to_string(id));
        DBDK_RecordFind(slow, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    };
    const struct Case {
        const char* name;
        std::function<void()> before;  // sets the record up
        std::function<Answer()> work;
        std::string done;  // the rows of slow when the work was done
    } cases[] = {
        {"a new record", [&] {}, [&] { return SaveNew(slow, 3); }, "1one,2two,3"},
        {"a changed record", [&] { find(1); Put(slow, 2, "changed"); },
         [&] { return Raised([&] { DBDK_RecordSave(slow); }); }, "1changed,2two"},
        {"a deleted record", [&] { find(2); }, [&] { return Raised([&] { DBDK_RecordDelete(slow); }); }, "1one"},
        {"CALL_DRIVER 3, one round trip", [&] {}, [&] { return Statement("insert into " + T("slow") + " values (4)"); },
         "1one,2two,4"},
        {"CALL_DRIVER 3, three round trips", [&] {},
         [&] { return Statement("-- three\ninsert into " + T("slow") + " values (4)"); }, "1one,2two,4"},
        {"embedded SQL", [&] {}, [&] { return FlatCommand("insert into " + T("slow") + " values (5)"); }, "1one,2two,5"},
        {"embedded SQL objects", [&] {}, [&] { return ObjectCommand("insert into " + T("slow") + " values (6)"); },
         "1one,2two,6"},
    };
    const std::string rows =
        "select string_agg(id::text || coalesce(v, ''), ',' order by id) from " + T("slow");
    const std::string taken = "select case when is_called then last_value else 0 end from " + T("side");
    // Connected before the work starts: a slow connect (a busy machine, the
    // sanitizer) must not let the trigger's sleep pass unseen.
    kvx_test::Admin other;
    for (const Case& c : cases) {
        for (bool idle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (idle ? ", idle" : ", running"));
            admin_.Exec("truncate " + T("slow"));
            admin_.Exec("insert into " + T("slow") + " values (1, 'one'), (2, 'two')");
            admin_.Exec("alter sequence " + T("side") + " restart");
            c.before();
            std::thread killer;
            if (idle) {
                TerminateIdle();
            } else {
                killer = std::thread([&] {
                    const std::string sleeping = "select pid from pg_stat_activity where application_name = '" +
                                                 appName_ + "' and wait_event = 'PgSleep'";
                    std::string pid;
                    for (int i = 0; i < 5000 && pid.empty(); ++i) {
                        pid = other.Value(sleeping);
                        if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (!pid.empty()) other.Value("select pg_terminate_backend(" + pid + ")");
                });
            }
            const Answer answer = c.work();
            if (killer.joinable()) killer.join();
            const std::string held = admin_.Value(rows);
            if (idle) {
                EXPECT_EQ(answer.error, 0) << answer.text;
                EXPECT_EQ(held, c.done);
                EXPECT_EQ(admin_.Value(taken), "1");
            } else {
                // Terminated in the statement: rolled back, and said so.
                EXPECT_NE(answer.error, 0);
                EXPECT_NE(held, c.done);
                EXPECT_EQ(admin_.Value(taken), "1") << "the work ran again: " << answer.text;
            }
            // The next call works.
            EXPECT_EQ(Statement("select 1").error, 0);
            ExpectNoTransaction();
        }
    }
}

// A program that uses only embedded SQL (the flat functions, a statement
// prepared and run at each step; the objects, a new command at each step or
// one prepared before and run again) while its backend is ended, once while
// the server cannot be reached for a moment (the reconnect refused) and
// once as a restart would (every backend of the login terminated): the
// step that meets the end fails and says why; the next works, and each
// later one too.
TEST_F(SessionLoss, EmbeddedSqlWorksAgainAfterItsConnectionWasLost) {
    const auto insert = [&](int32_t n) { return "insert into " + T("mark") + " values (" + std::to_string(n) + ")"; };
    const auto flat = [&](int32_t n, std::string* why) {
        const Answer answer = FlatCommand(insert(n));
        *why = answer.text;
        return answer.error;
    };
    const auto objects = [&](int32_t n, std::string* why) {
        const Answer answer = ObjectCommand(insert(n));
        *why = answer.text;
        return answer.error;
    };
    std::unique_ptr<CESqlCommand> kept = g_ESqlInterface->CreateCommand();
    kept->SetCommandText(kvx::automation::ToUtf16("insert into " + T("mark") + " values ($1::int)"));
    const auto prepared = [&](int32_t n, std::string* why) {
        if (!kept->IsPrepared()) kept->Prepare();
        kvx_test::Variant value;
        value.v.vt = VT_I4;
        value.v.lVal = n;
        kept->GetParameter(0)->SetValue(value.v);
        *why = kvx_test::Thrown([&] { kept->Execute(); });
        return *why == "<nothing thrown>" ? 0 : 1;
    };
    const struct Road {
        const char* name;
        std::function<int32_t(int32_t, std::string*)> step;
    } roads[] = {{"flat functions", flat}, {"objects, a new command", objects}, {"objects, one command", prepared}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::string why;
        ASSERT_EQ(road.step(1, &why), 0) << why;
        // Before: the reconnect was never tried on a connection whose
        // transaction state libpq no longer knew, and every step failed.
        for (bool refused : {true, false}) {
            SCOPED_TRACE(refused ? "reconnect refused" : "every backend ended");
            if (refused) proxy_.RefuseConnections(true);
            const uint64_t ended = proxy_.Ended();
            admin_.Value("select pg_terminate_backend(pid, 5000) from (select pid from pg_stat_activity where "
                         "application_name = '" + appName_ + "' offset 0) login");
            for (int i = 0; i < 5000 && proxy_.Ended() == ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (refused) {
                EXPECT_NE(road.step(2, &why), 0);
                EXPECT_FALSE(why.empty());
                proxy_.RefuseConnections(false);
            }
            for (int32_t n = 3; n < 6; ++n) EXPECT_EQ(road.step(n, &why), 0) << why;
            EXPECT_EQ(Count("mark where n = 2"), "0");
            EXPECT_EQ(Count("mark where n between 3 and 5"), "3");
            admin_.Exec("delete from " + T("mark") + " where n > 2");
        }
        admin_.Exec("delete from " + T("mark"));
        ExpectNoTransaction();
    }
}

// A transaction the program began with its own embedded-SQL statements
// loses its connection: in a statement (a trigger ends the statement's own
// backend) or while idle (another session ends it). The server rolled the
// whole transaction back, so no later statement of it may run on its own:
// each fails saying the transaction was lost, and so does its commit, on
// the flat functions and on CALL_DRIVER 22, until the program ends it (its
// rollback answers done; a failed commit ends it as well). Then work goes
// on, each statement on its own.
TEST_F(SessionLoss, AnEmbeddedSqlTransactionLostIsToldLostToItsEnd) {
    admin_.Exec("create function " + T("end_session") +
                "() returns trigger language plpgsql as $$ begin perform pg_terminate_backend(pg_backend_pid()); "
                "perform pg_sleep(30); return new; end $$");
    admin_.Exec("create trigger ended before insert on " + T("mark") + " for each row when (new.n < 0) execute function " +
                T("end_session") + "()");
    const auto run22 = [&](const std::string& text) {
        return Raised([&] {
            Driver(22, text.c_str(), 0);
            Driver(22, nullptr, 5);
        });
    };
    const struct Road {
        const char* name;
        std::function<Answer(const std::string&)> run;
    } roads[] = {{"flat functions", [](const std::string& text) { return FlatCommand(text); }}, {"id 22", run22}};
    const auto insert = [&](int32_t n) { return "insert into " + T("mark") + " values (" + std::to_string(n) + ")"; };
    int32_t n = 0;
    for (const Road& road : roads) {
        for (bool idle : {false, true}) {
            for (const char* end : {"commit", "rollback"}) {
                SCOPED_TRACE(std::string(road.name) + (idle ? ", lost while idle, " : ", lost in a statement, ") + end);
                const int32_t first = ++n, second = ++n, after = ++n;
                ASSERT_EQ(road.run("begin").error, 0);
                ASSERT_EQ(road.run(insert(first)).error, 0);
                if (idle)
                    TerminateIdle();
                else
                    EXPECT_NE(road.run(insert(-first)).error, 0);
                const Answer next = road.run(insert(second));
                EXPECT_NE(next.error, 0);
                EXPECT_NE(next.text.find("lost"), std::string::npos) << next.text;
                const Answer ended = road.run(end);
                if (std::string(end) == "commit") {
                    EXPECT_NE(ended.error, 0);
                    EXPECT_NE(ended.text.find("lost"), std::string::npos) << ended.text;
                } else {
                    EXPECT_EQ(ended.error, 0) << ended.text;
                }
                EXPECT_EQ(road.run(insert(after)).error, 0);
                EXPECT_EQ(Count("mark where n in (" + std::to_string(first) + ", " + std::to_string(second) + ")"), "0");
                EXPECT_EQ(Count("mark where n = " + std::to_string(after)), "1");
                ExpectNoTransaction();
            }
        }
    }
}

// A transaction the program began with its own embedded SQL in which a
// statement failed (a duplicate key, on every road a program has): the
// server answers its commit with ROLLBACK and keeps nothing. The commit
// fails, saying the transaction was rolled back, and the transaction is
// over; the next statements work, each on its own.
TEST_F(SessionLoss, ACommitTheServerRolledBackFails) {
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    admin_.Exec("insert into " + T("pk") + " values (1, 'one')");
    const std::string duplicate = "insert into " + T("pk") + " values (1, 'again')";
    const auto run22 = [&](const std::string& text) {
        return Raised([&] {
            Driver(22, text.c_str(), 0);
            Driver(22, nullptr, 5);
        });
    };
    const struct Failing {
        const char* name;
        std::function<Answer()> run;
    } failing[] = {
        {"CALL_DRIVER 3", [&] { return Statement(duplicate); }},
        {"CALL_DRIVER 22", [&] { return run22(duplicate); }},
        {"a save", [&] { return SaveNew(pk, 1); }},
        {"flat functions", [&] { return FlatCommand(duplicate); }},
        {"objects", [&] { return ObjectCommand(duplicate); }},
    };
    const struct Commit {
        const char* name;
        std::function<Answer(const std::string&)> run;
    } commits[] = {{"flat functions", [](const std::string& text) { return FlatCommand(text); }},
                   {"CALL_DRIVER 22", run22},
                   {"objects", [](const std::string& text) { return ObjectCommand(text); }}};
    int32_t n = 300;
    for (const Failing& f : failing) {
        for (const Commit& c : commits) {
            for (const char* end : {"commit", "/* done */ END work"}) {
                SCOPED_TRACE(std::string(f.name) + " fails, " + c.name + " " + end);
                const std::string row = std::to_string(++n);
                ASSERT_EQ(FlatCommand("begin").error, 0);
                ASSERT_EQ(FlatCommand("insert into " + T("mark") + " values (" + row + ")").error, 0);
                EXPECT_NE(f.run().error, 0);
                const Answer ended = c.run(end);
                EXPECT_NE(ended.error, 0);
                EXPECT_NE(ended.text.find("rolled the transaction back"), std::string::npos) << ended.text;
                EXPECT_EQ(Count("mark where n = " + row), "0");
                ExpectNoTransaction();
                EXPECT_EQ(c.run("insert into " + T("mark") + " values (-" + row + ")").error, 0);
                EXPECT_EQ(Count("mark where n = -" + row), "1");
            }
        }
    }
}

// A transaction the program's embedded SQL began and lost while idle is
// ended by any statement the server takes as its end (with comments before
// it, in any case) and by the program's abort, begun or not: after it the
// statements, saves and transactions of every road work again.
TEST_F(SessionLoss, ALostEmbeddedSqlTransactionEndsByAnyEndTheServerTakes) {
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    const auto run22 = [&](const std::string& text) {
        return Raised([&] {
            Driver(22, text.c_str(), 0);
            Driver(22, nullptr, 5);
        });
    };
    const struct Case {
        const char* name;
        std::function<Answer()> end;
        bool fails;  // a commit: it fails, saying the transaction was lost
    } cases[] = {
        {"commented rollback", [] { return FlatCommand("/* end */ rollback"); }, false},
        {"rollback after a line comment", [] { return FlatCommand("-- note\nrollback"); }, false},
        {"ABORT, id 22", [&] { return run22("  ABORT work"); }, false},
        {"nested comments", [] { return FlatCommand("/* a /* b */ c */ Rollback"); }, false},
        {"rollback, objects", [] { return ObjectCommand("rollback"); }, false},
        {"nested comments, objects", [] { return ObjectCommand("/* a /* b */ c */ Rollback"); }, false},
        {"commented commit, objects", [] { return ObjectCommand("-- note\nCOMMIT"); }, true},
        {"commented commit", [] { return FlatCommand("-- note\nCOMMIT"); }, true},
        {"END", [] { return FlatCommand("End"); }, true},
        {"TransactionAbort", [&] { return Raised([] { DBDK_TransactionAbort(); }); }, false},
        {"TransactionStart, TransactionAbort",
         [&] {
             return Raised([] {
                 DBDK_TransactionStart();
                 DBDK_TransactionAbort();
             });
         },
         false},
    };
    int32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t first = ++n;
        ASSERT_EQ(FlatCommand("begin").error, 0);
        ASSERT_EQ(FlatCommand("insert into " + T("mark") + " values (" + std::to_string(first) + ")").error, 0);
        TerminateIdle();
        EXPECT_NE(FlatCommand("insert into " + T("mark") + " values (0)").error, 0);
        const Answer ended = c.end();
        if (c.fails) EXPECT_NE(ended.text.find("lost"), std::string::npos) << ended.text;
        // Each road works again, and so does a transaction.
        EXPECT_EQ(FlatCommand("insert into " + T("mark") + " values (" + std::to_string(100 + n) + ")").error, 0);
        EXPECT_EQ(run22("insert into " + T("mark") + " values (" + std::to_string(200 + n) + ")").error, 0);
        EXPECT_EQ(ObjectCommand("insert into " + T("mark") + " values (" + std::to_string(300 + n) + ")").text, "");
        EXPECT_EQ(SaveNew(pk, n).error, 0);
        EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }).error, 0);
        EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }).error, 0);
        EXPECT_EQ(Count("mark where n in (0, " + std::to_string(first) + ")"), "0");
        EXPECT_EQ(Count("mark where n in (" + std::to_string(100 + n) + ", " + std::to_string(200 + n) + ", " +
                        std::to_string(300 + n) + ")"),
                  "3");
        ExpectNoTransaction();
    }
}

// A program of six logins, each to a server of its own name (a relay on a
// loopback address of its own), doing saves, one-trip statements
// (CALL_DRIVER 3 on the roads of one round trip and of three), embedded SQL
// (the flat functions and the objects) and transactions over three of the
// logins, while another session terminates the program's backends at
// moments nobody chose (all of them, as a restart does, or one), and now
// and then a server cannot be reached for a moment (as while it restarts).
// Every answer 0 means the work is on the server once; a commit that fails
// names the servers where the work stays committed or whose outcome is
// unknown, and nothing is kept elsewhere; after every step each login holds
// exactly the transactions its program began.
TEST_F(SessionLoss, TerminationsAndOutagesLeaveEveryLoginAsItsProgramHoldsIt) {
    constexpr int kLogins = 6;
    struct Login {
        std::string server;
        kvx_test::CuttingProxy* proxy = nullptr;
        CServerLogin* login = nullptr;
        int32_t pk = 0;
    };
    // The fixture's login (127.0.0.1) and five more, 127.0.0.2 to .6, each
    // taking its relay's port from the driver-wide port setting.
    std::vector<std::unique_ptr<kvx_test::CuttingProxy>> relays;
    std::vector<Login> logins(kLogins);
    logins[0] = {kHost, &proxy_, login_, OpenTable("pk", 2)};
    const int32_t port = DBDK_AttributeGetNumeric(0, 0, 0, 1230, 0);
    for (int k = 1; k < kLogins; ++k) {
        Login& l = logins[static_cast<size_t>(k)];
        relays.push_back(std::make_unique<kvx_test::CuttingProxy>(INADDR_LOOPBACK + static_cast<uint32_t>(k)));
        l.proxy = relays.back().get();
        ASSERT_NE(l.proxy->Port(), 0);
        l.server = "127.0.0." + std::to_string(k + 1);
        DBDK_AttributeSetNumeric(0, 0, 0, 1230, l.proxy->Port(), 0);
        runtime_.ClearError();
        kvx_test::LoginDriver(l.server, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << l.server << ": " << runtime_.LastErrorText();
        l.login = FindServerLogin(l.server.c_str());
        ASSERT_NE(l.login, nullptr);
        l.pk = OpenTable("pk", 2, l.server);
    }
    DBDK_AttributeSetNumeric(0, 0, 0, 1230, port, 0);
    ASSERT_FALSE(HasFailure());
    // Bounded in time as well: a reconnect of six logins after every
    // backend ended takes a while on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    const auto refuse = [&](int which, bool on) {
        for (int k = 0; k < kLogins; ++k)
            if (which < 0 || which == k) logins[static_cast<size_t>(k)].proxy->RefuseConnections(on);
    };

    std::atomic<bool> done{false};
    std::atomic<int> terminations{0};
    // Only the program's own backends: its connections are the ones that
    // carry the test's own application name.
    std::thread killer([&] {
        kvx_test::Admin other;
        std::mt19937 random(29);
        const std::string own = "select pid from pg_stat_activity where application_name = '" + appName_ +
                                "' and pid <> pg_backend_pid()";
        const std::string all = "select count(*) filter (where pg_terminate_backend(pid)) from (" + own +
                                " offset 0) login";
        const std::string one = "select count(*) filter (where pg_terminate_backend(pid)) from (" + own +
                                " order by random() limit 1) login";
        while (!done && terminations < 40) {
            std::this_thread::sleep_for(std::chrono::microseconds(5000 + random() % 30000));
            const bool outage = random() % 3 == 0;
            const int which = random() % 2 == 0 ? -1 : static_cast<int>(random() % kLogins);
            if (outage) refuse(which, true);
            if (other.Value(random() % 3 == 0 ? all : one, "0") != "0") ++terminations;
            if (outage) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
                refuse(which, false);
            }
        }
    });
    const auto rowOf = [&](const std::string& table, const std::string& column, int n) {
        return Count(table + " where " + column + " = " + std::to_string(n));
    };
    // Every error says what happened; a begin is never refused as if the
    // program had a transaction open.
    const auto told = [&](const Answer& answer) {
        for (int32_t number : answer.numbers) EXPECT_NE(number, kHostErrorTransactionActive) << answer.text;
        EXPECT_EQ(answer.text.find(" \n"), std::string::npos) << "an error without its text: " << answer.text;
    };
    // Work answered done is there once; failed, never; unknown, at most once.
    const auto check = [&](const Answer& answer, const std::string& kept, const std::string& what) {
        told(answer);
        if (answer.error == 0) {
            EXPECT_EQ(kept, "1") << what;
        } else if (answer.Unknown()) {
            EXPECT_TRUE(kept == "0" || kept == "1") << what << " " << kept;
        } else {
            EXPECT_EQ(kept, "0") << what << ": " << answer.text;
        }
    };
    const auto statementOn = [&](const Login& l, const std::string& text) {
        DBDK_AttributeSetString(0, 0, 0, 1209, l.server.c_str(), 0);
        Driver(1, text.c_str());
        return Raised([&] { Driver(3); });
    };
    // A clear or put that meets the loss first says so, and the program
    // stops there (the buffer does not hold the record); else the save's
    // answer.
    const auto saveOn = [&](const Login& l, int32_t id) {
        const Answer put = Raised([&] {
            DBDK_FileClear(l.pk);
            Put(l.pk, 1, std::to_string(id));
        });
        return put.error != 0 ? put : Raised([&] { DBDK_RecordSave(l.pk); });
    };
    const auto insertMark = [&](int32_t id) { return "insert into " + T("mark") + " values (" + std::to_string(id) + ")"; };
    // The flat functions run on the newest login, the objects on the login
    // attached last: both the sixth.
    const auto flat = [&](int32_t id) { return FlatCommand(insertMark(id)); };
    std::mt19937 random(85);
    int32_t n = 0;
    int rounds = 0;
    for (int round = 0; round < 400 && terminations < 40 && std::chrono::steady_clock::now() < deadline &&
                        !HasFailure();
         ++round, ++rounds) {
        SCOPED_TRACE(round);
        const Login& l = logins[random() % kLogins];
        SCOPED_TRACE(l.server);
        switch (round % 6) {
            case 0: {
                const int32_t id = ++n;
                const Answer answer = saveOn(l, id);
                check(answer, rowOf("pk", "id", id), "save");
                break;
            }
            case 1:
            case 2: {
                const int32_t id = ++n;
                const Answer answer = statementOn(l, std::string(round % 6 == 2 ? "-- three\n" : "") + insertMark(id));
                check(answer, rowOf("mark", "n", id), "statement");
                break;
            }
            case 3: {
                const int32_t id = ++n;
                const Answer answer = round % 12 == 3 ? flat(id) : ObjectCommand(insertMark(id));
                check(answer, rowOf("mark", "n", id), round % 12 == 3 ? "flat embedded SQL" : "an object's command");
                break;
            }
            default: {
                // A transaction over three logins: a save on two, a
                // statement on the third.
                const size_t first = random() % kLogins;
                const Login& a = logins[first];
                const Login& b = logins[(first + 1) % kLogins];
                const Login& c = logins[(first + 2) % kLogins];
                const int32_t id = ++n;
                const Answer begun = Raised([] { DBDK_TransactionStart(); });
                told(begun);
                if (begun.error != 0) break;
                // The program goes on after a failed step and commits (or,
                // every other time, aborts): the commit answers done only
                // for the whole of the work.
                Answer steps;
                for (const Answer& step : {saveOn(a, id), saveOn(b, -id), statementOn(c, insertMark(id))}) {
                    told(step);
                    if (steps.error == 0) steps = step;
                }
                const bool abort = steps.error != 0 && round % 12 >= 6;
                const Answer ended =
                    abort ? Raised([] { DBDK_TransactionAbort(); }) : Raised([] { DBDK_TransactionCommit(); });
                told(ended);
                // Where each piece went: a failed commit names the servers
                // it stays committed on and the one whose commit is unknown.
                const struct Piece {
                    const Login& login;
                    std::string kept;
                } pieces[] = {{a, rowOf("pk", "id", id)}, {b, rowOf("pk", "id", -id)}, {c, rowOf("mark", "n", id)}};
                const size_t committedAt = ended.text.find("committed on ");
                for (const Piece& piece : pieces) {
                    const std::string what = "part of a transaction on " + piece.login.server + " after " + steps.text +
                                             ended.text;
                    if (abort) {
                        EXPECT_EQ(piece.kept, "0") << what;
                    } else if (ended.error == 0) {
                        EXPECT_EQ(piece.kept, "1") << what;
                        EXPECT_EQ(steps.error, 0) << "a commit of lost work: " << what;
                    } else {
                        const bool named = committedAt != std::string::npos &&
                                           ended.text.find(piece.login.server, committedAt) != std::string::npos;
                        if (!named) EXPECT_EQ(piece.kept, "0") << what;
                    }
                }
                break;
            }
        }
        for (const Login& each : logins) ExpectNoTransaction(each.login, false);
        ExpectNoServerTransaction();
    }
    done = true;
    killer.join();
    // The last end reaches the driver before the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    refuse(-1, false);
    // The next calls work, on every login.
    for (const Login& l : logins) {
        SCOPED_TRACE(l.server);
        EXPECT_EQ(saveOn(l, 100000 + ++n).error, 0);
        EXPECT_EQ(statementOn(l, insertMark(++n)).error, 0);
    }
    EXPECT_EQ(ObjectCommand(insertMark(++n)).error, 0);
    EXPECT_EQ(flat(++n).error, 0);
    EXPECT_EQ(Raised([] { DBDK_TransactionStart(); }).error, 0);
    EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }).error, 0);
    for (const Login& l : logins) ExpectNoTransaction(l.login);
    DBDK_AttributeSetString(0, 0, 0, 1209, "", 0);
    for (int k = 1; k < kLogins; ++k) DBDK_Logout(logins[static_cast<size_t>(k)].server.c_str());
    RecordProperty("rounds", rounds);
    RecordProperty("terminations", terminations.load());
}

// A table whose open failed during an outage stays unopened on its handle:
// every later save (or find) on that handle is refused with error 72 that
// says so and names the open's failure, not with an empty text. Opened
// again once the server is back, the handle works.
TEST_F(SessionLoss, CallsOnAHandleWhoseOpenFailedSayWhy) {
    proxy_.RefuseConnections(true);
    TerminateIdle();
    int32_t handle = 0;
    const std::string name = "//" + std::string(kHost) + "/" + database_ + "*" + schema_ + "*pk=2";
    EXPECT_EQ(Open(name, &handle), nullptr);
    const std::string failure = runtime_.LastErrorText();
    EXPECT_NE(runtime_.LastError(), 0);
    proxy_.RefuseConnections(false);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const Answer saved = SaveNew(handle, i);
        EXPECT_EQ(saved.error, kHostErrorNoOpenFile) << saved.text;
        EXPECT_NE(saved.text.find("was not opened"), std::string::npos) << saved.text;
        EXPECT_NE(saved.text.find(failure), std::string::npos) << saved.text;
    }
    const Answer found = Raised([&] { DBDK_RecordFind(handle, 1, 1); });
    EXPECT_EQ(found.error, kHostErrorNoOpenFile) << found.text;
    EXPECT_NE(found.text.find("was not opened"), std::string::npos) << found.text;
    EXPECT_EQ(Count("pk"), "0");
    runtime_.ClearError();
    int32_t passed = handle;
    DBDK_FileOpen(name.c_str(), 0, &passed);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(SaveNew(handle, 4).error, 0);
    EXPECT_EQ(Count("pk"), "1");
}

// A login that owns nothing empties a table while another program holds
// its sequence (an ALTER SEQUENCE not yet committed); the server's session
// ends while the second step, the numbering, waits for it. The emptying
// was committed, and the sequence stands past the rows it had. In an
// outage (no connection can be made again) the program is told that the
// table was emptied and its numbering not set; where the connection is made
// again at once the answer is done, as for any refused numbering.
TEST_F(SessionLoss, AnOutageInTheNumberingOfAnEmptyingSaysTheTableWasEmptied) {
    const std::string role = schema_ + "_app";
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    struct DropRole {
        kvx_test::Admin& admin;
        std::string role;
        ~DropRole() { admin.Exec("drop owned by " + role + "; drop role " + role); }
    } dropRole{admin_, role};
    admin_.Exec("grant usage on schema " + schema_ + " to " + role);
    for (const bool outage : {true, false}) {
        const std::string table = outage ? "wk_out" : "wk_back", sequence = T(table) + "_dfseq";
        SCOPED_TRACE(table);
        admin_.Exec("create sequence " + sequence);
        admin_.Exec("create table " + T(table) + " (recnum int primary key default nextval('" + sequence +
                    "'::text), name varchar(10))");
        admin_.Exec("alter sequence " + sequence + " owned by " + T(table) + ".recnum");
        admin_.Exec("insert into " + T(table) + " select i, 'n' || i from generate_series(1, 3) i");
        admin_.Value("select setval('" + sequence + "', 10)");
        admin_.Exec("grant select, insert, update, delete, truncate on " + T(table) + " to " + role);
        admin_.Exec("grant usage, select, update on " + sequence + " to " + role);
        DBDK_Logout(kHost);
        runtime_.ClearError();
        DBDK_Login((std::string(kHost) + "//" + database_).c_str(), role.c_str(), ("pw_" + role).c_str());
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        login_ = FindServerLogin(kHost);
        ASSERT_NE(login_, nullptr);
        api_ = static_cast<CPgSqlApi*>(login_->dbms);
        const int32_t wk = OpenTable(table, 1);
        ASSERT_FALSE(HasFailure());
        const uint32_t pid = BackendPid();
        ASSERT_NE(pid, 0u);

        kvx_test::Admin other;
        other.Exec("begin");
        other.Exec("alter sequence " + sequence + " cache 1");
        Answer emptied;
        std::thread emptying([&] { emptied = Raised([&] { DBDK_FileDeleteAllRecords(wk); }); });
        // The numbering waits for the sequence once the emptying is committed.
        bool waits = false;
        for (int i = 0; i < 3000 && !waits; ++i) {
            waits = admin_.Value("select count(*) from pg_locks where not granted and pid = " + std::to_string(pid) +
                                 " and relation = '" + sequence + "'::regclass") != "0";
            if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waits) << "the numbering never waited for the sequence";
        proxy_.RefuseConnections(outage);
        admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
        emptying.join();
        proxy_.RefuseConnections(false);
        other.Exec("rollback");
        if (outage) {
            EXPECT_EQ(emptied.error, kHostErrorConnectionLost) << emptied.text;
            EXPECT_NE(emptied.text.find("was emptied"), std::string::npos) << emptied.text;
            EXPECT_NE(emptied.text.find("numbering was not set"), std::string::npos) << emptied.text;
        } else {
            EXPECT_EQ(emptied.error, 0) << emptied.text;
        }
        EXPECT_EQ(Count(table), "0");
        EXPECT_EQ(admin_.Value("select nextval('" + sequence + "')"), "11");
    }
}

}  // namespace
