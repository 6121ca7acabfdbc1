// Literals and identifiers built by the driver's text buffers, read back by
// the real server with standard_conforming_strings on and off.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/sql_text.h"
#include "support/pg_env.h"

namespace {

// Opens with an empty connection string, so the server, user and database come from libpq's
// environment variables and defaults; the destructor finishes the handle even when the connection
// failed.
struct PgConn {
    PGconn* conn = nullptr;
    PgConn() { conn = PQconnectdb(""); }
    ~PgConn() { PQfinish(conn); }
    bool Ok() const { return PQstatus(conn) == CONNECTION_OK; }
    // Runs a statement; answers the first value of the first row ("" if none).
    std::string Value(const std::string& sql) {
        PGresult* res = PQexec(conn, sql.c_str());
        // A failed statement fails the test but still answers "", so a check that compares the
        // answer also fails.
        EXPECT_TRUE(PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
            << sql << "\n" << PQerrorMessage(conn);
        std::string v = (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0)
                            ? PQgetvalue(res, 0, 0) : "";
        PQclear(res);
        return v;
    }
};

// Quotes, backslashes, a statement tail and the empty string; each becomes one test instance.
const char* const kHostile[] = {"O'Brien", "a\\b", "x'); drop table t; --", "na\"me",
                                "back\\'slash\\\\quote''", ""};

class Quoting : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(pg_.Ok()) << PQerrorMessage(pg_.conn);
        // The temp table t is the witness: if any quoted text ran as SQL, its "drop table t" would
        // remove it and the final to_regclass checks would answer "f".
        pg_.Value("create temp table t (x int)");
    }
    PgConn pg_;
};

TEST_P(Quoting, LiteralsReadBackExactly) {
    const std::string text = GetParam();
    // Each form is checked under both settings, since whether a backslash escapes in a plain
    // literal depends on standard_conforming_strings.
    for (const char* scs : {"on", "off"}) {
        SCOPED_TRACE(std::string("standard_conforming_strings=") + scs);
        pg_.Value(std::string("set standard_conforming_strings = ") + scs);

        CBuffer whole;
        whole.AppendText("select ");
        whole.AppendLiteral(text.c_str(), 0);
        EXPECT_EQ(pg_.Value(whole.Text()), text) << whole.Text();

        CBuffer counted;
        counted.AppendText("select ");
        counted.AppendLiteral(text.c_str(), static_cast<uint32_t>(text.size()));
        // An empty text gives a count of 0, the same argument the whole form passes, so only
        // non-empty texts are checked here.
        if (!text.empty()) {
            EXPECT_EQ(pg_.Value(counted.Text()), text) << counted.Text();
        }

        for (int extended : {0, 1}) {
            // The escaped literal is heap memory freed with std::free; both values of the extended
            // flag must read back the same text.
            std::unique_ptr<char, decltype(&std::free)> lit(EscapeSqlLiteral(text.c_str(), extended), &std::free);
            ASSERT_NE(lit, nullptr);
            EXPECT_EQ(pg_.Value(std::string("select ") + lit.get()), text) << lit.get();
        }
        EXPECT_EQ(pg_.Value("select " + QuoteSqlLiteral(text)), text) << QuoteSqlLiteral(text);
    }
    // Nothing the text says was run: the table is still there.
    EXPECT_EQ(pg_.Value("select to_regclass('pg_temp.t') is not null"), "t");
}

TEST_P(Quoting, IdentifiersNameExactly) {
    const std::string name = GetParam();
    if (name.empty()) return;  // an empty identifier is not a name
    CBuffer sql;
    sql.AppendText("create temp table ");
    sql.AppendQuoted(name.c_str());
    sql.AppendText(" (");
    sql.AppendQuoted(name.c_str());
    sql.AppendText(" text)");
    pg_.Value(sql.Text());

    SqlTextBuffer buffer{};
    // The buffer records an append failure in its failed flag, which is checked once after all the
    // appends.
    ASSERT_TRUE(SqlTextBufferInit(&buffer, 64));
    siDFSQLAppend(&buffer, "select attname from pg_attribute where attrelid = ");
    siDFSQLAppend(&buffer, "('pg_temp.");
    // The server's own quote_ident rebuilds the name from the escaped literal, so the lookup only
    // works if AppendQuoted above named the table exactly; attnum 1 is the column, which has the
    // same name.
    siDFSQLAppend(&buffer, "' || quote_ident(");
    char* lit = EscapeSqlLiteral(name.c_str(), 0);
    siDFSQLAppend(&buffer, lit);
    std::free(lit);
    siDFSQLAppend(&buffer, "))::regclass and attnum = 1");
    ASSERT_FALSE(buffer.failed);
    EXPECT_EQ(pg_.Value(buffer.data), name);

    SqlTextBufferReset(&buffer);
    siDFSQLAppend(&buffer, "select count(*) from pg_temp.");
    siDFSQLAppendQuoted(&buffer, name.c_str());
    // The table has no rows, so a count of 0 shows that the quoted name found it.
    EXPECT_EQ(pg_.Value(buffer.data), "0");
    SqlTextBufferFree(&buffer);
    // A quoted name inside a literal, as a sequence default names its sequence.
    for (const char* scs : {"on", "off"}) {
        pg_.Value(std::string("set standard_conforming_strings = ") + scs);
        // Identifier quoting nested inside literal quoting, so both escapes must survive together.
        const std::string literal = QuoteSqlLiteral("pg_temp." + QuoteSqlIdentifier(name));
        EXPECT_EQ(pg_.Value("select (" + literal + "::text)::regclass is not null"), "t") << literal;
    }
    EXPECT_EQ(pg_.Value("select to_regclass('pg_temp.t') is not null"), "t");
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, Quoting, ::testing::ValuesIn(kHostile));

}  // namespace
