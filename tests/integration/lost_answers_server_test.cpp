// Work whose answer is lost: a relay between the driver and the server lets
// the statement through, drops the server's answer and ends the connection,
// as a network cut or a failover does after the server did the work. On
// every road that changes data (the entry points' saves and deletes,
// CALL_DRIVER 1/3 on both roads and 22, the flat ESql functions, the object
// model's three command types and the program's commit, over one login and
// two) what the server holds matches the answer: done answers done and
// kept once; else 4245 with a text that says the outcome is unknown, and the
// work never ran twice. A loss while idle still makes the connection again
// and runs the work once.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/int_writer_seam.h"
#include "dbdk/server_login.h"
#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "kvx/driver_entries.h"
#include "kvx/esql.h"
#include "model/td_cache.h"
#include "pg/pg_sql_api.h"
#include "platform/dialog.h"
#include "runtime/auto_login.h"
#include "runtime/df_errors.h"
#include "runtime/settings.h"
#include "support/attribute_ids.h"
#include "support/cutting_proxy.h"
#include "support/host_driver_fixture.h"
#include "support/pg_test_support.h"
#include "support/scripted_dialogs.h"
#include "support/variant_holder.h"

namespace {

using kvxhost::RaisedError;

constexpr const char* kUnknown = "Outcome unknown";

// How a call ended: the DataFlex error raised (0 none) and its text.
struct Answer {
    int32_t error = 0;
    std::string text;
};

// Every change of the tables goes into calls, so that work done twice shows.
class LostAnswers : public kvx_test::HostDriverSchemaTest {
protected:
    LostAnswers() : HostDriverSchemaTest("kvx_v13_la_", "kvx_v13_la_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(proxy_.Port(), 0);
        kvx_test::WriteSavedPort(root_, std::to_string(proxy_.Port()));
        admin_.Exec("create table " + T("calls") + " (what text)");
        admin_.Exec("create function " + T("note") + "() returns trigger language plpgsql as $$ begin insert into " +
                    T("calls") + " values (tg_op || ' ' || tg_table_name); return null; end $$");
        admin_.Exec("create table " + T("rnt") + " (recnum bigserial not null unique, v varchar(10))");
        admin_.Exec("create table " + T("pk") + " (id int primary key, v varchar(10))");
        admin_.Exec("create table " + T("mark") + " (n int)");
        for (const char* table : {"rnt", "pk", "mark"})
            admin_.Exec("create trigger noted after insert or update or delete on " + T(table) +
                        " for each row execute function " + T("note") + "()");
        admin_.Exec("insert into " + T("pk") + " values (1, 'one'), (2, 'two')");
        admin_.Exec("truncate " + T("calls"));
        runtime_.ClearError();
        kvx_test::LoginDriver(kHost, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        api_ = static_cast<CPgSqlApi*>(FindServerLogin(kHost)->dbms);
    }

    std::string T(const std::string& name) const { return schema_ + "." + name; }
    std::string Calls() { return admin_.Value("select string_agg(what, ',' order by what) from " + T("calls"), ""); }
    std::string Count(const std::string& table) { return admin_.Value("select count(*) from " + T(table)); }
    int32_t OpenTable(const std::string& table, int fields, const std::string& host = kHost,
                      const std::string& database = "") {
        int32_t handle = 0;
        EXPECT_NE(Open("//" + host + "/" + (database.empty() ? database_ : database) + "*" + schema_ + "*" + table +
                           "=" + std::to_string(fields),
                       &handle),
                  nullptr)
            << runtime_.LastErrorText();
        return handle;
    }
    void Put(int32_t handle, int32_t field, const std::string& text) {
        DBDK_FieldPutString(handle, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    }
    // The errors the work raised, the last one told.
    Answer Raised(const std::function<void()>& work) {
        runtime_.ClearErrorLog();
        runtime_.ClearError();
        work();
        Answer answer;
        for (const RaisedError& error : runtime_.Errors()) {
            answer.error = error.number;
            answer.text += error.text + "\n";
        }
        return answer;
    }
    int32_t Driver(int32_t function, const char* string1 = nullptr, const char* string2 = nullptr,
                   int64_t number = 0) {
        std::string one = string1 ? string1 : "", two = string2 ? string2 : "";
        return DBDK_Driver(0, "KVX_PG", string1 ? one.data() : nullptr, string2 ? two.data() : nullptr, number,
                           nullptr, function);
    }
    // The server's answer to the statement tagged tag is dropped while work
    // runs.
    Answer DropAnswer(const std::string& tag, const std::function<void()>& work) {
        proxy_.DropAnswerFrom(tag);
        const Answer answer = Raised(work);
        EXPECT_TRUE(proxy_.Cut()) << "the relay never saw " << tag;
        return answer;
    }
    // Ends the login's backend while it is idle and waits until the end has
    // reached the driver's side of the relay.
    void TerminateIdle(const std::string& host = kHost) {
        const uint32_t pid = static_cast<uint32_t>(
            PQbackendPID(static_cast<CPgSqlApi*>(FindServerLogin(host.c_str())->dbms)->CurrentState()->connection));
        const uint64_t ended = proxy_.Ended();
        admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
        for (int i = 0; i < 5000 && proxy_.Ended() == ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The answer matches what the server holds: the work kept once and
    // answered done, or answered 4245 as of unknown outcome.
    static void ExpectKeptOnceAndTold(const Answer& answer) {
        if (answer.error == 0) return;
        EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
        EXPECT_NE(answer.text.find(kUnknown), std::string::npos) << answer.text;
    }

    // KB (Name, Qty, Note; 2 rows) made afresh, with its ".int" of 3 fields
    // and no other file in its folder.
    void MakeKb() {
        admin_.Exec("drop table if exists " + T("kb"));
        admin_.Exec("create table " + T("kb") +
                    " (\"RECNUM\" bigserial primary key, name varchar(20), qty int, note varchar(20))");
        admin_.Exec("insert into " + T("kb") + " (name, qty, note) values ('a', 1, 'x'), ('b', 2, 'y')");
        // No definition stored for the table that was dropped.
        for (const auto& entry : std::filesystem::directory_iterator(ints_)) std::filesystem::remove(entry.path());
        ClearTableDefinitionCache();
        std::ofstream(ints_ / "kb.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << kHost << "\nDB_NAME " << database_
                                        << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                        << "\nTABLE_NAME kb\nNUMBER_DF_FIELDS 3\n";
    }
    // kb.int opened: its handle, 0 when the open failed.
    int32_t OpenKb() {
        runtime_.ClearError();
        int32_t handle = 0;
        Open((ints_ / "kb.int").string(), &handle);
        return runtime_.LastError() == 0 ? handle : 0;
    }
    // Opens kb.int, drops Note and ends: the COMMIT's answer is lost and the
    // reconnect refused, so the End cannot tell and keeps its note. The
    // server dropped the column.
    void LoseEndDroppingNote() {
        const int32_t kb = OpenKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        int32_t edit = kb;
        DBDK_StructureStart(&edit, "KVX_PG");
        DBDK_FieldDelete(kb, 3);
        proxy_.DropAnswerFrom("COMMIT");
        proxy_.RefuseConnections(true);
        const Answer answer = Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); });
        proxy_.RefuseConnections(false);
        EXPECT_TRUE(proxy_.Cut());
        EXPECT_NE(answer.text.find(kUnknown), std::string::npos) << answer.text;
        DBDK_FileClose(kb, 0);
        EXPECT_EQ(Count("kb"), "2");
        EXPECT_TRUE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
    }
    static int32_t Fields(int32_t handle) { return DBDK_AttributeGetNumeric(handle, 0, 0, kvx_test::kNumberFields, 0); }
    // The driver asks the transaction's id with the commit by an unqualified
    // name: a function of that name in the schema (whose definition follows
    // "returns") answers in its place once the login's search path puts the
    // schema before pg_catalog.
    void AnswerTheIdQuestionWith(const std::string& definition) {
        admin_.Exec("create function " + T("txid_current_if_assigned") + "() returns " + definition);
    }
    void PutTheSchemaFirst() {
        Driver(1, nullptr, ("set search_path = " + schema_ + ", pg_catalog").c_str());
        ASSERT_EQ(Raised([&] { Driver(3); }).error, 0);
    }

    static constexpr const char* kHost = "127.0.0.1";
    kvx_test::CuttingProxy proxy_;
    CPgSqlApi* api_ = nullptr;
};

// The entry points outside a transaction: a new record (identity from a
// bigserial, and a primary key the program gives), an update and a delete.
// The next save works on a connection made again.
TEST_F(LostAnswers, EntryPointChangesAreNeverDoneTwice) {
    const int32_t rnt = OpenTable("rnt", 1);
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    // rnt's identity is its RECNUM: v is its field 1.
    const auto newRecord = [&](int32_t handle, const std::string& id, const std::string& v) {
        DBDK_FileClear(handle);
        if (!id.empty()) Put(handle, 1, id);
        Put(handle, id.empty() ? 1 : 2, v);
        DBDK_RecordSave(handle);
    };
    const auto findPk = [&](const std::string& id) {
        runtime_.ClearError();
        DBDK_FileClear(pk);
        Put(pk, 1, id);
        DBDK_RecordFind(pk, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    };

    Answer answer = DropAnswer("INSERT", [&] { newRecord(rnt, "", "lost"); });
    ExpectKeptOnceAndTold(answer);
    EXPECT_EQ(Calls(), "INSERT rnt");
    EXPECT_EQ(Raised([&] { newRecord(rnt, "", "next"); }).error, 0);
    EXPECT_EQ(Count("rnt"), "2");

    admin_.Exec("truncate " + T("calls"));
    answer = DropAnswer("INSERT", [&] { newRecord(pk, "3", "three"); });
    ExpectKeptOnceAndTold(answer);
    EXPECT_EQ(answer.text.find("uplicate"), std::string::npos) << answer.text;
    EXPECT_EQ(Calls(), "INSERT pk");

    admin_.Exec("truncate " + T("calls"));
    findPk("1");
    Put(pk, 2, "changed");
    answer = DropAnswer("UPDATE", [&] { DBDK_RecordSave(pk); });
    ExpectKeptOnceAndTold(answer);
    EXPECT_EQ(Calls(), "UPDATE pk");
    EXPECT_EQ(admin_.Value("select v from " + T("pk") + " where id = 1"), "changed");

    admin_.Exec("truncate " + T("calls"));
    findPk("2");
    answer = DropAnswer("DELETE", [&] { DBDK_RecordDelete(pk); });
    ExpectKeptOnceAndTold(answer);
    EXPECT_EQ(answer.text.find("not found"), std::string::npos) << answer.text;
    EXPECT_EQ(Calls(), "DELETE pk");

    // Lost inside the program's transaction: nothing stays, the commit
    // says so, and nothing ran twice.
    admin_.Exec("truncate " + T("calls"));
    DBDK_TransactionStart();
    answer = DropAnswer("INSERT", [&] { newRecord(pk, "4", "four"); });
    EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
    const Answer commit = Raised([] { DBDK_TransactionCommit(); });
    EXPECT_NE(commit.error, 0);
    EXPECT_EQ(Count("pk where id = 4"), "0");
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Raised([&] { newRecord(pk, "5", "five"); }).error, 0);
}

// A table without a NOT NULL unique key, its equal keys told apart by the
// rows' places (which the save returns): a save whose answer is lost is
// done once and told so; after the reconnect a walk that saves every row
// reaches each row once.
TEST_F(LostAnswers, SavesOnATableWithoutAKeyAreNeverDoneTwice) {
    admin_.Exec("create table " + T("nk") + " (code varchar(10) unique, v int)");
    admin_.Exec("create trigger noted after insert or update or delete on " + T("nk") +
                " for each row execute function " + T("note") + "()");
    admin_.Exec("insert into " + T("nk") + " values ('b', 0), (null, 0), ('', 0), ('a', 0)");
    admin_.Exec("truncate " + T("calls"));
    const int32_t nk = OpenTable("nk", 2);
    ASSERT_FALSE(HasFailure());
    constexpr int32_t kFirst = 8, kNext = 4;
    runtime_.ClearError();
    DBDK_FileClear(nk);
    DBDK_RecordFind(nk, 1, kFirst);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    Put(nk, 2, "5");
    ExpectKeptOnceAndTold(DropAnswer("UPDATE", [&] { DBDK_RecordSave(nk); }));
    EXPECT_EQ(Calls(), "UPDATE nk");

    admin_.Exec("update " + T("nk") + " set v = 0");
    int32_t rows = 0;
    DBDK_FileClear(nk);
    for (int32_t type = kFirst; rows < 12; type = kNext) {
        runtime_.ClearError();
        DBDK_RecordFind(nk, 1, type);
        if (runtime_.LastError() != 0) break;
        char v[16] = {};
        DBDK_FieldGetString(nk, 2, v, 0, sizeof v - 1);
        Put(nk, 2, std::to_string(std::atoi(v) + 1));
        DBDK_RecordSave(nk);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        ++rows;
    }
    EXPECT_EQ(runtime_.LastError(), 42);
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(admin_.Value("select string_agg(v::text, ',') from " + T("nk")), "1,1,1,1");

    // The backend ended while idle: the next save reconnects and runs once.
    runtime_.ClearError();
    DBDK_FileClear(nk);
    DBDK_RecordFind(nk, 1, kFirst);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    admin_.Exec("truncate " + T("calls"));
    TerminateIdle();
    Put(nk, 2, "9");
    EXPECT_EQ(Raised([&] { DBDK_RecordSave(nk); }).error, 0);
    EXPECT_EQ(Calls(), "UPDATE nk");
    EXPECT_EQ(admin_.Value("select count(*) from " + T("nk") + " where v = 9"), "1");
}

// Item 3 of the entry points: a loss while idle is made good before the
// save leaves, on the update road as on the others, every time.
TEST_F(LostAnswers, SavesAfterALossWhileIdleReconnectAndRunOnce) {
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    for (const char* value : {"first", "second"}) {
        SCOPED_TRACE(value);
        DBDK_FileClear(pk);
        Put(pk, 1, "1");
        DBDK_RecordFind(pk, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        TerminateIdle();
        Put(pk, 2, value);
        const Answer answer = Raised([&] { DBDK_RecordSave(pk); });
        EXPECT_EQ(answer.error, 0) << answer.text;
        EXPECT_EQ(admin_.Value("select v from " + T("pk") + " where id = 1"), value);
    }
    EXPECT_EQ(Calls(), "UPDATE pk,UPDATE pk");
    TerminateIdle();
    DBDK_FileClear(pk);
    Put(pk, 1, "2");
    DBDK_RecordFind(pk, 1, 2);
    EXPECT_EQ(Raised([&] { DBDK_RecordDelete(pk); }).error, 0);
    EXPECT_EQ(Count("pk where id = 2"), "0");
}

// CALL_DRIVER 1 and 3 on the road of one round trip (begin, statement and
// commit in one packet) and on that of three, CALL_DRIVER 22 and the flat
// ESql functions. Inside a transaction the server rolled the statement back
// with the connection: there it runs again; where the server may have kept
// it, never.
TEST_F(LostAnswers, StatementsAreNeverRunTwice) {
    const auto run = [&](const std::string& text) {
        return Raised([&] {
            Driver(1, nullptr, text.c_str());
            Driver(3);
        });
    };
    const auto run22 = [&](const std::string& text) {
        return Raised([&] {
            Driver(22, nullptr, text.c_str(), 0);
            Driver(22, nullptr, nullptr, 5);
        });
    };
    // The flat functions answer in codes of their own and keep the text.
    const auto flat = [&](const std::string& text) {
        int32_t id = -1;
        Answer answer;
        EXPECT_EQ(ESqlOpenCommand(&id), 0);
        EXPECT_EQ(ESqlSetStatement(id, text.c_str()), 0);
        EXPECT_EQ(ESqlPrepareStatement(id, 0), 0);
        if (ESqlExecuteStatement(id, 0) != 0) {
            const char* why = nullptr;
            ESqlGetLastError(id, &why);
            answer.text = why ? why : "";
            answer.error = answer.text.find(kUnknown) != std::string::npos ? kHostErrorConnectionLost
                                                                            : kHostErrorServer;
        }
        ESqlCloseStatement(id);
        return answer;
    };
    const struct Case {
        const char* name;
        std::function<Answer(const std::string&)> call;
        const char* lead;  // before the statement
        const char* tag;   // the answer dropped
        int32_t error;     // raised: 4245 of unknown outcome when kept
        const char* kept;  // times the row is there
    } cases[] = {
        {"one round trip, statement", run, "", "INSERT", kHostErrorConnectionLost, "1"},
        {"one round trip, commit", run, "", "COMMIT", kHostErrorConnectionLost, "1"},
        // Rolled back with the lost connection, said so.
        {"three round trips, statement", run, "-- three\n", "INSERT", kHostErrorConnectionLost, "0"},
        // The commit's answer was lost after the transaction's id came: the
        // driver learns that the server committed.
        {"three round trips, commit", run, "-- three\n", "COMMIT", 0, "1"},
        {"id 22", run22, "", "INSERT", kHostErrorConnectionLost, "1"},
        {"flat ESql", flat, "", "INSERT", kHostErrorConnectionLost, "1"},
    };
    int n = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_.Exec("truncate " + T("calls"));
        const std::string text = std::string(c.lead) + "insert into " + T("mark") + " values (" + std::to_string(++n) +
                                 ")";
        proxy_.DropAnswerFrom(c.tag);
        const Answer answer = c.call(text);
        EXPECT_TRUE(proxy_.Cut()) << "the relay never saw " << c.tag;
        EXPECT_EQ(answer.error, c.error) << answer.text;
        const std::string kept = Count("mark where n = " + std::to_string(n));
        EXPECT_EQ(kept, c.kept);
        if (kept == "1") ExpectKeptOnceAndTold(answer);
        EXPECT_EQ(Calls(), kept == "1" ? "INSERT mark" : "");
        // The next call works.
        const Answer next = c.call("insert into " + T("mark") + " values (" + std::to_string(-n) + ")");
        EXPECT_EQ(next.error, 0) << next.text;
    }
}

// CALL_DRIVER 22 and 3 after the backend ended while idle: the connection
// is made again and the statement runs once.
TEST_F(LostAnswers, StatementsAfterALossWhileIdleRunOnce) {
    TerminateIdle();
    Driver(22, nullptr, ("insert into " + T("mark") + " values (22)").c_str(), 0);
    Answer answer = Raised([&] { Driver(22, nullptr, nullptr, 5); });
    EXPECT_EQ(answer.error, 0) << answer.text;
    TerminateIdle();
    Driver(1, nullptr, ("insert into " + T("mark") + " values (3)").c_str());
    answer = Raised([&] { Driver(3); });
    EXPECT_EQ(answer.error, 0) << answer.text;
    EXPECT_EQ(Calls(), "INSERT mark,INSERT mark");
}

// The program's commit whose answer is lost, over one login and over two
// (two names of the same server, each through the relay). The transaction's
// id came before the commit's answer: the driver learns that the server
// committed and commits the others. Without it (every answer after the
// commit left is dropped) the server whose outcome is unknown is named, the
// others are rolled back and said to be; never "every server".
TEST_F(LostAnswers, ALostCommitIsToldAsWhatTheServerDid) {
    const char* other = "localhost";
    int id = 10;
    for (bool twoLogins : {false, true}) {
        if (twoLogins) {
            kvx_test::LoginDriver(other, database_);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        const int32_t a = OpenTable("pk", 2);
        const int32_t c = twoLogins ? OpenTable("pk", 2, other) : a;
        ASSERT_FALSE(HasFailure());
        const bool firstIsA = !twoLogins || std::string(FirstServerLogin()->serverName) == kHost;
        const std::string first = firstIsA ? kHost : other, second = firstIsA ? other : kHost;
        for (bool learned : {true, false}) {
            SCOPED_TRACE(std::string(twoLogins ? "two logins" : "one login") + (learned ? ", learned" : ", unknown"));
            const std::string one = std::to_string(++id), two = std::to_string(++id);
            DBDK_TransactionStart();
            DBDK_FileClear(firstIsA ? a : c);
            Put(firstIsA ? a : c, 1, one);
            DBDK_RecordSave(firstIsA ? a : c);
            if (twoLogins) {
                DBDK_FileClear(firstIsA ? c : a);
                Put(firstIsA ? c : a, 1, two);
                DBDK_RecordSave(firstIsA ? c : a);
            }
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            if (learned)
                proxy_.DropAnswerFrom("COMMIT");
            else
                proxy_.DropAnswersAfter("commit transaction");
            const Answer answer = Raised([] { DBDK_TransactionCommit(); });
            EXPECT_TRUE(proxy_.Cut());
            const std::string keptFirst = Count("pk where id = " + one);
            if (learned) {
                EXPECT_EQ(answer.error, 0) << answer.text;
                EXPECT_EQ(keptFirst, "1");
                if (twoLogins) {
                    EXPECT_EQ(Count("pk where id = " + two), "1");
                }
            } else {
                EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
                EXPECT_NE(answer.text.find("Can not tell whether the transaction was committed on " + first + ": " +
                                           kUnknown),
                          std::string::npos)
                    << answer.text;
                EXPECT_EQ(answer.text.find("every server"), std::string::npos) << answer.text;
                if (twoLogins) {
                    EXPECT_NE(answer.text.find("rolled back on " + second), std::string::npos) << answer.text;
                    EXPECT_EQ(Count("pk where id = " + two), "0");
                } else {
                    EXPECT_EQ(answer.text.find("rolled back"), std::string::npos) << answer.text;
                }
            }
            EXPECT_EQ(api_->GetTransactionDepth(), 0);
            // The next save works on a connection made again.
            DBDK_FileClear(a);
            Put(a, 1, std::to_string(100 + id));
            EXPECT_EQ(Raised([&] { DBDK_RecordSave(a); }).error, 0);
        }
    }
}

// One login with tables open in two of its databases: the commit's answer
// is lost on either connection, whichever the program used last. The
// outcome is learned on the connection whose answer was lost; the other
// connection's open transaction is never ended by it, so what each
// database holds matches the answer.
TEST_F(LostAnswers, ALostCommitOverTwoDatabasesIsLearnedWhereItWasLost) {
    const std::string other = NewDatabase();
    {
        kvx_test::Admin there(other);
        there.Exec("create schema " + schema_);
        there.Exec("create table " + T("pk") + " (id int primary key, v varchar(10))");
    }
    const int32_t main = OpenTable("pk", 2);
    const int32_t second = OpenTable("pk", 2, kHost, other);
    ASSERT_FALSE(HasFailure());
    const auto count = [&](bool inOther, int id) {
        if (!inOther) return Count("pk where id = " + std::to_string(id));
        kvx_test::Admin there(other);
        return there.Value("select count(*) from " + T("pk") + " where id = " + std::to_string(id));
    };
    const struct Case {
        const char* name;
        bool lastInOther;  // the program's last save went to the second database
        int lost;          // the commit answer dropped: 0 the first database's, 1 the second's
    } cases[] = {
        {"lost on the first, last used the second", true, 0},
        {"lost on the second, last used the first", false, 1},
        {"lost on the first, last used the first", false, 0},
        {"lost on the second, last used the second", true, 1},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int one = ++id, two = ++id;
        DBDK_TransactionStart();
        for (bool inOther : {!c.lastInOther, c.lastInOther}) {
            const int32_t handle = inOther ? second : main;
            DBDK_FileClear(handle);
            Put(handle, 1, std::to_string(inOther ? two : one));
            DBDK_RecordSave(handle);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        proxy_.DropAnswerFrom("COMMIT", c.lost);
        const Answer answer = Raised([] { DBDK_TransactionCommit(); });
        EXPECT_TRUE(proxy_.Cut());
        EXPECT_EQ(answer.error, 0) << answer.text;
        EXPECT_EQ(count(false, one), "1");
        EXPECT_EQ(count(true, two), "1");
        EXPECT_EQ(api_->GetTransactionDepth(), 0);
        // Both connections serve the next saves.
        for (int32_t handle : {main, second}) {
            DBDK_FileClear(handle);
            Put(handle, 1, std::to_string(100 + ++id));
            EXPECT_EQ(Raised([&] { DBDK_RecordSave(handle); }).error, 0);
        }
    }
}

// A save that writes a large object whose write's answer is lost, outside
// and inside the program's transaction: the server rolled the save back
// with the connection, so the save never answers done; inside, the commit
// fails too. The error the save raised is the program's to see: the
// reconnect after it never clears it.
TEST_F(LostAnswers, ALostLargeObjectWriteIsNeverAnsweredDone) {
    admin_.Exec("create table " + T("doc") + " (id int primary key, body oid)");
    admin_.Exec("insert into " + T("doc") + " values (1, null), (2, null)");
    const int32_t doc = OpenTable("doc", 2);
    ASSERT_FALSE(HasFailure());
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        const std::string id = inTransaction ? "2" : "1";
        if (inTransaction) DBDK_TransactionStart();
        runtime_.ClearError();
        DBDK_FileClear(doc);
        Put(doc, 1, id);
        DBDK_RecordFind(doc, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        const std::string bytes = "lost-write-" + id;
        uint8_t record[22] = {};
        const uint16_t size = sizeof record;
        const int32_t field = 2;
        const uint64_t address = reinterpret_cast<uintptr_t>(bytes.data());
        const uint32_t length = static_cast<uint32_t>(bytes.size()), offset = 0xFFFFFFFFu;
        std::memcpy(record, &size, 2);
        std::memcpy(record + 2, &field, 4);
        std::memcpy(record + 6, &address, 8);
        std::memcpy(record + 14, &length, 4);
        std::memcpy(record + 18, &offset, 4);
        ASSERT_EQ(DBDK_Driver(doc, "KVX_PG", nullptr, nullptr,
                              static_cast<int64_t>(reinterpret_cast<uintptr_t>(record)), nullptr, 104),
                  0)
            << runtime_.LastErrorText();
        proxy_.DropAnswersAfter(bytes);
        Answer answer = Raised([&] { DBDK_RecordSave(doc); });
        EXPECT_TRUE(proxy_.Cut());
        // Raised and still pending when the save returns: the program sees it.
        EXPECT_EQ(runtime_.LastError(), kHostErrorConnectionLost) << answer.text;
        if (inTransaction) {
            const Answer commit = Raised([] { DBDK_TransactionCommit(); });
            EXPECT_NE(commit.error, 0) << commit.text;
            if (answer.error == 0) answer = commit;
        }
        const std::string held = admin_.Value("select coalesce(encode(lo_get(body), 'escape'), '<null>') from " +
                                              T("doc") + " where id = " + id);
        EXPECT_EQ(held, "<null>");
        // Other tests make large objects in the same database at the same
        // time: look for an object holding these bytes, not at a count.
        EXPECT_EQ(admin_.Value("select count(*) from pg_largeobject where data = convert_to('" + bytes + "', 'UTF8')"),
                  "0");
        EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
        // The connection serves the next save.
        runtime_.ClearError();
        DBDK_FileClear(doc);
        Put(doc, 1, id);
        DBDK_RecordFind(doc, 1, 2);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
}

// Saves right after a new record's save whose large-object write lost its
// answer: with the server still away the next one says so in words; once
// it is back the next one keeps the row and its object.
TEST_F(LostAnswers, SavesAfterALostLargeObjectWriteSayWhyOrAreDone) {
    admin_.Exec("create table " + T("doc") + " (id int primary key, body oid)");
    const int32_t doc = OpenTable("doc", 2);
    ASSERT_FALSE(HasFailure());
    runtime_.ClearError();
    DBDK_FileClear(doc);
    Put(doc, 1, "5");
    const std::string bytes = "lost-then-again";
    uint8_t record[22] = {};
    const uint16_t size = sizeof record;
    const int32_t field = 2;
    const uint64_t address = reinterpret_cast<uintptr_t>(bytes.data());
    const uint32_t length = static_cast<uint32_t>(bytes.size()), offset = 0xFFFFFFFFu;
    std::memcpy(record, &size, 2);
    std::memcpy(record + 2, &field, 4);
    std::memcpy(record + 6, &address, 8);
    std::memcpy(record + 14, &length, 4);
    std::memcpy(record + 18, &offset, 4);
    ASSERT_EQ(DBDK_Driver(doc, "KVX_PG", nullptr, nullptr,
                          static_cast<int64_t>(reinterpret_cast<uintptr_t>(record)), nullptr, 104),
              0)
        << runtime_.LastErrorText();
    proxy_.DropAnswersAfter(bytes);
    proxy_.RefuseConnections(true);
    const Answer lost = Raised([&] { DBDK_RecordSave(doc); });
    EXPECT_TRUE(proxy_.Cut());
    EXPECT_EQ(lost.error, kHostErrorConnectionLost) << lost.text;
    const Answer away = Raised([&] { DBDK_RecordSave(doc); });
    proxy_.RefuseConnections(false);
    EXPECT_EQ(away.error, kHostErrorConnectionLost) << away.text;
    EXPECT_EQ(away.text.find("No error string"), std::string::npos) << away.text;
    EXPECT_GT(away.text.size(), 1u);
    EXPECT_EQ(Count("doc"), "0");
    const Answer back = Raised([&] { DBDK_RecordSave(doc); });
    EXPECT_EQ(back.error, 0) << back.text;
    EXPECT_EQ(admin_.Value("select encode(lo_get(body), 'escape') from " + T("doc") + " where id = 5"), bytes);
}

// A structure End whose COMMIT answer is lost and whose reconnect is
// refused cannot tell whether the server changed the table: it answers 4245
// as of unknown outcome and keeps its note and the prepared ".int" beside
// the old one. The next open, with the server back, learns that the server
// committed and places the new ".int": the table opens as the server holds
// it, and the next edit (each kind in turn: drop, add and rename a field,
// add and delete an index) starts from it and completes. A new table on
// that road likewise.
TEST_F(LostAnswers, AnEndWhoseCommitAnswerIsLostIsLearnedByTheNextOpen) {
    admin_.Exec("create table " + T("kb") +
                " (\"RECNUM\" bigserial primary key, name varchar(20), qty int, note varchar(20))");
    admin_.Exec("insert into " + T("kb") + " (name, qty, note) values ('a', 1, 'x'), ('b', 2, 'y')");
    std::ofstream(ints_ / "kb.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << kHost << "\nDB_NAME " << database_
                                    << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                    << "\nTABLE_NAME kb\nNUMBER_DF_FIELDS 3\n";
    const auto openKb = [&] {
        runtime_.ClearError();
        int32_t handle = 0;
        Open((ints_ / "kb.int").string(), &handle);
        return runtime_.LastError() == 0 ? handle : 0;
    };
    const auto fields = [](int32_t handle) { return DBDK_AttributeGetNumeric(handle, 0, 0, kvx_test::kNumberFields, 0); };
    const auto lostEnd = [&](int32_t handle) {
        proxy_.DropAnswerFrom("COMMIT");
        proxy_.RefuseConnections(true);
        const Answer answer = Raised([&] { DBDK_StructureEnd(handle, 0, nullptr, nullptr); });
        proxy_.RefuseConnections(false);
        EXPECT_TRUE(proxy_.Cut());
        EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
        EXPECT_NE(answer.text.find(kUnknown), std::string::npos) << answer.text;
    };
    const auto columns = [&] {
        return admin_.Value("select string_agg(attname, ',' order by attnum) from pg_attribute where attrelid = '" +
                            T("kb") + "'::regclass and attnum > 0 and not attisdropped");
    };
    const auto indexes = [&] {
        return admin_.Value("select count(*) from pg_index where indrelid = '" + T("kb") +
                            "'::regclass and not indisprimary");
    };
    const auto addField = [&](int32_t kb, const char* name) {
        const int32_t added = DBDK_FieldCreate(kb, 0);
        DBDK_AttributeSetString(kb, added, 0, kvx_test::kFieldName, name, 1);
        DBDK_AttributeSetNumeric(kb, added, 0, kvx_test::kFieldLength, 5, 1);
    };
    const auto fieldName = [](int32_t kb, int32_t field) {
        char name[64] = {};
        DBDK_AttributeGetString(kb, field, 0, kvx_test::kFieldName, name, sizeof name, 0);
        return std::string(name);
    };
    const auto segments = [](int32_t kb, int32_t index) {
        return DBDK_AttributeGetNumeric(kb, index, 0, kvx_test::kIndexSegments, 0);
    };
    // Each edit is lost at its End; the server, and the table opened next,
    // hold it.
    const struct Case {
        const char* name;
        std::function<void(int32_t)> edit;
        std::string columns;  // as the server holds them after it
        std::string indexes;
        std::function<void(int32_t)> check;  // on the table opened next
    } cases[] = {
        {"drop a field", [&](int32_t kb) { DBDK_FieldDelete(kb, 3); }, "RECNUM,name,qty", "0",
         [&](int32_t kb) { EXPECT_EQ(fields(kb), 2); }},
        {"add a field", [&](int32_t kb) { addField(kb, "code"); }, "RECNUM,name,qty,code", "0",
         [&](int32_t kb) {
             EXPECT_EQ(fields(kb), 3);
             EXPECT_EQ(fieldName(kb, 3), "code");
         }},
        {"rename a field",
         [&](int32_t kb) { DBDK_AttributeSetString(kb, 1, 0, kvx_test::kFieldName, "title", 1); },
         "RECNUM,title,qty,code", "0", [&](int32_t kb) { EXPECT_EQ(fieldName(kb, 1), "title"); }},
        {"add an index",
         [&](int32_t kb) {
             const int32_t index = DBDK_IndexCreate(kb);
             EXPECT_EQ(index, 1);
             DBDK_AttributeSetNumeric(kb, index, 0, kvx_test::kIndexSegments, 1, 1);
             DBDK_AttributeSetNumeric(kb, index, 1, kvx_test::kSegmentField, 1, 1);
         },
         "RECNUM,title,qty,code", "1", [&](int32_t kb) { EXPECT_EQ(segments(kb, 1), 1); }},
        {"delete an index", [&](int32_t kb) { DBDK_IndexDelete(kb, 1); }, "RECNUM,title,qty,code", "0",
         [&](int32_t kb) { EXPECT_EQ(segments(kb, 1), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t kb = openKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        int32_t edit = kb;
        DBDK_StructureStart(&edit, "KVX_PG");
        c.edit(kb);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        lostEnd(kb);
        EXPECT_EQ(columns(), c.columns);
        EXPECT_EQ(indexes(), c.indexes);
        // The note and the prepared file wait beside the old one.
        EXPECT_TRUE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
        DBDK_FileClose(kb, 0);

        kb = openKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
        c.check(kb);
        DBDK_FileClose(kb, 0);
    }
    // The table as learned takes an edit whose answer comes.
    int32_t kb = openKb();
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    int32_t edit = kb;
    DBDK_StructureStart(&edit, "KVX_PG");
    addField(kb, "extra");
    EXPECT_EQ(Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); }).error, 0);
    EXPECT_EQ(columns(), "RECNUM,title,qty,code,extra");
    kb = openKb();
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    EXPECT_EQ(fields(kb), 4);
    DBDK_FileClose(kb, 0);

    // A new table: made by the server, its ".int" placed by the next open.
    int32_t fresh = -runtime_.AllocateHandle();
    handles_.push_back(-fresh);
    DBDK_StructureStart(&fresh, "KVX_PG");
    DBDK_AttributeSetString(fresh, 0, 0, kvx_test::kPhysicalName, (ints_ / "kn").c_str(), 1);
    DBDK_AttributeSetString(fresh, 0, 0, 136, ("SCHEMA=" + schema_).c_str(), 1);
    const int32_t name = DBDK_FieldCreate(fresh, 0);
    DBDK_AttributeSetString(fresh, name, 0, kvx_test::kFieldName, "name", 1);
    DBDK_AttributeSetNumeric(fresh, name, 0, kvx_test::kFieldLength, 20, 1);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    lostEnd(fresh);
    // A failed End leaves the edit as the program made it: the program ends it.
    DBDK_StructureAbort(fresh);
    EXPECT_EQ(Count("kn"), "0");
    runtime_.ClearError();
    int32_t kn = 0;
    Open((ints_ / "kn.int").string(), &kn);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_TRUE(std::filesystem::exists(ints_ / "kn.int"));
}

// An End whose transaction the server no longer knows (its id past the
// wraparound horizon, or a server restored from a backup) is decided by the
// table's shape on the server: as the End left it, the End's ".int" is
// placed; as it was before, the old one stays; neither, both stay and the
// open is refused with what to do, until the user has settled it.
TEST_F(LostAnswers, AnEndTheServerForgotIsDecidedByTheTablesShape) {
    const struct Case {
        const char* name;
        const char* change;  // of the table, by another program, after the End
        int32_t fields;      // of the table opened next; 0 refused
    } cases[] = {
        {"as the End left it", "", 2},
        {"as it was before", "add column note varchar(20)", 3},
        {"neither", "add column other int", 0},
    };
    struct Forget {
        Forget() { SetForgetNotedTransactions(true); }
        ~Forget() { SetForgetNotedTransactions(false); }
    } forget;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeKb();
        LoseEndDroppingNote();
        if (c.change[0]) admin_.Exec("alter table " + T("kb") + " " + c.change);
        std::ifstream before(ints_ / "kb.int");
        const std::string intText(std::istreambuf_iterator<char>(before), {});
        int32_t kb = OpenKb();
        if (c.fields) {
            ASSERT_NE(kb, 0) << runtime_.LastErrorText();
            EXPECT_EQ(Fields(kb), c.fields);
            EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
            DBDK_FileClose(kb, 0);
            continue;
        }
        EXPECT_EQ(kb, 0);
        EXPECT_EQ(runtime_.LastError(), kHostErrorServer);
        EXPECT_NE(runtime_.LastErrorText().find("matches neither"), std::string::npos) << runtime_.LastErrorText();
        EXPECT_TRUE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
        std::ifstream kept(ints_ / "kb.int");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), intText);
        // The user keeps the old file, which matches the table now, and
        // removes the note.
        std::filesystem::remove(ints_ / ".kvx_end_kb.int");
        kb = OpenKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        EXPECT_EQ(Fields(kb), 3);
        DBDK_FileClose(kb, 0);
    }
}

// An End whose commit's answer is lost is learned by every open of its
// table: by the table's name (any case, with or without ".int"), the new
// table's ".int" waiting with its note in the folder of the open path it
// was made in, not the first; and under another name of the same server (a
// login by host name learns the note of a login by address). An End that
// changed nothing the server holds (a field's relation), whose transaction
// the server forgot, places its ".int": the table matches it as well as the
// old one.
TEST_F(LostAnswers, ALostEndIsLearnedByNameAndUnderAnotherNameOfTheServer) {
    // New tables are made in the first folder of the open path; a program
    // of another open path finds them in its second.
    const std::filesystem::path first = root_ / "first";
    std::filesystem::create_directories(first);
    const auto lostEnd = [&](int32_t handle) {
        proxy_.DropAnswerFrom("COMMIT");
        proxy_.RefuseConnections(true);
        const Answer answer = Raised([&] { DBDK_StructureEnd(handle, 0, nullptr, nullptr); });
        proxy_.RefuseConnections(false);
        EXPECT_TRUE(proxy_.Cut());
        EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
    };
    const char* names[] = {"kn1", "KN2", "kn3.int"};
    for (int i = 0; i < 3; ++i) {
        const std::string table = "kn" + std::to_string(i + 1);
        SCOPED_TRACE(names[i]);
        runtime_.SetOpenPath(first.string() + ";" + ints_.string());
        int32_t fresh = -runtime_.AllocateHandle();
        handles_.push_back(-fresh);
        DBDK_StructureStart(&fresh, "KVX_PG");
        DBDK_AttributeSetString(fresh, 0, 0, kvx_test::kPhysicalName, table.c_str(), 1);
        DBDK_AttributeSetString(fresh, 0, 0, 136, ("SCHEMA=" + schema_).c_str(), 1);
        const int32_t name = DBDK_FieldCreate(fresh, 0);
        DBDK_AttributeSetString(fresh, name, 0, kvx_test::kFieldName, "name", 1);
        DBDK_AttributeSetNumeric(fresh, name, 0, kvx_test::kFieldLength, 20, 1);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        lostEnd(fresh);
        DBDK_StructureAbort(fresh);
        const std::filesystem::path note = first / (".kvx_end_" + table + ".int");
        EXPECT_TRUE(std::filesystem::exists(note));
        runtime_.SetOpenPath(ints_.string() + ";" + first.string());
        runtime_.ClearError();
        int32_t h = 0;
        Open(names[i], &h);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_TRUE(std::filesystem::exists(first / (table + ".int")));
        EXPECT_FALSE(std::filesystem::exists(note));
        if (runtime_.LastError() == 0) DBDK_FileClose(h, 0);
    }

    // kb.int names no server: it opens on the login there is.
    MakeKb();
    std::ofstream(ints_ / "kb.int") << "DRIVER_NAME KVX_PG\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
                                    << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME kb\nNUMBER_DF_FIELDS 3\n";
    LoseEndDroppingNote();
    DBDK_Logout("");
    runtime_.ClearError();
    kvx_test::LoginDriver("localhost", database_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    int32_t kb = OpenKb();
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    EXPECT_EQ(Fields(kb), 2);
    EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));

    // A relation set, the transaction forgotten.
    int32_t edit = kb;
    DBDK_StructureStart(&edit, "KVX_PG");
    DBDK_AttributeSetNumeric(kb, 1, 0, 205, 7, 1);
    DBDK_AttributeSetNumeric(kb, 1, 0, 206, 1, 1);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    {
        struct Forget {
            Forget() { SetForgetNotedTransactions(true); }
            ~Forget() { SetForgetNotedTransactions(false); }
        } forget;
        lostEnd(kb);
        DBDK_FileClose(kb, 0);
        EXPECT_TRUE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
        kb = OpenKb();
    }
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    EXPECT_EQ(DBDK_AttributeGetNumeric(kb, 1, 0, 205, 0), 7);
    EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
    DBDK_FileClose(kb, 0);
}

// The End of an edit whose End lost its commit's answer, on the same
// handle, learns the lost one first: committed by the server, the change is
// this program's own, never "another program's", and it is not made twice.
TEST_F(LostAnswers, ASecondEndAfterALostAnswerLearnsTheFirst) {
    MakeKb();
    const int32_t kb = OpenKb();
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    int32_t edit = kb;
    DBDK_StructureStart(&edit, "KVX_PG");
    DBDK_FieldDelete(kb, 3);
    proxy_.DropAnswerFrom("COMMIT");
    proxy_.RefuseConnections(true);
    const Answer lost = Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); });
    proxy_.RefuseConnections(false);
    EXPECT_TRUE(proxy_.Cut());
    EXPECT_EQ(lost.error, kHostErrorConnectionLost) << lost.text;
    const Answer again = Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); });
    EXPECT_EQ(again.error, kHostErrorServer) << again.text;
    EXPECT_NE(again.text.find("The earlier End of table kb"), std::string::npos) << again.text;
    EXPECT_EQ(again.text.find("another program"), std::string::npos) << again.text;
    EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
    // The edit is over and the table closed: nothing writes the old file back.
    EXPECT_EQ(runtime_.FileData(kb), nullptr);
    const int32_t reopened = OpenKb();
    ASSERT_NE(reopened, 0) << runtime_.LastErrorText();
    EXPECT_EQ(Fields(reopened), 2);
    DBDK_FileClose(reopened, 0);
}

// Another user's file named like an End's note (in a shared folder whose
// sticky bit keeps it from being replaced) is left alone: the End notes
// under its user's own name beside it, and the next open learns that note.
TEST_F(LostAnswers, AnotherUsersFileNamedLikeTheNoteIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    MakeKb();
    const std::filesystem::path planted = ints_ / ".kvx_end_kb.int";
    std::ofstream(planted) << "another user's\n";
    ASSERT_EQ(chown(planted.c_str(), 54321, 54321), 0);
    LoseEndDroppingNote();
    const std::filesystem::path own = ints_ / (".kvx_end_kb.int~" + std::to_string(geteuid()));
    EXPECT_TRUE(std::filesystem::exists(own));
    const int32_t kb = OpenKb();
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    EXPECT_EQ(Fields(kb), 2);
    DBDK_FileClose(kb, 0);
    EXPECT_FALSE(std::filesystem::exists(own));
    std::ifstream kept(planted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "another user's\n");
}

// A program that logs in by the automatic login learns an End's lost
// answer at its first open: the note is asked about once the open's login
// is made.
TEST_F(LostAnswers, TheFirstOpenAfterTheAutomaticLoginLearnsALostEnd) {
    MakeKb();
    LoseEndDroppingNote();
    DBDK_Logout("");
    ASSERT_EQ(FindServerLogin(kHost), nullptr);
    kvx_test::ScriptedDialogs* dialogs = kvx_test::ScriptedDialogs::Install();
    const kvx_test::Server server;
    dialogs->Type(kIdUser, server.user).Type(kIdPassword, server.password).Type(kIdDatabase, database_);
    dialogs->Type(kIdPort, std::to_string(proxy_.Port())).Enter();
    g_ConfigSettings.ServiceMode = false;
    g_DriverSettings.m_SuppressPopups = false;
    const int32_t kb = OpenKb();
    SetDialogPresenter(nullptr);
    ASSERT_NE(kb, 0) << runtime_.LastErrorText();
    EXPECT_NE(FindServerLogin(kHost), nullptr);
    EXPECT_EQ(Fields(kb), 2);
    EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
    DBDK_FileClose(kb, 0);
}

// Notes and temporaries planted beside an ".int" (a name leading out of the
// folder, a link, a second name of a file elsewhere, another table's
// definition, another user's files, an id that is text, one the server
// has not given yet or one it no longer knows), opened inside the
// program's transaction: no file
// outside the folder is touched, the ".int" stays as it was, the table
// opens, and the program's work commits.
TEST_F(LostAnswers, PlantedNotesNeverTouchOtherFilesNorTheProgramsWork) {
    admin_.Exec("create table " + T("kb") + " (\"RECNUM\" bigserial primary key, name varchar(20), qty int)");
    const auto header = [&](const std::string& table) {
        return "DRIVER_NAME KVX_PG\nSERVER_NAME " + std::string(kHost) + "\nDB_NAME " + database_ + "\nSCHEMA_NAME " +
               schema_ + "\nPG_NAMESPACE " + schema_ + "\nTABLE_NAME " + table + "\nNUMBER_DF_FIELDS 2\n";
    };
    const std::string intText = header("kb");
    const std::filesystem::path outside = root_ / "outside";
    std::filesystem::create_directories(outside);
    const std::filesystem::path victim = outside / "victim.txt";
    const std::string committed = admin_.Value("select txid_current()");
    admin_.Exec("begin");
    const std::string aborted = admin_.Value("select txid_current()");
    admin_.Exec("rollback");
    const bool root = geteuid() == 0;
    enum class Plant { kPlain, kLink, kHardLink, kOtherUser };
    const struct Case {
        const char* name;
        std::string temporary;  // as the note names it
        Plant plant;
        std::string text;  // the temporary's
        std::string id;
        bool forgotten = false;  // the server no longer knows the id
    } cases[] = {
        {"a name out of the folder", ".kvx_int_1_/../../outside/victim.txt", Plant::kPlain, "", committed},
        {"a name out of the folder, rolled back", ".kvx_int_1_/../../outside/victim.txt", Plant::kPlain, "", aborted},
        {"a link", ".kvx_int_1_aaaaaa", Plant::kLink, "", committed},
        {"a second name", ".kvx_int_1_bbbbbb", Plant::kHardLink, "", committed},
        {"another table", ".kvx_int_1_cccccc", Plant::kPlain, header("pk"), committed},
        {"another user's", ".kvx_int_1_dddddd", Plant::kOtherUser, header("kb"), committed},
        {"an id of text", ".kvx_int_1_eeeeee", Plant::kPlain, header("kb"), "x'; select 1; --"},
        {"an id in the future", ".kvx_int_1_ffffff", Plant::kPlain, header("kb"), "99999999999"},
        {"an id the server forgot", ".kvx_int_1_gggggg", Plant::kPlain, header("kb"), committed, true},
    };
    int id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant == Plant::kOtherUser && !root) continue;
        std::ofstream(victim) << "victim";
        std::ofstream(ints_ / "kb.int") << intText;
        const std::filesystem::path temporary = ints_ / c.temporary;
        if (c.plant == Plant::kLink) std::filesystem::create_symlink(victim, temporary);
        if (c.plant == Plant::kHardLink) std::filesystem::create_hard_link(victim, temporary);
        if (!c.text.empty()) std::ofstream(temporary) << c.text;
        const std::filesystem::path note = ints_ / ".kvx_end_kb.int";
        std::ofstream(note) << c.id << "\n" << kHost << "\n" << c.temporary << "\n";
        if (c.plant == Plant::kOtherUser) {
            ASSERT_EQ(chown(note.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
        }
        SetForgetNotedTransactions(c.forgotten);
        const int32_t pk = OpenTable("pk", 2);
        DBDK_TransactionStart();
        DBDK_FileClear(pk);
        Put(pk, 1, std::to_string(++id));
        DBDK_RecordSave(pk);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        runtime_.ClearError();
        int32_t kb = 0;
        Open((ints_ / "kb.int").string(), &kb);
        SetForgetNotedTransactions(false);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }).error, 0);
        EXPECT_EQ(Count("pk where id = " + std::to_string(id)), "1");
        std::ifstream read(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), "victim");
        std::ifstream kept(ints_ / "kb.int");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), intText);
        EXPECT_FALSE(std::filesystem::is_symlink(ints_ / "kb.int"));
        if (kb) DBDK_FileClose(kb, 0);
        std::error_code ignored;
        if (c.temporary.find('/') == std::string::npos) std::filesystem::remove(temporary, ignored);
        std::filesystem::remove(note, ignored);
    }
}

// The object model on a login through the relay: a command of each type
// whose bracket's commit answer is lost is told unknown and ran once; lost
// in the statement, inside the bracket, the server rolled the bracket back,
// but what the statement did outside it (a sequence, another database) may
// stay: told unknown as well, and never run again.
class LostAnswersObjects : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        ASSERT_NE(proxy_.Port(), 0);
        schema_ = kvx_test::UniqueName("kvx_v13_lo_");
        const std::string s = schema_ + ".";
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create table " + s + "calls (n int)");
        admin_.Exec("create function " + s + "pin(inout n integer) language plpgsql as $$ begin insert into " + s +
                    "calls values (n); n := n + 1; end $$");
        admin_.Exec("create procedure " + s + "pput(x integer) language sql as $$insert into " + s +
                    "calls values (x)$$");
        kvx_test::Server server;
        uint32_t port = proxy_.Port();
        ASSERT_TRUE(api_.Login("127.0.0.1", server.user.c_str(), server.password.c_str(), server.database.c_str(),
                               &port))
            << api_.m_ErrorText;
        g_ESqlInterface->AttachDatabase(&api_);
    }
    void TearDown() override {
        g_ESqlInterface->DetachDatabase();
        api_.Logout(true);
        if (admin_.Ok() && !schema_.empty()) admin_.Exec("drop schema " + schema_ + " cascade");
    }
    std::unique_ptr<CESqlCommand> Command(const std::string& text, ESQL_COMMAND_TYPE type) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(kvx::automation::ToUtf16(text));
        command->SetCommandType(type);
        return command;
    }
    std::string Calls() {
        return admin_.Value("select string_agg(n::text, ',' order by n) from " + schema_ + ".calls", "");
    }

    kvx_test::CuttingProxy proxy_;
    kvx_test::Admin admin_;
    CPgSqlApi api_;
    std::string schema_;
};

TEST_F(LostAnswersObjects, CommandsAreNeverRunTwice) {
    const struct Case {
        const char* name;
        std::string text;
        ESQL_COMMAND_TYPE type;
        const char* tag;
        const char* kept;   // after the lost run
        const char* calls;  // after the next run
    } cases[] = {
        {"statement, commit lost", "insert into " + schema_ + ".calls values (951)", ESQL_COMMAND_TYPE_ESQL,
         "COMMIT", "951", "951"},
        {"statement, its answer lost", "insert into " + schema_ + ".calls values (952)", ESQL_COMMAND_TYPE_ESQL,
         "INSERT", "", "952"},
        {"function", schema_ + ".pin(integer)", ESQL_COMMAND_TYPE_SF, "COMMIT", "953", "953"},
        {"procedure", schema_ + ".pput(integer)", ESQL_COMMAND_TYPE_SP, "COMMIT", "954", "954"},
    };
    int32_t value = 952;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_.Exec("truncate " + schema_ + ".calls");
        auto command = Command(c.text, c.type);
        command->Prepare();
        if (c.type != ESQL_COMMAND_TYPE_ESQL) ++value;
        // An INOUT argument takes the routine's output: set again for each run.
        const auto setValue = [&] {
            if (c.type == ESQL_COMMAND_TYPE_ESQL) return;
            kvx_test::Variant v;
            v.v.vt = VT_I4;
            v.v.lVal = value;
            command->GetParameter(0)->SetValue(v.v);
        };
        setValue();
        proxy_.DropAnswerFrom(c.tag);
        const std::string thrown = kvx_test::Thrown([&] { command->Execute(); });
        EXPECT_TRUE(proxy_.Cut()) << "the relay never saw " << c.tag;
        EXPECT_NE(thrown.find(kUnknown), std::string::npos) << thrown;
        EXPECT_EQ(Calls(), c.kept);
        // The next run works on a connection made again.
        admin_.Exec("truncate " + schema_ + ".calls");
        setValue();
        EXPECT_EQ(kvx_test::Thrown([&] { command->Execute(); }), "<nothing thrown>");
        EXPECT_EQ(Calls(), c.calls);
    }
}

}  // namespace

// A backend terminated while the login is idle: the program's next call
// finds the end before its work leaves, so the work runs once on a
// connection made again and the answer is done. An update, a new record and
// CALL_DRIVER 3 on the road of one round trip, a few times over. (A
// termination that crosses a call on its way, or lands while it runs, may
// have let the server do part of the work: that call is never run again and
// never answered done, SessionLoss.WorkTerminatedWhileItRunsNeverRunsAgain.)
TEST_F(LostAnswers, WorkRightAfterATerminationRunsOnce) {
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        admin_.Exec("truncate " + T("calls"));
        runtime_.ClearError();
        DBDK_FileClear(pk);
        Put(pk, 1, "1");
        DBDK_RecordFind(pk, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        TerminateIdle();
        Put(pk, 2, "s" + std::to_string(round));
        Answer answer = Raised([&] { DBDK_RecordSave(pk); });
        EXPECT_EQ(answer.error, 0) << answer.text;
        TerminateIdle();
        DBDK_FileClear(pk);
        Put(pk, 1, std::to_string(100 + round));
        answer = Raised([&] { DBDK_RecordSave(pk); });
        EXPECT_EQ(answer.error, 0) << answer.text;
        TerminateIdle();
        Driver(1, nullptr, ("insert into " + T("mark") + " values (" + std::to_string(round) + ")").c_str());
        answer = Raised([&] { Driver(3); });
        EXPECT_EQ(answer.error, 0) << answer.text;
        EXPECT_EQ(Calls(), "INSERT mark,INSERT pk,UPDATE pk");
        if (HasFailure()) break;
    }
}

namespace {

// What the End's hook runs as the End reaches its commit.
std::function<void()> g_atEndCommit;

void RunAtEndCommit(EndStep step) {
    if (step == EndStep::kBeforeCommit && g_atEndCommit) g_atEndCommit();
}

// The flat functions, step by step: a statement opened, prepared and run,
// its failure the text they keep; closed by the caller.
struct FlatStatement {
    explicit FlatStatement(const std::string& text) {
        EXPECT_EQ(ESqlOpenCommand(&id), 0);
        EXPECT_EQ(ESqlSetStatement(id, text.c_str()), 0);
        if (ESqlPrepareStatement(id, 0) != 0 || ESqlExecuteStatement(id, 0) != 0) {
            const char* why = nullptr;
            ESqlGetLastError(id, &why);
            answer.error = kHostErrorServer;
            answer.text = why ? why : "<none>";
        }
    }
    void Close() { EXPECT_EQ(ESqlCloseStatement(id), 0); }
    int32_t id = -1;
    Answer answer;
};

Answer Flat(const std::string& text) {
    FlatStatement statement(text);
    statement.Close();
    return statement.answer;
}

// The program's transaction of embedded SQL loses its connection where the
// answer is not needed: the DEALLOCATE of a statement it closes (a flat
// statement, an object command). The server rolled the transaction back:
// no later statement of it runs on its own, its commit fails, and nothing
// of it is kept.
TEST_F(LostAnswers, ATransactionWhoseCloseLostItsAnswerIsNeverSplit) {
    const auto insert = [&](int n) { return "insert into " + T("mark") + " values (" + std::to_string(n) + ")"; };
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "an object command" : "a flat statement");
        admin_.Exec("truncate " + T("mark") + ", " + T("calls"));
        ASSERT_EQ(Flat("begin").error, 0);
        ASSERT_EQ(Flat(insert(1)).error, 0);
        if (objects) {
            std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
            command->SetCommandText(kvx::automation::ToUtf16(insert(2)));
            EXPECT_EQ(kvx_test::Thrown([&] { command->Execute(); }), "<nothing thrown>");
            proxy_.DropAnswerFrom("DEALLOCATE");
            command.reset();
        } else {
            FlatStatement x(insert(2));
            EXPECT_EQ(x.answer.error, 0) << x.answer.text;
            proxy_.DropAnswerFrom("DEALLOCATE");
            x.Close();
        }
        EXPECT_TRUE(proxy_.Cut());
        const Answer y = Flat(insert(3));
        EXPECT_NE(y.error, 0);
        EXPECT_NE(y.text.find("lost"), std::string::npos) << y.text;
        const Answer commit = Flat("commit");
        EXPECT_NE(commit.error, 0);
        EXPECT_NE(commit.text.find("rolled"), std::string::npos) << commit.text;
        EXPECT_EQ(Count("mark"), "0");
        EXPECT_EQ(Calls(), "");
        EXPECT_EQ(Flat(insert(4)).error, 0);
        EXPECT_EQ(Count("mark"), "1");
    }
}

// The commit of a transaction the program began with its own SQL, whose
// answer is lost, on each road (the flat functions, CALL_DRIVER 22 and 3,
// an object command):
// the transaction's id came before it, so the server is asked what became
// of it and the answer is what it did. A server that cannot be reached then
// leaves the outcome unknown, never "rolled back".
TEST_F(LostAnswers, ACommitOfTheProgramsSqlWhoseAnswerIsLostIsLearned) {
    const auto run22 = [&](const std::string& text) {
        return Raised([&] {
            Driver(22, nullptr, text.c_str(), 0);
            Driver(22, nullptr, nullptr, 5);
        });
    };
    const auto run3 = [&](const std::string& text) {
        return Raised([&] {
            Driver(1, nullptr, text.c_str());
            Driver(3);
        });
    };
    const auto run120 = [](const std::string& text) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(kvx::automation::ToUtf16(text));
        Answer answer;
        answer.text = kvx_test::Thrown([&] { command->Execute(); });
        if (answer.text == "<nothing thrown>")
            answer.text.clear();
        else
            answer.error = kHostErrorServer;
        return answer;
    };
    const struct Road {
        const char* name;
        std::function<Answer(const std::string&)> run;
    } roads[] = {{"flat functions", [](const std::string& text) { return Flat(text); }},
                 {"id 22", run22},
                 {"id 3", run3},
                 {"objects", run120}};
    int n = 20;
    for (const Road& road : roads) {
        for (bool reachable : {true, false}) {
            SCOPED_TRACE(std::string(road.name) + (reachable ? ", learned" : ", unknown"));
            const std::string row = std::to_string(++n);
            ASSERT_EQ(Flat("begin").error, 0);
            ASSERT_EQ(Flat("insert into " + T("mark") + " values (" + row + ")").error, 0);
            proxy_.DropAnswerFrom("COMMIT");
            proxy_.RefuseConnections(!reachable);
            const Answer commit = road.run("commit");
            proxy_.RefuseConnections(false);
            EXPECT_TRUE(proxy_.Cut());
            EXPECT_EQ(Count("mark where n = " + row), "1");
            if (reachable) {
                EXPECT_EQ(commit.error, 0) << commit.text;
            } else {
                EXPECT_NE(commit.error, 0);
                EXPECT_NE(commit.text.find(kUnknown), std::string::npos) << commit.text;
                EXPECT_EQ(commit.text.find("rolled"), std::string::npos) << commit.text;
            }
            // Nothing is left open or marked lost: the next statement runs.
            EXPECT_EQ(road.run("insert into " + T("mark") + " values (-" + row + ")").error, 0);
            EXPECT_EQ(Count("mark where n = -" + row), "1");
        }
    }
}

}  // namespace

// A session the server ended before the commit ran: the server rolled the
// transaction back, and the commit (the program's, and a structure End's)
// says so, never that the outcome is unknown. The backend is terminated
// while the transaction waits for its commit (its end already lies on the
// socket when the commit is due), or it ends itself in the question about
// the transaction's id that goes out with the commit, as when a termination
// crosses the commit on its way: the server answers that question with its
// FATAL and never reads the commit behind it. The End leaves the table as it
// was, no note and no new ".int"; the next commit and End work.
TEST_F(LostAnswers, ACommitWhoseSessionEndedBeforeItRanIsAnsweredRolledBack) {
    AnswerTheIdQuestionWith("bigint language plpgsql as $$ begin perform pg_terminate_backend(pg_backend_pid()); "
                            "perform pg_sleep(30); return null; end $$");
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    const auto expectRolledBack = [](const Answer& answer) {
        EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
        EXPECT_EQ(answer.text.find(kUnknown), std::string::npos) << answer.text;
        EXPECT_EQ(answer.text.find("may have"), std::string::npos) << answer.text;
        EXPECT_NE(answer.text.find("rolled the transaction back"), std::string::npos) << answer.text;
    };
    int id = 40;
    for (bool terminated : {true, false}) {
        SCOPED_TRACE(terminated ? "terminated while waiting for the commit" : "ended in the commit's question");
        // The program's transaction.
        const std::string one = std::to_string(++id);
        DBDK_TransactionStart();
        DBDK_FileClear(pk);
        Put(pk, 1, one);
        DBDK_RecordSave(pk);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        if (terminated)
            TerminateIdle();
        else
            PutTheSchemaFirst();
        expectRolledBack(Raised([] { DBDK_TransactionCommit(); }));
        EXPECT_EQ(Count("pk where id = " + one), "0");
        EXPECT_EQ(api_->GetTransactionDepth(), 0);
        DBDK_TransactionStart();
        DBDK_FileClear(pk);
        Put(pk, 1, one);
        DBDK_RecordSave(pk);
        EXPECT_EQ(Raised([] { DBDK_TransactionCommit(); }).error, 0);
        EXPECT_EQ(Count("pk where id = " + one), "1");

        // A structure End that adds a field.
        MakeKb();
        int32_t kb = OpenKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        if (!terminated) PutTheSchemaFirst();
        int32_t edit = kb;
        DBDK_StructureStart(&edit, "KVX_PG");
        const auto addCode = [&] {
            const int32_t added = DBDK_FieldCreate(kb, 0);
            DBDK_AttributeSetString(kb, added, 0, kvx_test::kFieldName, "code", 1);
            DBDK_AttributeSetNumeric(kb, added, 0, kvx_test::kFieldLength, 5, 1);
        };
        addCode();
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        if (terminated) g_atEndCommit = [&] { TerminateIdle(); };
        SetEndStepHook(&RunAtEndCommit);
        const Answer end = Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); });
        SetEndStepHook(nullptr);
        g_atEndCommit = nullptr;
        expectRolledBack(end);
        EXPECT_EQ(admin_.Value("select string_agg(attname, ',' order by attnum) from pg_attribute where attrelid = '" +
                               T("kb") + "'::regclass and attnum > 0 and not attisdropped"),
                  "RECNUM,name,qty,note");
        EXPECT_FALSE(std::filesystem::exists(ints_ / ".kvx_end_kb.int"));
        DBDK_StructureAbort(kb);
        DBDK_FileClose(kb, 0);
        kb = OpenKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        EXPECT_EQ(Fields(kb), 3);
        edit = kb;
        DBDK_StructureStart(&edit, "KVX_PG");
        addCode();
        EXPECT_EQ(Raised([&] { DBDK_StructureEnd(kb, 0, nullptr, nullptr); }).error, 0);
        kb = OpenKb();
        ASSERT_NE(kb, 0) << runtime_.LastErrorText();
        EXPECT_EQ(Fields(kb), 4);
        DBDK_FileClose(kb, 0);
    }
}

// The question about the transaction's id that goes out with the commit is
// refused on a live session (here a function of the program's search path
// raises): the server skipped the commit and holds the transaction open and
// aborted. The commit fails saying that it was rolled back, and the session
// holds no transaction after it: the next save is kept.
TEST_F(LostAnswers, ACommitWhoseIdQuestionIsRefusedLeavesNoTransaction) {
    AnswerTheIdQuestionWith("bigint language plpgsql as $$ begin raise exception 'no id'; end $$");
    const int32_t pk = OpenTable("pk", 2);
    ASSERT_FALSE(HasFailure());
    DBDK_TransactionStart();
    PutTheSchemaFirst();
    DBDK_FileClear(pk);
    Put(pk, 1, "61");
    DBDK_RecordSave(pk);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const Answer commit = Raised([] { DBDK_TransactionCommit(); });
    EXPECT_NE(commit.error, 0);
    EXPECT_NE(commit.text.find("rolled back"), std::string::npos) << commit.text;
    EXPECT_EQ(Count("pk where id = 61"), "0");
    EXPECT_EQ(api_->GetTransactionDepth(), 0);
    EXPECT_EQ(PQtransactionStatus(api_->CurrentState()->connection), PQTRANS_IDLE);
    DBDK_FileClear(pk);
    Put(pk, 1, "62");
    const Answer save = Raised([&] { DBDK_RecordSave(pk); });
    EXPECT_EQ(save.error, 0) << save.text;
    EXPECT_EQ(Count("pk where id = 62"), "1");
}

// A commit whose backend ended in it (as in a crash, the commit record never
// written): the transaction's id, asked after the reconnect, is one the
// server calls "in the future", as when its id counter came back behind the
// id after the crash. No transaction of that id ever committed: the commit
// is answered rolled back, not unknown. The backend ends itself at the
// commit (a deferred trigger), and the id the driver takes comes from a
// function of the program's search path that hands out one ahead.
TEST_F(LostAnswers, ACommitWhoseIdIsInTheFutureIsAnsweredRolledBack) {
    admin_.Exec("create table " + T("dk") + " (id int primary key)");
    admin_.Exec("create function " + T("end_at_commit") +
                "() returns trigger language plpgsql as $$ begin perform pg_terminate_backend(pg_backend_pid()); "
                "perform pg_sleep(30); return null; end $$");
    admin_.Exec("create constraint trigger ended after insert on " + T("dk") +
                " deferrable initially deferred for each row execute function " + T("end_at_commit") + "()");
    AnswerTheIdQuestionWith("bigint language sql as 'select txid_current() + 1000000000'");
    const int32_t dk = OpenTable("dk", 1);
    ASSERT_FALSE(HasFailure());
    DBDK_TransactionStart();
    PutTheSchemaFirst();
    DBDK_FileClear(dk);
    Put(dk, 1, "7");
    DBDK_RecordSave(dk);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const Answer answer = Raised([] { DBDK_TransactionCommit(); });
    EXPECT_NE(answer.error, 0);
    EXPECT_EQ(answer.text.find(kUnknown), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("rolled the transaction back"), std::string::npos) << answer.text;
    EXPECT_EQ(Count("dk"), "0");
    EXPECT_EQ(api_->GetTransactionDepth(), 0);
    // The next save works on the connection made again.
    admin_.Exec("drop trigger ended on " + T("dk"));
    DBDK_FileClear(dk);
    Put(dk, 1, "8");
    EXPECT_EQ(Raised([&] { DBDK_RecordSave(dk); }).error, 0);
    EXPECT_EQ(Count("dk"), "1");
}

// Emptying a table (zerofile) whose TRUNCATE answer is lost. The TRUNCATE
// runs in a transaction (the program's, or, outside one, the emptying's
// own, which takes its lock first): the server rolled it back with the
// connection, and the driver, asking on the connection made again, finds
// the rows still there: 4245, the rows and the sequence as they were.
TEST_F(LostAnswers, AnEmptyingWhoseAnswerIsLostIsLearned) {
    admin_.Exec("insert into " + T("rnt") + " (v) values ('a'), ('b'), ('c')");
    const int32_t rnt = OpenTable("rnt", 1);
    ASSERT_FALSE(HasFailure());
    const auto newRecord = [&](const std::string& v) {
        DBDK_FileClear(rnt);
        Put(rnt, 1, v);
        return Raised([&] { DBDK_RecordSave(rnt); });
    };

    DBDK_TransactionStart();
    Answer answer = DropAnswer("TRUNCATE", [&] { DBDK_FileDeleteAllRecords(rnt); });
    EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
    Raised([] { DBDK_TransactionAbort(); });
    EXPECT_EQ(Count("rnt"), "3");
    EXPECT_EQ(newRecord("d").error, 0);
    EXPECT_EQ(admin_.Value("select max(recnum) from " + T("rnt")), "4");

    answer = DropAnswer("TRUNCATE", [&] { DBDK_FileDeleteAllRecords(rnt); });
    EXPECT_EQ(answer.error, kHostErrorConnectionLost) << answer.text;
    EXPECT_EQ(Count("rnt"), "4");
    EXPECT_EQ(newRecord("e").error, 0);
    EXPECT_EQ(admin_.Value("select string_agg(recnum::text, ',' order by recnum) from " + T("rnt")), "1,2,3,4,5");
}
