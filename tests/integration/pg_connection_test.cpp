// The login's connections against the real server: the connection text, one
// connection per database with exactly one current, server errors mapped to
// DataFlex numbers, lost connections and the restart of a failed
// transaction.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pg/connection_calls.h"
#include "pg/connection_manager.h"
#include "model/error_record.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/trace.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::Server;
using kvx_test::UniqueName;

// A database of its own, dropped with every connection to it.
class ScratchDatabase {
public:
    // Creates the database at once; the referenced Admin must outlive this object because the
    // destructor drops the database through it.
    explicit ScratchDatabase(Admin& admin) : admin_(admin), name_(UniqueName("kvx_m1b_db_")) {
        admin_.Value("create database " + name_);
    }
    // with (force) ends any connection still open on the database, so the drop does not wait for a
    // manager the test left open.
    ~ScratchDatabase() { admin_.Value("drop database if exists " + name_ + " with (force)"); }
    const std::string& Name() const { return name_; }

private:
    Admin& admin_;
    std::string name_;
};

// A null state runs the statement on the state the wrapper is attached to, which the calls with
// nullptr below rely on; the single value is copied into the returned string.
std::string CurrentDatabase(CPgConnection& wrapper, CConnectionState* state) {
    PGresult* result = wrapper.Execute("select current_database()", state);
    return PQgetvalue(result, 0, 0);
}

// Waits (bounded) until the backend no longer exists.
void Terminate(Admin& admin, CConnectionState* state) {
    // With a timeout of 5000 ms the server waits for the backend to end, and "t" means it did.
    int pid = PQbackendPID(state->connection);
    EXPECT_EQ(admin.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
}

// Each test builds its own managers against the server described by server_; admin_ is a separate
// connection for setup and for ending backends.
class PgConnections : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << PQerrorMessage(admin_.Raw());
    }
    // Opens or reuses the entry for the database and makes it current; a failure throws a
    // CDBMSException, which the tests collect with kvx_test::Caught.
    CConnectionState* Open(CConnectionManager& manager, const std::string& database) {
        return manager.OpenDatabase(database.c_str(), server_.host.c_str(), server_.user.c_str(),
                                    server_.password.c_str(), server_.port);
    }
    Server server_;
    Admin admin_;
};

TEST_F(PgConnections, ConnectionTextQuotesEveryValue) {
    EXPECT_EQ(BuildConnectionText("h", "5432", "d", "u", "p", -1),
              "host='h' port='5432' dbname='d' user='u' password='p' ");
    EXPECT_EQ(BuildConnectionText("h", "5432", "d", "u", "", 0),
              "host='h' port='5432' dbname='d' user='u' password='' ");
    EXPECT_EQ(BuildConnectionText("h", "5432", "d", "u", "it's\\", 15),
              "host='h' port='5432' dbname='d' user='u' password='it\\'s\\\\' connect_timeout=15 ");

    // libpq reads every value back exactly and finds no keyword in it.
    const char* hostile[] = {"' host=elsewhere", "x\\' port='1", "a b=c", "\\", "'", "dbname=other"};
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        // The hostile text goes in as database, user and password at once.
        std::string text = BuildConnectionText("h", "5432", value, value, value, -1);
        char* message = nullptr;
        // libpq answers an array of every option it knows, with val null for each one the text
        // does not set.
        PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
        ASSERT_NE(options, nullptr) << (message ? message : "");
        for (PQconninfoOption* option = options; option->keyword; ++option) {
            std::string keyword = option->keyword;
            const char* got = option->val;
            if (keyword == "host") {
                EXPECT_STREQ(got, "h");
            } else if (keyword == "port") {
                EXPECT_STREQ(got, "5432");
            } else if (keyword == "dbname" || keyword == "user" || keyword == "password") {
                EXPECT_STREQ(got, value);
            } else {
                // Any other keyword holding a value would mean text escaped its quotes.
                EXPECT_EQ(got, nullptr) << keyword;
            }
        }
        PQconninfoFree(options);
    }
}

// Database names shaped like connection text must reach the server as a name, and the working
// first connection must stay untouched.
TEST_F(PgConnections, HostileDatabaseNameStaysADatabaseName) {
    CConnectionManager manager;
    CConnectionState* first = Open(manager, server_.database);
    for (const char* name : {"kvx' host=elsewhere", "kvx\\' port='1"}) {
        SCOPED_TRACE(name);
        CDBMSException error = kvx_test::Caught([&] { Open(manager, name); });
        EXPECT_EQ(error.kind, 3u);
        EXPECT_EQ(error.code, 4245);
        // The server was reached and looked the whole text up as a database.
        EXPECT_NE(std::string(error.description).find(std::string("\"") + name + "\" does not exist"),
                  std::string::npos)
            << error.description;
        // A failed connect changes nothing.
        EXPECT_EQ(manager.EntryCount(), 1);
        EXPECT_EQ(manager.m_CurrentEntry, 0);
        EXPECT_EQ(manager.m_Connection.m_State, first);
        EXPECT_EQ(std::string(manager.m_CurrentDatabase), server_.database);
    }
}

TEST_F(PgConnections, PasswordReachesNeitherErrorTextNorTrace) {
    // The secret holds a quote and a backslash, so it passes through the quoting of the connection
    // text.
    const std::string secret = "S3cr3t-'\\-" + UniqueName("pw");
    const std::string path = ::testing::TempDir() + UniqueName("kvx_m1b_trace_") + ".txt";
    {
        // g_Tracer is global; its sink, switch and level change only under the trace lock.
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.m_MainSink = MakeTraceSink(path.c_str());
        ASSERT_NE(g_Tracer.m_MainSink, nullptr);
        g_Tracer.m_On = true;
        // With tracing on at level 3 into a file, the failed connect's error is expected in that
        // file.
        g_Tracer.m_Level = 3;
    }
    CPgSqlApi api;
    api.SetTrace(&g_Tracer);
    // The connection wrapper has its own trace pointer, set too so its messages reach the same
    // file.
    api.ConnectionManager().m_Connection.m_Trace = &g_Tracer;
    // A role that does not exist fails whatever the server's authentication.
    const std::string user = UniqueName("kvx_no_role_");
    CDBMSException error = kvx_test::Caught([&] {
        api.ConnectionManager().OpenDatabase(server_.database.c_str(), server_.host.c_str(), user.c_str(),
                                             secret.c_str(), server_.port);
    });
    // Recording the error as the login would fills the texts checked below.
    api.setError(error);
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        // The file is read only after the tracer has closed its sink.
        g_Tracer.Close();
    }
    std::ifstream in(path);
    std::stringstream trace;
    trace << in.rdbuf();
    EXPECT_NE(trace.str().find("ERROR: "), std::string::npos) << "the error was traced";
    EXPECT_EQ(trace.str().find(secret), std::string::npos);
    EXPECT_EQ(std::string(api.m_ErrorText).find(secret), std::string::npos);
    EXPECT_EQ(std::string(api.m_LastErrorText).find(secret), std::string::npos);
    EXPECT_EQ(api.m_HostError, 4245);
    std::remove(path.c_str());
}

TEST_F(PgConnections, TwoDatabasesOnOneLoginWithOneCurrent) {
    ScratchDatabase second(admin_);
    CPgSqlApi api;
    CConnectionManager& manager = api.ConnectionManager();

    // PgRoundTripTotal is a process-wide count, so the difference measures this open alone.
    uint64_t before = PgRoundTripTotal();
    CConnectionState* home = Open(manager, server_.database);
    // Connect, the citext look-up and the client encoding.
    EXPECT_EQ(home->roundTrips, 3u);
    EXPECT_EQ(PgRoundTripTotal() - before, 3u);
    api.SetCurrentState(home);
    api.Connection().Attach(home);
    // The schema list read through the first connection is stored on the current entry, home.
    manager.SetSchemaList(api.Connection().GetSchemaList());

    CConnectionState* other = Open(manager, second.Name());
    api.SetCurrentState(other);
    api.Connection().Attach(other);
    EXPECT_EQ(manager.EntryCount(), 2);
    EXPECT_EQ(manager.m_CurrentEntry, 1);
    EXPECT_EQ(std::string(api.GetCurrentDatabaseName()), second.Name());
    EXPECT_EQ(CurrentDatabase(api.Connection(), nullptr), second.Name());
    // The three round trips of opening plus the select two lines above.
    EXPECT_EQ(other->roundTrips, 4u);
    EXPECT_STREQ(api.GetClientEncodingName(nullptr), "UTF8");
    EXPECT_FALSE(api.IsKnownSchema("public")) << "no schema list read on this entry yet";

    // Naming a database again reuses its entry and costs no round trip.
    uint64_t total = manager.RoundTrips();
    EXPECT_EQ(Open(manager, server_.database), home);
    EXPECT_EQ(manager.EntryCount(), 2);
    // Reusing the entry also makes it current again.
    EXPECT_EQ(manager.m_CurrentEntry, 0);
    EXPECT_EQ(manager.RoundTrips(), total);
    api.SetCurrentState(home);
    api.Connection().Attach(home);
    EXPECT_EQ(CurrentDatabase(api.Connection(), nullptr), server_.database);
    EXPECT_TRUE(api.IsKnownSchema("public"));
    EXPECT_FALSE(api.IsKnownSchema("kvx_no_such_schema"));

    // SelectEntry switches by entry number; 2 is past the last of two entries, so it answers null
    // and leaves entry 1 current.
    EXPECT_EQ(manager.SelectEntry(1), other);
    EXPECT_EQ(std::string(manager.m_CurrentDatabase), second.Name());
    EXPECT_EQ(manager.SelectEntry(2), nullptr);
    EXPECT_EQ(manager.m_CurrentEntry, 1);

    // Other entries are found ignoring case, without switching.
    std::string upper = server_.database;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // home is looked up by its upper-case name without becoming current, as the checks below
    // confirm.
    EXPECT_EQ(manager.GetClientEncodingCode(upper.c_str()), PQclientEncoding(home->connection));
    EXPECT_TRUE(api.IsConnectionAlive(upper.c_str()));
    EXPECT_FALSE(api.IsConnectionAlive("kvx_no_such_database"));
    EXPECT_EQ(manager.m_CurrentEntry, 1);
    EXPECT_EQ(manager.m_Connection.m_State, other);

    // Server notices are dropped, not printed.
    testing::internal::CaptureStderr();
    // Dropping a missing sequence makes the server send a notice.
    api.Connection().Execute("drop sequence if exists kvx_no_such_sequence", home);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // CloseAll empties the manager; the API's own pointer is cleared separately, and only then
    // does it report no connection.
    manager.CloseAll();
    api.SetCurrentState(nullptr);
    EXPECT_EQ(manager.EntryCount(), 0);
    EXPECT_EQ(manager.m_CurrentEntry, -1);
    EXPECT_EQ(manager.m_Connection.m_State, nullptr);
    EXPECT_FALSE(api.IsConnected());
}

// other is entry 0 and home is entry 1, the current one; only the non-current connection is ended.
TEST_F(PgConnections, FailureOnAnotherEntryLeavesTheCurrentOneCurrent) {
    ScratchDatabase second(admin_);
    CConnectionManager manager;
    CConnectionState* other = Open(manager, second.Name());
    CConnectionState* home = Open(manager, server_.database);
    ASSERT_EQ(manager.m_CurrentEntry, 1);
    Terminate(admin_, other);

    // BeginAll reaches the lost entry and throws, yet the current entry and the wrapper's state
    // stay on home.
    CDBMSException error = kvx_test::Caught([&] { manager.BeginAll(); });
    EXPECT_EQ(error.code, 4245);
    EXPECT_EQ(manager.m_CurrentEntry, 1);
    EXPECT_EQ(manager.m_Connection.m_State, home);
    // CheckAlive answers CONNECTION_BAD for the ended backend and 0 for home, and checking entry 0
    // does not move the wrapper off home.
    EXPECT_EQ(manager.m_Entries[0].CheckAlive(), CONNECTION_BAD);
    EXPECT_EQ(manager.m_Connection.m_State, home);
    EXPECT_EQ(manager.m_Entries[1].CheckAlive(), 0);
    // The current connection still works and ends its transaction normally.
    EXPECT_EQ(CurrentDatabase(manager.m_Connection, nullptr), server_.database);
    // The rollback brings home's transaction count back to 0.
    manager.m_Connection.RollbackTransaction(home);
    EXPECT_EQ(home->transactionCount, 0);
}

TEST_F(PgConnections, LostConnectionGives4245) {
    CPgSqlApi api;
    CConnectionState* state = Open(api.ConnectionManager(), server_.database);
    api.SetCurrentState(state);
    api.Connection().Attach(state);
    EXPECT_TRUE(api.IsConnectionAlive(nullptr));
    Terminate(admin_, state);

    // The first statement after the loss gets the server's farewell.
    CDBMSException error = kvx_test::Caught([&] { api.Connection().Execute("select 1"); });
    EXPECT_EQ(error.kind, 3u);
    EXPECT_EQ(error.code, 4245);
    // setError puts the same code into both the driver code and the host error.
    api.setError(error);
    EXPECT_EQ(api.m_ErrorCode, 4245);
    EXPECT_EQ(api.m_HostError, 4245);
    EXPECT_FALSE(api.IsConnectionAlive(nullptr));
    // Later ones fail the same way instead of reaching a dead socket.
    EXPECT_EQ(kvx_test::Caught([&] { api.Connection().Execute("select 1"); }).code, 4245);
}

TEST_F(PgConnections, AliveTestNoticesALossItselfFirst) {
    CPgSqlApi api;
    CConnectionState* state = Open(api.ConnectionManager(), server_.database);
    api.SetCurrentState(state);
    api.Connection().Attach(state);
    Terminate(admin_, state);
    // libpq still believes the connection is fine until it talks to the server.
    EXPECT_EQ(PQstatus(state->connection), CONNECTION_OK);
    // libpq's status alone would miss the loss, so the alive test has to reach the server.
    EXPECT_FALSE(api.IsConnectionAlive(nullptr));
}

// Adds a schema with table t holding ids 1 and 2, and a manager opened on the test database.
class PgServerErrors : public PgConnections {
protected:
    void SetUp() override {
        PgConnections::SetUp();
        // After a fatal failure in the base SetUp nothing more is created, and TearDown then sees
        // an empty schema_.
        if (HasFatalFailure()) return;
        schema_ = UniqueName("kvx_m1b_s_");
        admin_.Value("create schema " + schema_);
        admin_.Value("create table " + schema_ + ".t (id int primary key, v int)");
        admin_.Value("insert into " + schema_ + ".t values (1, 0), (2, 0)");
        state_ = Open(manager_, server_.database);
    }
    void TearDown() override {
        // The manager closes first, so no open transaction of the driver holds locks on t while
        // the schema is dropped.
        manager_.CloseAll();
        if (!schema_.empty()) admin_.Value("drop schema " + schema_ + " cascade");
    }
    std::string Table() const { return schema_ + ".t"; }
    // The error a statement raises, recorded as the login would.
    CErrorRecord Record(const std::string& sql) {
        CErrorRecord record;
        // The statement must fail; its exception is recorded into a fresh record just as the API
        // records errors.
        record.setError(kvx_test::Caught([&] { manager_.m_Connection.Execute(sql.c_str(), state_); }));
        return record;
    }
    std::string schema_;
    CConnectionManager manager_;
    CConnectionState* state_ = nullptr;
};

TEST_F(PgServerErrors, ServerErrorsMapToDataFlexNumbers) {
    struct Case {
        std::string sql;
        int32_t expected;
    };
    // A duplicate id 1, a missing table, a missing prepared statement, a missing column, then the
    // same kinds raised by hand with foreign-language texts and chosen SQLSTATEs.
    const Case cases[] = {
        {"insert into " + Table() + " values (1, 5)", 28},
        {"select * from " + schema_ + ".kvx_no_such_table", 25001},
        {"execute kvx_no_such_statement", 25001},
        {"select kvx_no_such_column from " + Table(), 25000},
        // Translated texts: the SQLSTATE is what counts.
        {"do $$ begin raise exception 'Schlüssel doppelt' using errcode = '23505'; end $$", 28},
        {"do $$ begin raise exception 'Relation fehlt' using errcode = '42P01'; end $$", 25001},
        {"do $$ begin raise exception 'Verklemmung' using errcode = '40P01'; end $$", 4202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        CErrorRecord record = Record(c.sql);
        EXPECT_EQ(record.m_HostError, c.expected) << record.m_ErrorText;
        // Server errors carry class 3 and a host error only; m_ErrorCode stays 0.
        EXPECT_EQ(record.m_ErrorClass, 3u);
        EXPECT_EQ(record.m_ErrorCode, 0);
    }
}

TEST_F(PgServerErrors, FailedStatementRestartsTheTransactionAndKeepsTheConnectionUsable) {
    CPgConnection& wrapper = manager_.m_Connection;
    // BeginAll opens a transaction on state_, counted as 1.
    manager_.BeginAll();
    ASSERT_EQ(state_->transactionCount, 1);
    // Row 3 is inserted inside that transaction, before the failure.
    wrapper.Execute(("insert into " + Table() + " values (3, 0)").c_str());

    // Duplicate id 1 fails with 28, as in the previous test.
    CErrorRecord record = Record("insert into " + Table() + " values (1, 0)");
    EXPECT_EQ(record.m_HostError, 28);
    // Still inside a (new) server transaction that accepts statements; the
    // work done before the failure is gone.
    EXPECT_EQ(state_->transactionCount, 1);
    // Two rows means row 3 was lost with the failed transaction.
    EXPECT_STREQ(PQgetvalue(wrapper.Execute(("select count(*) from " + Table()).c_str()), 0, 0), "2");
    // now() is the transaction's start and statement_timestamp() the statement's, so they differ
    // only inside a transaction.
    EXPECT_STREQ(PQgetvalue(wrapper.Execute("select now() = statement_timestamp()"), 0, 0), "f")
        << "a transaction is open";
    wrapper.Execute(("insert into " + Table() + " values (4, 0)").c_str());
    wrapper.CommitTransaction(state_);
    EXPECT_EQ(state_->transactionCount, 0);
    // 1 and 2 from setup and 4 committed; 3 was lost with the failure.
    EXPECT_EQ(admin_.Value("select string_agg(id::text, ',' order by id) from " + Table()), "1,2,4");

    // Outside a transaction a failure leaves none open.
    Record("select * from " + schema_ + ".kvx_no_such_table");
    EXPECT_EQ(state_->transactionCount, 0);
    // PQTRANS_IDLE confirms from libpq that the server has no transaction open.
    EXPECT_EQ(PQtransactionStatus(state_->connection), PQTRANS_IDLE);
}

TEST_F(PgServerErrors, RealDeadlockGives4202) {
    CPgConnection& wrapper = manager_.m_Connection;
    // The driver's connection is the one to notice the deadlock.
    wrapper.Execute("set deadlock_timeout = '100ms'");
    Admin other;
    ASSERT_TRUE(other.Ok());
    other.Value("set deadlock_timeout = '30s'");

    manager_.BeginAll();
    // The driver locks row 1.
    wrapper.Execute(("update " + Table() + " set v = 1 where id = 1").c_str());
    other.Value("begin");
    // The other session locks row 2 inside its own transaction.
    other.Value("update " + Table() + " set v = 2 where id = 2");
    // Sent without waiting, because this update blocks on row 1, held by the driver.
    ASSERT_EQ(PQsendQuery(other.Raw(), ("update " + Table() + " set v = 2 where id = 1").c_str()), 1);
    // Wait (bounded) until the other session waits for the driver's lock.
    const std::string otherPid = std::to_string(PQbackendPID(other.Raw()));
    // Polls up to 100 times at 50 ms, about five seconds, until the other session waits on a lock.
    for (int i = 0; i < 100; ++i) {
        if (admin_.Value("select wait_event_type from pg_stat_activity where pid = " + otherPid) == "Lock") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Row 2 is held by the other session, which waits for row 1: the cycle is closed.
    CErrorRecord record = Record("update " + Table() + " set v = 1 where id = 2");
    EXPECT_EQ(record.m_HostError, 4202) << record.m_ErrorText;
    EXPECT_NE(std::string(record.m_ErrorText).find("deadlock detected"), std::string::npos);

    // The other session goes on once the driver's transaction was rolled back.
    while (PGresult* result = PQgetResult(other.Raw())) {
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    other.Value("commit");
    // The driver's connection is in a fresh transaction and works.
    EXPECT_EQ(state_->transactionCount, 1);
    EXPECT_STREQ(PQgetvalue(wrapper.Execute(("select v from " + Table() + " where id = 1").c_str()), 0, 0), "2");
    wrapper.RollbackTransaction(state_);
}

}  // namespace
