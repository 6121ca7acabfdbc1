// The driver transaction over two logins on two databases, run in this
// process against the real server: what a second connection sees after a
// commit and an abort, refusals per login, a begin that fails part-way, the
// scripting mode, switched-off and lost logins, the open files' state, and
// a transaction that lost part of its work on one login (a save refused
// for a duplicate key or a lock time-out) or whose commit one server
// refused after the other had committed.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "support/driver_test_support.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::UniqueName;
using kvx_test::WriteSavedPort;

std::vector<int32_t> Numbers(const std::vector<kvxhost::RaisedError>& errors) {
    std::vector<int32_t> numbers;
    for (const kvxhost::RaisedError& e : errors) numbers.push_back(e.number);
    return numbers;
}

class TransactionsServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        registry_ = ::testing::TempDir() + UniqueName("kvx_d1_txreg_");
        WriteSavedPort(registry_);
        setenv("KVX_REGISTRY_ROOT", registry_.c_str(), 1);
        g_LoaderGlobals = kvxhost::Runtime::Table();

        for (std::string* database : {&databaseA_, &databaseB_}) {
            *database = UniqueName("kvx_d1_tx_");
            admin_.Value("create database " + *database + " template template0");
            Admin(*database).Value("create table t (id int)");
        }
        // Two logins of one server under two names, newest (B) first.
        for (auto [server, database] : {std::pair{host_, databaseA_}, std::pair{other_, databaseB_}})
            DBDK_Login((server + "//" + database).c_str(), Env("PGUSER", "postgres").c_str(),
                       Env("PGPASSWORD", "").c_str());
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        a_ = FindServerLogin(host_.c_str());
        b_ = FindServerLogin(other_.c_str());
        ASSERT_TRUE(a_ && b_);
        ASSERT_EQ(FirstServerLogin(), b_);
    }
    void TearDown() override {
        g_DriverSettings.m_ScriptingMode = false;
        g_DriverSettings.m_AutoReconnect = true;
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        unsetenv("KVX_REGISTRY_ROOT");
        for (const std::string& database : {databaseA_, databaseB_})
            if (!database.empty()) admin_.Value("drop database if exists " + database + " with (force)");
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }

    static PGconn* Connection(CServerLogin* login) {
        auto* api = static_cast<CPgSqlApi*>(login->dbms);
        return api->CurrentState() ? api->CurrentState()->connection : nullptr;
    }
    // A change through the login's own connection, as a save will make it.
    static void Insert(CServerLogin* login, int id) {
        PGresult* result = PQexec(Connection(login), ("insert into t values (" + std::to_string(id) + ")").c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(Connection(login));
        PQclear(result);
    }
    std::string Visible(const std::string& database) { return Admin(database).Value("select count(*) from t"); }
    static bool InServerTransaction(CServerLogin* login) {
        return PQtransactionStatus(Connection(login)) == PQTRANS_INTRANS;
    }
    void Clear() {
        runtime_.ClearError();
        runtime_.ClearErrorLog();
    }

    kvxhost::Runtime runtime_;
    Admin admin_;
    std::string registry_, databaseA_, databaseB_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string other_ = "127.0.0.1";
    CServerLogin* a_ = nullptr;
    CServerLogin* b_ = nullptr;
};

TEST_F(TransactionsServer, CommitMakesBothChangesVisible) {
    Clear();
    DBDK_TransactionStart();
    EXPECT_EQ(a_->transactionDepth, 1);
    EXPECT_EQ(b_->transactionDepth, 1);
    Insert(a_, 1);
    Insert(b_, 2);
    EXPECT_EQ(Visible(databaseA_), "0");
    EXPECT_EQ(Visible(databaseB_), "0");
    DBDK_TransactionCommit();
    EXPECT_TRUE(runtime_.Errors().empty());
    EXPECT_EQ(Visible(databaseA_), "1");
    EXPECT_EQ(Visible(databaseB_), "1");
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
}

TEST_F(TransactionsServer, AbortUndoesBoth) {
    Clear();
    DBDK_TransactionStart();
    Insert(a_, 1);
    Insert(b_, 2);
    DBDK_TransactionAbort();
    EXPECT_TRUE(runtime_.Errors().empty());
    EXPECT_EQ(Visible(databaseA_), "0");
    EXPECT_EQ(Visible(databaseB_), "0");
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_FALSE(InServerTransaction(a_));
    EXPECT_FALSE(InServerTransaction(b_));
}

TEST_F(TransactionsServer, RefusalsArePerLogin) {
    Clear();
    DBDK_TransactionStart();
    Insert(a_, 1);
    DBDK_TransactionStart();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{4143, 4143}));
    EXPECT_TRUE(InServerTransaction(a_)) << "the open transaction is untouched";
    Clear();
    DBDK_TransactionCommit();
    EXPECT_TRUE(runtime_.Errors().empty());
    EXPECT_EQ(Visible(databaseA_), "1");

    DBDK_TransactionCommit();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{4232, 4232}));
    Clear();
    DBDK_TransactionAbort();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{4232, 4232}));

    // A login whose transactions are switched off takes no part and is not
    // told off for ending what it never began.
    static_cast<CPgSqlApi*>(b_->dbms)->SetStrictTransactions(false);
    Clear();
    DBDK_TransactionStart();
    EXPECT_EQ(b_->transactionDepth, 0);
    EXPECT_FALSE(InServerTransaction(b_));
    EXPECT_TRUE(InServerTransaction(a_));
    DBDK_TransactionCommit();
    DBDK_TransactionCommit();
    EXPECT_EQ(Numbers(runtime_.Errors()), std::vector<int32_t>{4232});
}

TEST_F(TransactionsServer, BeginThatFailsPartWayLeavesNoLoginInside) {
    g_DriverSettings.m_AutoReconnect = false;
    // The wait lets A's end reach its socket before the begin.
    admin_.Value("select pg_terminate_backend(" + std::to_string(static_cast<CPgSqlApi*>(a_->dbms)->BackendPid()) +
                 ", 5000)");
    Clear();
    DBDK_TransactionStart();  // B begins first, then A fails
    ASSERT_FALSE(runtime_.Errors().empty());
    EXPECT_EQ(runtime_.Errors().back().number, 4245) << runtime_.Errors().back().text;
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
    EXPECT_EQ(b_->dbms->GetTransactionDepth(), 0);
    EXPECT_FALSE(InServerTransaction(b_));
    Insert(b_, 1);  // outside any transaction now
    EXPECT_EQ(Visible(databaseB_), "1");
}

// A table opened lazily is read at its first use. Another program renames
// it first: the transaction's begin and commit, which use none of its
// rows, neither read it nor fail because of it. Before, the begin raised
// the table's error and still began: the program, told the begin failed,
// never ended the transaction, and every later begin was refused with 4143.
TEST_F(TransactionsServer, ATableThatCanNoLongerBeReadFailsNoBeginOrCommit) {
    std::vector<int32_t> handles;
    const auto openLazily = [&] {
        g_DriverSettings.m_LazyOpenMode = true;
        kvx_test::OpenDriverFile(runtime_, "//" + host_ + "/" + databaseA_ + "*public*t=1", handles);
        g_DriverSettings.m_LazyOpenMode = false;
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        Admin(databaseA_).Exec("alter table t rename to t_gone");
    };
    for (bool atBegin : {true, false}) {
        SCOPED_TRACE(atBegin ? "renamed before the begin" : "renamed before the commit");
        Clear();
        if (atBegin) openLazily();
        DBDK_TransactionStart();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        EXPECT_EQ(a_->transactionDepth, 1);
        Insert(b_, 1);
        if (!atBegin) openLazily();
        Clear();
        DBDK_TransactionCommit();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        EXPECT_EQ(Visible(databaseB_), "1");
        EXPECT_EQ(a_->transactionDepth, 0);
        EXPECT_FALSE(InServerTransaction(a_));
        Clear();
        DBDK_TransactionStart();
        DBDK_TransactionAbort();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        Admin(databaseA_).Exec("alter table t_gone rename to t");
        Admin(databaseB_).Exec("delete from t");
    }
    for (int32_t handle : handles) {
        DBDK_FileClose(handle, 0);
        runtime_.ReleaseHandle(handle);
    }
}

// A record saved with a column left to the server's default holds that
// value unread; the begin keeps the record buffer for an abort and reads it
// then. When that read fails (here the table was renamed by another
// program; at the end of an outage, a refused connection) the program is
// told, and the begin must have begun nothing: a program told that its
// begin failed never ends the transaction, and every later begin would be
// refused with 4143 while its saves went into a transaction never
// committed.
TEST_F(TransactionsServer, ABeginThatRaisedAnErrorBeginsNothing) {
    Admin(databaseA_).Exec("create table d (id int primary key, made varchar(10) not null default 'x')");
    std::vector<int32_t> handles;
    const int32_t handle = kvx_test::OpenDriverFile(runtime_, "//" + host_ + "/" + databaseA_ + "*public*d=2", handles);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    DBDK_FileClear(handle);
    DBDK_FieldPutString(handle, 1, "1", 0, 1);
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    Admin(databaseA_).Exec("alter table d rename to d_gone");
    Clear();
    DBDK_TransactionStart();  // B begins first, then A's record is read
    ASSERT_FALSE(runtime_.Errors().empty()) << "the record was read at the begin";
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
    EXPECT_EQ(a_->dbms->GetTransactionDepth(), 0);
    EXPECT_EQ(b_->dbms->GetTransactionDepth(), 0);
    EXPECT_FALSE(InServerTransaction(a_));
    EXPECT_FALSE(InServerTransaction(b_));
    // The program goes on as after any failed begin.
    Admin(databaseA_).Exec("alter table d_gone rename to d");
    Clear();
    DBDK_TransactionStart();
    EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
    EXPECT_EQ(a_->transactionDepth, 1);
    Insert(b_, 1);
    DBDK_TransactionAbort();
    EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
    EXPECT_EQ(Visible(databaseB_), "0");
    for (int32_t h : handles) {
        DBDK_FileClose(h, 0);
        runtime_.ReleaseHandle(h);
    }
}

// A new record whose save failed (a check refused it, a duplicate key, an
// insert whose connection was lost) has no row: the begin reads nothing of
// it. It had read the column left to the server's default by the record's
// key, which named other rows (more than one, or the row the duplicate key
// belongs to), and failed every begin until the buffer was cleared.
TEST_F(TransactionsServer, ABeginAfterAFailedSaveOfANewRecordReadsNothing) {
    Admin(databaseA_).Exec("create table nk (k int, n int check (n > 0), made varchar(10) not null default 'server')");
    Admin(databaseA_).Exec("insert into nk values (1, 1, 'one'), (1, 2, 'two')");
    Admin(databaseA_).Exec("create table pk (id int primary key, made varchar(10) not null default 'server')");
    Admin(databaseA_).Exec("insert into pk values (1, 'one')");
    std::vector<int32_t> handles;
    const std::string prefix = "//" + host_ + "/" + databaseA_ + "*public*";
    const int32_t keyless = kvx_test::OpenDriverFile(runtime_, prefix + "nk=3", handles);
    const int32_t keyed = kvx_test::OpenDriverFile(runtime_, prefix + "pk=2", handles);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    struct Case {
        const char* name;
        int32_t handle;
        const char* table;
        int32_t field;    // the field the save is refused for
        const char* bad;  // its refused value, then the one saved
        const char* good;
    };
    for (const Case& c : {Case{"refused by a check, key shared", keyless, "nk", 2, "-1", "3"},
                          Case{"refused as a duplicate key", keyed, "pk", 1, "1", "2"}}) {
        SCOPED_TRACE(c.name);
        DBDK_FileClear(c.handle);
        DBDK_FieldPutString(c.handle, 1, "1", 0, 1);
        DBDK_FieldPutString(c.handle, c.field, c.bad, 0, static_cast<int32_t>(std::strlen(c.bad)));
        Clear();
        DBDK_RecordSave(c.handle);
        EXPECT_FALSE(runtime_.Errors().empty());
        Clear();
        DBDK_TransactionStart();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        EXPECT_EQ(a_->transactionDepth, 1);
        DBDK_TransactionAbort();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        // The record is still the new one: saved, it takes the default.
        Clear();
        DBDK_FieldPutString(c.handle, c.field, c.good, 0, static_cast<int32_t>(std::strlen(c.good)));
        DBDK_RecordSave(c.handle);
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.LastErrorText();
        EXPECT_EQ(Admin(databaseA_).Value(std::string("select count(*) from ") + c.table + " where made = 'server'"),
                  "1");
    }
    for (int32_t h : handles) {
        DBDK_FileClose(h, 0);
        runtime_.ReleaseHandle(h);
    }
}

TEST_F(TransactionsServer, ScriptingModeSendsNothing) {
    g_DriverSettings.m_ScriptingMode = true;
    Clear();
    DBDK_TransactionStart();
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_FALSE(InServerTransaction(a_));
    DBDK_TransactionCommit();
    DBDK_TransactionAbort();
    EXPECT_TRUE(runtime_.Errors().empty());
}

// A's connection is gone and the server ended its transaction with it: B
// must not commit its part alone.
TEST_F(TransactionsServer, LostLoginEndsItsTransactionWith16493) {
    Clear();
    DBDK_TransactionStart();
    Insert(b_, 2);
    a_->dbms->Logout(true);  // its connection is gone
    DBDK_TransactionCommit();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{16493, 25000}));
    EXPECT_NE(runtime_.Errors().back().text.find("was rolled back"), std::string::npos);
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
    EXPECT_FALSE(InServerTransaction(b_));
    EXPECT_EQ(Visible(databaseB_), "0");
    Clear();
    DBDK_TransactionAbort();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{4232, 16493}));
}

// A program's records on both logins: table k (id primary key, name) in
// each database, opened by direct name, written by the save entry point.
class TransactionOverLogins : public TransactionsServer {
protected:
    void SetUp() override {
        TransactionsServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const std::string& database : {databaseA_, databaseB_})
            Admin(database).Exec("create table k (id int4 primary key, name varchar(10))");
        for (auto [login, server, database] :
             {std::tuple{a_, host_, databaseA_}, std::tuple{b_, other_, databaseB_}}) {
            const int32_t handle =
                kvx_test::OpenDriverFile(runtime_, "//" + server + "/" + database + "*public*k=2", handles_);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            ASSERT_EQ(static_cast<CDriverFile*>(runtime_.FileData(handle))->login, login);
            (login == a_ ? fileA_ : fileB_) = handle;
        }
    }
    void TearDown() override {
        for (int32_t handle : handles_) {
            DBDK_FileClose(handle, 0);
            runtime_.ReleaseHandle(handle);
        }
        TransactionsServer::TearDown();
    }
    // Saves a new record; the error it raised, 0 for none.
    uint16_t Save(int32_t handle, int id) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        const std::string text = std::to_string(id);
        DBDK_FieldPutString(handle, 1, text.c_str(), 0, static_cast<int32_t>(text.size()));
        DBDK_FieldPutString(handle, 2, "mine", 0, 4);
        DBDK_RecordSave(handle);
        return runtime_.LastError();
    }
    std::string Rows(const std::string& database) {
        return Admin(database).Value("select coalesce(string_agg(id || ':' || name, ',' order by id), '') from k");
    }

    std::vector<int32_t> handles_;
    int32_t fileA_ = 0, fileB_ = 0;
};

// Each login saves a record; one of the saves is refused and its login's
// server transaction is gone (ended and begun anew by the driver). The
// commit must then keep nothing: every login is rolled back and the
// program is told so with 25000. Both orders matter: the logins are
// committed newest (B) first.
TEST_F(TransactionOverLogins, ARefusedSaveRollsBackEveryLogin) {
    struct Case {
        const char* name;
        bool failOnB;
        bool lockTimeout;  // else a duplicate key
    };
    for (const Case& c : {Case{"duplicate on B", true, false}, Case{"duplicate on A", false, false},
                          Case{"lock time-out on B", true, true}, Case{"lock time-out on A", false, true}}) {
        SCOPED_TRACE(c.name);
        CServerLogin* failing = c.failOnB ? b_ : a_;
        const std::string& failingDatabase = c.failOnB ? databaseB_ : databaseA_;
        for (const std::string& database : {databaseA_, databaseB_}) Admin(database).Exec("delete from k");
        // Another program holds key 7 in a transaction of its own, or has
        // committed it.
        Admin holder(failingDatabase);
        if (c.lockTimeout) {
            PQclear(PQexec(Connection(failing), "set lock_timeout = '300ms'"));
            holder.Exec("begin");
        }
        holder.Exec("insert into k values (7, 'theirs')");

        Clear();
        DBDK_TransactionStart();
        ASSERT_EQ(Save(c.failOnB ? fileA_ : fileB_, 1), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Save(c.failOnB ? fileB_ : fileA_, 2), 0) << runtime_.LastErrorText();
        const uint16_t refused = Save(c.failOnB ? fileB_ : fileA_, 7);
        EXPECT_NE(refused, 0);
        if (!c.lockTimeout) {
            EXPECT_EQ(refused, 28) << runtime_.LastErrorText();
        } else {
            EXPECT_NE(runtime_.LastErrorText().find("lock timeout"), std::string::npos) << runtime_.LastErrorText();
        }
        Clear();
        DBDK_TransactionCommit();
        ASSERT_FALSE(runtime_.Errors().empty()) << "the commit must not pass for a whole transaction";
        EXPECT_EQ(runtime_.Errors().back().number, 25000);
        const std::string text = runtime_.Errors().back().text;
        EXPECT_NE(text.find("was rolled back"), std::string::npos) << text;
        EXPECT_NE(text.find(failing->serverName), std::string::npos) << text;
        if (c.lockTimeout) holder.Exec("rollback");

        // Nothing of the transaction is on either server.
        EXPECT_EQ(Rows(c.failOnB ? databaseA_ : databaseB_), "");
        EXPECT_EQ(Rows(failingDatabase), c.lockTimeout ? "" : "7:theirs");
        for (CServerLogin* login : {a_, b_}) {
            EXPECT_EQ(login->transactionDepth, 0);
            EXPECT_EQ(login->dbms->GetTransactionDepth(), 0);
            EXPECT_FALSE(InServerTransaction(login));
        }
        PQclear(PQexec(Connection(failing), "reset lock_timeout"));

        // The next transaction is whole again.
        Clear();
        DBDK_TransactionStart();
        ASSERT_EQ(Save(fileA_, 3), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Save(fileB_, 4), 0) << runtime_.LastErrorText();
        DBDK_TransactionCommit();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.Errors().back().text;
        const std::string theirs = c.lockTimeout ? "" : ",7:theirs";
        EXPECT_EQ(Rows(databaseA_), "3:mine" + (c.failOnB ? "" : theirs));
        EXPECT_EQ(Rows(databaseB_), "4:mine" + (c.failOnB ? theirs : ""));
    }
}

// A change the driver refuses itself (a put into a column the server
// computes; an update or delete that reached no row, another program having
// deleted it) fails the transaction as a change the server refuses does:
// the commit keeps nothing on either login and says so with 25000.
TEST_F(TransactionOverLogins, AChangeTheDriverRefusesFailsTheTransactionAsTheServersDo) {
    Admin(databaseA_).Exec("create table gk (id int4 primary key, name varchar(10),"
                           " g int4 generated always as (id * 2) stored)");
    const int32_t generated =
        kvx_test::OpenDriverFile(runtime_, "//" + host_ + "/" + databaseA_ + "*public*gk=3", handles_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const auto findOld = [&] {
        Admin(databaseA_).Exec("insert into k values (5, 'old')");
        runtime_.ClearError();
        DBDK_FileClear(fileA_);
        DBDK_FieldPutString(fileA_, 1, "5", 0, 1);
        DBDK_RecordFind(fileA_, static_cast<CDriverFile*>(runtime_.FileData(fileA_))->primaryIndex, kFindEQ);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        // Another program deletes the row the program has found.
        Admin(databaseA_).Exec("delete from k where id = 5");
    };
    struct Case {
        const char* name;
        std::function<void()> before;  // outside the transaction
        std::function<void()> refused;
    };
    const Case cases[] = {
        {"a put into a computed column", [] {},
         [&] {
             DBDK_FileClear(generated);
             DBDK_FieldPutString(generated, 1, "3", 0, 1);
             DBDK_FieldPutString(generated, 3, "9", 0, 1);
             DBDK_RecordSave(generated);
         }},
        {"an update of a row another program deleted", findOld,
         [&] {
             DBDK_FieldPutString(fileA_, 2, "new", 0, 3);
             DBDK_RecordSave(fileA_);
         }},
        {"a delete of a row another program deleted", findOld, [&] { DBDK_RecordDelete(fileA_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& database : {databaseA_, databaseB_}) Admin(database).Exec("delete from k");
        ASSERT_NO_FATAL_FAILURE(c.before());
        Clear();
        DBDK_TransactionStart();
        ASSERT_EQ(Save(fileB_, 1), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Save(generated, 2), 0) << runtime_.LastErrorText();
        runtime_.ClearError();
        c.refused();
        EXPECT_NE(runtime_.LastError(), 0) << "the change passed";
        Clear();
        DBDK_TransactionCommit();
        ASSERT_FALSE(runtime_.Errors().empty()) << "the commit must not pass for a whole transaction";
        EXPECT_EQ(runtime_.Errors().back().number, 25000);
        EXPECT_NE(runtime_.Errors().back().text.find("was rolled back"), std::string::npos)
            << runtime_.Errors().back().text;
        EXPECT_EQ(Rows(databaseA_), "");
        EXPECT_EQ(Rows(databaseB_), "");
        EXPECT_EQ(Admin(databaseA_).Value("select count(*) from gk"), "0");
        for (CServerLogin* login : {a_, b_}) EXPECT_EQ(login->transactionDepth, 0);

        // The next transaction is whole again.
        Clear();
        DBDK_TransactionStart();
        ASSERT_EQ(Save(fileA_, 3), 0) << runtime_.LastErrorText();
        DBDK_TransactionCommit();
        EXPECT_TRUE(runtime_.Errors().empty()) << runtime_.Errors().back().text;
        EXPECT_EQ(Rows(databaseA_), "3:mine");
    }
}

// B commits first; A's server then refuses its commit (its connection is
// gone). What B committed cannot be taken back without a two-phase commit:
// the error names the login that committed, so the program can tell.
TEST_F(TransactionOverLogins, CommitRefusedAfterAnotherCommittedNamesIt) {
    g_DriverSettings.m_AutoReconnect = false;
    Clear();
    DBDK_TransactionStart();
    ASSERT_EQ(Save(fileA_, 1), 0) << runtime_.LastErrorText();
    ASSERT_EQ(Save(fileB_, 2), 0) << runtime_.LastErrorText();
    // Ended before the commit leaves (the wait lets its end reach A's
    // socket): A's server surely rolled back, and the error says so.
    admin_.Value("select pg_terminate_backend(" + std::to_string(static_cast<CPgSqlApi*>(a_->dbms)->BackendPid()) +
                 ", 5000)");
    Clear();
    DBDK_TransactionCommit();
    ASSERT_FALSE(runtime_.Errors().empty());
    const std::string text = runtime_.Errors().back().text;
    EXPECT_NE(text.find(std::string("committed on ") + b_->serverName), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string("committed on ") + a_->serverName), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("rolled back on ") + a_->serverName), std::string::npos) << text;
    EXPECT_EQ(Rows(databaseA_), "");
    EXPECT_EQ(Rows(databaseB_), "2:mine");
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
}

TEST_F(TransactionsServer, OpenFilesFollowTheTransaction) {
    const int32_t handle = 11;
    CDriverFile* file = AllocateDriverFile();
    file->fileHandle = handle;
    file->committedState = 1;
    kvxhost::Runtime::Table()->SetFileData(handle, file);
    LinkLoginFile(a_, file);
    CDriverFile* readOnly = AllocateDriverFile();  // fileMode bit 1: finds never lock
    readOnly->fileHandle = handle + 1;
    readOnly->fileMode = 2;
    kvxhost::Runtime::Table()->SetFileData(handle + 1, readOnly);
    LinkLoginFile(a_, readOnly);

    DBDK_TransactionStart();
    EXPECT_EQ(file->lockRows, 1);
    EXPECT_EQ(readOnly->lockRows, 0);
    EXPECT_EQ(file->committedState, 0);
    a_->recordDeleted = 1;  // as a delete inside the transaction leaves it
    file->rowLocked = 1;
    DBDK_TransactionCommit();
    EXPECT_EQ(file->lockRows, 0);
    EXPECT_EQ(file->rowLocked, 0);
    EXPECT_EQ(file->committedState, 1);
    EXPECT_EQ(file->closeCursorsPending, 1);
    EXPECT_EQ(b_->firstFile, nullptr);

    DBDK_TransactionStart();
    EXPECT_EQ(a_->recordDeleted, 0) << "a new transaction starts clean";
    EXPECT_EQ(file->lockRows, 1);
    DBDK_TransactionAbort();
    EXPECT_EQ(file->lockRows, 0);

    for (CDriverFile* f : {file, readOnly}) {
        kvxhost::Runtime::Table()->ReleaseFileData(f->fileHandle);
        UnlinkLoginFile(f);
        FreeDriverFile(f);
    }
}

}  // namespace
