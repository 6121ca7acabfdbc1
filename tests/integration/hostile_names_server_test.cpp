// Names a program may give tables, columns and keys (quotes of both kinds,
// ";" and "--", a backslash, an SQL word, names at and past the server's 63
// bytes) through every road that builds SQL from a name: each either lands
// with exactly that name in the catalogue or is refused with 4097 where it is
// set, and nothing else on the server changes.
#include <libpq-fe.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/data_files.h"
#include "lib/session.h"
#include "model/driver_file.h"
#include "support/attribute_ids.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"

namespace {

using namespace kvx_test;

enum : int32_t {
    kRelationCount = 626,
    kChildField = 716,
    kParentSchema = 717,
    kParentTable = 719,
    kParentColumn = 721,
    kTableSqlName = 1413,
    kColumnAllowNull = 1502,
    kColumnIdentity = 1504,
    kRelationName = 1511,
    kDeleteRule = 1522,
};

struct HostileName {
    const char* label;
    std::string text;
    bool fits;  // within the server's 63 bytes
};

const std::string kE = "\xC3\xA9";  // é, two bytes

const HostileName kNames[] = {
    {"quotes", "Cu\"st'o", true},
    {"injection", "r'||''),name int);CREATE TABLE pwned(i int);--", true},
    {"backslash", "back\\sl'ash", true},
    {"sql word", "select", true},
    {"63 bytes", std::string(63, 'h'), true},
    {"multibyte ending at byte 63", std::string(61, 'm') + kE, true},
    {"64 bytes", std::string(63, 'L') + "1", false},
    {"multibyte across byte 63", std::string(62, 'm') + kE, false},
};

class HostileNames : public SessionSchemaTest {
protected:
    HostileNames() : SessionSchemaTest("kvx_hn_", "kvx_hn_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".sentinel (id int primary key, v text)");
        admin_.Exec("insert into " + schema_ + ".sentinel values (1, 'a'), (2, 'b'), (3, 'c')");
        StartSession();
        LoginInSchema();
        if (HasFatalFailure()) return;
        s().runtime().SetOpenPath(files_.Path());
    }

    // Quoted by libpq, not by the driver under test.
    std::string Lit(const std::string& text) {
        char* quoted = PQescapeLiteral(admin_.Raw(), text.c_str(), text.size());
        std::string out = quoted ? quoted : "NULL";
        PQfreemem(quoted);
        return out;
    }
    std::string Ident(const std::string& name) {
        char* quoted = PQescapeIdentifier(admin_.Raw(), name.c_str(), name.size());
        std::string out = quoted ? quoted : "\"\"";
        PQfreemem(quoted);
        return out;
    }
    std::string InSchema(const std::string& name) { return schema_ + "." + Ident(name); }
    // Relations of the schema of kind named exactly name.
    std::string Relations(const std::string& name, char kind = 'r') {
        return admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ +
                            "'::regnamespace and relkind = '" + kind + "' and relname = " + Lit(name));
    }
    // Whether the table has a live column named exactly column.
    bool HasColumn(const std::string& table, const std::string& column) {
        return admin_.Value("select count(*) from pg_attribute where attrelid = " + Lit(InSchema(table)) +
                            "::regclass and attnum > 0 and not attisdropped and attname = " + Lit(column)) == "1";
    }
    // Nothing but the case's own objects changed: the sentinel and its rows
    // are there and no statement smuggled in through a name ran.
    void ExpectNothingElseChanged() {
        EXPECT_EQ(admin_.Value("select string_agg(id || v, ',' order by id) from " + schema_ + ".sentinel"),
                  "1a,2b,3c");
        EXPECT_EQ(admin_.Value("select count(*) from pg_class where relname = 'pwned'"), "0");
    }
    void ExpectTooLong(const std::string& step) {
        EXPECT_EQ(s().LastError(), 4097) << step << ": " << s().LastErrorText();
        EXPECT_NE(s().LastErrorText().find("too long"), std::string::npos) << step << ": " << s().LastErrorText();
        EXPECT_NE(s().LastErrorText().find("63"), std::string::npos) << step << ": " << s().LastErrorText();
        s().ClearErrors();
    }
    // The table name through DF_FILE_PHYSICAL_NAME; a name with a path
    // character is a path there, so it goes through the SQL name instead.
    void NameTable(int32_t h, const std::string& name) {
        if (name.find_first_of("\\/.:") == std::string::npos) {
            s().SetAttributeText(kPhysicalName, h, 0, 0, name);
        } else {
            s().SetAttributeText(kPhysicalName, h, 0, 0, "hostile");
            s().SetAttributeText(kTableSqlName, h, 0, 0, name);
        }
    }
    int32_t NewField(int32_t h, const std::string& name, int32_t type, int32_t length) {
        const int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, name);
        s().SetAttribute(kFieldType, h, n, 0, type);
        s().SetAttribute(kFieldLength, h, n, 0, length);
        return n;
    }
    int32_t OpenTable(const std::string& name, int32_t fields) {
        const int32_t h = s().Open(Direct(name, fields));
        EXPECT_NE(h, 0) << s().LastErrorText();
        return h;
    }
    void SaveRow(int32_t h, const std::string& text, const std::string& number) {
        s().Clear(h);
        s().PutField(h, 1, text);
        if (!number.empty()) s().PutField(h, 2, number);
        s().Save(h);
        Ok("save " + text);
    }

    runtime_test::TempDir files_;
};

// Every road for a name that fits: a new RECNUM table with an identity
// field, rename, add, identity on and the NOT NULL fill of an open table,
// index create and drop, a foreign key named and pointing by the name,
// zerofile, delete_db and the conversion of a data file (CALL_DRIVER 32).
TEST_F(HostileNames, EveryRoadTakesTheNameExactly) {
    int32_t source = 1000;
    for (const HostileName& c : kNames) {
        if (!c.fits) continue;
        SCOPED_TRACE(c.label);
        const std::string& name = c.text;
        // Sequence names are the table's name and the field's, cut to 58
        // bytes: for longer table names only RECNUM draws from one.
        const bool identities = name.size() <= 50;

        // New table: RECNUM, the name as a column, n, an identity id, index 1 on the name.
        s().StructureStart(-20);
        NameTable(-20, name);
        NewField(-20, name, 0, 10);
        NewField(-20, "n", 1, 6);
        const int32_t id = NewField(-20, "id", 1, 8);
        if (identities) s().SetAttribute(kColumnIdentity, -20, id, 0, 1);
        s().SetAttribute(kIndexSegments, -20, 1, 0, 1);
        s().SetAttribute(kSegmentField, -20, 1, 1, 1);
        Ok("define");
        s().StructureEnd(-20);
        Ok("new table");
        EXPECT_EQ(Relations(name), "1");
        EXPECT_TRUE(HasColumn(name, name));
        if (identities) {
            // The suffix follows the table name's letter case.
            const auto sequences = [&](const std::string& base) {
                return std::stoi(Relations(base + "_DFSEQ", 'S')) + std::stoi(Relations(base + "_dfseq", 'S'));
            };
            EXPECT_EQ(sequences(name), 1);
            EXPECT_EQ(sequences(name + "_id"), 1);
        }
        int32_t h = OpenTable(name, 3);
        SaveRow(h, "a", "1");
        SaveRow(h, "b", "2");
        EXPECT_EQ(admin_.Value("select string_agg(\"RECNUM\" || ':' || n, ',' order by 1) from " + InSchema(name)),
                  "1:1,2:2");

        // Open table: the name's column renamed, a new column of that name
        // added, identity on n (numbered after its highest value), NOT NULL
        // on the renamed column (filled first), a second index on the new column.
        s().StructureStart(h);
        s().SetAttributeText(kFieldName, h, 1, 0, "c1");
        const int32_t added = NewField(h, name, 0, 5);
        if (identities) s().SetAttribute(kColumnIdentity, h, 2, 0, 1);
        s().SetAttribute(kColumnAllowNull, h, 1, 0, 0);
        const int32_t index = s().CreateIndex(h);
        s().SetAttribute(kIndexSegments, h, index, 0, 1);
        s().SetAttribute(kSegmentField, h, index, 1, added);
        s().SetAttribute(kIndexUnique, h, index, 0, 0);
        Ok("restructure");
        s().StructureEnd(h);
        Ok("restructure end");
        EXPECT_TRUE(HasColumn(name, "c1"));
        EXPECT_TRUE(HasColumn(name, name));
        EXPECT_EQ(admin_.Value("select count(*) from pg_index where indrelid = " + Lit(InSchema(name)) + "::regclass"),
                  "3");
        if (identities) {
            admin_.Exec("insert into " + InSchema(name) + " (c1) values ('c')");
            EXPECT_EQ(admin_.Value("select n from " + InSchema(name) + " where c1 = 'c'"), "3");
        }

        // Zerofile empties it.
        h = OpenTable(name, 4);
        s().calls().FileDeleteAllRecords(h);
        Ok("zerofile");
        EXPECT_EQ(admin_.Value("select count(*) from " + InSchema(name)), "0");
        SaveRow(h, "d", "1");
        EXPECT_EQ(admin_.Value("select count(*) from " + InSchema(name)), "1");
        admin_.Exec("update " + InSchema(name) + " set n = \"RECNUM\"");

        // A foreign key of that name from n to the table's own RECNUM, and
        // the second index dropped.
        s().StructureStart(h);
        const int32_t row = s().GetAttribute(kRelationCount, h, 0, 0, 1) + 1;
        s().SetAttribute(kRelationCount, h, 0, 0, row);
        s().SetAttributeText(kRelationName, h, row, 0, name);
        s().SetAttribute(kChildField, h, row, 0, 2);
        s().SetAttributeText(kParentSchema, h, row, 0, schema_);
        s().SetAttributeText(kParentTable, h, row, 0, name);
        s().SetAttributeText(kParentColumn, h, row, 0, "RECNUM");
        s().SetAttribute(kDeleteRule, h, row, 0, 1);
        s().DeleteIndex(h, index);
        Ok("key");
        s().StructureEnd(h);
        Ok("key end");
        EXPECT_EQ(admin_.Value("select count(*) from pg_constraint where contype = 'f' and conname = " + Lit(name) +
                               " and conrelid = " + Lit(InSchema(name)) + "::regclass"),
                  "1");
        EXPECT_EQ(admin_.Value("select count(*) from pg_index where indrelid = " + Lit(InSchema(name)) + "::regclass"),
                  "2");

        // delete_db drops it and its RECNUM sequence.
        h = OpenTable(name, 4);
        s().calls().FileDelete(h);
        Ok("delete_db");
        EXPECT_EQ(Relations(name), "0");
        ExpectNothingElseChanged();

        // A data file converted into a table of that name, with a field of that name.
        if (name.find_first_of("\\/.:") != std::string::npos) continue;  // a path there
        kvxhost::DataFileBuilder b("source" + std::to_string(++source));
        b.Field(name, kvxhost::kFieldAscii, 10).Field("n", kvxhost::kFieldNumeric, 4).Index({{1}});
        b.Record({"x", "7"});
        s().runtime().dataFiles().Define(b);
        int32_t file = 0;
        kvxhost::Runtime::Table()->FileOpen(("source" + std::to_string(source)).c_str(), 0, &file);
        ASSERT_NE(file, 0) << s().LastErrorText();
        s().ClearErrors();
        EXPECT_EQ(s().CallDriver(file, 32, name, std::nullopt, 0).result, 0) << s().LastErrorText();
        kvxhost::Runtime::Table()->FileClose(file);
        EXPECT_EQ(Relations(name), "1");
        EXPECT_TRUE(HasColumn(name, name));
        EXPECT_EQ(admin_.Value("select " + Ident(name) + " || n from " + InSchema(name)), "x7");
        admin_.Exec("drop table " + InSchema(name));
        ExpectNothingElseChanged();
    }
}

// A name the server would cut is refused where it is set, with 4097 and a
// text that says so, and nothing reaches the server: two tables whose names
// share their first 63 bytes can no longer be one table.
TEST_F(HostileNames, NamesTheServerWouldCutAreRefused) {
    admin_.Exec("create table " + InSchema(std::string(63, 'L')) + " (keep int)");
    admin_.Exec("insert into " + InSchema(std::string(63, 'L')) + " values (1)");
    for (const HostileName& c : kNames) {
        if (c.fits) continue;
        SCOPED_TRACE(c.label);
        s().StructureStart(-20);
        s().SetAttributeText(kPhysicalName, -20, 0, 0, c.text);
        ExpectTooLong("table name");
        s().SetAttributeText(kTableSqlName, -20, 0, 0, c.text);
        ExpectTooLong("table SQL name");
        const CDriverFile& w = *static_cast<CDriverFile*>(s().runtime().FileData(-20));
        EXPECT_STREQ(w.tableName, "");
        s().SetAttributeText(kPhysicalName, -20, 0, 0, "plain");
        const int32_t n = s().CreateField(-20);
        s().SetAttributeText(kFieldName, -20, n, 0, c.text);
        ExpectTooLong("column name");
        s().StructureAbort(-20);

        kvxhost::DataFileBuilder b("cut");
        b.Field("a", kvxhost::kFieldAscii, 4);
        s().runtime().dataFiles().Define(b);
        int32_t file = 0;
        kvxhost::Runtime::Table()->FileOpen("cut", 0, &file);
        ASSERT_NE(file, 0) << s().LastErrorText();
        s().ClearErrors();
        EXPECT_EQ(s().CallDriver(file, 30, c.text, std::nullopt, 0x200).result, -1);
        ExpectTooLong("CALL_DRIVER 30");
        kvxhost::Runtime::Table()->FileClose(file);
        EXPECT_EQ(admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ +
                               "'::regnamespace and relkind = 'r'"),
                  "2");  // the sentinel and the 63-byte table
        EXPECT_EQ(admin_.Value("select keep from " + InSchema(std::string(63, 'L'))), "1");
        ExpectNothingElseChanged();
    }
}

// Derived names cut to fit must not meet: an identity field whose sequence
// name, cut, is RECNUM's is refused at the end, and the failed end of the
// new table releases its record (nothing of it stays behind).
TEST_F(HostileNames, CutSequenceNamesMayNotMeet) {
    const std::string table(60, 'k');
    s().StructureStart(-20);
    s().SetAttributeText(kPhysicalName, -20, 0, 0, table);
    const int32_t id = NewField(-20, "id", 1, 8);
    s().SetAttribute(kColumnIdentity, -20, id, 0, 1);
    Ok("define");
    s().StructureEnd(-20);
    ExpectTooLong("end");
    // The refused End leaves the edit open; its abort releases the record.
    EXPECT_NE(s().runtime().FileData(-20), nullptr);
    s().StructureAbort(-20);
    EXPECT_EQ(s().runtime().FileData(-20), nullptr);
    EXPECT_EQ(Relations(table), "0");
    ExpectNothingElseChanged();
}

}  // namespace
