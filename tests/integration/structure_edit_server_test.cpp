// Structure edits through the loaded driver, the way a DataFlex program
// restructures: start, set attributes, end, then reopen the table and read
// its structure back, with the server's catalogue as the judge.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"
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

// The structure script through CALL_DRIVER 118's two-call record.
std::string StructureScript(kvxhost::Session& s) {
    unsigned char record[16] = {};
    s.CallDriver(0, 118, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record));
    uint32_t length = 0;
    std::memcpy(&length, record + 10, sizeof length);
    std::string text(length + 1, '\0');
    char* buffer = text.data();
    std::memcpy(record + 2, &buffer, sizeof buffer);
    s.CallDriver(0, 118, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record));
    text.resize(length);
    return text;
}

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
                  "CREATE UNIQUE INDEX " + ident(std::string(c.table) + (upper ? "_INDEX0" : "_index0")) + " ON " +
                      schema_ + "." + table + " USING btree (" + ident(upper ? "RECNUM" : "recnum") +
                      ") | CREATE UNIQUE INDEX " + ident(std::string(c.table) + (upper ? "_INDEX1" : "_index1")) +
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

}  // namespace
