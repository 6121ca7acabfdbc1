// Whole-table operations against the real server: emptying by TRUNCATE or,
// under replication triggers, by DELETE, with the record-number sequence set
// again; dropping a table with its sequence as one change; names with quotes
// and long multi-byte names reaching the same sequence in every statement;
// and bulk loading by COPY with its failures.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/table_maintenance.h"
#include "runtime/sql_text.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

class TableMaintenance : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_p1_tm_");
        admin_.Exec("create schema " + schema_);
        // Row triggers of a function named like Slony's log one DELETE row
        // each; a TRUNCATE trigger of another name notes the TRUNCATE.
        admin_.Exec("create table " + schema_ + ".log (op text)");
        for (const char* function : {"logtrigger", "notetruncate"})
            admin_.Exec("create function " + schema_ + "." + function + "() returns trigger language plpgsql as $$" +
                        " begin insert into " + schema_ + ".log values (TG_OP); return null; end $$");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
    }
    void TearDown() override {
        api_.Logout(true);
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
    }

    std::string S() const { return QuoteSqlIdentifier(schema_); }
    std::string Q(const std::string& table) const { return S() + "." + QuoteSqlIdentifier(table); }
    // A quoted name as a literal for nextval('...').
    static std::string Literal(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    // A quoted identifier's name.
    static std::string Unquoted(const std::string& quoted) {
        std::string out;
        for (size_t i = 1; i + 1 < quoted.size(); ++i) {
            out += quoted[i];
            if (quoted[i] == '"') ++i;
        }
        return out;
    }

    // A RECNUM table of that name whose default draws from sequence (as the
    // server is given the name), with rows 1..rows.
    void CreateRecnumTable(const std::string& table, const std::string& sequence, int rows,
                           const char* recnumType = "int") {
        admin_.Exec("create sequence " + S() + "." + QuoteSqlIdentifier(sequence));
        admin_.Exec("create table " + Q(table) + " (recnum " + recnumType + " primary key default nextval(" +
                    Literal(S() + "." + QuoteSqlIdentifier(sequence)) + "), name text)");
        if (rows > 0)
            admin_.Exec("insert into " + Q(table) + " (recnum, name) select i, 'n' || i from generate_series(1, " +
                        std::to_string(rows) + ") i");
    }
    CTableDefinition* Open(const std::string& table) {
        const int32_t number = api_.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << api_.m_ErrorText;
        return number > 0 ? api_.FindOpenTable(number) : nullptr;
    }
    std::string Log() {
        return admin_.Value("select coalesce(string_agg(op, ',' order by op), '') from " + schema_ + ".log");
    }
    bool Exists(const std::string& quotedName) {
        return admin_.Value("select to_regclass(" + Literal(quotedName) + ") is not null") == "t";
    }
    // The next value the server hands out for the quoted sequence name.
    std::string NextValue(const std::string& quotedName) {
        return admin_.Value("select nextval(" + Literal(quotedName) + ")");
    }

    // The roads that set a table's record-number sequence back or drop it:
    // whether the driver answered done.
    enum Road { kReset, kEmpty, kEmptyInTransaction, kDrop };
    bool RunRoad(Road road, CTableDefinition* table) {
        switch (road) {
        case kReset: return api_.ResetRecnumSequence(table);
        case kEmpty: return api_.DeleteAllRecords(table);
        case kEmptyInTransaction:
            return api_.BeginTransaction() && api_.DeleteAllRecords(table) && api_.CommitTransaction();
        case kDrop: return api_.DropTable(table);
        }
        return false;
    }

    Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
};

TEST_F(TableMaintenance, EmptiesByDeleteUnderReplicationTriggersElseTruncate) {
    CreateRecnumTable("rep", "rep_dfseq", 3);
    CreateRecnumTable("plain", "plain_dfseq", 2);
    admin_.Exec("create trigger rep_log after delete on " + Q("rep") + " for each row execute function " + schema_ +
                ".logtrigger()");
    admin_.Exec("create trigger plain_note after truncate on " + Q("plain") + " for each statement execute function " +
                schema_ + ".notetruncate()");
    admin_.Value("select setval('" + schema_ + ".rep_dfseq', 50)");
    CTableDefinition* rep = Open("rep");
    CTableDefinition* plain = Open("plain");
    ASSERT_TRUE(rep && plain);

    ASSERT_TRUE(api_.DeleteAllRecords(rep)) << api_.m_ErrorText;
    ASSERT_TRUE(api_.DeleteAllRecords(plain)) << api_.m_ErrorText;
    EXPECT_EQ(Log(), "DELETE,DELETE,DELETE,TRUNCATE");
    EXPECT_EQ(rep->slonyTriggers, 1);
    EXPECT_EQ(plain->slonyTriggers, 0);
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("rep")), "0");
    // The sequence was set back: the next record number is 1.
    EXPECT_EQ(admin_.Value("insert into " + Q("rep") + " (name) values ('again') returning recnum"), "1");

    // The answer is kept with the definition: a trigger added now is not
    // seen, and the table is truncated again.
    admin_.Exec("delete from " + schema_ + ".log");
    admin_.Exec("create trigger plain_log after delete on " + Q("plain") + " for each row execute function " +
                schema_ + ".logtrigger()");
    admin_.Exec("insert into " + Q("plain") + " (name) values ('x')");
    ASSERT_TRUE(api_.DeleteAllRecords(plain)) << api_.m_ErrorText;
    EXPECT_EQ(Log(), "TRUNCATE");
    EXPECT_TRUE(LookForSlony(api_, *rep));
}

// setval is not undone by a rollback: emptying inside a transaction must
// leave the sequence as the rows that come back need it, and after a commit
// the next record is 1 again.
TEST_F(TableMaintenance, EmptyingInsideATransactionKeepsTheSequenceWithTheRows) {
    for (const bool replicated : {false, true}) {
        SCOPED_TRACE(replicated ? "delete" : "truncate");
        const std::string name = replicated ? "txrep" : "txplain";
        CreateRecnumTable(name, name + "_dfseq", 3);
        if (replicated)
            admin_.Exec("create trigger log_rows after delete on " + Q(name) + " for each row execute function " +
                        schema_ + ".logtrigger()");
        admin_.Value("select setval('" + schema_ + "." + name + "_dfseq', 3)");
        CTableDefinition* table = Open(name);
        ASSERT_TRUE(table);

        ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
        ASSERT_TRUE(api_.DeleteAllRecords(table)) << api_.m_ErrorText;
        ASSERT_TRUE(api_.RollbackTransaction()) << api_.m_ErrorText;
        EXPECT_EQ(admin_.Value("select count(*) from " + Q(name)), "3");
        EXPECT_EQ(admin_.Value("insert into " + Q(name) + " (name) values ('after abort') returning recnum"), "4");

        ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
        ASSERT_TRUE(api_.DeleteAllRecords(table)) << api_.m_ErrorText;
        ASSERT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
        EXPECT_EQ(admin_.Value("insert into " + Q(name) + " (name) values ('after commit') returning recnum"), "1");
    }
}

// Other columns of a RECNUM table draw from sequences too (a serial column,
// or a sequence named as the driver names a column's): emptying the table,
// in a transaction or not, sets the record-number sequence back and leaves
// theirs alone.
TEST_F(TableMaintenance, EmptyingSetsTheRecordNumberSequenceNotAnotherColumns) {
    struct Case {
        const char* table;
        const char* column;  // its definition after the table's name
        bool inTransaction;
    };
    const Case cases[] = {
        {"serials", "serial_no bigserial", false},
        {"txserials", "serial_no bigserial", true},
        {"tickets", "serial_no int default nextval('%s_serial_no_dfseq')", false},
        {"txtickets", "serial_no int default nextval('%s_serial_no_dfseq')", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string name = c.table;
        CreateRecnumTable(name, name + "_dfseq", 3);
        admin_.Value("select setval('" + schema_ + "." + name + "_dfseq', 3)");
        std::string column = c.column;
        if (const size_t at = column.find("%s"); at != std::string::npos) {
            column.replace(at, 2, schema_ + "." + name);
            admin_.Exec("create sequence " + schema_ + "." + name + "_serial_no_dfseq");
        }
        admin_.Exec("alter table " + Q(name) + " add column " + column);  // 1 to 3 for the rows there
        CTableDefinition* table = Open(name);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->sequenceColumn, 0) << "the record-number column";

        if (c.inTransaction) ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
        ASSERT_TRUE(api_.DeleteAllRecords(table)) << api_.m_ErrorText;
        if (c.inTransaction) ASSERT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
        EXPECT_EQ(admin_.Value("select count(*) from " + Q(name)), "0");
        EXPECT_EQ(admin_.Value("insert into " + Q(name) + " (name) values ('next') returning recnum || '|' || serial_no"),
                  "1|4");
    }
}

TEST_F(TableMaintenance, ResetSetsTheNextRecordNumberByColumnType) {
    struct Case {
        const char* table;
        const char* type;
        const char* highest;  // none: an empty table
        const char* next;
    };
    const Case cases[] = {
        {"ints", "int", "41", "42"},
        {"bigs", "bigint", "5000000000", "5000000001"},
        // numeric max() needs the cast; past the range of integer too.
        {"nums", "numeric(18,0)", "3000000000", "3000000001"},
        {"empty", "numeric(18,0)", nullptr, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string sequence = std::string(c.table) + "_dfseq";
        CreateRecnumTable(c.table, sequence, 0, c.type);
        if (c.highest) admin_.Exec("insert into " + Q(c.table) + " (recnum) values (" + c.highest + ")");
        CTableDefinition* table = Open(c.table);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->sequenceColumn, 0);
        EXPECT_TRUE(api_.ResetRecnumSequence(table)) << api_.m_ErrorText;
        EXPECT_EQ(NextValue(S() + "." + QuoteSqlIdentifier(sequence)), c.next);
    }
    // Without a serial column nothing is sent and the answer is true.
    admin_.Exec("create table " + Q("keyed") + " (k int primary key)");
    CTableDefinition* keyed = Open("keyed");
    ASSERT_NE(keyed, nullptr);
    EXPECT_TRUE(api_.ResetRecnumSequence(keyed));
}

TEST_F(TableMaintenance, DropsTableAndSequenceTogetherOrNeither) {
    CreateRecnumTable("gone", "gone_dfseq", 1);
    CreateRecnumTable("kept", "kept_dfseq", 1);
    CreateRecnumTable("loose", "loose_dfseq", 1);
    admin_.Exec("create view " + Q("kept_view") + " as select * from " + Q("kept"));
    CTableDefinition* gone = Open("gone");
    CTableDefinition* kept = Open("kept");
    CTableDefinition* loose = Open("loose");
    ASSERT_TRUE(gone && kept && loose);

    EXPECT_TRUE(api_.DropTable(gone)) << api_.m_ErrorText;
    EXPECT_FALSE(Exists(Q("gone")));
    EXPECT_FALSE(Exists(Q("gone_dfseq")));

    // A view depends on it: refused, and the sequence stays with the table.
    EXPECT_FALSE(api_.DropTable(kept));
    EXPECT_NE(std::string(api_.m_ErrorText).find("depend"), std::string::npos) << api_.m_ErrorText;
    EXPECT_TRUE(Exists(Q("kept")));
    EXPECT_TRUE(Exists(Q("kept_dfseq")));
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("kept")), "1");

    // Its sequence already gone (the default dropped with it): still clean.
    admin_.Exec("alter table " + Q("loose") + " alter recnum drop default");
    admin_.Exec("drop sequence " + Q("loose_dfseq"));
    EXPECT_TRUE(api_.DropTable(loose)) << api_.m_ErrorText;
    EXPECT_FALSE(Exists(Q("loose")));
    EXPECT_TRUE(api_.ExecuteSQL("select 1", kCursorStatement, true, nullptr, nullptr, -1, -1)) << api_.m_ErrorText;
}

TEST_F(TableMaintenance, QuotedAndLongNamesReachTheSameSequenceEverywhere) {
    struct Case {
        std::string table;
        std::string created;   // the sequence as a creator names it (the server cuts it to 63 bytes)
    };
    // 57 bytes, then a two-byte character across the 58-byte cut.
    const std::string wide = "Q\"u'ote" + std::string(50, 'x') + "\xC3\xA9z";
    // 58 plain bytes before the suffix: 64 bytes in all.
    const std::string plain = "l\"o'ng" + std::string(54, 'y');
    const Case cases[] = {
        {"Or\"d'ers", "Or\"d'ers_DFSEQ"},
        {wide, wide.substr(0, 57) + "_DFSEQ"},
        {plain, plain.substr(0, 58) + "_dfseq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        CreateRecnumTable(c.table, c.created, 0);
        CTableDefinition* table = Open(c.table);
        ASSERT_NE(table, nullptr);
        const std::string sequence = RecnumSequenceName(*table);
        // The server's own name for it: never more than 63 bytes.
        EXPECT_EQ(admin_.Value("select relname from pg_class where oid = " + Literal(sequence) + "::regclass"),
                  Unquoted(sequence.substr(S().size() + 1)));
        ASSERT_TRUE(Exists(sequence)) << sequence;

        // currval in the driver's session after its own insert.
        const std::string insert = "insert into " + std::string(table->qualifiedName) + " (name) values ('n')";
        ASSERT_TRUE(api_.ExecuteSQL(insert.c_str(), kCursorStatement, true, nullptr, nullptr, -1, -1))
            << api_.m_ErrorText;
        char* current = api_.GetRecnumCurrval(table, 0);
        ASSERT_NE(current, nullptr) << api_.m_ErrorText;
        EXPECT_STREQ(current, "1");
        std::free(current);

        // setval through the emptying, then the drop.
        ASSERT_TRUE(api_.DeleteAllRecords(table)) << api_.m_ErrorText;
        EXPECT_STREQ(api_.m_ErrorText, "");
        EXPECT_EQ(NextValue(sequence), "1");
        ASSERT_TRUE(api_.DropTable(table)) << api_.m_ErrorText;
        EXPECT_FALSE(Exists(sequence));
        EXPECT_FALSE(Exists(Q(c.table)));
    }
}

TEST_F(TableMaintenance, RecreatesTheSequenceWithAWholeNumberMinimumOnly) {
    admin_.Exec("create table " + Q("free") + " (recnum int primary key, name text)");
    CTableDefinition* table = Open("free");
    ASSERT_NE(table, nullptr);
    const std::string sequence = RecnumSequenceName(*table);
    for (const char* bad : {"1 cache 1; drop table x", "", "12a", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(api_.RecreateRecnumSequence(table, bad));
        EXPECT_NE(api_.m_ErrorText[0], '\0');
        EXPECT_FALSE(Exists(sequence));
    }
    ASSERT_TRUE(api_.RecreateRecnumSequence(table, "1001")) << api_.m_ErrorText;
    EXPECT_EQ(NextValue(sequence), "1001");
    ASSERT_TRUE(api_.RecreateRecnumSequence(table, nullptr)) << api_.m_ErrorText;
    EXPECT_EQ(NextValue(sequence), "1");
    // Without a cache: no session holds numbers a setval could hand out twice.
    EXPECT_EQ(admin_.Value("select seqcache from pg_sequence where seqrelid = to_regclass(" + Literal(sequence) + ")"),
              "1");
    EXPECT_TRUE(api_.DropRecnumSequence(table));
    EXPECT_FALSE(Exists(sequence));
    EXPECT_TRUE(api_.DropRecnumSequence(table));  // gone already: no error
    EXPECT_STREQ(api_.m_ErrorText, "");
}

// Another program's table draws from the driver table's sequence (by a
// regclass or a text default, from a bigserial's or an identity's own):
// emptying the table, resetting its sequence and dropping it never move the
// sequence back nor drop it, so the other table's next insert goes on
// after its own numbers.
TEST_F(TableMaintenance, ASequenceAnotherTableDrawsFromNeverMovesBackNorGoes) {
    struct Case {
        const char* table;
        const char* recnum;      // the driver table's record-number column
        const char* sequence;    // its sequence
        const char* nextval;     // the other table's default, %s the sequence
    };
    const Case cases[] = {
        {"za", "int primary key default nextval('%s')", "za_dfseq", "nextval('%s')"},
        {"zt", "int primary key default nextval('%s'::text)", "zt_dfseq", "nextval('%s'::text)"},
        {"zs", "bigserial primary key", "zs_recnum_seq", "nextval('%s')"},
        {"zi", "bigint generated by default as identity primary key", "zi_recnum_seq", "nextval('%s')"},
    };
    const auto with = [](std::string text, const std::string& value) {
        if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
        return text;
    };
    for (const Case& c : cases) {
        for (const Road road : {kReset, kEmpty, kEmptyInTransaction, kDrop}) {
            SCOPED_TRACE(std::string(c.table) + " road " + std::to_string(road));
            const std::string table = c.table + std::to_string(road);
            const std::string sequence = schema_ + "." + table + (c.sequence + std::strlen(c.table));
            const std::string other = table + "_other";
            if (std::string(c.recnum).find("%s") != std::string::npos) admin_.Exec("create sequence " + sequence);
            admin_.Exec("create table " + Q(table) + " (recnum " + with(c.recnum, sequence) + ", name text)");
            // As the driver makes its own: the sequence goes with the column.
            if (std::string(c.recnum).find("%s") != std::string::npos)
                admin_.Exec("alter sequence " + sequence + " owned by " + Q(table) + ".recnum");
            admin_.Exec("insert into " + Q(table) + " (name) values ('a'), ('b')");
            admin_.Exec("create table " + Q(other) + " (id bigint primary key default " + with(c.nextval, sequence) +
                        ")");
            for (int i = 0; i < 23; ++i) admin_.Exec("insert into " + Q(other) + " default values");
            CTableDefinition* driven = Open(table);
            ASSERT_NE(driven, nullptr);
            const bool done = RunRoad(road, driven);
            const std::string error = api_.m_ErrorText;
            if (road == kDrop && !done) {
                // Refused (an identity's sequence cannot leave its table):
                // named, and nothing went.
                EXPECT_NE(error.find(other), std::string::npos) << error;
                EXPECT_TRUE(Exists(Q(table)));
            } else {
                EXPECT_TRUE(done) << error;
            }
            EXPECT_TRUE(Exists(sequence)) << sequence;
            EXPECT_EQ(admin_.Value("insert into " + Q(other) + " default values returning id"), "26");
        }
    }
}

// Other programs draw from the driver's sequence in ways that record no
// dependency on it: through a function (SQL, PL/pgSQL, an SQL-standard
// body), a domain's default, an expression around nextval, a text name
// their own search path resolves, a trigger, a trigger given the name as
// its argument; the name written as the server reads it (blanks around its
// parts, quoted, a quote in it doubled). The sequence stands at 25 with 20
// rows in each drawing table; no road moves it back or drops it, and each
// drawing table's next insert takes 26.
TEST_F(TableMaintenance, EveryWayAnotherProgramDrawsKeepsTheSequence) {
    struct Case {
        const char* name;     // part of the driver table's name
        const char* setup;    // run on the program's search path (the schema)
        const char* column;   // the drawing table's id column
        const char* trigger;  // the function call of its insert trigger, or none
        const char* next;     // its next id
    };
    // %s the sequence's bare name, %q the same quoted as an identifier, %n
    // the schema's name, %t the driver table's name and %f its name with
    // _next quoted (for the other program's own objects).
    const Case cases[] = {
        {"sqlfn", "create function %t_next() returns bigint language sql as $$ select nextval('%s') $$",
         "id bigint primary key default %t_next()", "", "26"},
        {"plfn", "create function %t_next() returns bigint language plpgsql as $$ begin return "
                 "nextval('%s'::text); end $$", "id bigint primary key default %t_next()", "", "26"},
        {"atomic", "create function %t_next() returns bigint language sql begin atomic "
                   "select nextval('%s'::text); end", "id bigint primary key default %t_next()", "", "26"},
        {"domain", "create domain %t_id as bigint default nextval('%s'::text)", "id %t_id primary key", "", "26"},
        {"expr", "", "id text primary key default 'INV-' || nextval('%s'::text)", "", "INV-26"},
        {"coal", "", "id bigint primary key default coalesce(nextval('%s'::text), 0)", "", "26"},
        {"path", "", "id bigint primary key default nextval('%s'::text)", "", "26"},
        {"trig", "create function %t_next() returns trigger language plpgsql as $$ begin new.id := "
                 "nextval(upper('%s')); return new; end $$", "id bigint primary key", "%t_next()", "26"},
        {"spaced", "", "id bigint primary key default nextval(' \"%n\" . \"%s\" '::text)", "", "26"},
        {"blank", "", "id bigint primary key default nextval('%s '::text)", "", "26"},
        {"we\"ird", "", "id bigint primary key default nextval('%q'::text)", "", "26"},
        {"plwe\"ird", "create function %f() returns bigint language plpgsql as $$ begin return "
                      "nextval('%q'); end $$", "id bigint primary key default %f()", "", "26"},
        {"targ", "create function %t_next() returns trigger language plpgsql as $$ begin new.id := "
                 "nextval(tg_argv[0]); return new; end $$", "id bigint primary key", "%t_next('%s')", "26"},
    };
    for (const Case& c : cases) {
        for (const Road road : {kReset, kEmpty, kEmptyInTransaction, kDrop}) {
            SCOPED_TRACE(std::string(c.name) + " road " + std::to_string(road));
            const std::string table = "zt" + std::to_string(road) + c.name;
            const std::string bare = table + "_dfseq";
            const std::string sequence = S() + "." + QuoteSqlIdentifier(bare);
            const std::string other = table + "_other";
            const auto with = [&](std::string text) {
                for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%s", bare},
                                                  {"%q", QuoteSqlIdentifier(bare)}, {"%n", schema_}, {"%t", table},
                                                  {"%f", QuoteSqlIdentifier(table + "_next")}})
                    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                        text.replace(at, 2, value);
                return text;
            };
            CreateRecnumTable(table, bare, 2);
            admin_.Exec("alter sequence " + sequence + " owned by " + Q(table) + ".recnum");
            // The other program works on its own search path: its text
            // names are found there, not on the driver's.
            admin_.Exec("set search_path to " + schema_);
            if (c.setup[0]) admin_.Exec(with(c.setup));
            admin_.Exec("create table " + QuoteSqlIdentifier(other) + " (" + with(c.column) + ", note text)");
            if (c.trigger[0])
                admin_.Exec("create trigger take_id before insert on " + QuoteSqlIdentifier(other) +
                            " for each row execute function " + with(c.trigger));
            admin_.Exec("insert into " + QuoteSqlIdentifier(other) + " (note) select 'n' from generate_series(1, 20)");
            admin_.Exec("reset search_path");
            admin_.Value("select setval(" + Literal(sequence) + ", 25)");

            CTableDefinition* driven = Open(table);
            ASSERT_NE(driven, nullptr);
            const bool done = RunRoad(road, driven);
            EXPECT_TRUE(done) << api_.m_ErrorText;
            EXPECT_TRUE(Exists(sequence)) << sequence;
            admin_.Exec("set search_path to " + schema_);
            EXPECT_EQ(admin_.Value("insert into " + QuoteSqlIdentifier(other) + " (note) values ('next') returning id"),
                      c.next);
            admin_.Exec("reset search_path");
        }
    }
}

// Code the driver cannot read is no drawer: a default that calls an
// internal function given the name built while it runs, and text filled
// that way, set nothing apart (the name built at run time is the README's
// limit): the sequence follows the table's own rows. A C trigger (autoinc)
// given the sequence's name as its argument draws from it, as the
// catalogue says: the sequence, at 25 with 20 rows in the drawing table,
// stays. In a database of its own, as the C extension goes into it.
TEST_F(TableMaintenance, CodeTheDriverCannotReadIsNoDrawerButItsTriggerArgumentsAre) {
    const std::string database = UniqueName("kvx_p1_tmdb_");
    admin_.Exec("create database " + database + " template template0");
    {
        Admin admin(database);
        ASSERT_TRUE(admin.Ok()) << admin.Error();
        kvx_test::Server server;
        CPgSqlApi api;
        ASSERT_TRUE(api.Login(server.host.c_str(), server.user.c_str(), server.password.c_str(), database.c_str(),
                              &server.port))
            << api.m_ErrorText;
        admin.Exec("create schema s");
        admin.Exec("create extension autoinc schema s");
        admin.Exec("create function s.hidden_next(regclass) returns bigint language internal strict as "
                   "'nextval_oid'");
        struct Case {
            const char* name;
            const char* column;  // the drawing table's id column, %s the sequence's name in two pieces
            bool drawer;         // the catalogue names the sequence: it stays at 25
        };
        const Case cases[] = {
            {"internal", "id bigint primary key default s.hidden_next((%s)::regclass)", false},
            {"autoinc", "id int primary key", true},
            {"text", "id text primary key default 'INV-' || s.hidden_next((%s)::regclass)", false},
        };
        for (const Case& c : cases) {
            for (const Road road : {kReset, kEmpty, kEmptyInTransaction}) {
                SCOPED_TRACE(std::string(c.name) + " road " + std::to_string(road));
                const std::string table = std::string("zt") + std::to_string(road) + c.name;
                const std::string sequence = "s." + table + "_dfseq";
                std::string column = c.column;
                if (const size_t at = column.find("%s"); at != std::string::npos)
                    column.replace(at, 2, "'s." + table + "_df' || 'seq'");
                admin.Exec("create sequence " + sequence);
                admin.Exec("create table s." + table + " (recnum int primary key default nextval('" + sequence +
                           "'::text), name text)");
                admin.Exec("alter sequence " + sequence + " owned by s." + table + ".recnum");
                admin.Exec("insert into s." + table + " values (1, 'a'), (2, 'b')");
                admin.Exec("create table s." + table + "_other (" + column + ", note text)");
                if (c.drawer)
                    admin.Exec("create trigger take_id before insert on s." + table + "_other for each row execute "
                               "procedure s.autoinc(id, '" + sequence + "')");
                admin.Exec("insert into s." + table + "_other (note) select 'n' from generate_series(1, 20)");
                admin.Value("select setval('" + sequence + "', 25)");

                const int32_t number = api.OpenTable("s", table.c_str());
                ASSERT_GT(number, 0) << api.m_ErrorText;
                CTableDefinition* driven = api.FindOpenTable(number);
                bool done = false;
                switch (road) {
                case kReset: done = api.ResetRecnumSequence(driven); break;
                case kEmpty: done = api.DeleteAllRecords(driven); break;
                default:
                    done = api.BeginTransaction() && api.DeleteAllRecords(driven) && api.CommitTransaction();
                    break;
                }
                EXPECT_TRUE(done) << api.m_ErrorText;
                if (api.GetTransactionDepth() > 0) api.RollbackTransaction();
                if (c.drawer) {
                    EXPECT_EQ(admin.Value("insert into s." + table + "_other (note) values ('next') returning id"),
                              "26");
                } else {
                    EXPECT_EQ(admin.Value("select nextval('" + sequence + "')"), road == kReset ? "3" : "1");
                }
            }
        }
        api.Logout(true);
    }
    admin_.Exec("drop database " + database + " with (force)");
}

// A database as shops have it: pgcrypto, uuid-ossp, hstore (C functions
// named delete, exist, each) and citext (internal min and max) installed,
// tokens and uuids as text filled by C functions, a plpgsql audit trigger
// on customers whose body says tg_op = 'DELETE', order lines numbered by
// max(line_no) in a trigger, balances past what a record number holds, a
// float of 1e20, and a schema the login cannot read. None of it draws from
// the driver table's sequence: emptying it (in a transaction and not) and
// setting its record numbers work, and number from its own rows, also
// while another program holds the audited table in ACCESS EXCLUSIVE mode.
TEST_F(TableMaintenance, ShopExtensionsNeitherRefuseNorMoveTheNumbering) {
    const std::string database = UniqueName("kvx_p1_shop_");
    const std::string role = UniqueName("kvx_p1_shopper_");
    admin_.Exec("create database " + database + " template template0");
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    {
        Admin admin(database);
        ASSERT_TRUE(admin.Ok()) << admin.Error();
        for (const char* extension : {"pgcrypto", "\"uuid-ossp\"", "hstore", "citext"})
            admin.Exec(std::string("create extension ") + extension);
        admin.Exec("create schema hr");
        admin.Exec("create table hr.salaries (id serial primary key, amount numeric(14,2), "
                   "token text default encode(gen_random_bytes(8), 'hex'))");
        admin.Exec("insert into hr.salaries (amount) values (98765432101)");
        admin.Exec("create schema app authorization " + role);
        admin.Exec("create table app.tokens (id serial primary key, token text default "
                   "encode(gen_random_bytes(8), 'hex'), ref text default uuid_generate_v4()::text, "
                   "tags hstore, ratio float8)");
        admin.Exec("insert into app.tokens (ratio) values (1e20), (2)");
        admin.Exec("create table app.customers (id citext primary key, balance numeric(14,2))");
        admin.Exec("create table app.audit (op text, at timestamptz default now())");
        admin.Exec("create function app.audit_row() returns trigger language plpgsql as $$ begin "
                   "if tg_op = 'DELETE' then insert into app.audit (op) values (tg_op); return old; end if; "
                   "insert into app.audit (op) values (tg_op); return new; end $$");
        admin.Exec("create trigger audit after insert or update or delete on app.customers for each row "
                   "execute function app.audit_row()");
        admin.Exec("insert into app.customers values ('Ada', 123456790), ('Bob', 7.5e9)");
        admin.Exec("create table app.order_lines (order_no int, line_no int, item citext)");
        admin.Exec("create function app.next_line() returns trigger language plpgsql as $$ begin "
                   "new.line_no := coalesce((select max(line_no) from app.order_lines where order_no = "
                   "new.order_no), 0) + 1; return new; end $$");
        admin.Exec("create trigger number_line before insert on app.order_lines for each row "
                   "execute function app.next_line()");
        admin.Exec("insert into app.order_lines values (1, 45000000, 'x')");
        admin.Exec("grant all on all tables in schema app to " + role);
        admin.Exec("create sequence app.items_dfseq owned by none");
        admin.Exec("create table app.items (recnum int primary key default nextval('app.items_dfseq'::text), "
                   "name text)");
        admin.Exec("alter sequence app.items_dfseq owned by app.items.recnum");
        admin.Exec("alter table app.items owner to " + role);

        kvx_test::Server server;
        CPgSqlApi api;
        ASSERT_TRUE(api.Login(server.host.c_str(), role.c_str(), ("pw_" + role).c_str(), database.c_str(),
                              &server.port))
            << api.m_ErrorText;
        const int32_t number = api.OpenTable("app", "items");
        ASSERT_GT(number, 0) << api.m_ErrorText;
        CTableDefinition* items = api.FindOpenTable(number);
        ASSERT_TRUE(api.ExecuteSQL("set lock_timeout = 2000", kCursorStatement, false, nullptr, nullptr, -1, -1));
        api.CloseResultSet(false);
        Admin other(database);
        ASSERT_TRUE(other.Ok());
        for (const bool held : {false, true}) {
            if (held) {
                other.Exec("begin");
                other.Exec("lock table app.customers in access exclusive mode");
            }
            for (const Road road : {kReset, kEmpty, kEmptyInTransaction}) {
                SCOPED_TRACE(std::string(held ? "held " : "") + "road " + std::to_string(road));
                admin.Exec("truncate app.items");
                admin.Exec("insert into app.items values (1, 'a'), (2, 'b'), (3, 'c')");
                admin.Value("select setval('app.items_dfseq', 40)");
                bool done = false;
                switch (road) {
                case kReset: done = api.ResetRecnumSequence(items); break;
                case kEmpty: done = api.DeleteAllRecords(items); break;
                default:
                    done = api.BeginTransaction() && api.DeleteAllRecords(items) && api.CommitTransaction();
                    break;
                }
                EXPECT_TRUE(done) << api.m_ErrorText;
                if (api.GetTransactionDepth() > 0) api.RollbackTransaction();
                EXPECT_EQ(admin.Value("select count(*) from app.items"), road == kReset ? "3" : "0");
                EXPECT_EQ(admin.Value("insert into app.items (name) values ('next') returning recnum"),
                          road == kReset ? "4" : "1");
            }
            if (held) other.Exec("rollback");
        }
        api.Logout(true);

        // Two programs empty their own audited tables at once, each in a
        // transaction: neither waits for the other's table, so neither
        // deadlocks.
        for (const char* table : {"items", "lines"}) {
            if (std::string(table) == "lines") {
                admin.Exec("create sequence app.lines_dfseq");
                admin.Exec("create table app.lines (recnum int primary key default "
                           "nextval('app.lines_dfseq'::text), name text)");
                admin.Exec("alter sequence app.lines_dfseq owned by app.lines.recnum");
                admin.Exec("alter table app.lines owner to " + role);
            }
            admin.Exec(std::string("create trigger audit after insert or update or delete on app.") + table +
                       " for each row execute function app.audit_row()");
        }
        std::atomic<int> ready{0};
        std::vector<std::string> failures(2);
        const auto empty = [&](int which) {
            CPgSqlApi own;
            const bool in = own.Login(server.host.c_str(), role.c_str(), ("pw_" + role).c_str(), database.c_str(),
                                      &server.port);
            CTableDefinition* mine =
                in ? own.FindOpenTable(own.OpenTable("app", which == 0 ? "items" : "lines")) : nullptr;
            if (!mine) failures[which] = std::string("not opened: ") + own.m_ErrorText;
            ++ready;
            while (ready < 2) std::this_thread::yield();
            for (int round = 0; round < 4 && mine && failures[which].empty(); ++round)
                if (!own.BeginTransaction() || !own.DeleteAllRecords(mine) || !own.CommitTransaction())
                    failures[which] = own.m_ErrorText;
            if (own.GetTransactionDepth() > 0) own.RollbackTransaction();
            if (in) own.Logout(true);
        };
        std::thread first(empty, 0), second(empty, 1);
        first.join();
        second.join();
        EXPECT_EQ(failures, std::vector<std::string>(2)) << "two programs emptying their own tables";
    }
    admin_.Exec("drop database " + database + " with (force)");
    admin_.Exec("drop role " + role);
}

// Asking who draws from a sequence reads every column default of the
// database, and showing a default locks its table: another program holding
// an unrelated table in an open ALTER or TRUNCATE must not hold up emptying
// (nor, when the program's own TRUNCATE came first, deadlock with it).
TEST_F(TableMaintenance, AskingWhoDrawsFromASequenceWaitsForNoOtherTable) {
    CreateRecnumTable("own", "own_dfseq", 3);
    // Its record number draws from its sequence by text, as every RECNUM
    // column of an older table does.
    admin_.Exec("create sequence " + schema_ + ".busy_dfseq");
    admin_.Exec("create table " + Q("busy") + " (id int default 7, code text default 'x', recnum int default "
                "nextval('" + schema_ + ".busy_dfseq'::text))");
    CTableDefinition* table = Open("own");
    ASSERT_NE(table, nullptr);
    Admin other;
    ASSERT_TRUE(other.Ok());
    other.Exec("begin");
    other.Exec("lock table " + Q("busy") + " in access exclusive mode");
    ASSERT_TRUE(api_.ExecuteSQL("set lock_timeout = 3000", kCursorStatement, false, nullptr, nullptr, -1, -1));
    api_.CloseResultSet(false);
    EXPECT_TRUE(api_.ResetRecnumSequence(table)) << api_.m_ErrorText;
    EXPECT_TRUE(api_.BeginTransaction() && api_.DeleteAllRecords(table) && api_.CommitTransaction())
        << api_.m_ErrorText;
    other.Exec("rollback");
}

// The record number draws from a sequence the table does not own, named
// otherwise than the driver names its own, by text or as a relation; or
// from an identity starting at 100. Emptying, in a transaction or not,
// and the reset set that sequence to its start.
TEST_F(TableMaintenance, EmptyingSetsTheSequenceTheRecordNumberDrawsFrom) {
    struct Case {
        const char* table;
        const char* recnum;  // %s its own sequence, not named for it
        const char* next;    // the next record number after emptying
    };
    const Case cases[] = {
        {"bytext", "int primary key default nextval('%s'::text)", "1"},
        {"byrel", "int primary key default nextval('%s')", "1"},
        {"ident", "bigint generated by default as identity (start 100) primary key", "100"},
    };
    for (const Case& c : cases) {
        for (const Road road : {kReset, kEmpty, kEmptyInTransaction}) {
            SCOPED_TRACE(std::string(c.table) + " road " + std::to_string(road));
            const std::string table = c.table + std::to_string(road);
            std::string recnum = c.recnum;
            if (const size_t at = recnum.find("%s"); at != std::string::npos) {
                admin_.Exec("create sequence " + schema_ + ".numbers_" + table);
                recnum.replace(at, 2, schema_ + ".numbers_" + table);
            }
            admin_.Exec("create table " + Q(table) + " (recnum " + recnum + ", name text)");
            for (int i = 0; i < 5; ++i) admin_.Exec("insert into " + Q(table) + " (name) values ('x')");
            CTableDefinition* driven = Open(table);
            ASSERT_NE(driven, nullptr);
            if (road == kReset) admin_.Exec("delete from " + Q(table));
            const bool done = RunRoad(road, driven);
            EXPECT_TRUE(done) << api_.m_ErrorText;
            EXPECT_EQ(admin_.Value("insert into " + Q(table) + " (name) values ('next') returning recnum"), c.next);
            if (api_.GetTransactionDepth() > 0) api_.RollbackTransaction();
        }
    }
}

// ---- bulk load ----

TEST_F(TableMaintenance, CopyLoadsRowsWithAndWithoutTheColumnList) {
    CreateRecnumTable("load", "load_dfseq", 0);
    CTableDefinition* table = Open("load");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->options.hasRecnum, 1);

    // RECNUM left to its sequence.
    ASSERT_TRUE(api_.CopyBegin(table, true)) << api_.m_ErrorText;
    EXPECT_STREQ(api_.GetStatementText(), ("COPY " + Q("load") + "(\"name\") FROM STDIN CSV").c_str());
    for (int i = 0; i < 10000; ++i) {
        const std::string line = "\"row, " + std::to_string(i) + " \"\"q\"\"\"\n";
        ASSERT_TRUE(api_.CopyLine(line.c_str())) << api_.m_ErrorText;
    }
    ASSERT_TRUE(api_.CopyEnd()) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select count(*) || ' ' || max(recnum) from " + Q("load")), "10000 10000");
    EXPECT_EQ(admin_.Value("select name from " + Q("load") + " where recnum = 3"), "row, 2 \"q\"");

    // Every column, RECNUM first.
    ASSERT_TRUE(api_.CopyBegin(table, false)) << api_.m_ErrorText;
    EXPECT_STREQ(api_.GetStatementText(), ("COPY " + Q("load") + " FROM STDIN CSV").c_str());
    ASSERT_TRUE(api_.CopyLine("20001,given\n"));
    ASSERT_TRUE(api_.CopyEnd()) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select name from " + Q("load") + " where recnum = 20001"), "given");
    ASSERT_TRUE(api_.ResetRecnumSequence(table)) << api_.m_ErrorText;
    EXPECT_EQ(NextValue(S() + ".load_dfseq"), "20002");
}

TEST_F(TableMaintenance, CopyFailuresSurfaceAndLeaveTheConnectionUsable) {
    admin_.Exec("create table " + Q("nums") + " (n int not null, t text)");
    CTableDefinition* table = Open("nums");
    ASSERT_NE(table, nullptr);
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        if (inTransaction) {
            ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
        }
        ASSERT_TRUE(api_.CopyBegin(table, true)) << api_.m_ErrorText;
        EXPECT_TRUE(api_.CopyLine("1,a\n"));
        EXPECT_TRUE(api_.CopyLine("2,b\n"));
        api_.CopyLine("three,c\n");  // refused by the server, told at the end at the latest
        api_.CopyLine("4,d\n");
        EXPECT_FALSE(api_.CopyEnd());
        const std::string error = api_.m_ErrorText;
        EXPECT_NE(error.find("invalid input syntax for type integer"), std::string::npos) << error;
        EXPECT_NE(error.find("line 3"), std::string::npos) << error;
        EXPECT_EQ(admin_.Value("select count(*) from " + Q("nums")), "0");

        // The same connection runs the next statement, inside the restarted
        // transaction when one was open.
        const std::string insert = "insert into " + Q("nums") + " values (9, 'after')";
        EXPECT_TRUE(api_.ExecuteSQL(insert.c_str(), kCursorStatement, true, nullptr, nullptr, -1, -1))
            << api_.m_ErrorText;
        if (inTransaction) {
            ASSERT_TRUE(api_.RollbackTransaction()) << api_.m_ErrorText;
        }
        EXPECT_EQ(admin_.Value("select count(*) from " + Q("nums")), inTransaction ? "0" : "1");
        admin_.Exec("delete from " + Q("nums"));
    }

    // A line after the copy ended fails with libpq's word, and harms nothing.
    EXPECT_FALSE(api_.CopyLine("5,e\n"));
    EXPECT_NE(api_.m_ErrorText[0], '\0');
    EXPECT_FALSE(api_.CopyEnd());
    EXPECT_TRUE(api_.ExecuteSQL("select 1", kCursorStatement, true, nullptr, nullptr, -1, -1)) << api_.m_ErrorText;

    // A table that is not there: the copy never opens.
    std::strcpy(table->qualifiedName, Q("missing").c_str());
    EXPECT_FALSE(api_.CopyBegin(table, true));
    EXPECT_NE(std::string(api_.m_ErrorText).find("does not exist"), std::string::npos) << api_.m_ErrorText;
    EXPECT_TRUE(api_.ExecuteSQL("select 1", kCursorStatement, true, nullptr, nullptr, -1, -1)) << api_.m_ErrorText;
}

}  // namespace
