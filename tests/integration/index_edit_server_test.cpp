// Indexes and fields added and removed in structure edits, through the
// loaded driver as a DataFlex program makes them, with the server's
// catalogue (or, in scripting mode, the statements) as the judge.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/attribute_ids.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/structure_script.h"
#include "support/test_env.h"

namespace {

using namespace kvx_test;

class IndexEdit : public kvx_test::SessionSchemaTest {
protected:
    IndexEdit() : SessionSchemaTest("kvx_r2_", "kvx_r2_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        LoginTo(database_, schema_);
    }
    void LoginTo(const std::string& database, const std::string& schema, int32_t trace = -1) {
        if (s_) s_->Logout("");
        StartSession();
        if (trace >= 0) s().EnableTrace(trace);
        s().Login(host_ + "//" + database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().CallDriver(0, 93, schema, std::nullopt, 1);
        s().CallDriver(0, 96, std::string("0"), std::nullopt, 1);
        s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);  // no scripting: the driver outlives a session
        // New tables' ".int" files, a folder per database: tables of one
        // name in two databases cannot share one file.
        const std::string files = folder_.File(database);
        std::filesystem::create_directories(files);
        s().runtime().SetOpenPath(files);
    }
    std::string Direct(const std::string& table, int32_t fields, const std::string& database = "",
                       const std::string& schema = "") const {
        return "//" + host_ + "/" + (database.empty() ? database_ : database) + "*" +
               (schema.empty() ? schema_ : schema) + "*" + table + "=" + std::to_string(fields);
    }
    // A new table with text fields of length 20 (or numeric ones when the
    // name starts with '#').
    void NewTable(int32_t h, const std::string& table, const std::vector<std::string>& fields) {
        s().StructureStart(h);
        Ok("start");
        s().SetAttributeText(kPhysicalName, h, 0, 0, table);
        for (const std::string& name : fields) {
            const int32_t n = s().CreateField(h);
            const bool numeric = name[0] == '#';
            s().SetAttributeText(kFieldName, h, n, 0, numeric ? name.substr(1) : name);
            s().SetAttribute(kFieldType, h, n, 0, numeric ? 1 : 0);
            s().SetAttribute(kFieldLength, h, n, 0, numeric ? 6 : 20);
            Ok("field " + name);
        }
    }
    // Index i of handle h: one segment per entry {field, case, descending}.
    struct Seg {
        int32_t field, caseless, descending;
    };
    void Index(int32_t h, int32_t i, std::initializer_list<Seg> segments) {
        s().SetAttribute(kIndexSegments, h, i, 0, static_cast<int32_t>(segments.size()));
        int32_t n = 1;
        for (const Seg& g : segments) {
            s().SetAttribute(kSegmentField, h, i, n, g.field);
            if (g.caseless) s().SetAttribute(kSegmentCase, h, i, n, 1);
            if (g.descending) s().SetAttribute(kSegmentDirection, h, i, n, 1);
            ++n;
        }
        Ok("index " + std::to_string(i));
    }
    // The table's indexes as the server defines them, one per line, without
    // the schema.
    std::string Indexes(const std::string& table, const std::string& schema = "") {
        const std::string s = schema.empty() ? schema_ : schema;
        std::string text = admin_.Value("select string_agg(pg_get_indexdef(indexrelid), E'\\n' order by "
                                        "indexrelid::regclass::text) from pg_index where indrelid = '" + s + ".\"" +
                                        table + "\"'::regclass");
        for (size_t at; (at = text.find(s + ".")) != std::string::npos;) text.erase(at, s.size() + 1);
        return text;
    }


    runtime_test::TempDir folder_;
};

using kvx_test::StructureScript;

// Every kind of segment, as the primary key (index 1 of a new table) and as
// a plain unique index (index 2), with and without the inverse-key flags:
// the index statements in scripting mode. The test database has no citext.
// A key that a descending or case-insensitive segment keeps from being the
// primary key becomes a unique index.
TEST_F(IndexEdit, SegmentKindsGiveTheirIndexStatements) {
    struct Case {
        int32_t caseless, descending, flags;
        bool key;
        const char* expected;  // the statements after CREATE TABLE's, T for the table
        const char* refusal = nullptr;  // the kind named by the primary-key refusal trace
    };
    const Case cases[] = {
        {0, 0, 0, true, "ALTER TABLE T ADD CONSTRAINT \"K_INDEX01\" PRIMARY KEY (\"NAME\")"},
        {0, 1, 0, true, "CREATE UNIQUE INDEX \"K_INDEX01\" ON T (\"NAME\" DESC)", "descending"},
        {0, 1, 0, false, "CREATE UNIQUE INDEX \"K_INDEX02\" ON T (\"NAME\" DESC)"},
        {1, 0, 0, false,
         "ALTER TABLE T ADD COLUMN IF NOT EXISTS \"NAME_INVC\" VARCHAR(20)|UPDATE T SET \"NAME_INVC\" = "
         "\"public\".\"FINVERSE_KEY_ASCII\"(\"NAME\", 0)|CREATE UNIQUE INDEX \"K_INDEX02\" ON T (\"NAME_INVC\")"},
        {1, 1, 0, true, "CREATE UNIQUE INDEX \"K_INDEX01\" ON T (lower(\"NAME\") DESC)",
         "descending and case insensitive"},
        {0, 1, 0x20, true,
         "ALTER TABLE T ADD COLUMN IF NOT EXISTS \"NAME_INVD\" VARCHAR(20)|UPDATE T SET \"NAME_INVD\" = "
         "\"public\".\"FINVERSE_KEY_ASCII\"(\"NAME\", 1)|ALTER TABLE T ADD CONSTRAINT \"K_INDEX01\" PRIMARY KEY "
         "(\"NAME_INVD\")"},
        {1, 1, 0x20, false,
         "ALTER TABLE T ADD COLUMN IF NOT EXISTS \"NAME_INVB\" VARCHAR(20)|UPDATE T SET \"NAME_INVB\" = "
         "\"public\".\"FINVERSE_KEY_ASCII\"(\"NAME\", 2)|CREATE UNIQUE INDEX \"K_INDEX02\" ON T (\"NAME_INVB\")"},
        {1, 1, 0x60, true,
         "ALTER TABLE T ADD COLUMN IF NOT EXISTS \"NAME_INVERSE_KEY\" VARCHAR(20)|UPDATE T SET \"NAME_INVERSE_KEY\" = "
         "\"public\".\"FINVERSE_KEY_ASCII\"(\"NAME\", 2)|ALTER TABLE T ADD CONSTRAINT \"K_INDEX01\" PRIMARY KEY "
         "(\"NAME_INVERSE_KEY\")"},
    };
    LoginTo(database_, schema_, 1);
    s().CallDriver(0, 93, std::string("public"), std::nullopt, 1);
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);  // scripting mode
    size_t refusalsBefore = 0;
    int32_t h = -20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.caseless) + std::to_string(c.descending) + " flags " + std::to_string(c.flags) +
                     (c.key ? " key" : ""));
        NewTable(h, "K", {"NAME", "#N"});
        if (!c.key) Index(h, 1, {{2, 0, 0}});
        Index(h, c.key ? 1 : 2, {{1, c.caseless, c.descending}});
        StructureScript(s());
        s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);  // an empty script
        s().StructureEnd(h, c.flags);
        Ok("end");
        std::string script = StructureScript(s());
        // Keep what follows the RECNUM key, with the table named T.
        const std::string q = "\"public\".\"K\"";
        for (size_t at; (at = script.find(q)) != std::string::npos;) script.replace(at, q.size(), "T");
        size_t from = script.find("_INDEX00\"");
        from = from == std::string::npos ? script.find("PRIMARY KEY (\"RECNUM\")") : from;
        EXPECT_NE(from, std::string::npos) << script;
        from = from == std::string::npos ? 0 : script.find("\r\n", from) + 2;
        std::string tail = script.substr(from);
        for (size_t at; (at = tail.find("\r\n")) != std::string::npos;) tail.replace(at, 2, "|");
        if (!c.key) {
            const std::string key = "ALTER TABLE T ADD CONSTRAINT \"K_INDEX01\" PRIMARY KEY (\"N\")|";
            const size_t at = tail.find(key);
            EXPECT_NE(at, std::string::npos) << tail;
            if (at != std::string::npos) tail.erase(at, key.size());
        }
        EXPECT_EQ(tail, std::string(c.expected) + "|");
        // The trace keeps the earlier cases' lines: only the new ones count.
        std::vector<std::string> refusals;
        for (const std::string& line : s().TraceLines())
            if (line.find("Refusing to create a PRIMARY KEY") != std::string::npos) refusals.push_back(line);
        ASSERT_EQ(refusals.size(), refusalsBefore + (c.refusal ? 1 : 0));
        if (c.refusal)
            EXPECT_NE(refusals.back().find("Refusing to create a PRIMARY KEY for index K_INDEX01 sinse it has a " +
                                           std::string(c.refusal) +
                                           " segment. Regular UNIQUE INDEX will be created instead."),
                      std::string::npos)
                << refusals.back();
        refusalsBefore = refusals.size();
        --h;
    }
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
}

// Case-insensitive uniqueness held by the server: "abc" after "ABC" is a
// duplicate, through lower() without citext and through a citext column
// with it.
TEST_F(IndexEdit, CaseInsensitiveIndexRefusesCaseVariants) {
    const std::string citextDb = "kvx_r2_citext_" + std::to_string(getpid());
    admin_.Exec("drop database if exists " + citextDb);
    admin_.Exec("create database " + citextDb);
    {
        kvx_test::Admin db(citextDb);
        db.Exec("create extension citext");
    }
    struct Case {
        std::string database, schema, column;
    };
    const Case cases[] = {{database_, schema_, "lower"}, {citextDb, "public", "citext"}};
    int32_t h = -40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database);
        LoginTo(c.database, c.schema);
        NewTable(h, "CI", {"NAME"});
        Index(h, 1, {{1, 1, 0}});  // a unique index: no primary key can hold it
        s().StructureEnd(h);
        Ok("end");
        kvx_test::Admin db(c.database);
        EXPECT_NE(db.Value("select string_agg(pg_get_indexdef(indexrelid), ' ') from pg_index where indrelid = '" +
                           c.schema + ".\"CI\"'::regclass")
                      .find(c.column == "citext" ? "(\"NAME\")" : "(lower((\"NAME\")::text))"),
                  std::string::npos);
        if (c.column == "citext")
            EXPECT_EQ(db.Value("select data_type from information_schema.columns where table_schema = '" + c.schema +
                               "' and table_name = 'CI' and column_name = 'NAME'"),
                      "USER-DEFINED");
        const int32_t open = s().Open(Direct("CI", 1, c.database, c.schema));
        ASSERT_NE(open, 0) << s().LastErrorText();
        s().Clear(open);
        s().PutField(open, 1, "ABC");
        s().Save(open);
        Ok("ABC");
        s().Clear(open);
        s().PutField(open, 1, "abc");
        s().Save(open);
        EXPECT_EQ(s().LastError(), 28) << s().LastErrorText();
        s().Close(open);
        --h;
    }
    s().Logout("");
    s_.reset();
    admin_.Exec("drop database " + citextDb + " with (force)");
}

// A 60-character table name: nine indexes get nine names, each whole within
// the server's 63 bytes; two indexes with one key give one server index.
TEST_F(IndexEdit, LongTableNameKeepsIndexNamesDistinct) {
    const std::string name(60, 'L');
    NewTable(-60, name, {"A", "B", "C", "D", "E", "F", "G", "H", "I"});
    for (int32_t i = 1; i <= 9; ++i) Index(-60, i, {{i, 0, 0}});
    Index(-60, 10, {{9, 0, 0}});  // the key of index 9 again
    s().StructureEnd(-60);
    Ok("end");
    // Ordered by name: "order by 1" would order by the constant, leaving the
    // catalogue's order, which differs from run to run.
    const std::string names = admin_.Value("select string_agg(indexrelid::regclass::text, ',' order by"
                                           " indexrelid::regclass::text) from pg_index where indrelid = '" +
                                           schema_ + ".\"" + name + "\"'::regclass");
    std::string expected;
    for (int32_t i = 0; i <= 9; ++i)
        expected += (i ? "," : "") + schema_ + ".\"" + name.substr(0, 55) + "_INDEX0" + std::to_string(i) + "\"";
    EXPECT_EQ(names, expected);
}

// Fields and indexes removed from an existing table: a field that is an
// index's only segment takes the index with it; a field of a two-segment
// index leaves that index re-created on the other column; an Abort leaves
// the queued drops unrun.
TEST_F(IndexEdit, DeletedFieldsTakeTheirIndexSegments) {
    CreateRecnumTable("parts", ", code varchar(10), name varchar(20), city varchar(10)");
    admin_.Exec("create unique index parts_code on " + schema_ + ".parts (code)");
    admin_.Exec("create unique index parts_name_city on " + schema_ + ".parts (name, city)");
    admin_.Exec("insert into " + schema_ + ".parts (code, name, city) values ('a', 'x', 'p'), ('b', 'y', 'p')");
    const std::string before = Indexes("parts");
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);  // names as the table has them
    int32_t h = s().Open(Direct("parts", 3));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().DeleteField(h, 3);  // city
    Ok("delete city");
    s().StructureAbort(h);
    Ok("abort");
    EXPECT_EQ(Indexes("parts"), before);
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'parts'"),
              "4");

    s().StructureStart(h);
    s().DeleteField(h, 1);  // code, the only segment of its index
    Ok("delete code");
    s().DeleteField(h, 2);  // city, now field 2: one of the two segments
    Ok("delete city");
    s().DeleteField(h, 7);
    EXPECT_EQ(s().LastError(), 77);
    s().DeleteField(-1, 1);
    EXPECT_EQ(s().LastError(), 4110);
    s().StructureEnd(h);
    Ok("end");
    EXPECT_EQ(admin_.Value("select string_agg(column_name, ',' order by ordinal_position) from "
                           "information_schema.columns where table_schema = '" + schema_ + "' and table_name = 'parts'"),
              "RECNUM,name");
    const std::string after = Indexes("parts");
    EXPECT_EQ(after.find("parts_code"), std::string::npos) << after;
    EXPECT_NE(after.find("CREATE UNIQUE INDEX parts_name_city ON parts USING btree (name)"), std::string::npos) << after;
}

// Deleting a field whose column owns a sequence another table draws from
// (by text, which records no dependency) keeps the sequence: that table's
// numbering goes on.
TEST_F(IndexEdit, DeletedFieldKeepsASequenceAnotherTableDrawsFrom) {
    const std::string sequence = schema_ + ".fi_n_dfseq";
    CreateRecnumTable("fi", ", n int8, code varchar(4)");
    admin_.Exec("create sequence " + sequence + " owned by " + schema_ + ".fi.n");
    admin_.Exec("alter table " + schema_ + ".fi alter n set default nextval('" + sequence + "')");
    admin_.Exec("create table " + schema_ + ".fj (id int8 primary key default nextval('" + sequence + "'::text))");
    admin_.Exec("insert into " + schema_ + ".fi (code) values ('a'), ('b')");
    admin_.Exec("insert into " + schema_ + ".fj default values");
    const int32_t h = s().Open(Direct("fi", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().DeleteField(h, 1);  // n
    Ok("delete n");
    s().StructureEnd(h);
    Ok("end");
    EXPECT_EQ(admin_.Value("select string_agg(column_name, ',' order by ordinal_position) from "
                           "information_schema.columns where table_schema = '" + schema_ + "' and table_name = 'fi'"),
              "RECNUM,code");
    EXPECT_EQ(admin_.Value("insert into " + schema_ + ".fj default values returning id"), "4");
}

// An ".int" copied from another table's names that table's index: deleting
// the index is refused, naming both tables, and neither table's index goes.
TEST_F(IndexEdit, IndexDeleteNeverDropsAnotherTablesIndex) {
    for (const char* table : {"ia", "ib"}) {
        CreateRecnumTable(table, ", code varchar(4)");
        admin_.Exec("create unique index " + std::string(table) + "_index02 on " + schema_ + "." + table + " (code)");
    }
    std::ofstream(folder_.File(database_) + "/ib.int")
        << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
        << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME ib\nNUMBER_DF_FIELDS 1\n\nINDEX_NUMBER 1\n"
        << "INDEX_NAME ia_index02\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
    const std::string ia = Indexes("ia"), ib = Indexes("ib");
    const int32_t h = s().Open("ib");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().DeleteIndex(h, 1);
    EXPECT_NE(s().LastError(), 0);
    EXPECT_NE(s().LastErrorText().find("table " + schema_ + ".ia"), std::string::npos) << s().LastErrorText();
    s().StructureEnd(h);
    s().StructureAbort(h);
    EXPECT_EQ(Indexes("ia"), ia);
    EXPECT_EQ(Indexes("ib"), ib);
}

// Index numbers: a new table without fields cannot have an index; the first
// index of a table is 1, a deleted one is taken again; a negative number is
// refused.
TEST_F(IndexEdit, IndexCreateAndDeleteNumbers) {
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);
    s().StructureStart(-70);
    s().SetAttributeText(kPhysicalName, -70, 0, 0, "nums");
    EXPECT_EQ(s().CreateIndex(-70), 0);
    EXPECT_EQ(s().LastError(), 77);
    NewTable(-71, "nums2", {"A", "B"});
    EXPECT_EQ(s().CreateIndex(-71), 1);
    EXPECT_EQ(s().CreateIndex(-71), 2);
    EXPECT_EQ(s().CreateIndex(-71), 3);
    s().DeleteIndex(-71, 2);
    Ok("delete 2");
    EXPECT_EQ(s().CreateIndex(-71), 2);
    s().DeleteIndex(-71, -1);
    EXPECT_EQ(s().LastError(), 72);
    s().StructureAbort(-70);
    s().StructureAbort(-71);
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
}

}  // namespace
