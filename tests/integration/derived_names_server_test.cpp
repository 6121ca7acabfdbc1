// Pairs of tables whose derived names meet: a sequence made from one
// table's name and a field's that is another table's record-number
// sequence, names that grow past the server's 63 bytes once the End's
// letter casing is applied, schemas and databases the server would cut.
// Every End either works with both tables whole or is refused with a text,
// and nothing of the other table changes.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/attribute_ids.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"

namespace {

using namespace kvx_test;

constexpr int32_t kFileLogin = 136;  // DF_FILE_LOGIN
constexpr int32_t kColumnIdentity = 1504;
constexpr int32_t kNamespaceAttribute = 1281;
constexpr int32_t kToolsNamespaceAttribute = 1283;
constexpr int32_t kEsqlDatabaseAttribute = 1307;

// ɐ is two bytes and its upper case Ɐ three: a name of such letters grows
// when it is upper-cased.
const std::string kTurnedA = "\xC9\x90";
const std::string kTurnedAUpper = "\xE2\xB1\xAF";

class DerivedNames : public SessionSchemaTest {
protected:
    DerivedNames() : SessionSchemaTest("kvx_dn_", "kvx_dn_s_") {}

    void SetUp() override {
        SetUpInSchema(files_.Path());
    }

    // A new RECNUM table on handle -9 with a text field "v" and, when
    // given, a numeric identity field of that name; ended, or left open
    // (end false) for the test to end.
    void DefineTable(const std::string& table, const std::string& identity = "", bool end = true) {
        s().StructureStart(-9);
        s().SetAttributeText(kPhysicalName, -9, 0, 0, table);
        int32_t n = s().CreateField(-9);
        s().SetAttributeText(kFieldName, -9, n, 0, "v");
        s().SetAttribute(kFieldType, -9, n, 0, 0);
        s().SetAttribute(kFieldLength, -9, n, 0, 5);
        if (!identity.empty()) {
            n = s().CreateField(-9);
            s().SetAttributeText(kFieldName, -9, n, 0, identity);
            s().SetAttribute(kFieldType, -9, n, 0, 1);
            s().SetAttribute(kFieldLength, -9, n, 0, 8);
            s().SetAttribute(kColumnIdentity, -9, n, 0, 1);
        }
        Ok("define " + table);
        if (!end) return;
        s().StructureEnd(-9);
        Ok("end " + table);
    }
    int32_t OpenTable(const std::string& table, int32_t fields) {
        const int32_t h = s().Open(Direct(table, fields));
        EXPECT_NE(h, 0) << table << ": " << s().LastErrorText();
        return h;
    }
    void SaveRows(int32_t h, std::initializer_list<const char*> values) {
        for (const char* v : values) {
            s().Clear(h);
            s().PutField(h, 1, v);
            s().Save(h);
            ASSERT_EQ(s().LastError(), 0) << "save " << v << ": " << s().LastErrorText();
        }
    }
    // column:v of every row, in RECNUM order.
    std::string Rows(const std::string& table, const std::string& column) {
        return admin_.Value("select string_agg(" + column + " || ':' || v, ',' order by \"RECNUM\") from " + schema_ +
                            "." + table);
    }
    bool Exists(const std::string& name) {
        return admin_.Value("select to_regclass('" + schema_ + ".\"" + name + "\"') is not null") == "t";
    }
    void ExpectRefused(uint16_t error, std::initializer_list<std::string> parts) {
        EXPECT_EQ(s().LastError(), error) << s().LastErrorText();
        for (const std::string& part : parts)
            EXPECT_NE(s().LastErrorText().find(part), std::string::npos) << part << " in: " << s().LastErrorText();
        s().ClearErrors();
    }
    void ExpectTooLong(const std::string& step) {
        SCOPED_TRACE(step);
        ExpectRefused(4097, {"too long", "63"});
    }

    runtime_test::TempDir files_;
};

// The sequence a new table or a new identity field would make is another
// table's: the End is refused with 25000 naming both tables, the other
// table keeps its rows and its numbering, and nothing of the refused
// table reaches the server.
TEST_F(DerivedNames, ASequenceOfAnotherTableIsNeverTakenOver) {
    // The record-number sequence sq_x_y_dfseq first, then a table sq
    // whose identity field x_y would draw from a sequence of that name.
    DefineTable("sq_x_y");
    int32_t h = OpenTable("sq_x_y", 1);
    SaveRows(h, {"a", "b", "c"});
    DefineTable("sq", "x_y", false);
    s().StructureEnd(-9);
    ExpectRefused(25000, {"sq_x_y_dfseq", "\"sq\"", "sq_x_y"});
    s().StructureAbort(-9);
    EXPECT_FALSE(Exists("sq"));
    SaveRows(h, {"d"});
    EXPECT_EQ(Rows("sq_x_y", "\"RECNUM\""), "1:a,2:b,3:c,4:d");
    s().Close(h);

    // The other way round: the identity field's sequence first.
    DefineTable("tq", "x_y");
    h = OpenTable("tq", 2);
    SaveRows(h, {"a", "b"});
    DefineTable("tq_x_y", "", false);
    s().StructureEnd(-9);
    ExpectRefused(25000, {"tq_x_y_dfseq", "\"tq_x_y\"", "tq"});
    s().StructureAbort(-9);
    EXPECT_FALSE(Exists("tq_x_y"));
    SaveRows(h, {"c"});
    EXPECT_EQ(Rows("tq", "x_y"), "1:a,2:b,3:c");
    s().Close(h);

    // An identity field added to an open table.
    DefineTable("uq_x_y");
    h = OpenTable("uq_x_y", 1);
    SaveRows(h, {"a", "b", "c"});
    DefineTable("uq");
    const int32_t u = OpenTable("uq", 1);
    s().StructureStart(u);
    const int32_t n = s().CreateField(u);
    s().SetAttributeText(kFieldName, u, n, 0, "x_y");
    s().SetAttribute(kFieldType, u, n, 0, 1);
    s().SetAttribute(kFieldLength, u, n, 0, 8);
    s().SetAttribute(kColumnIdentity, u, n, 0, 1);
    Ok("add x_y");
    s().StructureEnd(u);
    ExpectRefused(25000, {"uq_x_y_dfseq", "uq_x_y"});
    s().StructureAbort(u);
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'uq' and column_name = 'x_y'"),
              "0");
    SaveRows(h, {"d"});
    EXPECT_EQ(Rows("uq_x_y", "\"RECNUM\""), "1:a,2:b,3:c,4:d");
}

// The server knows which table draws from a sequence the driver makes:
// the table owns it and its default names it as a relation, so the
// sequence can neither be dropped under the table nor outlive it.
TEST_F(DerivedNames, NewSequencesBelongToTheirTable) {
    DefineTable("own", "n");
    for (const char* sequence : {"own_dfseq", "own_n_dfseq"}) {
        SCOPED_TRACE(sequence);
        EXPECT_EQ(admin_.Value("select count(*) from pg_depend where classid = 'pg_class'::regclass and objid = '" +
                               schema_ + "." + sequence + "'::regclass and refobjid = '" + schema_ +
                               ".own'::regclass and deptype = 'a'"),
                  "1");
        EXPECT_FALSE(admin_.TryExec("drop sequence " + schema_ + "." + sequence));
    }
    const int32_t h = OpenTable("own", 2);
    SaveRows(h, {"a", "b"});
    EXPECT_EQ(Rows("own", "n"), "1:a,2:b");
    // The same table made again replaces it, its sequences with it.
    s().Close(h);
    DefineTable("own", "n");
    const int32_t again = OpenTable("own", 2);
    SaveRows(again, {"c"});
    EXPECT_EQ(Rows("own", "\"RECNUM\" || '/' || n"), "1/1:c");
}

// Tables made by earlier versions name their sequences by text, which
// records nothing on the server: they keep working, a new table of the
// same name replaces them, and a sequence their defaults name is still
// another table's.
TEST_F(DerivedNames, TablesWhoseDefaultsNameTheirSequenceByText) {
    const auto legacy = [&](const std::string& table, const std::string& sequence) {
        admin_.Exec("create sequence " + schema_ + "." + sequence);
        admin_.Exec("create table " + schema_ + "." + table +
                    " (\"RECNUM\" numeric(18,0) not null default nextval('\"" + schema_ + "\".\"" + sequence +
                    "\"'::text) primary key, v varchar(5))");
    };
    legacy("lg", "lg_dfseq");
    admin_.Exec("insert into " + schema_ + ".lg (v) values ('a'), ('b')");
    DefineTable("lg");
    const int32_t h = OpenTable("lg", 1);
    SaveRows(h, {"c"});
    EXPECT_EQ(Rows("lg", "\"RECNUM\""), "1:c");

    legacy("lq_x_y", "lq_x_y_dfseq");
    admin_.Exec("insert into " + schema_ + ".lq_x_y (v) values ('a'), ('b')");
    DefineTable("lq", "x_y", false);
    s().StructureEnd(-9);
    ExpectRefused(25000, {"lq_x_y_dfseq", "lq_x_y"});
    s().StructureAbort(-9);
    EXPECT_FALSE(Exists("lq"));
    admin_.Exec("insert into " + schema_ + ".lq_x_y (v) values ('c')");
    EXPECT_EQ(Rows("lq_x_y", "\"RECNUM\""), "1:a,2:b,3:c");

    // Two such tables that came to share one sequence: the one that loses
    // its RECNUM column leaves the sequence to the other.
    legacy("rq_x_y", "rq_x_y_dfseq");
    admin_.Exec("create unique index on " + schema_ + ".rq_x_y (v)");
    admin_.Exec("create table " + schema_ + ".rq (v varchar(5), x_y numeric(8,0) default nextval('\"" + schema_ +
                "\".\"rq_x_y_dfseq\"'::text))");
    admin_.Exec("insert into " + schema_ + ".rq (v) values ('a')");
    admin_.Exec("insert into " + schema_ + ".rq_x_y (v) values ('b')");
    const int32_t r = OpenTable("rq_x_y", 1);
    s().StructureStart(r);
    s().SetAttribute(kSegmentField, r, 1, 1, 1);
    s().SetAttribute(1402, r, 0, 0, 1);  // the index on v names the rows
    s().StructureEnd(r, 0x100);
    Ok("RECNUM removed");
    admin_.Exec("insert into " + schema_ + ".rq (v) values ('c')");
    EXPECT_EQ(admin_.Value("select string_agg(x_y || ':' || v, ',' order by x_y) from " + schema_ + ".rq"), "1:a,3:c");
}

// A login that may not use every schema of the database: a default of an
// earlier version naming its sequence by text in a schema the login cannot
// use is no other table's hold on the login's sequences, and asking about
// it fails nothing. New tables with sequences, an identity field added, a
// RECNUM removed and delete_db work as for any login.
TEST_F(DerivedNames, DefaultsInSchemasTheLoginCannotUseHoldNothing) {
    const std::string role = "kvx_dn_r_" + std::to_string(getpid());
    const std::string hidden = schema_ + "_hid";
    admin_.Exec("drop role if exists " + role);
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("grant usage, create on schema " + schema_ + " to " + role);
    admin_.Exec("create schema " + hidden);
    for (const char* table : {"mine", "hid"}) {
        admin_.Exec("create sequence " + hidden + "." + table + "_dfseq");
        admin_.Exec("create table " + hidden + "." + table + " (\"RECNUM\" numeric(18,0) default nextval('\"" +
                    hidden + "\".\"" + table + "_dfseq\"'::text), v varchar(5))");
    }
    s().Logout("");
    StartSession();
    s().Login(host_ + "//" + database_, role, "pw_" + role);
    Ok("login");
    s().CallDriver(0, 93, schema_, std::nullopt, 1);
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    s().runtime().SetOpenPath(files_.Path());

    DefineTable("mine", "n");
    int32_t h = OpenTable("mine", 2);
    SaveRows(h, {"a", "b"});
    EXPECT_EQ(Rows("mine", "n"), "1:a,2:b");
    s().StructureStart(h);
    const int32_t n = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, n, 0, "m");
    s().SetAttribute(kFieldType, h, n, 0, 1);
    s().SetAttribute(kFieldLength, h, n, 0, 8);
    s().SetAttribute(kColumnIdentity, h, n, 0, 1);
    const int32_t x = s().CreateIndex(h);
    s().SetAttribute(kIndexSegments, h, x, 0, 1);
    s().SetAttribute(kSegmentField, h, x, 1, n);
    s().SetAttribute(1402, h, 0, 0, x);  // RECNUM goes: the identity's index names the rows
    Ok("edit");
    s().StructureEnd(h, 0x100);
    Ok("identity added, RECNUM removed");
    h = OpenTable("mine", 2);
    SaveRows(h, {"c"});
    // The rows there were numbered in their order; the new one after them.
    EXPECT_EQ(admin_.Value("select string_agg(case when v = 'c' then (m > 2)::text else m::text end || ':' || v, "
                           "',' order by m) from " + schema_ + ".mine"),
              "1:a,2:b,true:c");
    s().calls().FileDelete(h);
    Ok("delete_db");
    EXPECT_FALSE(Exists("mine"));
    EXPECT_EQ(admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ + "'::regnamespace"), "0");

    s().Logout("");
    s_.reset();
    admin_.Exec("drop schema " + hidden + " cascade");
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

// delete_db drops the sequences the table draws from, its identity
// fields' too, but never one that another table's default still names.
TEST_F(DerivedNames, FileDeleteDropsOnlyTheTablesOwnSequences) {
    DefineTable("fd", "n");
    s().calls().FileDelete(OpenTable("fd", 2));
    Ok("delete_db fd");
    EXPECT_EQ(admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ +
                           "'::regnamespace and relname like 'fd%'"),
              "0");

    // Two tables of an earlier version sharing one sequence by text.
    admin_.Exec("create sequence " + schema_ + ".ft_x_y_dfseq");
    const std::string nextval = "nextval('\"" + schema_ + "\".\"ft_x_y_dfseq\"'::text)";
    admin_.Exec("create table " + schema_ +
                ".ft (\"RECNUM\" serial primary key, v varchar(5), x_y numeric(8,0) default " + nextval + ")");
    admin_.Exec("create table " + schema_ + ".ft_x_y (\"RECNUM\" numeric(18,0) not null default " + nextval +
                " primary key, v varchar(5))");
    admin_.Exec("insert into " + schema_ + ".ft (v) values ('a')");
    s().calls().FileDelete(OpenTable("ft_x_y", 1));
    Ok("delete_db ft_x_y");
    EXPECT_FALSE(Exists("ft_x_y"));
    admin_.Exec("insert into " + schema_ + ".ft (v) values ('b')");
    EXPECT_EQ(Rows("ft", "x_y"), "1:a,2:b");
}

// A name that fits as it was set but grows past 63 bytes with the letter
// casing the End applies is refused at the End with 4097, and the table
// whose name is the server's cut of it keeps its rows.
TEST_F(DerivedNames, NamesThatTheEndsCasingGrowsAreRefused) {
    const std::string table = std::string(59, 'g') + kTurnedA + kTurnedA;  // 63 bytes, 65 upper-cased
    ASSERT_EQ(table.size(), 63u);
    const std::string cut = std::string(59, 'G') + kTurnedAUpper;  // what the server keeps of 65
    admin_.Exec("create table " + schema_ + ".\"" + cut + "\" (keep int)");
    admin_.Exec("insert into " + schema_ + ".\"" + cut + "\" values (1), (2), (3)");

    struct Case {
        const char* label;
        std::string table, field;
    };
    const Case cases[] = {
        {"table", table, "v"},
        {"column", "grow", table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
        s().StructureStart(-9);
        s().SetAttributeText(kPhysicalName, -9, 0, 0, c.table);
        const int32_t n = s().CreateField(-9);
        s().SetAttributeText(kFieldName, -9, n, 0, c.field);
        s().SetAttribute(kFieldType, -9, n, 0, 0);
        s().SetAttribute(kFieldLength, -9, n, 0, 5);
        Ok("define");
        EXPECT_EQ(s().CallDriver(0, 96, std::string("0"), std::nullopt, 1).result, 0);
        s().StructureEnd(-9);
        ExpectTooLong("end");
        s().StructureAbort(-9);
        EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".\"" + cut + "\""), "3");
        EXPECT_EQ(admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ +
                               "'::regnamespace and relkind = 'r'"),
                  "1");
    }
    // A column added to an open table the same way.
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    DefineTable("grow");
    const int32_t h = OpenTable("grow", 1);
    s().StructureStart(h);
    const int32_t n = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, n, 0, table);
    s().SetAttribute(kFieldType, h, n, 0, 0);
    s().SetAttribute(kFieldLength, h, n, 0, 5);
    Ok("add");
    s().CallDriver(0, 96, std::string("0"), std::nullopt, 1);
    s().StructureEnd(h);
    ExpectTooLong("open table end");
    s().StructureAbort(h);
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'grow'"),
              "2");
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);  // process-wide: back for later tests
}

// Schema, tablespace and database names the server would cut are refused
// where they are set, with 4097 and a text, and the setting keeps its
// value: a new table is never made in (nor drops one of) the schema the
// server would cut the name to.
TEST_F(DerivedNames, SchemaAndDatabaseNamesTheServerWouldCutAreRefused) {
    const std::string schema63 = "kvx_dn_" + std::string(56, 'z');
    ASSERT_EQ(schema63.size(), 63u);
    admin_.Exec("create schema " + schema63);
    admin_.Exec("create table " + schema63 + ".victim (\"RECNUM\" int, v varchar(5))");
    admin_.Exec("insert into " + schema63 + ".victim values (1, 'a'), (2, 'b'), (3, 'c')");
    const std::string tooLong = schema63 + "x";
    struct Case {
        const char* label;
        int32_t function;
        int64_t number;
    };
    const Case commands[] = {
        {"schema", 93, 1}, {"tools schema", 115, 1}, {"database", 9, 0}, {"embedded-SQL database", 9, 2},
        {"tablespace", 97, 0}, {"index tablespace", 97, 2},
    };
    for (const Case& c : commands) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(s().CallDriver(0, c.function, tooLong, std::nullopt, c.number).result, -1);
        ExpectTooLong(c.label);
    }
    for (const int32_t id : {kNamespaceAttribute, kToolsNamespaceAttribute, kEsqlDatabaseAttribute}) {
        SCOPED_TRACE(id);
        s().SetAttributeText(id, 0, 0, 0, tooLong, 0);
        ExpectTooLong("attribute " + std::to_string(id));
    }
    EXPECT_EQ(s().GetAttributeText(kNamespaceAttribute), schema_);
    s().StructureStart(-9);
    s().SetAttributeText(kFileLogin, -9, 0, 0, "DATABASE=" + tooLong);
    ExpectTooLong("DF_FILE_LOGIN");
    s().StructureAbort(-9);

    // The new table is made where the program last named a schema that fits.
    DefineTable("victim");
    EXPECT_EQ(admin_.Value("select count(*) from " + schema63 + ".victim"), "3");
    EXPECT_TRUE(Exists("victim"));
    admin_.Exec("drop schema " + schema63 + " cascade");

    // A name of 63 bytes is taken.
    EXPECT_EQ(s().CallDriver(0, 115, schema63, std::nullopt, 1).result, 0);
    Ok("63-byte tools schema");
    EXPECT_EQ(s().GetAttributeText(kToolsNamespaceAttribute), schema63);
    s().CallDriver(0, 115, std::string(), std::nullopt, 1);
}

// A table name past 64 bytes or an empty one is refused with a text that
// says why, as one of 64 bytes is.
TEST_F(DerivedNames, RefusedTableNamesSayWhy) {
    s().StructureStart(-9);
    for (const std::string& name : {std::string(64, 'n'), std::string(65, 'n'), std::string(300, 'n')}) {
        s().SetAttributeText(kPhysicalName, -9, 0, 0, name);
        ExpectTooLong(std::to_string(name.size()) + " bytes");
    }
    s().SetAttributeText(kPhysicalName, -9, 0, 0, "");
    EXPECT_EQ(s().LastError(), 4097);
    EXPECT_FALSE(s().LastErrorText().empty());
    s().ClearErrors();
    s().StructureAbort(-9);
}

}  // namespace
