// CALL_DRIVER id 3 when the login's connection is lost at each step of the
// statement, in this process against the real server: terminated while idle,
// while the statement or the commit waits for a lock (from another session),
// or broken by a relay right after an answer of the server. Every failure is
// answered 4245 or 25000 with the server's text, the next call works on a
// connection made again, and neither libpq's results nor the server's
// backends pile up, on the road of one round trip, on the road of three and
// inside the program's transaction.
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-events.h>
#include <libpq-fe.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "support/cutting_proxy.h"
#include "support/host_driver_fixture.h"

namespace {

using kvxhost::RaisedError;

constexpr const char* kTerminated = "terminating connection due to administrator command";
constexpr const char* kClosed = "server closed the connection unexpectedly";

// Results of the login's connection that libpq handed out and that were not
// cleared yet.
std::atomic<int64_t> g_LiveResults{0};
int CountResults(PGEventId event, void*, void*) {
    if (event == PGEVT_RESULTCREATE || event == PGEVT_RESULTCOPY) ++g_LiveResults;
    if (event == PGEVT_RESULTDESTROY) --g_LiveResults;
    return 1;
}

// How the connection is lost.
enum class Loss {
    kIdle,     // terminated before the call, and gone
    kWaiting,  // terminated by another session while the call waits for a lock
    kCut,      // broken by the relay right after the server's answer named
};

struct Point {
    const char* name;
    int id;  // 2 waits in the statement, 3 in the commit, 1 nowhere
    Loss loss;
    const char* tag = "";  // the answer the relay breaks after
    bool fatal = false;    // with the FATAL a terminated backend sends
};

struct Outcome {
    int32_t answer = 0;
    std::vector<RaisedError> errors;
    int kept = 0;  // times the row was changed
};

class LostConnection : public kvx_test::HostDriverSchemaTest {
protected:
    LostConnection() : HostDriverSchemaTest("kvx_v11_lc_", "kvx_v11_lc_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(proxy_.Port(), 0);
        kvx_test::WriteSavedPort(root_, std::to_string(proxy_.Port()));
        admin_.Exec("create table " + T("acct") + " (id int primary key, bal int not null)");
        admin_.Exec("insert into " + T("acct") + " select g, 0 from generate_series(1, 3) g");
        admin_.Exec("create table " + T("gate") + " (id int primary key)");
        admin_.Exec("insert into " + T("gate") + " values (1)");
        // Row 2 passes the gate in the statement, row 3 in the commit.
        admin_.Exec("create function " + T("wait_gate") +
                    "() returns trigger language plpgsql as $$ begin perform 1 from " + T("gate") +
                    " where id = 1 for update; return new; end $$");
        admin_.Exec("create trigger in_statement before update on " + T("acct") +
                    " for each row when (new.id = 2) execute function " + T("wait_gate") + "()");
        admin_.Exec("create constraint trigger in_commit after update on " + T("acct") +
                    " deferrable initially deferred for each row when (new.id = 3) execute function " +
                    T("wait_gate") + "()");
        ASSERT_TRUE(gate_.Ok());
        runtime_.ClearError();
        kvx_test::LoginDriver("127.0.0.1", database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin("127.0.0.1")->dbms);
        ASSERT_EQ(PQregisterEventProc(Connection(), CountResults, "kvx_live_results", nullptr), 1);
        ASSERT_EQ(Run(Update(1)), 0) << runtime_.LastErrorText();
    }

    std::string T(const std::string& name) const { return schema_ + "." + name; }
    std::string Update(int id) const {
        return "update " + T("acct") + " set bal = bal + 1 where id = " + std::to_string(id);
    }
    int Balance(int id) {
        return std::stoi(admin_.Value("select bal from " + T("acct") + " where id = " + std::to_string(id)));
    }
    PGconn* Connection() { return api_->CurrentState()->connection; }
    uint32_t BackendPid() { return static_cast<uint32_t>(PQbackendPID(Connection())); }

    int32_t Call(int32_t function, const char* string2 = nullptr) {
        std::string two = string2 ? string2 : "";
        return DBDK_Driver(0, "KVX_PG", nullptr, string2 ? two.data() : nullptr, 0, nullptr, function);
    }
    int32_t Run(const std::string& text) {
        runtime_.ClearErrorLog();
        Call(1, text.c_str());
        return Call(3);
    }

    // Loses the connection at the point while run() goes: what it answered
    // and raised, and how often the row changed.
    template <typename Body>
    Outcome LoseAt(const Point& point, Body run) {
        const uint32_t pid = BackendPid();
        pids_.insert(pid);
        const int before = Balance(point.id);
        std::thread killer;
        if (point.loss == Loss::kIdle) {
            // Gone before the call (pg_terminate_backend's own wait looks
            // only every tenth of a second).
            const uint64_t ended = proxy_.Ended();
            admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ")");
            const std::string alive = "select count(*) from pg_stat_activity where pid = " + std::to_string(pid);
            for (int i = 0; i < 10000 && admin_.Value(alive) != "0"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The relay passes the end on a moment later: it is there before
            // the call, as on a connection of its own.
            for (int i = 0; i < 5000 && proxy_.Ended() == ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (point.loss == Loss::kWaiting) {
            gate_.Exec("begin");
            gate_.Exec("select 1 from " + T("gate") + " for update");
            killer = std::thread([pid] {
                kvx_test::Admin other;
                const std::string waits =
                    "select wait_event_type from pg_stat_activity where pid = " + std::to_string(pid);
                // Terminated in the end all the same: the call must not wait for ever.
                for (int i = 0; i < 60000 && other.Value(waits) != "Lock"; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                other.Value("select pg_terminate_backend(" + std::to_string(pid) + ")");
            });
        } else {
            proxy_.CutAfter(point.tag, point.fatal);
        }
        runtime_.ClearErrorLog();
        Outcome out;
        out.answer = run();
        out.errors = runtime_.Errors();
        if (killer.joinable()) {
            killer.join();
            gate_.Exec("rollback");
        }
        if (point.loss == Loss::kCut) {
            EXPECT_TRUE(proxy_.Cut()) << "the relay never saw " << point.tag;
        }
        out.kept = Balance(point.id) - before;
        return out;
    }

    // A failure is a lost connection or a server error, told in the
    // server's words (or libpq's, when the connection merely ended).
    static void ExpectToldWhy(const Outcome& out, const char* text) {
        ASSERT_FALSE(out.errors.empty());
        for (const RaisedError& error : out.errors) {
            EXPECT_TRUE(error.number == kHostErrorConnectionLost || error.number == kHostErrorServer)
                << error.number << " " << error.text;
            EXPECT_EQ(error.text.find("pipeline mode"), std::string::npos) << error.text;
        }
        bool found = false;
        std::string all;
        for (const RaisedError& error : out.errors) {
            found = found || error.text.find(text) != std::string::npos;
            all += std::to_string(error.number) + ": " + error.text + "\n";
        }
        EXPECT_TRUE(found) << all;
    }

    // The login works on a connection of its own again, with nothing of the
    // lost one left: no transaction, no pipeline and no backend. Answers the
    // results libpq handed out that are still held: the same after the same
    // calls, however often they ran.
    int64_t ExpectNextCallWorks() {
        EXPECT_EQ(Run(Update(1)), 0) << runtime_.LastErrorText();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.Errors()[0].text;
        EXPECT_EQ(api_->GetTransactionDepth(), 0);
        EXPECT_EQ(PQstatus(Connection()), CONNECTION_OK);
        EXPECT_EQ(PQpipelineStatus(Connection()), PQ_PIPELINE_OFF);
        EXPECT_EQ(PQtransactionStatus(Connection()), PQTRANS_IDLE);
        pids_.erase(BackendPid());
        std::string list;
        for (uint32_t pid : pids_) list += (list.empty() ? "" : ",") + std::to_string(pid);
        if (list.empty()) return g_LiveResults.load();
        // A backend whose client went away ends a moment later.
        std::string left;
        for (int i = 0; i < 10000; ++i) {
            left = admin_.Value("select string_agg(pid::text, ',') from pg_stat_activity where pid in (" + list + ")");
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(left, "") << "backends of lost connections still there";
        return g_LiveResults.load();
    }

    kvx_test::CuttingProxy proxy_;
    kvx_test::Admin gate_;
    CPgSqlApi* api_ = nullptr;
    std::set<uint32_t> pids_;
};

// The road of one round trip and, with a leading comment, that of three:
// each point several times over, as a program that keeps calling meets it.
TEST_F(LostConnection, EveryLossOutsideATransactionIsToldAndTheNextCallWorks) {
    struct Expected {
        int32_t answer;
        const char* error;  // raised with 4245 or 25000; none when empty
        int keptLeast, keptMost;
    };
    const Expected ranAgain{0, "", 1, 1}, lost{-1, kTerminated, 0, 0};
    const struct Case {
        Point point;
        Expected oneTrip, threeTrips;
    } cases[] = {
        // Nothing ran: the connection is made again and the statement runs.
        {{"terminated while idle", 1, Loss::kIdle}, ranAgain, ranAgain},
        {{"terminated in the statement", 2, Loss::kWaiting}, lost, lost},
        {{"terminated in the commit", 3, Loss::kWaiting}, lost, lost},
        // Both roads had the commit's answer: the call succeeded, whatever
        // followed it, and the statement never runs again.
        {{"terminated after the commit", 1, Loss::kCut, "COMMIT", true}, ranAgain, ranAgain},
        {{"lost after the commit", 1, Loss::kCut, "COMMIT", false}, ranAgain, ranAgain},
        // In one round trip the server had all of it and may have done it.
        {{"terminated after the statement", 1, Loss::kCut, "UPDATE", true}, {-1, kTerminated, 0, 1}, lost},
        {{"lost after the begin", 1, Loss::kCut, "START TRANSACTION", false}, {-1, kClosed, 0, 1}, ranAgain},
    };
    for (const char* lead : {"", "-- three round trips\n"}) {
        std::vector<int64_t> held;
        for (int round = 0; round < (*lead ? 2 : 5); ++round) {
            for (size_t i = 0; i < std::size(cases); ++i) {
                const Case& c = cases[i];
                SCOPED_TRACE(std::string(lead) + c.point.name);
                const Expected& expected = *lead ? c.threeTrips : c.oneTrip;
                const Outcome out = LoseAt(c.point, [&] { return Run(lead + Update(c.point.id)); });
                EXPECT_EQ(out.answer, expected.answer);
                if (*expected.error) {
                    ExpectToldWhy(out, expected.error);
                } else {
                    EXPECT_TRUE(out.errors.empty()) << out.errors[0].text;
                }
                EXPECT_GE(out.kept, expected.keptLeast);
                EXPECT_LE(out.kept, expected.keptMost);
                const int64_t results = ExpectNextCallWorks();
                if (round == 0) held.push_back(results);
                EXPECT_EQ(results, held[i]);
                if (HasFailure()) return;
            }
        }
    }
}

// Inside the program's transaction the statement goes alone; a loss in it
// or in the program's commit ends the transaction, and nothing of it stays.
TEST_F(LostConnection, EveryLossInsideTheProgramsTransactionIsToldAndTheNextCallWorks) {
    const struct Case {
        Point point;
        bool statementLost;  // else the commit is
    } cases[] = {
        {{"terminated while idle", 1, Loss::kIdle}, true},
        {{"terminated in the statement", 2, Loss::kWaiting}, true},
        {{"lost after the statement", 1, Loss::kCut, "UPDATE", false}, true},
        {{"terminated in the commit", 3, Loss::kWaiting}, false},
    };
    std::vector<int64_t> held;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.point.name);
            DBDK_TransactionStart();
            const Outcome out = LoseAt(c.point, [&] {
                const int32_t answer = Run(Update(c.point.id));
                if (c.statementLost) return answer;
                EXPECT_EQ(answer, 0) << runtime_.LastErrorText();
                DBDK_TransactionCommit();
                return int32_t{-1};
            });
            if (c.statementLost) {
                EXPECT_EQ(out.answer, -1);
                // The program's commit is refused: its transaction is gone.
                runtime_.ClearErrorLog();
                DBDK_TransactionCommit();
                ExpectToldWhy({-1, runtime_.Errors()}, "the connection to the server was lost");
            }
            // Lost while idle, the end is found before the statement leaves:
            // libpq's words tell it.
            ExpectToldWhy(out, c.point.loss == Loss::kWaiting ? kTerminated : kClosed);
            EXPECT_EQ(out.kept, 0);
            const int64_t results = ExpectNextCallWorks();
            if (round == 0) held.push_back(results);
            EXPECT_EQ(results, held[i]);
            if (HasFailure()) return;
        }
    }
}

// The program of the report: ids 1 and 3 in a loop while another session
// terminates the login's backend at moments nobody chose.
TEST_F(LostConnection, TerminationsAtAnyMomentNeverStopTheLogin) {
    std::atomic<uint32_t> pid{BackendPid()};
    std::atomic<bool> done{false};
    std::atomic<int> terminations{0};
    std::thread killer([&] {
        kvx_test::Admin other;
        std::mt19937 random(4711);
        while (!done && terminations < 40) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            if (other.Value("select pg_terminate_backend(" + std::to_string(pid.load()) + ")", "") == "t")
                ++terminations;
        }
    });
    int failures = 0;
    for (int i = 0; i < 4000 && terminations < 40 && !HasFailure(); ++i) {
        const int32_t answer = Run(Update(1 + i % 2 * 2));
        pid = BackendPid();
        pids_.insert(pid);
        if (answer == 0) continue;
        ++failures;
        for (const RaisedError& error : runtime_.Errors()) {
            EXPECT_TRUE(error.number == kHostErrorConnectionLost || error.number == kHostErrorServer)
                << error.number << " " << error.text;
            EXPECT_FALSE(error.text.empty());
            EXPECT_EQ(error.text.find("pipeline mode"), std::string::npos) << error.text;
        }
    }
    done = true;
    killer.join();
    ExpectNextCallWorks();
    RecordProperty("terminations", terminations.load());
    RecordProperty("failures", failures);
}

}  // namespace
