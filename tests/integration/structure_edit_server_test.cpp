// Structure edits through the loaded driver, the way a DataFlex program
// restructures: start, set attributes, end, then reopen the table and read
// its structure back, with the server's catalogue as the judge.
#include <climits>
#include <cstring>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "model/driver_file.h"
#include "support/admin_connection.h"
#include "support/attribute_ids.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/structure_script.h"
#include "support/test_env.h"

namespace {

using namespace kvx_test;

class StructureEdit : public kvx_test::SessionSchemaTest {
protected:
    StructureEdit() : SessionSchemaTest("kvx_r1_", "kvx_r1_s_") {}

    void SetUp() override {
        // New tables get their ".int" in files_.
        SetUpInSchema(files_.Path());
    }
    // Columns of the table as the catalogue has them: name type default nullability, one per line.
    std::string Columns(const std::string& table) {
        return admin_.Value(
            "select string_agg(column_name || ' ' || data_type || coalesce('(' || numeric_precision || ',' || "
            "numeric_scale || ')', '') || coalesce('(' || character_maximum_length || ')', '') || ' ' || "
            "coalesce(column_default, '-') || ' ' || is_nullable, E'\\n' order by ordinal_position) "
            "from information_schema.columns where table_schema = '" + schema_ + "' and table_name = '" + table + "'");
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

    runtime_test::TempDir files_;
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
         "RECNUM numeric(18,0) nextval('SCHEMA.\"CUSTOMER_DFSEQ\"'::regclass) NO\n"
         "NAME character varying(20) ' '::character varying NO\n"
         "AMOUNT numeric(8,2) - YES\n"
         "BORN date - YES\n"
         "NOTE text - YES"},
        {"1", "customer",
         "recnum numeric(18,0) nextval('SCHEMA.customer_dfseq'::regclass) NO\n"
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

// A table made by an end opens through the ".int" file the end wrote, with
// the definition just made: the end forgets what the process had stored
// for that file (a table of the same name made before) and leaves the
// handle free.
TEST_F(StructureEdit, NewTableOpensThroughItsIntWithTheNewDefinition) {
    DefineNewTable(-8, "remade", {{"A", 0, 5, 0}});
    s().StructureEnd(-8);
    Ok("first end");
    int32_t h = s().Open("remade");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().ReadStructure(h).fields.size(), 2u);
    s().Close(h);

    s().StructureStart(-8);
    s().SetAttributeText(kPhysicalName, -8, 0, 0, "remade");
    EXPECT_EQ(s().LastError(), 25000);  // the table is there: it is replaced
    for (const NewField& f : {NewField{"A", 0, 5, 0}, NewField{"B", 1, 6, 0}}) {
        const int32_t n = s().CreateField(-8);
        s().SetAttributeText(kFieldName, -8, n, 0, f.name);
        s().SetAttribute(kFieldType, -8, n, 0, f.type);
        s().SetAttribute(kFieldLength, -8, n, 0, f.length);
        Ok("define " + f.name);
    }
    s().StructureEnd(-8);
    Ok("second end");
    EXPECT_EQ(s().runtime().FileData(-8), nullptr);
    EXPECT_EQ(s().runtime().FileData(8), nullptr);
    h = s().Open("remade");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(h);
    ASSERT_EQ(shape.fields.size(), 3u);
    EXPECT_EQ(shape.fields[2].type, 1);
    s().PutField(h, 1, "x");
    s().PutField(h, 2, "42");
    s().Save(h);
    Ok("save");
    s().Close(h);
    EXPECT_EQ(admin_.Value("select \"A\" || \"B\" from " + schema_ + ".remade"), "x42");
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

// The changes of an existing table that need its rows: a new partial
// overlap column (indexed, so it has a column) is filled from the fields it covers (the last two
// characters of one, the digits of the next), a type change keeps the
// values, a column switched to identity draws numbers after the highest it
// holds. The program's callback sees each step.
TEST_F(StructureEdit, ExistingTableChangesFillFromTheRows) {
    CreateRecnumTable("parts", ", code varchar(4), num numeric(4,0), seq numeric(6,0), name varchar(10)");
    admin_.Exec("insert into " + schema_ + ".parts (code, num, seq, name) values ('AB12', 7, 5, 'x'), ('CD', 31, 9, 'y')");
    const int32_t h = s().Open(Direct("parts", 4));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    Ok("start");
    const int32_t overlap = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, overlap, 0, "tail");
    s().SetAttribute(kFieldType, h, overlap, 0, 3);
    s().SetAttribute(209, h, overlap, 0, 3);  // DF_FIELD_OFFSET: inside code
    s().SetAttribute(kFieldLength, h, overlap, 0, 4);
    s().SetAttribute(kIndexSegments, h, 1, 0, 1);  // an index over it gives it a column
    s().SetAttribute(kSegmentField, h, 1, 1, overlap);
    s().SetAttribute(kFieldPrecision, h, 2, 0, 2);
    Ok("define");
    // The identity switch is a driver attribute; its setter leaves this mark.
    CDriverFile& w = *static_cast<CDriverFile*>(s().runtime().FileData(h))->workingStructure;
    EXPECT_EQ(w.fields[overlap].partialOverlap, 1);
    w.fields[3].isIdentity = 1;
    std::strcat(w.fields[3].changeMarks, "|3");
    s().runtime().ClearProgressLines();
    s().StructureEnd(h, 0, true);
    Ok("end");
    EXPECT_EQ(admin_.Value("select string_agg(code || '/' || num || '/' || tail, ',' order by \"RECNUM\") from " +
                           schema_ + ".parts"),
              "AB12/7.00/1270,CD/31.00/  31");
    admin_.Exec("insert into " + schema_ + ".parts (code) values ('EF')");
    EXPECT_EQ(admin_.Value("select seq from " + schema_ + ".parts where code = 'EF'"), "10");
    const std::vector<kvxhost::ProgressLine> expected = {
        {"Restructuring Table parts", 1},
        {"Adding new Column tail", 0},
        {"Checking Indexes for restructuring needs", 1},
        {"Creating Index parts_index01", 0},
    };
    EXPECT_EQ(s().runtime().ProgressLines(), expected);
}

// An inverse-key column follows its field: renamed with it, and given the
// new type with values computed again from the field.
TEST_F(StructureEdit, InverseKeyColumnFollowsItsField) {
    CreateRecnumTable("inv", ", name varchar(10), \"name_INVD\" varchar(10)");
    admin_.Exec("insert into " + schema_ + ".inv (name, \"name_INVD\") values ('abc', 'stale')");
    const int32_t h = s().Open(Direct("inv", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttributeText(kFieldName, h, 1, 0, "title");
    s().SetAttribute(kFieldLength, h, 1, 0, 12);
    s().StructureEnd(h);
    Ok("end");
    EXPECT_EQ(Columns("inv"),
              "RECNUM bigint(64,0) nextval('" + schema_ + ".inv_dfseq'::regclass) NO\n"
              "title character varying(12) - YES\n"
              "title_INVD character varying(12) - YES");
    // The driver's functions live in the default schema.
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ +
                           ".inv where \"title_INVD\" = public.\"FINVERSE_KEY_ASCII\"(title, 1)"),
              "1");
}

// A change of a field's default alone gives its inverse-key columns the
// keys of the new default: a row that leaves the field out gets the keys
// the driver writes for that value. Taking the default away takes theirs.
TEST_F(StructureEdit, DefaultChangeReachesTheInverseKeyColumns) {
    CreateRecnumTable("invdef", ", name varchar(10), \"name_INVC\" varchar(10), \"name_INVD\" varchar(10)");
    const std::string t = schema_ + ".invdef";
    const auto setDefault = [&](const std::string& text) {
        const int32_t h = s().Open(Direct("invdef", 1));
        EXPECT_NE(h, 0) << s().LastErrorText();
        s().StructureStart(h);
        s().SetAttributeText(1501, h, 1, 0, text, 1);
        s().StructureEnd(h);
        Ok("end with default " + text);
        return h;
    };
    setDefault("'abc'");
    admin_.Exec("insert into " + t + " default values");
    const int32_t h = s().Open(Direct("invdef", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().PutField(h, 1, "abc");
    s().Save(h);
    Ok("save");
    s().Close(h);
    EXPECT_EQ(admin_.Value("select count(distinct name)::text || count(distinct \"name_INVC\") || count(distinct \"name_INVD\")"
                           " || count(\"name_INVD\") from " + t),
              "1112");
    EXPECT_EQ(admin_.Value("select \"name_INVC\" from " + t + " limit 1"), "ABC");

    setDefault("");
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'invdef' and column_default is not null"),
              "1");  // RECNUM's alone

    // In scripting mode the same change is written, not run.
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);
    const int32_t open = s().Open(Direct("invdef", 1));
    s().StructureStart(open);
    s().SetAttributeText(1501, open, 1, 0, "'xy'", 1);
    s().StructureEnd(open);
    Ok("scripted end");
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
    const std::string script = StructureScript(s());
    EXPECT_NE(script.find("ALTER COLUMN \"name_INVC\" SET DEFAULT e'XY'"), std::string::npos) << script;
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'invdef' and column_default is not null"),
              "1");
}

// Flag 0x100 drops the RECNUM column and its sequence once the primary
// index names the rows; without such an index nothing changes.
TEST_F(StructureEdit, RecnumRemoval) {
    CreateRecnumTable("norec", ", code varchar(4) not null");
    admin_.Exec("create unique index norec_code on " + schema_ + ".norec (code)");
    admin_.Exec("insert into " + schema_ + ".norec (code) values ('a'), ('b')");
    const std::string before = Catalogue("norec");
    const int32_t h = s().Open(Direct("norec", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttribute(1402, h, 0, 0, 0);  // RECNUM's index does not name rows without RECNUM
    s().StructureEnd(h, 0x100);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_EQ(s().LastErrorText(), "Recnum column cannot be removed. Primary Index has not been defined properly");
    EXPECT_EQ(Catalogue("norec"), before);
    s().StructureAbort(h);

    s().StructureStart(h);
    const int32_t index = s().GetAttribute(1402, h);  // the code index, as the open found it
    s().SetAttribute(kSegmentField, h, 1, 1, 1);
    s().SetAttribute(1402, h, 0, 0, 1);
    Ok("primary index " + std::to_string(index));
    s().StructureEnd(h, 0x100);
    Ok("end");
    EXPECT_EQ(Columns("norec"), "code character varying(4) - NO");
    EXPECT_EQ(admin_.Value("select count(*) from pg_class where relkind = 'S' and relname = 'norec_dfseq'"), "0");
    EXPECT_EQ(admin_.Value("select string_agg(code, ',' order by code) from " + schema_ + ".norec"), "a,b");

    // A sequence the column owns that another table draws from (by a text
    // default, which the server records no dependency of) stays, and that
    // table's numbering goes on.
    CreateRecnumTable("sharer", ", code varchar(4) not null");
    admin_.Exec("create unique index sharer_code on " + schema_ + ".sharer (code)");
    admin_.Exec("alter sequence " + schema_ + ".sharer_dfseq owned by " + schema_ + ".sharer.\"RECNUM\"");
    admin_.Exec("create table " + schema_ + ".drawer (id bigint primary key default nextval('" + schema_ +
                ".sharer_dfseq'::text))");
    admin_.Exec("insert into " + schema_ + ".drawer default values");
    const int32_t shared = s().Open(Direct("sharer", 1));
    ASSERT_NE(shared, 0) << s().LastErrorText();
    s().StructureStart(shared);
    s().SetAttribute(kSegmentField, shared, 1, 1, 1);
    s().SetAttribute(1402, shared, 0, 0, 1);
    s().StructureEnd(shared, 0x100);
    Ok("end of the sharer");
    EXPECT_EQ(Columns("sharer"), "code character varying(4) - NO");
    EXPECT_EQ(admin_.Value("insert into " + schema_ + ".drawer default values returning id"), "2");
}

// A new table made in two ends: 0x08 makes the table without indexes, 0x10
// then only the indexes.
TEST_F(StructureEdit, TableOnlyAndIndexesOnlyEnds) {
    s().CallDriver(0, 93, std::string("app"), std::nullopt, 1);
    s().CallDriver(0, 96, std::string("0"), std::nullopt, 1);
    struct Case {
        int32_t flags;
        const char* script;
    };
    const Case cases[] = {
        {0x08,
         "DROP TABLE IF EXISTS \"app\".\"T\"\r\n"
         "drop sequence if exists \"app\".\"T_DFSEQ\"\r\n"
         "create sequence \"app\".\"T_DFSEQ\" increment 1 minvalue 1 cache 1\r\n"
         "CREATE TABLE \"app\".\"T\" (\"RECNUM\" NUMERIC(18,0) DEFAULT nextval('\"app\".\"T_DFSEQ\"'::regclass) NOT NULL, "
         "\"A\" VARCHAR(3) DEFAULT e' ' NOT NULL)\r\n"
         "ALTER SEQUENCE \"app\".\"T_DFSEQ\" OWNED BY \"app\".\"T\".\"RECNUM\"\r\n"},
        {0x10,
         "CREATE UNIQUE INDEX \"T_INDEX00\" ON \"app\".\"T\" (\"RECNUM\")\r\n"
         "ALTER TABLE \"app\".\"T\" ADD CONSTRAINT \"T_INDEX01\" PRIMARY KEY (\"A\")\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);
        DefineNewTable(-9, "T", {{"A", 0, 3, 0}});
        s().SetAttribute(kIndexSegments, -9, 1, 0, 1);
        s().SetAttribute(kSegmentField, -9, 1, 1, 1);
        s().StructureEnd(-9, c.flags);
        Ok("end");
        EXPECT_EQ(StructureScript(s()), c.script);
    }
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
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

    // The program cancels at the new column: the rename that ran before it is rolled back.
    s().runtime().CancelProgressAt("Adding new Column " + s().GetAttributeText(kFieldName, h, added, 0, 64, 1));
    s().StructureEnd(h, 0, true);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_EQ(s().LastErrorText(), "Execution has been canceled");
    EXPECT_EQ(Catalogue("dup"), before);
    s().runtime().CancelProgressAt("");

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
// the server. A name of the server's 63 bytes stays whole (a longer one is
// refused where it is set), the names made from it are cut to fit, quotes
// in names doubled.
TEST_F(StructureEdit, ScriptingModeCollectsTheStatements) {
    s().CallDriver(0, 93, std::string("app"), std::nullopt, 1);
    s().CallDriver(0, 96, std::string("0"), std::nullopt, 1);
    s().CallDriver(0, 98, std::nullopt, std::nullopt, 0);
    const std::string longName(63, 'T');
    DefineNewTable(-5, longName, {{"A\"B", 0, 3, 0}, {"N", 1, 6, 0}, {"D", 2, 0, 0}, {"X", 0, 0, 0}});
    s().SetAttribute(kIndexSegments, -5, 1, 0, 1);
    s().SetAttribute(kSegmentField, -5, 1, 1, 2);
    s().StructureEnd(-5);
    Ok("end");
    const std::string t63(63, 'T'), t55(55, 'T'), seq = std::string(58, 'T') + "_DFSE";
    EXPECT_EQ(StructureScript(s()),
              "DROP TABLE IF EXISTS \"app\".\"" + t63 + "\"\r\n"
              "drop sequence if exists \"app\".\"" + seq + "\"\r\n"
              "create sequence \"app\".\"" + seq + "\" increment 1 minvalue 1 cache 1\r\n"
              "CREATE TABLE \"app\".\"" + t63 + "\" (\"RECNUM\" NUMERIC(18,0) DEFAULT nextval('\"app\".\"" + seq +
              "\"'::regclass) NOT NULL, \"A\"\"B\" VARCHAR(3) NULL, \"N\" NUMERIC(6,0) DEFAULT 0 NOT NULL, \"D\" DATE NULL)\r\n"
              "ALTER SEQUENCE \"app\".\"" + seq + "\" OWNED BY \"app\".\"" + t63 + "\".\"RECNUM\"\r\n"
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
        {"length past the longest text", [&] { s().SetAttribute(kFieldLength, h, 1, 0, INT32_MAX); }, 4097},
        {"length past the longest column", [&] { s().SetAttribute(kFieldLength, h, 3, 0, 10485761); }, 4097},
        {"native length past the longest column", [&] { s().SetAttribute(212, h, 1, 0, INT32_MAX); }, 4097},
        {"native length just past the longest column", [&] { s().SetAttribute(212, h, 3, 0, 10485761); }, 4097},
        {"native length of the longest column", [&] { s().SetAttribute(212, h, 2, 0, 10485760); }, 0},
        {"length outside the edit", [&] { s().SetAttribute(kFieldLength, h, 1, 0, INT32_MAX, 0); }, 4110},
        {"type outside the edit", [&] { s().SetAttribute(kFieldType, h, 1, 0, 0, 0); }, 4110},
        {"name outside the edit", [&] { s().SetAttributeText(kFieldName, h, 2, 0, "other", 0); }, 4110},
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
    EXPECT_EQ(w.fields[2].nativeLength, 10485760);
    EXPECT_EQ(w.fields[1].nativeLength, 0);
    EXPECT_EQ(w.fields[3].offset, w.fields[2].offset + 10485760);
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

// The field setters that carry no DDL of their own and the native type:
// relations keep one entry per field, time-on grows a date's buffer, a
// native type names the DataFlex type and marks the field once.
TEST_F(StructureEdit, RelationTimeAndNativeTypeSetters) {
    CreateRecnumTable("rel", ", name varchar(20), born date, amount numeric(6,2)");
    const int32_t h = s().Open(Direct("rel", 3));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    const CDriverFile& w = *static_cast<CDriverFile*>(s().runtime().FileData(h))->workingStructure;
    struct Step {
        const char* what;
        int32_t id, field, value;
        uint16_t error;
    };
    const Step steps[] = {
        {"related file", 205, 1, 7, 0},
        {"related file again", 205, 1, 8, 0},
        {"related field", 206, 1, 2, 0},
        {"time on a text field", 220, 1, 1, 4097},
        {"time on 2", 220, 2, 2, 4097},
        {"time on a date", 220, 2, 1, 0},
        {"native type int4 on a text field", 224, 1, 23, 0},
        {"native type int4 again", 224, 1, 23, 0},
        {"native type text for field 0", 224, 0, 25, 4097},
        {"native type timestamp on a date", 712, 2, 1114, 0},
    };
    for (const Step& step : steps) {
        s().SetAttribute(step.id, h, step.field, 0, step.value);
        EXPECT_EQ(s().LastError(), step.error) << step.what << ": " << s().LastErrorText();
    }
    ASSERT_EQ(w.numRelations, 1);
    EXPECT_EQ(w.relations[0].field, 1);
    EXPECT_EQ(w.relations[0].relatedFile, 8);
    EXPECT_EQ(w.relations[0].relatedField, 2);
    EXPECT_EQ(w.fields[1].relatedFile, 8);
    EXPECT_EQ(w.fields[2].keepTime, 1);
    EXPECT_GE(w.fields[2].bufferLength, 40);
    EXPECT_EQ(w.fields[1].dataType, 1);  // int4 is numeric
    EXPECT_EQ(w.fields[1].nativeDataType, 23);
    EXPECT_STREQ(w.fields[1].changeMarks, "|2");
    EXPECT_EQ(w.fields[2].dataType, 7);
    EXPECT_STREQ(w.fields[2].changeMarks, "|2");
    EXPECT_STREQ(w.fields[3].changeMarks, "");
    s().StructureAbort(h);
}

// Read inside an edit, a numeric field longer than a DataFlex number holds
// is cut to 22 in the working copy; the open record keeps its length.
TEST_F(StructureEdit, NumericLengthReadInTheEditIsCutTo22) {
    CreateRecnumTable("wide", ", label varchar(30), small numeric(6,2)");
    const int32_t h = s().Open(Direct("wide", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const CDriverFile& open = *static_cast<CDriverFile*>(s().runtime().FileData(h));
    s().StructureStart(h);
    Ok("start");
    const CDriverFile& w = *open.workingStructure;
    // A text of 30 characters made a number keeps its length of 30.
    s().SetAttribute(kFieldType, h, 1, 0, 1);
    Ok("type");
    ASSERT_GT(w.fields[1].fieldLength, 22);
    EXPECT_EQ(s().GetAttribute(kFieldLength, h, 1, 0, 1), 22);
    EXPECT_EQ(w.fields[1].fieldLength, 22);
    EXPECT_EQ(s().GetAttribute(kFieldLength, h, 2, 0, 1), 6);
    EXPECT_EQ(s().GetAttribute(kFieldLength, h, 1, 0, 0), 30) << "the open record is not cut";
    EXPECT_EQ(open.fields[1].fieldLength, 30);
    s().StructureAbort(h);
}

// Record-state and alias setters on an open table.
TEST_F(StructureEdit, StatusAndAliasSetters) {
    CreateRecnumTable("stat", ", name varchar(20)");
    admin_.Exec("insert into " + schema_ + ".stat (name) values ('a')");
    const int32_t h = s().Open(Direct("stat", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const CDriverFile& file = *static_cast<CDriverFile*>(s().runtime().FileData(h));
    s().Find(h, 0, kvxhost::FindMode::GE);
    Ok("find");
    EXPECT_EQ(s().GetField(h, 1).substr(0, 1), "a");
    struct Step {
        int32_t id, value;
        uint16_t error;
        int32_t recordState, aliasMode, fileMode;
    };
    const Step steps[] = {
        {101, 2, 0, 2, 0, 0},
        {101, 3, 4097, 2, 0, 0},
        {101, 0, 0, 0, 0, 0},
        {115, 2, 0, 0, 2, 2},
        {115, 7, 4097, 0, 1, 0},
        {115, 1, 0, 0, 1, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.id) + " " + std::to_string(step.value));
        s().SetAttribute(step.id, h, 0, 0, step.value, 0);
        EXPECT_EQ(s().LastError(), step.error) << s().LastErrorText();
        EXPECT_EQ(file.recordState, step.recordState);
        EXPECT_EQ(file.aliasMode, step.aliasMode);
        EXPECT_EQ(file.fileMode, step.fileMode);
        if (step.id == 101 && step.value == 2) EXPECT_EQ(s().GetAttribute(114, h), 1);
    }
    // The record given up keeps what the program read.
    EXPECT_EQ(s().GetField(h, 1).substr(0, 1), "a");
}

// DF_FIELD_TIME puts a time of day with the date of a timestamp column and
// is refused on a date column.
TEST_F(StructureEdit, FieldTimeOnTimestampAndDateColumns) {
    CreateRecnumTable("times", ", stamp timestamp, day date");
    admin_.Exec("insert into " + schema_ + ".times (stamp, day) values ('2024-03-05 08:00:00', '2024-03-05')");
    const int32_t h = s().Open(Direct("times", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().Find(h, 0, kvxhost::FindMode::GE);
    Ok("find");
    struct Step {
        int32_t field;
        const char* time;
        uint16_t error;
    };
    const Step steps[] = {{2, "13:45:10", 4097}, {1, "no time", 4525}, {1, "25:00:00", 4525}, {1, "13:45:10", 0}};
    for (const Step& step : steps) {
        s().SetAttributeText(703, h, step.field, 0, step.time, 0);
        EXPECT_EQ(s().LastError(), step.error) << step.field << " " << step.time << ": " << s().LastErrorText();
    }
    s().Save(h);
    Ok("save");
    EXPECT_EQ(admin_.Value("select stamp::text || ' ' || day::text from " + schema_ + ".times"),
              "2024-03-05 13:45:10 2024-03-05");
}

// DF_FILE_LOGIN picks the database (and in an edit the schema) of a new
// table: it is made in the other database; a database that is not there
// is refused.
TEST_F(StructureEdit, LoginTextPicksTheDatabase) {
    const std::string other = database_ + "_r1b";
    admin_.Exec("drop database if exists " + other);
    admin_.Exec("create database " + other);
    s().StructureStart(-6);
    s().SetAttributeText(136, -6, 0, 0, "DATABASE=" + other + ";SCHEMA=public");
    Ok("login text");
    const CDriverFile& w = *static_cast<CDriverFile*>(s().runtime().FileData(-6));
    EXPECT_STREQ(w.databaseName, other.c_str());
    EXPECT_STREQ(w.namespaceName, "public");
    s().SetAttributeText(kPhysicalName, -6, 0, 0, "elsewhere");
    const int32_t n = s().CreateField(-6);
    s().SetAttribute(kFieldLength, -6, n, 0, 4);
    s().StructureEnd(-6);
    Ok("end");
    {
        kvx_test::Admin there(other);
        EXPECT_EQ(there.Value("select count(*) from pg_tables where schemaname = 'public' and tablename = 'elsewhere'"),
                  "1");
    }
    EXPECT_EQ(admin_.Value("select count(*) from pg_tables where tablename = 'elsewhere'"), "0");

    s().StructureStart(-6);
    s().SetAttributeText(136, -6, 0, 0, "DATABASE=" + other + "_none");
    EXPECT_EQ(s().LastError(), 25000);
    s().StructureAbort(-6);
    s().Logout("");
    admin_.Exec("drop database " + other + " with (force)");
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
