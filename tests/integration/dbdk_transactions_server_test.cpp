// The driver transaction over two logins on two databases, run in this
// process against the real server: what a second connection sees after a
// commit and an abort, refusals per login, a begin that fails part-way, the
// scripting mode, switched-off and lost logins, and the open files' state.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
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
        return api->m_CurrentState ? api->m_CurrentState->connection : nullptr;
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
    static_cast<CPgSqlApi*>(b_->dbms)->m_StrictTransactions = 0;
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
    admin_.Value("select pg_terminate_backend(" + std::to_string(static_cast<CPgSqlApi*>(a_->dbms)->m_BackendPid) +
                 ")");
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

TEST_F(TransactionsServer, LostLoginEndsItsTransactionWith16493) {
    Clear();
    DBDK_TransactionStart();
    a_->dbms->Logout(true);  // its connection is gone
    DBDK_TransactionCommit();
    EXPECT_EQ(Numbers(runtime_.Errors()), std::vector<int32_t>{16493});
    EXPECT_EQ(a_->transactionDepth, 0);
    EXPECT_EQ(b_->transactionDepth, 0);
    Clear();
    DBDK_TransactionAbort();
    EXPECT_EQ(Numbers(runtime_.Errors()), (std::vector<int32_t>{4232, 16493}));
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
