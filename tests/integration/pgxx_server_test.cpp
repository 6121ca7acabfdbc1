// The embedded-SQL libpq wrapper against the real server: failures as
// exceptions (also of a connection the server ended), fresh GUID statement
// names freed with their last owner, parameters typed by the server, and the
// transaction bracket around one statement.
#include <libpq-fe.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "esql/pgxx.h"
#include "esql/pgxx_value.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

class Pgxx : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        conn_ = PQconnectdb("");
        ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        connection_ = std::make_shared<pgxx::Connection>([this] { return conn_; });
    }
    void TearDown() override {
        connection_.reset();
        if (conn_) PQfinish(conn_);
    }
    std::string Value(const char* sql) {
        pgxx::Result result = pgxx::ExecQuery(*connection_, sql);
        return PQntuples(result.get()) ? PQgetvalue(result.get(), 0, 0) : "";
    }
    int PreparedCount(const std::string& name) {
        return std::stoi(Value(("select count(*) from pg_prepared_statements where name = '" + name + "'").c_str()));
    }

    Admin admin_;
    PGconn* conn_ = nullptr;
    pgxx::ConnectionPtr connection_;
};

std::string ThrownText(const std::function<void()>& work) {
    try {
        work();
    } catch (const pgxx::Exception& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

TEST_F(Pgxx, FailuresBecomeExceptionsAlsoAfterTheServerEndedTheConnection) {
    EXPECT_EQ(Value("select 'a' || 'b'"), "ab");
    EXPECT_NE(ThrownText([&] { Value("selec 1"); }).find("syntax error"), std::string::npos);

    pgxx::QueryParams params(2);
    params.AddText("4");
    params.AddText("x");
    pgxx::Result result = pgxx::ExecQuery(*connection_, "select $1::int * 2, $2::text", &params);
    EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "8");
    EXPECT_STREQ(PQgetvalue(result.get(), 0, 1), "x");

    auto prepared = pgxx::PreparedStatement::Prepare(connection_, "select 1");
    admin_.Value("select pg_terminate_backend(" + std::to_string(PQbackendPID(conn_)) + ")");
    const std::string first = ThrownText([&] { Value("select 1"); });
    EXPECT_NE(first, "<nothing thrown>");
    EXPECT_NE(first, "Lost connection to the database server");
    EXPECT_EQ(ThrownText([&] { Value("select 1"); }), "Lost connection to the database server");
    // The deallocation of a statement on the broken connection is swallowed.
    EXPECT_NO_THROW(prepared.reset());
}

TEST_F(Pgxx, EveryPreparedStatementHasItsOwnGuidNameUntilItsLastOwnerGoes) {
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    auto a = pgxx::PreparedStatement::Prepare(connection_, "select $1::int + $2::int");
    auto b = pgxx::PreparedStatement::Prepare(connection_, "select $1::int + $2::int");
    EXPECT_TRUE(std::regex_match(a->Name(), form)) << a->Name();
    EXPECT_NE(a->Name(), b->Name());
    const std::string name = a->Name();
    EXPECT_EQ(PreparedCount(name), 1);

    ASSERT_EQ(a->Parameters().size(), 2u);
    EXPECT_EQ(a->Parameters()[0]->TypeOid(), 23u);
    a->Parameters()[0]->SetText("2", false);
    a->Parameters()[1]->SetText("3", false);
    EXPECT_STREQ(PQgetvalue(a->Execute().get(), 0, 0), "5");
    a->Parameters()[1]->SetNull();
    EXPECT_TRUE(PQgetisnull(a->Execute().get(), 0, 0));

    // A failed execution keeps the previous result.
    pgxx::Result kept = a->GetResult();
    a->Parameters()[1]->SetText("x", false);
    EXPECT_THROW(a->Execute(), pgxx::Exception);
    EXPECT_EQ(a->GetResult(), kept);

    auto owner = a;
    a.reset();
    EXPECT_EQ(PreparedCount(name), 1);
    owner.reset();
    EXPECT_EQ(PreparedCount(name), 0);

    // A failing prepare throws the server's text and leaves nothing behind.
    const std::string before = Value("select count(*) from pg_prepared_statements");
    EXPECT_NE(ThrownText([&] { pgxx::PreparedStatement::Prepare(connection_, "select * from no_such_table_x"); })
                  .find("no_such_table_x"),
              std::string::npos);
    EXPECT_EQ(Value("select count(*) from pg_prepared_statements"), before);

    // A wrapped result runs nothing.
    auto wrapped = pgxx::PreparedStatement::Wrap(connection_, pgxx::ExecQuery(*connection_, "select 1"));
    EXPECT_EQ(wrapped->Execute(), nullptr);
    EXPECT_NE(wrapped->GetResult(), nullptr);
}

TEST_F(Pgxx, ConnectionWithoutOpenerThrows) {
    pgxx::Connection empty(nullptr);
    EXPECT_THROW(empty.Get(), std::bad_function_call);
}

// Which texts the bracket leaves bare, and where it sends "start
// transaction": seen from inside the work as the connection's state.
TEST_F(Pgxx, TransactionBracketTable) {
    struct Case {
        const char* text;
        bool inDriverTransaction;
        bool bracketed;
    } cases[] = {
        {"select 1", false, true},
        {"VACUUM FULL t", false, false},
        {"vacuum", false, false},
        {"  vacuum", false, true},
        {"Create Database x", false, false},
        {"create  database x", false, true},
        {"select 1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pgxx::TransactionBracket::IsExempt(c.text), !c.bracketed && !c.inDriverTransaction);
        PGTransactionStatusType during = PQTRANS_UNKNOWN;
        pgxx::TransactionBracket bracket(*connection_, c.text, [&] { return c.inDriverTransaction; });
        bracket.Run([&] { during = PQtransactionStatus(conn_); });
        EXPECT_EQ(during, c.bracketed ? PQTRANS_INTRANS : PQTRANS_IDLE);
        EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_IDLE);
    }
}

TEST_F(Pgxx, TransactionBracketCommitsOrRollsBack) {
    const std::string table = UniqueName("kvx_pgxx_");
    const std::string create = "create table " + table + " (id int)";
    auto bracket = [&](const std::string& text, bool driver) {
        return pgxx::TransactionBracket(*connection_, text, [driver] { return driver; });
    };

    // Outside a transaction a failure rolls back and the connection is usable afterwards.
    EXPECT_THROW(bracket(create, false).Run([&] {
        Value(create.c_str());
        Value("select 1/0");
    }),
                 pgxx::Exception);
    EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_IDLE);
    EXPECT_EQ(Value(("select to_regclass('" + table + "') is null").c_str()), "t");

    bracket(create, false).Run([&] { Value(create.c_str()); });
    EXPECT_EQ(admin_.Value("select to_regclass('" + table + "') is not null"), "t");

    // VACUUM runs bare; with leading blanks it is bracketed, the server
    // refuses it, and the bracket rolls back.
    bracket("vacuum " + table, false).Run([&] { Value(("vacuum " + table).c_str()); });
    EXPECT_NE(ThrownText([&] {
                  bracket("  vacuum " + table, false).Run([&] { Value(("  vacuum " + table).c_str()); });
              }).find("VACUUM"),
              std::string::npos);
    EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_IDLE);

    // Inside a driver transaction nothing is sent: the failed transaction the
    // program opened stays for the program to end.
    Value("begin");
    EXPECT_THROW(bracket("select 1/0", true).Run([&] { Value("select 1/0"); }), pgxx::Exception);
    EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_INERROR);
    Value("rollback");
    admin_.Exec("drop table " + table);
}

}  // namespace
