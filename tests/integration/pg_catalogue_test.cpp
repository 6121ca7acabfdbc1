// The catalogue reader against real tables: one fixture table per column
// and index shape, read back into a table definition field by field.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

// Expected reading of one column: the server type OID, the length and scale the reader derives,
// nullable as 0 or 1, and the default text, from which ExpectColumns also derives the expected
// hasDefault flag.
struct ColumnCase {
    const char* name;
    uint32_t typeOid;
    uint32_t length;
    uint32_t scale;
    uint8_t nullable;
    const char* defaultText;  // null: no default
};

// One expected index segment; column is the zero-based position among the table's live columns, as
// the dropped-columns test shows with recnum at 0, and both flags are 0 or 1.
struct SegmentCase {
    int32_t column;
    uint8_t descending;
    uint8_t caseInsensitive;
};

// Expected reading of one index; number is the index number the reader assigns, which need not
// match the index's place in the list, as shape_z_recnum shows.
struct IndexCase {
    const char* name;
    int32_t number;
    uint8_t unique;
    std::vector<SegmentCase> segments;
};

// Each test gets its own schema holding the fixture tables and a citext domain, plus a logged-in
// driver whose tools schema points there.
class PgCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        // A fresh schema per test keeps the fixture tables of different tests apart; TearDown
        // drops it with cascade.
        schema_ = UniqueName("kvx_m2_cat_");
        admin_.Value("create schema " + schema_);
        // A type named citext stands in for the extension's.
        admin_.Value("create domain " + schema_ + ".citext as text");
        // The setting is saved for TearDown and changed before the login at the next step, so the
        // login's citext look-up finds the domain just created; ColumnsByType checks the oid it
        // found.
        saved_ = g_DriverSettings.m_ToolsSchema;
        g_DriverSettings.m_ToolsSchema = schema_;
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
    }
    // An empty schema_ means SetUp stopped before the schema existed; saved_ is then unset too, so
    // the setting is left alone.
    void TearDown() override {
        api_.Logout(true);
        if (!schema_.empty()) {
            g_DriverSettings.m_ToolsSchema = saved_;
            admin_.Value("drop schema if exists " + schema_ + " cascade");
        }
    }
    // Schema-qualified name for the admin's SQL; Open takes the bare table name and passes the
    // schema separately.
    std::string Q(const std::string& table) const { return schema_ + "." + table; }
    // OpenTable answers a positive table number on success and a number not above zero otherwise;
    // the definition then comes from the driver's open tables, and null is returned so callers can
    // stop with ASSERT_NE.
    CTableDefinition* Open(const std::string& table) {
        int32_t number = api_.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << table << ": " << api_.m_ErrorText;
        return number > 0 ? api_.FindOpenTable(number) : nullptr;
    }
    // Compares columns in the order the reader stored them; the count is asserted first so
    // columns[i] stays in range. A case without default expects hasDefault 0 and an empty default
    // text rather than a null one.
    void ExpectColumns(const CTableDefinition& table, const std::vector<ColumnCase>& expected) {
        ASSERT_EQ(table.ColumnCount(), static_cast<int32_t>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const CColumnDefinition& column = *table.columns[i];
            const ColumnCase& want = expected[i];
            SCOPED_TRACE(want.name);
            EXPECT_STREQ(column.name, want.name);
            EXPECT_EQ(column.typeOid, want.typeOid);
            EXPECT_EQ(column.length, want.length);
            EXPECT_EQ(column.scale, want.scale);
            EXPECT_EQ(column.nullable, want.nullable);
            EXPECT_EQ(column.hasDefault, want.defaultText ? 1 : 0);
            EXPECT_STREQ(column.defaultText, want.defaultText ? want.defaultText : "");
        }
    }
    // Compares indexes in the reader's list order; each segment's position must equal its place k
    // in the key, and the segment count is asserted so columns[k] stays in range.
    void ExpectIndexes(const CTableDefinition& table, const std::vector<IndexCase>& expected) {
        ASSERT_EQ(table.ServerIndexCount(), static_cast<int32_t>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const CServerIndexDefinition& index = *table.serverIndexes[i];
            const IndexCase& want = expected[i];
            SCOPED_TRACE(want.name);
            EXPECT_STREQ(index.name, want.name);
            EXPECT_EQ(index.dfIndexNumber, want.number);
            EXPECT_EQ(index.unique, want.unique);
            ASSERT_EQ(index.columns.size(), want.segments.size());
            for (size_t k = 0; k < want.segments.size(); ++k) {
                SCOPED_TRACE(k);
                EXPECT_EQ(index.columns[k].column, want.segments[k].column);
                EXPECT_EQ(index.columns[k].position, static_cast<int32_t>(k));
                EXPECT_EQ(index.columns[k].descending, want.segments[k].descending);
                EXPECT_EQ(index.columns[k].caseInsensitive, want.segments[k].caseInsensitive);
            }
        }
    }
    // admin_ runs the fixture SQL on its own connection, while api_ is the driver under test.
    Admin admin_;
    std::string schema_, saved_;
    CPgSqlApi api_;
};

// One column per type, each read back with the length and scale the reader derives: varchar(30)
// gives 30, numeric(12,2) gives 12 and 2, a plain numeric 22 and 8, timestamp(0) 20 and 0, a plain
// timestamp 23 and 3.
TEST_F(PgCatalogue, ColumnsByType) {
    admin_.Value("create table " + Q("cols") +
                 " (recnum int4 not null, name varchar(30) not null default 'x', note varchar, code char(10), "
                 "amount numeric(12,2) default 0, plain numeric, ts0 timestamp(0), ts timestamp, tz timestamptz, "
                 "i2 int2, i8 int8, f4 float4, f8 float8, m money, u uuid, j jsonb, d date, b bytea, "
                 "ci " + schema_ + ".citext, id serial, t text default 'it''s'::text)");
    CTableDefinition* table = Open("cols");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->loaded, 1);
    // A table reads as kind 1 with noLock 0; the view in DroppedColumnsAndViews reads as kind 2
    // with noLock 1.
    EXPECT_EQ(table->relationKind, 1u);
    EXPECT_EQ(table->noLock, 0);
    // The oid is compared as text because the admin answers every query as a string.
    EXPECT_EQ(std::to_string(table->relationOid), admin_.Value("select '" + Q("cols") + "'::regclass::oid"));
    EXPECT_STREQ(table->tablespaceName, "pg_default");
    EXPECT_EQ(table->options.hasRecnum, 1);
    EXPECT_EQ(table->hasDroppedColumns, 0);
    // Expected default of the serial column id, compared exactly: as with t, whose 'it''s'::text
    // is expected as 'it''s', the text is expected to end right after the quoted sequence name.
    std::string sequence = "nextval('" + schema_ + ".cols_id_seq'";
    ExpectColumns(*table, {
                              {"recnum", 23, 11, 0, 0, nullptr},
                              {"name", 1043, 30, 0, 0, "'x'"},
                              {"note", 1043, 16384, 0, 1, nullptr},  // unbounded: the whole field
                              {"code", 18, 10, 0, 1, nullptr},
                              {"amount", 1700, 12, 2, 1, "0"},
                              {"plain", 1700, 22, 8, 1, nullptr},
                              {"ts0", 1114, 20, 0, 1, nullptr},
                              {"ts", 1114, 23, 3, 1, nullptr},
                              {"tz", 1184, 23, 3, 1, nullptr},
                              {"i2", 21, 6, 0, 1, nullptr},
                              {"i8", 20, 20, 0, 1, nullptr},
                              {"f4", 700, 12, 6, 1, nullptr},
                              {"f8", 701, 24, 12, 1, nullptr},
                              {"m", 790, 30, 2, 1, nullptr},
                              {"u", 2950, 40, 0, 1, nullptr},
                              {"j", kPgServerText, 16384, 0, 1, nullptr},
                              {"d", 1082, 4, 0, 1, nullptr},
                              {"b", 17, 16384, 0, 1, nullptr},
                              {"ci", kPgCitext, 16384, 0, 1, nullptr},
                              {"id", 23, 11, 0, 0, sequence.c_str()},
                              {"t", 25, 16384, 0, 1, "'it''s'"},
                          });
    // Zero-based: id is the twentieth column, so 19; only its default counts as a sequence
    // default, not the constant 'x' of name.
    EXPECT_EQ(table->sequenceColumn, 19);
    EXPECT_EQ(table->columns[19]->hasSequenceDefault, 1);
    EXPECT_EQ(table->columns[1]->hasSequenceDefault, 0);
    // The login's citext look-up found the domain in the tools schema set in SetUp.
    EXPECT_EQ(std::to_string(g_DriverSettings.m_CitextOid), admin_.Value("select '" + Q("citext") + "'::regtype::oid"));
    // resultIndex is one-based; with no dropped columns it is the column's position plus one.
    for (int32_t i = 0; i < table->ColumnCount(); ++i) EXPECT_EQ(table->columns[i]->resultIndex, i + 1);
    EXPECT_EQ(table->ServerIndexCount(), 0);
    // Without indexes there is no primary key index, marked -1.
    EXPECT_EQ(table->primaryKeyIndex, -1);

    // Rows are added through the admin connection, with name taking its default, and the driver's
    // count must see all three.
    admin_.Value("insert into " + Q("cols") + " (recnum, code) select g, 'c' from generate_series(1, 3) g");
    EXPECT_EQ(api_.CountRows(table), 3u);
}

TEST_F(PgCatalogue, DroppedColumnsAndViews) {
    // The server folds unquoted RECNUM to lower case, which is why the column reads back as
    // recnum.
    admin_.Value("create table " + Q("dropped") + " (gone int, RECNUM int, name text, later int)");
    // Dropping the first and the last column leaves two live columns and a gap in the server's
    // attribute numbers.
    admin_.Value("alter table " + Q("dropped") + " drop column gone");
    admin_.Value("alter table " + Q("dropped") + " drop column later");
    admin_.Value("create unique index dropped_recnum on " + Q("dropped") + " (\"recnum\")");
    CTableDefinition* table = Open("dropped");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->hasDroppedColumns, 1);
    ASSERT_EQ(table->ColumnCount(), 2);
    EXPECT_STREQ(table->columns[0]->name, "recnum");
    // resultIndex follows the server's attribute numbers: gone held 1, so recnum keeps 2 although
    // it is now the first live column.
    EXPECT_EQ(table->columns[0]->resultIndex, 2);
    EXPECT_EQ(table->options.hasRecnum, 1) << "the first live column is RECNUM";
    // The segment points at live column 0, not at recnum's attribute number.
    ExpectIndexes(*table, {{"dropped_recnum", 0, 1, {{0, 0, 0}}}});

    admin_.Value("create view " + Q("v") + " as select name from " + Q("dropped"));
    CTableDefinition* view = Open("v");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->relationKind, 2u);
    EXPECT_EQ(view->noLock, 1);
    EXPECT_EQ(view->ColumnCount(), 1);
}

// Eight index shapes on one table; the list comes back in name order, and ix_a_recnum, on recnum
// alone, is number 0.
TEST_F(PgCatalogue, IndexShapesOfARecnumTable) {
    std::string t = Q("ix");
    admin_.Value("create table " + t + " (recnum int not null, name varchar(20), city text, code " + schema_ +
                 ".citext, n int)");
    admin_.Value("create unique index ix_a_recnum on " + t + " (recnum)");
    admin_.Value("alter table " + t + " add constraint ix_b_pk primary key (name, recnum)");
    admin_.Value("create unique index ix_c_lower on " + t + " (lower(city), recnum)");
    admin_.Value("create unique index ix_d_desc on " + t + " (n desc, recnum)");
    admin_.Value("create index ix_e_desc_nulls_last on " + t + " (n desc nulls last, name)");
    admin_.Value("create index ix_f_citext on " + t + " (code)");
    admin_.Value("create index ix_g_expression on " + t + " (lower(city || name))");
    admin_.Value("create unique index ix_h_include on " + t + " (upper(name)) include (city)");
    CTableDefinition* table = Open("ix");
    ASSERT_NE(table, nullptr);
    // primaryKeyIndex is the place of ix_b_pk in the list; shape2 below shows it is not its index
    // number.
    EXPECT_EQ(table->primaryKeyIndex, 1);
    // Expressions reduce to columns: lower(city) is city marked case-insensitive, as is the citext
    // column code; desc with nulls last is expected as ascending; lower(city || name) is expected
    // as one segment on column 0; the included city of ix_h_include is no segment.
    ExpectIndexes(*table, {
                              {"ix_a_recnum", 0, 1, {{0, 0, 0}}},
                              {"ix_b_pk", 1, 1, {{1, 0, 0}, {0, 0, 0}}},
                              {"ix_c_lower", 2, 1, {{2, 0, 1}, {0, 0, 0}}},
                              {"ix_d_desc", 3, 1, {{4, 1, 0}, {0, 0, 0}}},
                              {"ix_e_desc_nulls_last", 4, 0, {{4, 0, 0}, {1, 0, 0}}},
                              {"ix_f_citext", 5, 0, {{3, 0, 1}}},
                              {"ix_g_expression", 6, 0, {{0, 0, 0}}},
                              {"ix_h_include", 7, 1, {{1, 0, 1}}},
                          });
}

TEST_F(PgCatalogue, IndexesEndingWithRecnumKeepTheirNumbers) {
    // The usual shape: every DataFlex index carries RECNUM as its last
    // segment, and only the index on RECNUM alone is index 0.
    std::string t = Q("shape");
    admin_.Value("create table " + t + " (recnum int not null, name text, city text)");
    admin_.Value("create unique index shape_a_name on " + t + " (name, recnum)");
    admin_.Value("create unique index shape_b_city on " + t + " (city, recnum)");
    // Created last and sorted last, yet it takes number 0; the other two follow from 1 in name
    // order.
    admin_.Value("create unique index shape_z_recnum on " + t + " (recnum)");
    CTableDefinition* table = Open("shape");
    ASSERT_NE(table, nullptr);
    ExpectIndexes(*table, {
                              {"shape_a_name", 1, 1, {{1, 0, 0}, {0, 0, 0}}},
                              {"shape_b_city", 2, 1, {{2, 0, 0}, {0, 0, 0}}},
                              {"shape_z_recnum", 0, 1, {{0, 0, 0}}},
                          });

    // Without an index on RECNUM alone, the primary key takes number 0.
    std::string u = Q("shape2");
    admin_.Value("create table " + u + " (recnum int not null, name text, city text)");
    // The primary key is created before shape2_a_city, yet the list is in name order, so it comes
    // second.
    admin_.Value("alter table " + u + " add constraint shape2_b_pk primary key (name, recnum)");
    admin_.Value("create unique index shape2_a_city on " + u + " (city, recnum)");
    table = Open("shape2");
    ASSERT_NE(table, nullptr);
    // The primary key is second in the list, so primaryKeyIndex is 1 while its index number is 0.
    EXPECT_EQ(table->primaryKeyIndex, 1);
    ExpectIndexes(*table, {
                              {"shape2_a_city", 1, 1, {{2, 0, 0}, {0, 0, 0}}},
                              {"shape2_b_pk", 0, 1, {{1, 0, 0}, {0, 0, 0}}},
                          });
}

// Without a recnum column the primary key takes number 1 and the other indexes follow from 2 in
// name order; no index gets 0.
TEST_F(PgCatalogue, PrimaryKeyFirstInATableWithoutRecnum) {
    std::string t = Q("norec");
    admin_.Value("create table " + t + " (a int, b int, c int)");
    admin_.Value("create unique index norec_a on " + t + " (a)");
    admin_.Value("alter table " + t + " add constraint norec_b primary key (b)");
    admin_.Value("create index norec_c on " + t + " (c, a)");
    CTableDefinition* table = Open("norec");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->options.hasRecnum, 0);
    EXPECT_EQ(table->primaryKeyIndex, 1);
    ExpectIndexes(*table, {
                              {"norec_a", 2, 1, {{0, 0, 0}}},
                              {"norec_b", 1, 1, {{1, 0, 0}}},
                              {"norec_c", 3, 0, {{2, 0, 0}, {0, 0, 0}}},
                          });
}

TEST_F(PgCatalogue, NamesTravelAsParameters) {
    // A name with a single quote, a space and double quotes, which the look-ups must match exactly
    // as written.
    const std::string odd = "it's \"odd\"";
    // Inside the quoted SQL identifier each double quote is doubled, so the table's name equals
    // odd.
    admin_.Value("create table " + schema_ + ".\"it's \"\"odd\"\"\" (\"RECNUM\" int)");
    EXPECT_TRUE(api_.TableExists(schema_.c_str(), odd.c_str())) << api_.m_ErrorText;
    CTableDefinition* table = Open(odd);
    ASSERT_NE(table, nullptr);
    // The quoted column keeps its upper case and still counts as the recnum column.
    EXPECT_STREQ(table->columns[0]->name, "RECNUM");
    EXPECT_EQ(table->options.hasRecnum, 1);
    EXPECT_EQ(api_.CountRows(table), 0u) << api_.m_ErrorText;
    // Strings shaped like SQL text are looked up as plain names: no table matches, no error text
    // is left, and the open answers -1.
    for (const char* hostile : {"x' or '1'='1", "x'; drop table pg_class; --"}) {
        EXPECT_FALSE(api_.TableExists(schema_.c_str(), hostile));
        EXPECT_EQ(api_.m_ErrorText[0], '\0') << api_.m_ErrorText;
        EXPECT_EQ(api_.OpenTable(schema_.c_str(), hostile), -1);
    }
}

TEST_F(PgCatalogue, AFailedCatalogueStatementIsAnErrorNotAnEmptyAnswer) {
    std::string t = Q("lost");
    admin_.Value("create table " + t + " (recnum int not null, name text)");
    admin_.Value("create unique index lost_recnum on " + t + " (recnum)");
    // The driver's own backend is ended from the admin side, so its next catalogue statement meets
    // a lost connection.
    int pid = PQbackendPID(api_.CurrentState()->connection);
    EXPECT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");

    // A definition set up as if opened, with the table's real oid, for the read to fill.
    CTableDefinition target;
    target.loaded = 1;
    target.relationOid = static_cast<uint32_t>(std::stoul(admin_.Value("select '" + t + "'::regclass::oid")));
    try {
        // The read must throw the lost-connection code instead of returning an empty index list as
        // if the table had none.
        api_.DataReader().ReadIndexes(schema_.c_str(), "lost", target.serverIndexes, "", target);
        ADD_FAILURE() << "read as a table without indexes";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 4245);
    }
    // The open gets the connection back and reads the whole table.
    CTableDefinition* table = Open("lost");
    ASSERT_NE(table, nullptr);
    ExpectIndexes(*table, {{"lost_recnum", 0, 1, {{0, 0, 0}}}});

    // A reader constructed on its own has no connection; asking it whether a table exists throws
    // code 50 with the text checked below.
    CDataReader detached;
    try {
        detached.TableExists(nullptr, "lost");
        ADD_FAILURE() << "a reader without connection answered";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 50);
        EXPECT_STREQ(error.description, "Data Reader not initialized!");
    }
}

}  // namespace
