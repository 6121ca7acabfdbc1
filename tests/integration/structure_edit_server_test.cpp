// Structure edits through the loaded driver, the way a DataFlex program
// restructures: start, set attributes, end, then reopen the table and read
// its structure back, with the server's catalogue as the judge.
#include <cstring>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "model/driver_file.h"
#include "support/session_schema_fixture.h"
#include "support/structure_script.h"
#include "support/test_env.h"

namespace {

using kvx_test::Env;

// Attribute ids as the program names them.
enum : int32_t {
    kPhysicalName = 120,
    kFieldType = 202,
    kFieldLength = 203,
    kFieldPrecision = 204,
    kFieldName = 207,
    kIndexSegments = 301,
    kSegmentField = 403,
    kNumberFields = 111,
    kIndexUnique = 311,
};

class StructureEdit : public kvx_test::SessionSchemaTest {
protected:
    StructureEdit() : SessionSchemaTest("kvx_r1_", "kvx_r1_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        StartSession();
        s().Login(host_ + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().CallDriver(0, 93, schema_, std::nullopt, 1);  // tables are made and found in the test's schema
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);  // names as given; the driver outlives a session
    }
    void Ok(const std::string& step) { ASSERT_EQ(s().LastError(), 0) << step << ": " << s().LastErrorText(); }
    std::string Direct(const std::string& table, int32_t fields) const {
        return "//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=" + std::to_string(fields);
    }
    // Columns of the table as the catalogue has them: name type default nullability, one per line.
    std::string Columns(const std::string& table) {
        return admin_.Value(
            "select string_agg(column_name || ' ' || data_type || coalesce('(' || numeric_precision || ',' || "
            "numeric_scale || ')', '') || coalesce('(' || character_maximum_length || ')', '') || ' ' || "
            "coalesce(column_default, '-') || ' ' || is_nullable, E'\\n' order by ordinal_position) "
            "from information_schema.columns where table_schema = '" + schema_ + "' and table_name = '" + table + "'");
    }
    // A fingerprint of the table's catalogue rows: columns, indexes, constraints.
    std::string Catalogue(const std::string& table) {
        const std::string oid = "'" + schema_ + "." + table + "'::regclass";
        return admin_.Value("select (select string_agg(attname || ':' || atttypid || ':' || attnotnull, ',' order by attnum)"
                            " from pg_attribute where attrelid = " + oid + " and attnum > 0 and not attisdropped) || '|' ||"
                            " coalesce((select string_agg(indexrelid::regclass::text, ',' order by indexrelid) from pg_index"
                            " where indrelid = " + oid + "), '') || '|' || coalesce((select string_agg(conname, ',' order by"
                            " conname) from pg_constraint where conrelid = " + oid + "), '')");
    }
    // A new table through a negative handle: name, then fields (name, type, length, precision).
    struct NewField {
        std::string name;
        int32_t type, length, precision;
    };
    void DefineNewTable(int32_t h, const std::string& table, std::initializer_list<NewField> fields) {
        s().StructureStart(h);
        Ok("start");
        s().SetAttributeText(kPhysicalName, h, 0, 0, table);
        Ok("physical name");
        for (const NewField& f : fields) {
            const int32_t n = s().CreateField(h);
            Ok("create field " + f.name);
            s().SetAttributeText(kFieldName, h, n, 0, f.name);
            s().SetAttribute(kFieldType, h, n, 0, f.type);
            if (f.length) s().SetAttribute(kFieldLength, h, n, 0, f.length);
            if (f.precision) s().SetAttribute(kFieldPrecision, h, n, 0, f.precision);
            Ok("define " + f.name);
        }
    }

    const std::string host_ = Env("PGHOST", "localhost");
};

using kvx_test::StructureScript;

// A new RECNUM table: the catalogue holds the RECNUM column with its
// sequence and primary key, and every column with its type, default and
// nullability, named by the letter casing; it opens and reads back as
// defined.
TEST_F(StructureEdit, NewRecnumTableIsCreatedAsDefined) {
    struct Case {
        const char* casing;
        const char* table;
        const char* columns;
    };
    const Case cases[] = {
        {"0", "CUSTOMER",
         "RECNUM numeric(18,0) nextval(('\"SCHEMA\".\"CUSTOMER_DFSEQ\"'::text)::regclass) NO\n"
         "NAME character varying(20) ' '::character varying NO\n"
         "AMOUNT numeric(8,2) - YES\n"
         "BORN date - YES\n"
         "NOTE text - YES"},
        {"1", "customer",
         "recnum numeric(18,0) nextval(('\"SCHEMA\".\"customer_dfseq\"'::text)::regclass) NO\n"
         "name character varying(20) ' '::character varying NO\n"
         "amount numeric(8,2) - YES\n"
         "born date - YES\n"
         "note text - YES"},
    };
    int32_t h = -7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.casing);
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().CallDriver(0, 96, std::string(c.casing), std::nullopt, 1);
        Ok("settings");
        DefineNewTable(h, "Customer", {{"Name", 0, 20, 0}, {"Amount", 1, 8, 2}, {"Born", 2, 0, 0}, {"Note", 5, 0, 0}});
        s().SetAttribute(kIndexSegments, h, 1, 0, 1);
        s().SetAttribute(kSegmentField, h, 1, 1, 1);
        Ok("index");
        s().StructureEnd(h);
        Ok("end");
        std::string expected = c.columns;
        expected.replace(expected.find("SCHEMA"), 6, schema_);
        EXPECT_EQ(Columns(c.table), expected);
        EXPECT_EQ(admin_.Value("select count(*) from pg_class where relkind = 'S' and relnamespace = '" + schema_ +
                               "'::regnamespace and relname = '" + std::string(c.table) +
                               (c.casing[0] == '0' ? "_DFSEQ'" : "_dfseq'")),
                  "1");
        // RECNUM and index 1 are unique, in that order.
        const auto ident = [](const std::string& name) {
            return name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos ? name : '"' + name + '"';
        };
        const bool upper = c.casing[0] == '0';
        const std::string table = ident(c.table);
        EXPECT_EQ(admin_.Value("select string_agg(pg_get_indexdef(indexrelid), ' | ' order by indexrelid) from pg_index"
                               " where indrelid = '" + schema_ + ".\"" + c.table + "\"'::regclass"),
                  "CREATE UNIQUE INDEX " + ident(std::string(c.table) + (upper ? "_INDEX00" : "_index00")) + " ON " +
                      schema_ + "." + table + " USING btree (" + ident(upper ? "RECNUM" : "recnum") +
                      ") | CREATE UNIQUE INDEX " + ident(std::string(c.table) + (upper ? "_INDEX01" : "_index01")) +
                      " ON " + schema_ + "." + table + " USING btree (" + ident(upper ? "NAME" : "name") + ")");
        EXPECT_EQ(s().runtime().FileData(h), nullptr);

        const int32_t open = s().Open(Direct(c.table, 4));
        ASSERT_NE(open, 0) << s().LastErrorText();
        const kvxhost::Session::FileShape shape = s().ReadStructure(open);
        ASSERT_EQ(shape.fields.size(), 5u);
        EXPECT_EQ(shape.fields[1].type, 0);
        EXPECT_EQ(shape.fields[1].length, 20);
        EXPECT_EQ(shape.fields[2].type, 1);
        EXPECT_EQ(shape.fields[2].precision, 2);
        EXPECT_EQ(shape.fields[3].type, 2);
        EXPECT_EQ(shape.fields[4].type, 5);
        s().PutField(open, 1, "Ann");
        s().Save(open);
        Ok("save into the new table");
        s().Close(open);
        h -= 1;
    }
}

// A table name long enough that its sequence name must be cut: the sequence
// the new table's RECNUM draws from is the one the record path names, so
// rows save and number on.
TEST_F(StructureEdit, LongTableNameKeepsOneSequenceName) {
    for (const char* casing : {"1", "0"}) {
        SCOPED_TRACE(casing);
        s().CallDriver(0, 96, std::string(casing), std::nullopt, 1);
        const std::string name(60, casing[0] == '1' ? 'l' : 'L');
        const int32_t h = casing[0] == '1' ? -11 : -12;
        DefineNewTable(h, name, {{"Name", 0, 20, 0}});
        s().StructureEnd(h);
        Ok("end");
        const int32_t open = s().Open(Direct(name, 1));
        ASSERT_NE(open, 0) << s().LastErrorText();
        for (const char* value : {"Ann", "Bob"}) {
            s().Clear(open);
            s().PutField(open, 1, value);
            s().Save(open);
            Ok(std::string("save ") + value);
        }
        s().Close(open);
        // The record path names it as 58 bytes of the table's name and the
        // suffix, cut where the server cuts an identifier.
        const std::string sequence = name.substr(0, 58) + (casing[0] == '1' ? "_dfse" : "_DFSE");
        EXPECT_EQ(admin_.Value("select string_agg(relname, ',') from pg_class where relkind = 'S' and relnamespace = '" +
                               schema_ + "'::regnamespace and relname like '" + name.substr(0, 58) + "%'"),
                  sequence);
        EXPECT_EQ(admin_.Value("select string_agg(" + std::string(casing[0] == '1' ? "recnum" : "\"RECNUM\"") +
                               "::text, ',' order by 1) from " + schema_ + ".\"" + name + "\""),
                  "1,2");
    }
}

// An existing RECNUM table with data: a column renamed, a text column made
// numeric, a column added; the values survive and the catalogue shows the
// new columns. The working copy is what the attribute reader shows inside
// the edit.
TEST_F(StructureEdit, ExistingTableIsRestructuredAndKeepsItsRows) {
    CreateRecnumTable("items", ", name varchar(20), amount varchar(10)");
    admin_.Exec("insert into " + schema_ + ".items (name, amount) values ('a', '1.5'), ('b', '22.25')");
    const int32_t h = s().Open(Direct("items", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    Ok("start");
    s().SetAttributeText(kFieldName, h, 1, 0, "title");
    s().SetAttribute(kFieldType, h, 2, 0, 1);
    s().SetAttribute(kFieldLength, h, 2, 0, 8);
    s().SetAttribute(kFieldPrecision, h, 2, 0, 2);
    const int32_t added = s().CreateField(h);
    EXPECT_EQ(added, 3);
    s().SetAttributeText(kFieldName, h, added, 0, "code");
    s().SetAttribute(kFieldLength, h, added, 0, 5);
    Ok("define");
    EXPECT_EQ(s().GetAttributeText(kFieldName, h, 1, 0, 64, 1), "title");  // the working copy
    EXPECT_EQ(s().GetAttributeText(kFieldName, h, 1, 0, 64, 0), "name");   // the open record
    s().StructureEnd(h);
    Ok("end");
    EXPECT_EQ(Columns("items"),
              "RECNUM bigint(64,0) nextval('" + schema_ + ".items_dfseq'::regclass) NO\n"
              "title character varying(20) - YES\n"
              "amount numeric(8,2) - YES\n"
              "code character varying(5) - YES");
    EXPECT_EQ(admin_.Value("select string_agg(title || '=' || amount, ',' order by \"RECNUM\") from " + schema_ + ".items"),
              "a=1.50,b=22.25");
    const int32_t again = s().Open(Direct("items", 3));
    ASSERT_NE(again, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(again);
    ASSERT_EQ(shape.fields.size(), 4u);
    EXPECT_EQ(shape.fields[1].name, "title");
    EXPECT_EQ(shape.fields[2].type, 1);
    EXPECT_EQ(shape.fields[3].name, "code");
}

// All or nothing: an edit whose last step fails (a unique index over
// duplicate rows) leaves the catalogue exactly as it was and the edit open;
// once the data is fixed the same edit ends.
TEST_F(StructureEdit, FailedEndLeavesTableUnchangedAndEditOpen) {
    CreateRecnumTable("dup", ", name varchar(20), city varchar(10)");
    admin_.Exec("insert into " + schema_ + ".dup (name, city) values ('a', 'x'), ('a', 'y')");
    const std::string before = Catalogue("dup");
    const int32_t h = s().Open(Direct("dup", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttributeText(kFieldName, h, 1, 0, "label");
    const int32_t added = s().CreateField(h);
    s().SetAttribute(kFieldLength, h, added, 0, 4);
    s().SetAttribute(kIndexSegments, h, 1, 0, 1);
    s().SetAttribute(kSegmentField, h, 1, 1, 1);
    Ok("define");
    s().StructureEnd(h);
    EXPECT_EQ(s().LastError(), 28) << s().LastErrorText();  // the duplicate key
    EXPECT_EQ(Catalogue("dup"), before);
    EXPECT_EQ(s().GetAttributeText(kFieldName, h, 1, 0, 64, 1), "label");  // the edit is still open

    admin_.Exec("delete from " + schema_ + ".dup where city = 'y'");
    s().StructureEnd(h);
    Ok("end after the fix");
    EXPECT_NE(Catalogue("dup"), before);
    EXPECT_EQ(admin_.Value("select label || city from " + schema_ + ".dup"), "ax");
}

// Abort: an open table stays open and unchanged, a new table leaves nothing.
TEST_F(StructureEdit, AbortLeavesNothingBehind) {
    CreateRecnumTable("kept", ", name varchar(20)");
    const std::string before = Catalogue("kept");
    const int32_t h = s().Open(Direct("kept", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttributeText(kFieldName, h, 1, 0, "other");
    s().CreateField(h);
    s().StructureAbort(h);
    Ok("abort");
    EXPECT_EQ(Catalogue("kept"), before);
    EXPECT_EQ(s().GetAttributeText(kFieldName, h, 1), "name");
    s().GetAttributeText(kFieldName, h, 1, 0, 64, 1);
    EXPECT_EQ(s().LastError(), 4110);  // no edit any more
    s().StructureEnd(h);
    EXPECT_EQ(s().LastError(), 4110);

    s().CallDriver(0, 93, schema_, std::nullopt, 1);
    DefineNewTable(-3, "never", {{"A", 0, 3, 0}});
    s().StructureAbort(-3);
    Ok("abort new");
    EXPECT_EQ(s().runtime().FileData(-3), nullptr);
    EXPECT_EQ(admin_.Value("select count(*) from pg_class where relnamespace = '" + schema_ + "'::regnamespace"
                           " and relname ilike 'never%'"),
              "0");
}

// Scripting mode: every statement goes to the structure script, nothing to
// the server. Names longer than the server's identifiers are cut, quotes
// in names doubled.
TEST_F(StructureEdit, ScriptingModeCollectsTheStatements) {
    s().CallDriver(0, 93, std::string("app"), std::nullopt, 1);
    s().CallDriver(0, 96, std::string("0"), std::nullopt, 1);
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);
    const std::string longName(64, 'T');
    DefineNewTable(-5, longName, {{"A\"B", 0, 3, 0}, {"N", 1, 6, 0}, {"D", 2, 0, 0}, {"X", 0, 0, 0}});
    s().SetAttribute(kIndexSegments, -5, 1, 0, 1);
    s().SetAttribute(kSegmentField, -5, 1, 1, 2);
    s().StructureEnd(-5);
    Ok("end");
    const std::string t63(63, 'T'), t55(55, 'T'), seq = std::string(58, 'T') + "_DFSE";
    EXPECT_EQ(StructureScript(s()),
              "DROP TABLE IF EXISTS \"app\".\"" + t63 + "\"\r\n"
              "CREATE TABLE \"app\".\"" + t63 + "\" (\"RECNUM\" NUMERIC(18,0) DEFAULT nextval('\"app\".\"" + seq +
              "\"'::text) NOT NULL, \"A\"\"B\" VARCHAR(3) NULL, \"N\" NUMERIC(6,0) DEFAULT 0 NOT NULL, \"D\" DATE NULL)\r\n"
              "drop sequence if exists \"app\".\"" + seq + "\"\r\n"
              "create sequence \"app\".\"" + seq + "\" increment 1 minvalue 1 cache 5\r\n"
              "CREATE UNIQUE INDEX \"" + t55 + "_INDEX00\" ON \"app\".\"" + t63 + "\" (\"RECNUM\")\r\n"
              "ALTER TABLE \"app\".\"" + t63 + "\" ADD CONSTRAINT \"" + t55 + "_INDEX01\" PRIMARY KEY (\"N\")\r\n");
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(admin_.Value("select count(*) from pg_namespace where nspname = 'app'"), "0");
}

// The setters inside an edit of an existing table: what each stores in the
// working copy and the change marks it leaves, and what each refuses.
TEST_F(StructureEdit, SettersChangeTheWorkingCopyAndItsMarks) {
    CreateRecnumTable("setters", ", name varchar(20) not null default 'x', amount numeric(6,2), born date");
    const int32_t h = s().Open(Direct("setters", 3));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    Ok("start");
    const CDriverFile& open = *static_cast<CDriverFile*>(s().runtime().FileData(h));
    ASSERT_NE(open.workingStructure, nullptr);
    const CDriverFile& w = *open.workingStructure;
    struct Step {
        const char* what;
        std::function<void()> call;
        uint16_t error;
    };
    const std::vector<Step> steps = {
        {"type of a NOT NULL field with a default becomes text", [&] { s().SetAttribute(kFieldType, h, 1, 0, 5); }, 0},
        {"the name, twice", [&] { s().SetAttributeText(kFieldName, h, 2, 0, "total"); s().SetAttributeText(kFieldName, h, 2, 0, "sum"); }, 0},
        {"precision of a numeric field", [&] { s().SetAttribute(kFieldPrecision, h, 2, 0, 3); }, 0},
        {"length 30 of a numeric field is 14", [&] { s().SetAttribute(kFieldLength, h, 2, 0, 30); }, 0},
        {"length 0 of a field with a column", [&] { s().SetAttribute(kFieldLength, h, 3, 0, 0); }, 4097},
        {"type 8", [&] { s().SetAttribute(kFieldType, h, 3, 0, 8); }, 4097},
        {"field beyond the last", [&] { s().SetAttribute(kFieldLength, h, 9, 0, 5); }, 77},
        {"precision of a date", [&] { s().SetAttribute(kFieldPrecision, h, 3, 0, 2); }, 4097},
        {"name of field 0", [&] { s().SetAttributeText(kFieldName, h, 0, 0, "X"); }, 4097},
        {"a name too long to be a column", [&] { s().SetAttributeText(kFieldName, h, 3, 0, std::string(65, 'n')); }, 4097},
        {"33 segments", [&] { s().SetAttribute(kIndexSegments, h, 4, 0, 33); }, 4097},
        {"index 4 of a table with fewer", [&] { s().SetAttribute(kIndexSegments, h, 4, 0, 2); }, 0},
        {"segment 0", [&] { s().SetAttribute(kSegmentField, h, 4, 0, 1); }, 4099},
        {"segment 33", [&] { s().SetAttribute(kSegmentField, h, 4, 33, 1); }, 4099},
        {"segment field", [&] { s().SetAttribute(kSegmentField, h, 4, 1, 3); }, 0},
        {"case-insensitive over a date", [&] { s().SetAttribute(402, h, 4, 1, 1); }, 4097},
        {"unique by text", [&] { s().SetAttributeText(kIndexUnique, h, 4, 0, "u"); }, 0},
        {"unique outside the edit", [&] { s().SetAttribute(kIndexUnique, h, 4, 0, 1, 0); }, 4110},
        {"physical name outside the edit", [&] { s().SetAttributeText(kPhysicalName, h, 0, 0, "a/b", 0); }, 4120},
        {"owner too long to be a schema", [&] { s().SetAttributeText(128, h, 0, 0, std::string(600, 'o')); }, 4097},
    };
    for (const Step& step : steps) {
        step.call();
        EXPECT_EQ(s().LastError(), step.error) << step.what << ": " << s().LastErrorText();
    }
    EXPECT_EQ(w.fields[1].dataType, 5);
    EXPECT_EQ(w.fields[1].nullable, 1);
    EXPECT_EQ(w.fields[1].defaultValue, nullptr);
    EXPECT_STREQ(w.fields[1].changeMarks, "|6|2");
    EXPECT_STREQ(w.fields[2].fieldName, "sum");
    EXPECT_STREQ(w.fields[2].changeMarks, "|1|4|4");
    EXPECT_EQ(w.fields[2].dfScale, 3);
    EXPECT_EQ(w.fields[2].fieldLength, 14);
    EXPECT_EQ(w.numIndexes, 4);
    EXPECT_EQ(w.indexes[3].nativeIndex, -1);
    EXPECT_EQ(w.indexes[4].numIndexSegments, 2);
    EXPECT_STREQ(w.indexes[4].changeMarks, "|-1");
    EXPECT_EQ(w.indexes[4].nonUnique, 1);
    EXPECT_EQ(w.fields[3].fieldIndex, 4);
    // The open record is untouched.
    EXPECT_STREQ(open.fields[2].fieldName, "amount");
    EXPECT_EQ(open.fields[1].dataType, 0);
    s().StructureAbort(h);
    Ok("abort");
}

// The physical name gives the table name after the last separator of
// either kind, without extension; a table of that name already there is
// reported (the name stays set).
TEST_F(StructureEdit, PhysicalNameGivesTheTableName) {
    CreateRecnumTable("there", ", a varchar(2)");
    struct Case {
        const char* path;
        const char* table;
        uint16_t error;
    };
    const Case cases[] = {
        {"C:\\Data\\Orders.int", "Orders", 0},
        {"/srv/data/lines", "lines", 0},
        {"data\\sub/mixed.dat", "mixed", 0},
        {"there", "there", 25000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        s().StructureStart(-2);
        s().SetAttributeText(kPhysicalName, -2, 0, 0, c.path);
        EXPECT_EQ(s().LastError(), c.error) << s().LastErrorText();
        const CDriverFile& w = *static_cast<CDriverFile*>(s().runtime().FileData(-2));
        EXPECT_STREQ(w.tableName, c.table);
        s().StructureAbort(-2);
    }
}

}  // namespace
