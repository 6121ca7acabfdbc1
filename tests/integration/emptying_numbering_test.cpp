// Emptying a table and setting its record numbers (CALL_DRIVER 72) as
// programs run them: under an application login that owns no table or
// sequence, inside transactions that are committed or rolled back, and
// while another program inserts. The table is always emptied; the record
// number never goes back under a number that is, or may still be, in a row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "pg/cursor_key.h"
#include "pg/pg_sql_api.h"
#include "pg/sequence_holders.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

class EmptyingNumbering : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_v34_en_");
        role_ = UniqueName("kvx_v34_app_");
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role_);
        ASSERT_TRUE(kvx_test::LoginTestServer(owner_)) << owner_.m_ErrorText;
        kvx_test::Server server;
        ASSERT_TRUE(app_.Login(server.host.c_str(), role_.c_str(), ("pw_" + role_).c_str(), server.database.c_str(),
                               &server.port))
            << app_.m_ErrorText;
    }
    void TearDown() override {
        owner_.Logout(true);
        app_.Logout(true);
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        if (!role_.empty()) admin_.Exec("drop role if exists " + role_);
    }

    std::string Q(const std::string& table) const { return schema_ + "." + table; }
    // A RECNUM table as the driver makes one: its sequence, owned by its
    // column, handed out up to 10; rows 1..rows. The application login
    // gets the table's rights and sequenceRights on the sequence.
    void CreateTable(const std::string& table, int rows, const std::string& sequenceRights) {
        const std::string sequence = Q(table) + "_dfseq";
        admin_.Exec("create sequence " + sequence);
        admin_.Exec("create table " + Q(table) + " (recnum int primary key default nextval('" + sequence +
                    "'::text), name text)");
        admin_.Exec("alter sequence " + sequence + " owned by " + Q(table) + ".recnum");
        admin_.Exec("insert into " + Q(table) + " select i, 'n' || i from generate_series(1, " + std::to_string(rows) +
                    ") i");
        admin_.Value("select setval('" + sequence + "', 10)");
        admin_.Exec("grant select, insert, update, delete, truncate on " + Q(table) + " to " + role_);
        if (!sequenceRights.empty()) admin_.Exec("grant " + sequenceRights + " on " + sequence + " to " + role_);
    }
    CTableDefinition* Open(CPgSqlApi& api, const std::string& table) {
        const int32_t number = api.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << api.m_ErrorText;
        return number > 0 ? api.FindOpenTable(number) : nullptr;
    }
    bool Run(CPgSqlApi& api, const std::string& statement) {
        const bool ran = api.ExecuteSQL(statement.c_str(), kCursorStatement, false, nullptr, nullptr, -1, -1);
        api.CloseResultSet(false);
        return ran;
    }
    std::string Count(const std::string& table) { return admin_.Value("select count(*) from " + Q(table)); }
    std::string Next(const std::string& table) { return admin_.Value("select nextval('" + Q(table) + "_dfseq')"); }

    Admin admin_;
    std::string schema_;
    std::string role_;
    CPgSqlApi owner_;  // the test server's login: owns what it made
    CPgSqlApi app_;    // an application login that owns nothing
};

// A login that owns nothing empties, in a transaction or not, whatever it
// may do to the sequence: where it may set the numbering back and a
// rollback cannot bring the rows back under it (outside a transaction, with
// UPDATE on the sequence), the next record is 1; everywhere else the
// sequence stands where it stood (11). CALL_DRIVER 72 sets the numbering
// from the rows where it may, and is refused, changing nothing, where the
// login may not set the sequence.
TEST_F(EmptyingNumbering, ALoginThatOwnsNothingEmpties) {
    enum Road { kEmpty, kEmptyCommitted, kEmptyRolledBack, kReset };
    struct Case {
        const char* rights;  // on the sequence
        Road road;
        bool done;
        const char* rows;  // left afterwards
        const char* next;  // the sequence's next number afterwards
    };
    const Case cases[] = {
        {"usage, select, update", kEmpty, true, "0", "1"},
        {"usage, select, update", kEmptyCommitted, true, "0", "11"},
        {"usage, select, update", kEmptyRolledBack, true, "3", "11"},
        {"usage, select, update", kReset, true, "3", "4"},
        {"usage", kEmpty, true, "0", "11"},
        {"usage", kEmptyCommitted, true, "0", "11"},
        {"usage", kEmptyRolledBack, true, "3", "11"},
        {"usage", kReset, false, "3", "11"},
        {"", kEmpty, true, "0", "11"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string table = "wk" + std::to_string(++number);
        SCOPED_TRACE(table + " " + c.rights + " road " + std::to_string(c.road));
        CreateTable(table, 3, c.rights);
        CTableDefinition* wk = Open(app_, table);
        ASSERT_NE(wk, nullptr);
        bool done = false;
        switch (c.road) {
        case kEmpty: done = app_.DeleteAllRecords(wk); break;
        case kReset: done = app_.ResetRecnumSequence(wk); break;
        default:
            ASSERT_TRUE(app_.BeginTransaction()) << app_.m_ErrorText;
            done = app_.DeleteAllRecords(wk);
            // The program's transaction goes on after the emptying.
            EXPECT_TRUE(Run(app_, "select count(*) from " + Q(table))) << app_.m_ErrorText;
            if (c.road == kEmptyCommitted)
                EXPECT_TRUE(app_.CommitTransaction()) << app_.m_ErrorText;
            else
                EXPECT_TRUE(app_.RollbackTransaction()) << app_.m_ErrorText;
            break;
        }
        EXPECT_EQ(done, c.done) << app_.m_ErrorText;
        if (!c.done) {
            EXPECT_NE(std::string(app_.m_ErrorText).find("may not"), std::string::npos) << app_.m_ErrorText;
        }
        EXPECT_EQ(Count(table), c.rows);
        EXPECT_EQ(Next(table), c.next);
    }
}

// CALL_DRIVER 72 inside a transaction that deletes the last records: a
// rollback brings them back, and the sequence must stand past them. Inside
// a transaction no login's setting moves it back, the owner's neither: a
// setting back would hold other programs' inserts until the commit. While
// the transaction stays open, another program saves at once (its lock
// wait bounded at 2 s), drawing 11, and nothing stronger than a writer's
// lock stands on the table or its sequence.
TEST_F(EmptyingNumbering, AResetInATransactionNeverLeavesTheSequenceUnderRowsARollbackBringsBack) {
    struct Case {
        bool owner;
        bool commit;
        const char* next;
    };
    const Case cases[] = {
        {true, false, "12"},
        {true, true, "12"},
        {false, false, "12"},
        {false, true, "12"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string table = "rs" + std::to_string(++number);
        SCOPED_TRACE(table + (c.owner ? " owner" : " application login") + (c.commit ? " commit" : " rollback"));
        CreateTable(table, 6, "usage, select, update");
        CPgSqlApi& api = c.owner ? owner_ : app_;
        CTableDefinition* wk = Open(api, table);
        ASSERT_NE(wk, nullptr);
        ASSERT_TRUE(api.BeginTransaction()) << api.m_ErrorText;
        EXPECT_TRUE(Run(api, "delete from " + Q(table) + " where recnum > 4")) << api.m_ErrorText;
        EXPECT_TRUE(api.ResetRecnumSequence(wk)) << api.m_ErrorText;
        Admin other;
        other.Exec("set lock_timeout = '2s'");
        EXPECT_TRUE(other.TryExec("insert into " + Q(table) + " (name) values ('other')")) << other.Error();
        EXPECT_EQ(admin_.Value("select count(*) from pg_locks where relation in ('" + Q(table) + "'::regclass, '" +
                               Q(table) + "_dfseq'::regclass) and mode not in ('AccessShareLock', 'RowShareLock', "
                               "'RowExclusiveLock')"),
                  "0");
        EXPECT_TRUE(c.commit ? api.CommitTransaction() : api.RollbackTransaction()) << api.m_ErrorText;
        EXPECT_EQ(Count(table), c.commit ? "5" : "7");
        EXPECT_EQ(Next(table), c.next);
    }
}

// Another program inserts 40 rows into the table, each in a transaction of
// its own that takes a while, while the table is emptied (outside a
// transaction) by its owner and by an application login: every row left
// stands below the sequence's next number, so no later save meets a
// duplicate key.
TEST_F(EmptyingNumbering, EmptyingWhileAnotherProgramInsertsNeverNumbersUnderItsRows) {
    for (const bool owner : {true, false}) {
        const std::string table = owner ? "busy_owner" : "busy_app";
        SCOPED_TRACE(table);
        CreateTable(table, 50, "usage, select, update");
        admin_.Value("select setval('" + Q(table) + "_dfseq', 50)");
        CPgSqlApi& api = owner ? owner_ : app_;
        CTableDefinition* wk = Open(api, table);
        ASSERT_NE(wk, nullptr);
        std::atomic<int> inserted{0};
        std::thread other([&] {
            Admin program;
            for (int i = 0; i < 40; ++i) {
                program.Exec("begin");
                program.Exec("insert into " + Q(table) + " (name) values ('other')");
                program.Value("select pg_sleep(0.05)");
                program.Exec("commit");
                ++inserted;
            }
        });
        while (inserted < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(api.DeleteAllRecords(wk)) << api.m_ErrorText;
        other.join();
        const std::string highest = admin_.Value("select coalesce(max(recnum), 0) from " + Q(table));
        const std::string next = Next(table);
        EXPECT_LT(std::stol(highest), std::stol(next)) << "rows up to " << highest << ", next " << next;
        EXPECT_LT(std::stoi(Count(table)), 40);
    }
}

// The emptying's commit is refused (a deferred constraint on a table its
// TRUNCATE trigger writes to): the rows come back, and the sequence must
// stand where it stood, past them, for its owner (a restart the rollback
// undoes) and for an application login that may only setval it.
TEST_F(EmptyingNumbering, AnEmptyingWhoseCommitIsRefusedLeavesTheSequencePastTheRows) {
    admin_.Exec("create table " + Q("guard") + " (x int)");
    admin_.Exec("grant insert on " + Q("guard") + " to " + role_);
    admin_.Exec("create function " + Q("refuse") + "() returns trigger language plpgsql as $$ begin "
                "raise exception 'refused at commit'; end $$");
    admin_.Exec("create constraint trigger refuse after insert on " + Q("guard") +
                " deferrable initially deferred for each row execute function " + Q("refuse") + "()");
    admin_.Exec("create function " + Q("note") + "() returns trigger language plpgsql as $$ begin insert into " +
                Q("guard") + " values (1); return null; end $$");
    for (const bool owner : {true, false}) {
        const std::string table = owner ? "refused_owner" : "refused_app";
        SCOPED_TRACE(table);
        CreateTable(table, 3, "usage, select, update");
        admin_.Exec("create trigger note after truncate on " + Q(table) + " for each statement execute function " +
                    Q("note") + "()");
        CPgSqlApi& api = owner ? owner_ : app_;
        CTableDefinition* wk = Open(api, table);
        ASSERT_NE(wk, nullptr);
        EXPECT_FALSE(api.DeleteAllRecords(wk));
        EXPECT_NE(std::string(api.m_ErrorText).find("refused at commit"), std::string::npos) << api.m_ErrorText;
        EXPECT_EQ(Count(table), "3");
        EXPECT_EQ(Next(table), "11");
    }
}

// A function counts as drawing from the sequence only as the catalogue and
// the server's reading of names show it: an unused op() naming wk's
// sequence makes no drawer of a trigger function whose body says tg_op (or
// op() in a comment); a default calling a function that calls
// op2() by its qualified name, or runs a text calling it, draws from
// wk2's. Emptying wk under the application login numbers from 1 again and
// dropping it takes its sequence; wk2's sequence stays where it stands.
TEST_F(EmptyingNumbering, OnlyFunctionsTheCatalogueResolvesAreDrawers) {
    CreateTable("wk", 3, "usage, select, update");
    CreateTable("wk2", 3, "usage, select, update");
    admin_.Exec("create function " + Q("op") + "() returns bigint language sql as $$ select nextval('wk_dfseq'::text) $$");
    admin_.Exec("create function " + Q("op2") + "() returns bigint language sql as $$ select nextval('" + Q("wk2") +
                "_dfseq') $$");
    admin_.Exec("create function " + Q("caller") + "() returns bigint language plpgsql as $$ begin return " +
                schema_ + " . op2 (); end $$");
    admin_.Exec("create function " + Q("runner") + "() returns bigint language plpgsql as $$ declare v bigint; "
                "begin execute 'select " + schema_ + ".op2()' into v; return v; end $$");
    for (const char* table : {"chained", "run"})
        admin_.Exec("create table " + Q(table) + " (id bigint default " +
                    Q(std::string(table) == "run" ? "runner" : "caller") + "())");
    admin_.Exec("create table " + Q("audit") + " (op text, note text)");
    admin_.Exec("create table " + Q("customers") + " (id int)");
    admin_.Exec("create function " + Q("audit_row") + "() returns trigger language plpgsql as $$ begin -- no op()\n"
                "insert into " + Q("audit") + " values (tg_op, 'no call'); return new; end $$");
    admin_.Exec("create trigger audit after insert or update or delete on " + Q("customers") +
                " for each row execute function " + Q("audit_row") + "()");

    std::vector<std::string> others;
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("wk_dfseq"), Q("wk"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, std::vector<std::string>());
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("wk2_dfseq"), Q("wk2"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, (std::vector<std::string>{Q("chained"), Q("run")}));

    for (const char* table : {"wk", "wk2"}) {
        CTableDefinition* opened = Open(app_, table);
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(app_.DeleteAllRecords(opened)) << app_.m_ErrorText;
        EXPECT_EQ(Next(table), std::string(table) == "wk" ? "1" : "11");
    }
    CTableDefinition* wk = Open(owner_, "wk");
    ASSERT_NE(wk, nullptr);
    EXPECT_TRUE(owner_.DropTable(wk)) << owner_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select to_regclass('" + Q("wk_dfseq") + "') is null"), "t");
}

// A body holding what the reader of bodies cannot read surely (a string
// with a backslash-escaped quote, a dollar-quoted text with an apostrophe)
// counts as drawing from the sequence where its name stands in it as a
// whole word, never as part of a longer one nor qualified by another
// schema.
TEST_F(EmptyingNumbering, AnUnsureBodyNamingTheSequenceIsADrawer) {
    CreateTable("wk", 3, "usage, select, update");
    const std::string sequence = Q("wk_dfseq");
    const struct {
        const char* function;
        std::string body;
    } functions[] = {
        {"esc", "begin perform E'it\\'s'; return nextval('" + sequence + "'); end"},
        {"dollar", "begin perform $q$it's$q$; return nextval('" + sequence + "'); end"},
        {"longer", "begin perform $q$it's$q$; perform 'wk_dfseq_old'; return 1; end"},
        // Another schema's namesake (a schema per company, say).
        {"elsewhere", "begin perform $q$it's$q$; return nextval('kvx_elsewhere.wk_dfseq'); end"},
    };
    for (const auto& f : functions) {
        admin_.Exec("create function " + Q(f.function) + "() returns bigint language plpgsql as $f$ " + f.body +
                    " $f$");
        admin_.Exec("create table " + Q(std::string(f.function) + "_t") + " (id bigint default " + Q(f.function) +
                    "())");
    }
    std::vector<std::string> others;
    EXPECT_TRUE(OtherSequenceHolders(&app_, sequence, Q("wk"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, (std::vector<std::string>{Q("dollar_t"), Q("esc_t")}));
}

// Bodies read as the server reads them: a nested comment holding an
// apostrophe, an E'' string with a backslash escape, dollar-quoted texts.
// A function behind a nested comment that draws from wk's sequence makes
// drawers of od (its default) and of called (a default calling a function
// that calls it behind such a comment too): emptying wk keeps the sequence
// where it stands, and dropping wk keeps it for od. An unused op() drawing
// from wk2's sequence makes no drawer of customers, whose audit trigger
// inserts into a column named op with an E'' or dollar-quoted note.
TEST_F(EmptyingNumbering, BodiesAreReadAsTheServerReadsThem) {
    // Names of their own: the bodies name the sequence alone, as tables
    // of every schema on a search path might.
    CreateTable("wn", 3, "usage, select, update");
    CreateTable("wn2", 3, "usage, select, update");
    // The other program works on its own search path, where its function's
    // text name finds wn's sequence.
    admin_.Exec("set search_path to " + schema_);
    admin_.Exec("create function dfnext() returns bigint language plpgsql as $f$ begin "
                "/* helper /* v2 */ it's the shared counter */ return nextval('wn_dfseq'); end $f$");
    admin_.Exec("create function dfcall() returns bigint language plpgsql as $f$ begin "
                "/* calls /* the */ helper's */ return dfnext(); end $f$");
    admin_.Exec("create table od (id bigint primary key default dfnext(), note text)");
    admin_.Exec("create table called (id bigint default dfcall())");
    admin_.Exec("create function op() returns bigint language sql as $f$ select nextval('wn2_dfseq') $f$");
    admin_.Exec("create table audit (op text, note text)");
    admin_.Exec("create table customers (id int)");
    admin_.Exec("create table suppliers (id int)");
    admin_.Exec("create function audit_e() returns trigger language plpgsql as $f$ begin "
                "insert into audit (op, note) values (tg_op, E'audited\\n'); return new; end $f$");
    admin_.Exec("create function audit_d() returns trigger language plpgsql as $f$ begin "
                "insert into audit (op, note) values (tg_op, $t$it's audited$t$); return new; end $f$");
    admin_.Exec("create trigger audit after insert on customers for each row execute function audit_e()");
    admin_.Exec("create trigger audit after insert on suppliers for each row execute function audit_d()");
    admin_.Exec("insert into od (note) select 'o' from generate_series(1, 5)");

    std::vector<std::string> others;
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("wn_dfseq"), Q("wn"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, (std::vector<std::string>{Q("called"), Q("od")}));
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("wn2_dfseq"), Q("wn2"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, std::vector<std::string>());

    CTableDefinition* wn = Open(app_, "wn");
    ASSERT_NE(wn, nullptr);
    EXPECT_TRUE(app_.DeleteAllRecords(wn)) << app_.m_ErrorText;
    EXPECT_EQ(admin_.Value("insert into " + Q("od") + " (note) values ('next') returning id"), "16");
    CTableDefinition* owned = Open(owner_, "wn");
    ASSERT_NE(owned, nullptr);
    EXPECT_TRUE(owner_.DropTable(owned)) << owner_.m_ErrorText;
    EXPECT_EQ(admin_.Value("insert into " + Q("od") + " (note) values ('next') returning id"), "17");
    admin_.Exec("reset search_path");

    // wn2's numbering starts again at 1 after its emptying, and it may be
    // made again once dropped: its sequence is its own.
    CTableDefinition* wn2 = Open(app_, "wn2");
    ASSERT_NE(wn2, nullptr);
    EXPECT_TRUE(app_.DeleteAllRecords(wn2)) << app_.m_ErrorText;
    EXPECT_EQ(Next("wn2"), "1");
}

// Another program holds the sequence (its own ALTER SEQUENCE, not yet
// committed) past the login's lock timeout: the table is emptied all the
// same, in a transaction or not, and the sequence stands where it stood.
TEST_F(EmptyingNumbering, ASequenceStepRefusedAfterTheEmptyingLeavesTheSequenceAndEmpties) {
    ASSERT_TRUE(Run(owner_, "set lock_timeout = 300")) << owner_.m_ErrorText;
    for (const bool inTransaction : {false, true}) {
        const std::string table = inTransaction ? "held_tx" : "held";
        SCOPED_TRACE(table);
        CreateTable(table, 3, "");
        CTableDefinition* wk = Open(owner_, table);
        ASSERT_NE(wk, nullptr);
        Admin other;
        other.Exec("begin");
        other.Exec("alter sequence " + Q(table) + "_dfseq cache 1");
        if (inTransaction) ASSERT_TRUE(owner_.BeginTransaction()) << owner_.m_ErrorText;
        EXPECT_TRUE(owner_.DeleteAllRecords(wk)) << owner_.m_ErrorText;
        if (inTransaction) EXPECT_TRUE(owner_.CommitTransaction()) << owner_.m_ErrorText;
        other.Exec("rollback");
        EXPECT_EQ(Count(table), "0");
        EXPECT_EQ(Next(table), "11");
    }
}

// A sequence made with a cache, as the driver made them before: another
// program's session that drew a number holds the next ones (wk has rows
// 1-5; B saves 6 and holds 7-10). A's CALL_DRIVER 72 or emptying, then B's
// four saves (from what it holds) and A's two: no number is handed out
// twice and the sequence never stands under the rows. The owner's restart
// makes B drop what it holds (and leaves the sequence without a cache);
// a login that does not own it only moves it on.
TEST_F(EmptyingNumbering, ANumberAnotherSessionHoldsIsNeverHandedOutTwice) {
    struct Case {
        bool owner;
        bool reset;  // CALL_DRIVER 72, else emptying
        const char* rows;
        const char* numbers;  // A's two saves
    };
    const Case cases[] = {
        {true, true, "12", "11 12"},
        {true, false, "6", "5 6"},
        {false, true, "12", "11 12"},
        {false, false, "6", "11 12"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string table = "ca" + std::to_string(++number);
        SCOPED_TRACE(table + (c.owner ? " owner" : " application login") + (c.reset ? " reset" : " emptying"));
        CreateTable(table, 5, "usage, select, update");
        const std::string sequence = Q(table) + "_dfseq";
        admin_.Exec("alter sequence " + sequence + " cache 5");
        admin_.Value("select setval('" + sequence + "', 5)");
        CPgSqlApi& api = c.owner ? owner_ : app_;
        CTableDefinition* wk = Open(api, table);
        ASSERT_NE(wk, nullptr);
        Admin other;
        const std::string save = "insert into " + Q(table) + " (name) values ('b') returning recnum";
        EXPECT_EQ(other.Value(save), "6");
        EXPECT_TRUE(c.reset ? api.ResetRecnumSequence(wk) : api.DeleteAllRecords(wk)) << api.m_ErrorText;
        for (int i = 0; i < 4; ++i) other.Value(save);
        std::string numbers;
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(Run(api, "insert into " + Q(table) + " (name) values ('a')")) << api.m_ErrorText;
            numbers += (numbers.empty() ? "" : " ") + admin_.Value("select max(recnum) from " + Q(table) +
                                                                   " where name = 'a'");
        }
        EXPECT_EQ(numbers, c.numbers);
        EXPECT_EQ(Count(table), c.rows);
        EXPECT_EQ(admin_.Value("select last_value >= (select max(recnum) from " + Q(table) + ") from " + sequence),
                  "t");
        if (c.owner) {
            EXPECT_EQ(admin_.Value("select seqcache from pg_sequence where seqrelid = '" + sequence + "'::regclass"),
                      "1");
        }
    }
}

// Emptying and CALL_DRIVER 72 inside a transaction the program began with
// its own SQL (the driver's count knows nothing of it; the server does):
// done as part of that transaction, its rollback brings the rows back with
// the sequence past them (the owner's restart is undone with the rest, no
// one else's setting moves it back); committed, the owner's emptying
// numbers from 1 again.
TEST_F(EmptyingNumbering, InsideTheProgramsOwnSqlTransactionARollbackUndoesAll) {
    struct Case {
        bool owner;
        bool reset;
        bool commit;
        const char* rows;
        const char* next;
    };
    const Case cases[] = {
        {true, false, false, "6", "11"}, {false, false, false, "6", "11"}, {true, true, false, "6", "11"},
        {false, true, false, "6", "11"}, {true, false, true, "0", "1"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string table = "sq" + std::to_string(++number);
        SCOPED_TRACE(table + (c.owner ? " owner" : " application login") + (c.reset ? " reset" : " emptying") +
                     (c.commit ? " commit" : " rollback"));
        CreateTable(table, 6, "usage, select, update");
        CPgSqlApi& api = c.owner ? owner_ : app_;
        CTableDefinition* wk = Open(api, table);
        ASSERT_NE(wk, nullptr);
        ASSERT_TRUE(Run(api, "begin")) << api.m_ErrorText;
        EXPECT_TRUE(Run(api, "delete from " + Q(table) + " where recnum > 4")) << api.m_ErrorText;
        EXPECT_TRUE(c.reset ? api.ResetRecnumSequence(wk) : api.DeleteAllRecords(wk)) << api.m_ErrorText;
        EXPECT_TRUE(Run(api, c.commit ? "commit" : "rollback")) << api.m_ErrorText;
        EXPECT_EQ(Count(table), c.rows);
        EXPECT_EQ(Next(table), c.next);
    }
}

}  // namespace

namespace {

// A database of its own holding wk (RECNUM table, 20 rows) and, when large,
// 1,500 more tables with defaults, each with a PL/pgSQL trigger function of
// its own, as a grown application's database has them; its catalogue
// analysed, as the server's autovacuum leaves it.
void MakeShopDatabase(const std::string& database, bool large) {
    Admin admin(database);
    ASSERT_TRUE(admin.Ok()) << admin.Error();
    admin.Exec("create sequence wk_dfseq");
    admin.Exec("create table wk (recnum int primary key default nextval('wk_dfseq'::text), name text default '')");
    admin.Exec("alter sequence wk_dfseq owned by wk.recnum");
    admin.Exec("insert into wk (name) select 'n' || i from generate_series(1, 20) i");
    admin.Exec("create table audit (tab text, op text, at timestamptz default now())");
    if (large)
        admin.Exec("do $$ begin for i in 1..1500 loop "
                   "execute format('create sequence t%s_dfseq', i); "
                   "execute format('create table t%s (recnum int primary key default nextval(''t%s_dfseq''::text), "
                   "code char(8) default '' '', name text default '''', amount numeric(14,2) default 0, "
                   "changed timestamptz default now())', i, i); "
                   "execute format('create function t%s_audit() returns trigger language plpgsql as "
                   "$f$ begin insert into audit (tab, op) values (tg_table_name, tg_op); return new; end $f$', i); "
                   "execute format('create trigger audit after insert or update on t%s for each row "
                   "execute function t%s_audit()', i, i); "
                   "end loop; end $$");
    admin.Exec("analyze pg_catalog.pg_class, pg_catalog.pg_attribute, pg_catalog.pg_attrdef, pg_catalog.pg_proc, "
               "pg_catalog.pg_depend, pg_catalog.pg_trigger, pg_catalog.pg_type, pg_catalog.pg_rewrite");
}

// The shortest of three runs of emptying wk (outside and inside a
// transaction) and setting its numbering, in seconds.
double EmptyingTime(const std::string& database) {
    kvx_test::Server server;
    CPgSqlApi api;
    EXPECT_TRUE(api.Login(server.host.c_str(), server.user.c_str(), server.password.c_str(), database.c_str(),
                          &server.port))
        << api.m_ErrorText;
    CTableDefinition* wk = api.FindOpenTable(api.OpenTable("public", "wk"));
    EXPECT_NE(wk, nullptr) << api.m_ErrorText;
    double best = 1e9;
    for (int round = 0; wk && round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(api.DeleteAllRecords(wk)) << api.m_ErrorText;
        EXPECT_TRUE(api.ResetRecnumSequence(wk)) << api.m_ErrorText;
        EXPECT_TRUE(api.BeginTransaction() && api.DeleteAllRecords(wk) && api.CommitTransaction())
            << api.m_ErrorText;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    api.Logout(true);
    return best;
}

}  // namespace

// The question of who else draws from the sequence asks the catalogue about
// that sequence alone: in a database of 1,500 tables and trigger functions
// emptying and the reset take about what they take in a small one (a
// generous bound: the same work, not the same speed).
TEST(EmptyingInALargeDatabase, TakesAboutWhatItTakesInASmallOne) {
    REQUIRE_PG_SERVER();
    Admin admin;
    ASSERT_TRUE(admin.Ok());
    const std::string small = UniqueName("kvx_v34_small_");
    const std::string large = UniqueName("kvx_v34_large_");
    for (const std::string& database : {small, large}) admin.Exec("create database " + database + " template template0");
    MakeShopDatabase(small, false);
    MakeShopDatabase(large, true);
    const double inSmall = EmptyingTime(small);
    const double inLarge = EmptyingTime(large);
    std::cout << "emptying and reset: " << inSmall * 1000 << " ms in a small database, " << inLarge * 1000
              << " ms in a large one\n";
    EXPECT_LT(inLarge, 5 * inSmall + 0.5);
    for (const std::string& database : {small, large}) admin.Exec("drop database " + database + " with (force)");
}

namespace {

// Functions that draw ww's numbers without its sequence's name standing
// whole in their body: through pg_get_serial_sequence on ww, through an
// E'' or U& string spelling the name with escapes, through a text built of
// pieces ('ww' || '_dfseq', a variable, format). Each makes a drawer of
// the table whose default calls it, and ww's emptying leaves the sequence
// past their rows. The same forms about another table (zz) make none.
TEST_F(EmptyingNumbering, AFunctionSpellingOrBuildingTheSequenceNameIsADrawer) {
    CreateTable("ww", 3, "usage, select, update");
    CreateTable("zz", 3, "usage, select, update");
    const std::string ww = Q("ww");
    const struct {
        const char* function;
        std::string body;
    } functions[] = {
        {"serial", "begin return nextval(pg_get_serial_sequence('" + ww + "', 'recnum')); end"},
        {"escaped", "begin return nextval(E'" + ww + "\\137dfseq'); end"},
        {"unicode", "begin return nextval(U&'" + ww + "\\005fdfseq'); end"},
        {"uescape", "begin return nextval(U&'" + ww + "!005fdfseq' UESCAPE '!'); end"},
        {"built", "begin return nextval('" + ww + "' || '_dfseq'); end"},
        {"variable", "declare t text := '" + ww + "'; begin return nextval(t || '_dfseq'); end"},
        {"formatted", "begin return nextval(format('%s_dfseq', '" + ww + "')); end"},
        {"zserial", "begin return nextval(pg_get_serial_sequence('" + Q("zz") + "', 'recnum')); end"},
        {"zbuilt", "declare t text := '" + Q("zz") + "'; begin return nextval(t || '_dfseq'); end"},
    };
    for (const auto& f : functions) {
        admin_.Exec("create function " + Q(f.function) + "() returns bigint language plpgsql as $f$ " + f.body +
                    " $f$");
        admin_.Exec("create table " + Q(std::string(f.function) + "_t") + " (id bigint default " + Q(f.function) +
                    "())");
    }
    std::vector<std::string> others;
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("ww_dfseq"), ww, &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, (std::vector<std::string>{Q("built_t"), Q("escaped_t"), Q("formatted_t"), Q("serial_t"),
                                                Q("uescape_t"), Q("unicode_t"), Q("variable_t")}));
    EXPECT_TRUE(OtherSequenceHolders(&app_, Q("zz_dfseq"), Q("zz"), &others)) << app_.m_ErrorText;
    EXPECT_EQ(others, (std::vector<std::string>{Q("zbuilt_t"), Q("zserial_t")}));

    // The built name's rows draw 11 and 12; the emptying leaves them under
    // the sequence.
    admin_.Exec("insert into " + Q("built_t") + " default values");
    admin_.Exec("insert into " + Q("built_t") + " default values");
    CTableDefinition* opened = Open(app_, "ww");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(app_.DeleteAllRecords(opened)) << app_.m_ErrorText;
    EXPECT_EQ(admin_.Value("insert into " + Q("built_t") + " default values returning id"), "13");
}

}  // namespace
