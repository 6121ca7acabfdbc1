// Tables other tools made, with columns of every type the server has: each
// field reads what the server holds, a put is saved as the server then
// holds it (update and insert), or refused with an error; a save leaves
// untouched fields as they were. Domains read as their base types, enums
// find by their text, identity and generated columns are the server's.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "runtime/df_errors.h"
#include "support/host_driver_fixture.h"

namespace {

// One column of the shared table "types": SetUp adds it after id and fills row 1 from typical, and
// the tests put put into it, compare it with the server's cast of the same text, and read it back.
struct TypeCase {
    // Both the SQL column name and the field name Field looks up; the names "dd" and "dq" also
    // pick the special handling of the date domain and of the NOT NULL domain.
    const char* column;
    const char* type;     // the column's type, as the table declares it
    const char* typical;  // row 1's value, an SQL literal
    const char* put;      // a new value as a program puts it
};

// Text forms that round-trip, fixed-size types whose texts are longer than
// their storage, and domains over several base types.
const TypeCase kCases[] = {
    {"j", "json", "'{\"a\": [1, 2]}'", "{\"b\": null}"},
    {"jb", "jsonb", "'{\"b\": 2, \"a\": 1}'", "{\"z\": \"x\", \"a\": 1}"},
    {"x", "xml", "'<a>1</a>'", "<b k=\"v\">2</b>"},
    {"ip", "inet", "'192.168.0.1/24'", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128"},
    {"net", "cidr", "'10.0.0.0/8'", "2001:db8::/32"},
    {"mac", "macaddr", "'08:00:2b:01:02:03'", "0a:0b:0c:0d:0e:0f"},
    {"iv", "interval", "'1 year 2 mons 3 days 04:05:06.5'", "-178956970 years -8 mons -2147483648 days"},
    {"pt", "point", "'(1.5,-2)'", "(-1.2345678901234567e-300,3)"},
    {"tv", "tsvector", "'a fat cat'", "'rat':2 'sat':1"},
    {"ia", "int4[]", "'{1,2,3}'", "{-1,NULL,7}"},
    {"ta", "text[]", "'{a,\"b c\"}'", "{\"x,y\",z}"},
    {"md", "mood", "'ok'", "happy"},
    {"pr", "pair", "'(1,one)'", "(2,\"two words\")"},
    {"rg", "int4range", "'[1,5)'", "[10,20)"},
    {"tm", "time(3)", "'10:11:12.345'", "23:59:59.999"},
    {"tz", "timetz", "'00:00:00-11:30'", "10:00:00-11:30"},
    {"dc", "dom_code", "'abc'", "xyz"},
    {"dq", "dom_qty", "12.50", "7.25"},
    {"dd", "dom_day", "'2024-02-29'", "12/31/2030"},
};

// SetUp makes the custom types and the table "types" in the test schema and logs the driver in;
// OpenTable must run before any helper that uses handle_ or file_.
class ColumnTypes : public kvx_test::HostDriverSchemaTest {
protected:
    ColumnTypes() : HostDriverSchemaTest("kvx_v16_", "kvx_v16_s_") {}

    // The base SetUp runs first, and a fatal failure there stops the rest, so no type or table is
    // made without a schema.
    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        // Set before LoginDriver and unset in TearDown. Under "0" the tests expect month-first
        // dates: dd is put as "12/31/2030" and read in MM/DD/YYYY form.
        setenv("KVX_DATE_ORDER", "0", 1);
        // The type names in kCases (mood, pair, the dom_ domains) are unqualified, so they resolve
        // through this search path when the table is created.
        admin_.Exec("set search_path to " + schema_);
        admin_.Exec("create type mood as enum ('sad', 'ok', 'happy')");
        admin_.Exec("create type pair as (a int, b text)");
        admin_.Exec("create domain dom_code as varchar(10)");
        // NOT NULL is why row 2 still gives dq a value, and the check is what refuses the put
        // "-1"; the dom_day check likewise refuses "12/31/1999".
        admin_.Exec("create domain dom_qty as numeric(6,2) not null check (value >= 0)");
        admin_.Exec("create domain dom_day as date check (value >= '2000-01-01')");
        // For example, the first case turns these into "id int primary key, j json", "id, j" and
        // "1, '{\"a\": [1, 2]}'".
        std::string columns = "id int primary key";
        std::string names = "id", typical = "1";
        for (const TypeCase& c : kCases) {
            columns += std::string(", ") + c.column + " " + c.type;
            names += std::string(", ") + c.column;
            typical += std::string(", ") + c.typical;
        }
        // w is the last column, so the row's text ends in ",0)";
        // ASaveLeavesUntouchedFieldsAsTheyWere relies on that when it turns it into ",5)".
        admin_.Exec("create table types (" + columns + ", w int not null default 0)");
        admin_.Exec("insert into types (" + names + ") values (" + typical + ")");
        // Only id and the NOT NULL dq are given, so every other typed column of row 2 holds NULL
        // and w takes its default 0.
        admin_.Exec("insert into types (id, dq) values (2, 0)");
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        unsetenv("KVX_DATE_ORDER");
        HostDriverSchemaTest::TearDown();
    }

    // The open names the table's number of fields, its columns.
    CDriverFile* OpenTable(const std::string& table) {
        // attnum > 0 leaves out system columns and attisdropped leaves out dropped ones. For
        // "types" that gives 21: id, the 19 cases and w.
        const std::string fields = admin_.Value("select count(*) from pg_attribute where attrelid = '" + schema_ +
                                                "." + table + "'::regclass and attnum > 0 and not attisdropped");
        // The name joins host, database, schema and table with the field count after "="; the open
        // writes the new handle into handle_.
        file_ = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=" + fields, &handle_);
        return file_;
    }
    // A linear search over fields 1 to numFields that skips fields without a name. On a miss it
    // records a non-fatal failure and returns field 1, so the test goes on, though against the
    // wrong field.
    int32_t Field(const std::string& name) const {
        for (int32_t k = 1; k <= file_->numFields; ++k)
            if (file_->fields[k].fieldName && name == file_->fields[k].fieldName) return k;
        ADD_FAILURE() << "no field " << name;
        return 1;
    }
    // The field's text without the blanks an ASCII field is padded with.
    std::string Get(const std::string& name) {
        // The buffer is larger than the 65536 the call is allowed, and n is the text's length: a
        // negative n becomes an empty string. When the text is empty or all blanks,
        // find_last_not_of gives npos, npos + 1 wraps to 0, and everything is erased; "ab  "
        // becomes "ab".
        std::string buffer(70000, '\0');
        const int32_t n = DBDK_FieldGetString(handle_, Field(name), buffer.data(), 0, 65536);
        buffer.resize(static_cast<size_t>(std::max(n, 0)));
        buffer.erase(buffer.find_last_not_of(' ') + 1);
        return buffer;
    }
    // The error is cleared first, so the value returned belongs to this put alone.
    uint16_t Put(const std::string& name, const std::string& text) {
        runtime_.ClearError();
        DBDK_FieldPutString(handle_, Field(name), text.c_str(), 0, static_cast<int32_t>(text.size()));
        return static_cast<uint16_t>(runtime_.LastError());
    }
    uint16_t Call(void (*entry)(int32_t)) {
        runtime_.ClearError();
        entry(handle_);
        return static_cast<uint16_t>(runtime_.LastError());
    }
    // Clears the record buffer, puts the key into one field and looks it up on the primary index.
    // A refused put returns its own error and no find is made. Find("ok", "m") looks up the row
    // whose m is ok.
    uint16_t Find(const std::string& key, const std::string& field = "id", int32_t how = kFindEQ) {
        Call(DBDK_FileClear);
        if (Put(field, key) != 0) return static_cast<uint16_t>(runtime_.LastError());
        runtime_.ClearError();
        DBDK_RecordFind(handle_, file_->primaryIndex, how);
        return static_cast<uint16_t>(runtime_.LastError());
    }
    std::string Server(const std::string& column, const std::string& where) {
        return admin_.Value("select " + column + " from " + schema_ + ".types where " + where, "<null>");
    }
    // The whole row as the server's record text, such as "(2,,...,0.00,...,0)", so a comparison
    // covers every column at once.
    std::string Row(int id) {
        return admin_.Value("select t::text from " + schema_ + ".types t where id = " + std::to_string(id));
    }
    // The server's text of a value put into the column (dates in the
    // runtime's order are the server's in its own).
    std::string Canonical(const TypeCase& c, const std::string& text) {
        std::string literal = text;
        if (std::string(c.column) == "dd") literal = "2030-12-31";
        std::string quoted;
        for (char ch : literal) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        return admin_.Value("select '" + quoted + "'::" + c.type);
    }
    // A date field reads in the runtime's month-first form, so dd is compared with this form and
    // not with the server's own date text.
    std::string ServerDate(const std::string& column, int id) {
        return admin_.Value("select to_char(" + column + ", 'MM/DD/YYYY') from " + schema_ +
                            ".types where id = " + std::to_string(id));
    }

    // Both are set by OpenTable; file_ gives the field names and the primaryIndex that Find uses.
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
};

// Row 1 is read field by field against the server, dd in MM/DD/YYYY form. Row 2 shows that NULL
// reads as an empty text.
TEST_F(ColumnTypes, EveryTypeReadsWhatTheServerHolds) {
    ASSERT_NE(OpenTable("types"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    for (const TypeCase& c : kCases) {
        const std::string expected =
            std::string(c.column) == "dd" ? ServerDate("dd", 1) : Server(c.column, "id = 1");
        EXPECT_EQ(Get(c.column), expected) << c.type;
        // Get does not clear the error, so an error left by any earlier read in the loop fails
        // here too.
        EXPECT_EQ(runtime_.LastError(), 0) << c.type << ": " << runtime_.LastErrorText();
    }
    ASSERT_EQ(Find("2"), 0) << runtime_.LastErrorText();
    for (const TypeCase& c : kCases)
        if (std::string(c.column) != "dq") EXPECT_EQ(Get(c.column), "") << c.type << " holds NULL";
    // dq was inserted as 0, and numeric(6,2) keeps two decimals.
    EXPECT_EQ(Get("dq"), "0.00");
}

TEST_F(ColumnTypes, PutsAreSavedAsTheServerHoldsThemOnUpdateAndInsert) {
    ASSERT_NE(OpenTable("types"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    // All puts go into one record buffer before a single save, so one update writes every column.
    for (const TypeCase& c : kCases) EXPECT_EQ(Put(c.column, c.put), 0) << c.type << ": " << runtime_.LastErrorText();
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    // The record is found again so that each Get reads what came back from the server, not the
    // text that was put.
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    for (const TypeCase& c : kCases) {
        EXPECT_EQ(Server(c.column, "id = 1"), Canonical(c, c.put)) << c.type << ": the put was saved";
        const std::string read = std::string(c.column) == "dd" ? ServerDate("dd", 1) : Server(c.column, "id = 1");
        EXPECT_EQ(Get(c.column), read) << c.type << ": the field reads what the server holds";
    }

    // No row 3 exists, so this save of a cleared buffer inserts a new row.
    Call(DBDK_FileClear);
    Put("id", "3");
    for (const TypeCase& c : kCases) EXPECT_EQ(Put(c.column, c.put), 0) << c.type;
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    for (const TypeCase& c : kCases)
        EXPECT_EQ(Server(c.column, "id = 3"), Canonical(c, c.put)) << c.type << ": the insert stored the put";
}

TEST_F(ColumnTypes, ASaveLeavesUntouchedFieldsAsTheyWere) {
    ASSERT_NE(OpenTable("types"), nullptr) << runtime_.LastErrorText();
    // A read of every field followed by a put into w must change only w: rfind picks w's ",0)"
    // because w is the last column.
    for (int id : {1, 2}) {
        const std::string before = Row(id);
        ASSERT_EQ(Find(std::to_string(id)), 0) << runtime_.LastErrorText();
        // These reads are the point: a save after them must not write back the read texts, such as
        // dd in its runtime form.
        for (const TypeCase& c : kCases) Get(c.column);  // a read changes nothing
        Put("w", "5");
        ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
        std::string after = before;
        after.replace(after.rfind(",0)"), 3, ",5)");
        EXPECT_EQ(Row(id), after);
    }
}

TEST_F(ColumnTypes, AValueTheColumnRefusesIsAnErrorAndChangesNothing) {
    ASSERT_NE(OpenTable("types"), nullptr) << runtime_.LastErrorText();
    const std::string before = Row(1);
    struct Refused {
        const char* column;
        const char* text;
    };
    const Refused refused[] = {
        {"j", "{not json"}, {"ip", "300.1.1.1"}, {"md", "glad"},
        {"dq", "-1"},       {"dd", "12/31/1999"}, {"tm", "25:00:00"},
    };
    for (const Refused& r : refused) {
        // The row is found again before each case, so a put refused in the previous case is not
        // carried into this save.
        ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
        const uint16_t put = Put(r.column, r.text);
        // Either the put is refused, or it is taken and the save must refuse it; either way Row(1)
        // must stay as it was.
        const uint16_t saved = put == 0 ? Call(DBDK_RecordSave) : put;
        EXPECT_NE(saved, 0) << r.column << " = " << r.text << " was taken";
        EXPECT_EQ(Row(1), before) << r.column;
    }
}

TEST_F(ColumnTypes, ADomainKeyFindsTheRowOfTheValuePut) {
    admin_.Exec("create table " + schema_ + ".k_dom (code " + schema_ + ".dom_code primary key, note varchar(10))");
    // The empty code sorts first, which string_agg's expected "=empty,b=changed" relies on; the
    // save must change only b's note.
    admin_.Exec("insert into " + schema_ + ".k_dom values ('', 'empty'), ('b', 'second')");
    ASSERT_NE(OpenTable("k_dom"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("b", "code"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get("code"), "b");
    EXPECT_EQ(Get("note"), "second");
    Put("note", "changed");
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(code || '=' || note, ',' order by code) from " + schema_ + ".k_dom"),
              "=empty,b=changed");
}

// An enum key is found and walked in the enum's own order, the server's;
// a text no label spells has no place in it and is not found.
TEST_F(ColumnTypes, AnEnumKeyFindsInItsOwnOrder) {
    admin_.Exec("create table " + schema_ + ".moods (m " + schema_ + ".mood primary key, note varchar(10))");
    // The rows are inserted out of label order, and text order would give happy, ok, sad, so only
    // the enum's own order gives the walk expected below.
    admin_.Exec("insert into " + schema_ + ".moods values ('sad', 's'), ('happy', 'h'), ('ok', 'o')");
    ASSERT_NE(OpenTable("moods"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("ok", "m"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get("note"), "o");
    EXPECT_EQ(Find("glad", "m"), 25) << "a text no label spells is not found";
    // From the empty key on, in the order of the labels.
    std::vector<std::string> walk;
    // Starts at or after the empty key, then steps with GT until a find fails; the cap of 5 ends a
    // walk that would otherwise never stop.
    for (uint16_t found = Find("", "m", kFindGE); found == 0 && walk.size() < 5;) {
        walk.push_back(Get("m"));
        runtime_.ClearError();
        DBDK_RecordFind(handle_, file_->primaryIndex, kFindGT);
        found = static_cast<uint16_t>(runtime_.LastError());
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"sad", "ok", "happy"}));
    ASSERT_EQ(Find("ok", "m", kFindGT), 0);
    EXPECT_EQ(Get("m"), "happy");
}

TEST_F(ColumnTypes, LongTextsAreReadWholeAndNeverCutOnTheWay) {
    admin_.Exec("create table " + schema_ + ".types_long (id int primary key, t text, u varchar)");
    admin_.Exec("insert into " + schema_ + ".types_long values (1, 'short', repeat('u', 16384))");
    ASSERT_NE(OpenTable("types_long"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    // 16384 characters, far longer than a typical field, come back whole and not cut short.
    EXPECT_EQ(Get("u"), std::string(16384, 'u')) << "an unbounded varchar reads whole up to its field";
    const std::string fits(16384, 't');
    EXPECT_EQ(Put("t", fits), 0) << runtime_.LastErrorText();
    // One character over, and the put is refused; u keeps its 16384, as the length check after the
    // save shows.
    EXPECT_EQ(Put("u", fits + "u"), kHostErrorInvalidValue) << "a value longer than the field is refused";
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select length(t) || ',' || length(u) from " + schema_ + ".types_long"), "16384,16384");
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    EXPECT_NE(Put("t", std::string(50001, 'x')), 0) << "50,001 characters do not go in as 16,384";
    EXPECT_EQ(admin_.Value("select length(t) from " + schema_ + ".types_long"), "16384");
}

TEST_F(ColumnTypes, DatesAreKeptExactlyOrRefused) {
    admin_.Exec("create table " + schema_ + ".types_day (id int primary key, d date)");
    // Row 2 holds a BC date, which has no place in the MM/DD/YYYY form the field reads.
    admin_.Exec("insert into " + schema_ + ".types_day values (1, '2501-01-01'), (2, '0044-03-15 BC')");
    ASSERT_NE(OpenTable("types_day"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get("d"), "01/01/2501");
    for (const char* date : {"01/01/2501", "12/31/9999"}) {
        ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Put("d", date), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
        EXPECT_EQ(admin_.Value("select to_char(d, 'MM/DD/YYYY') from " + schema_ + ".types_day where id = 1"), date);
    }
    ASSERT_EQ(Find("2"), 0) << runtime_.LastErrorText();
    // Get does not clear errors, so clearing here ties any error to this read alone.
    runtime_.ClearError();
    const std::string bc = Get("d");
    EXPECT_TRUE(runtime_.LastError() != 0 || bc.empty()) << "a BC date read as " << bc;
    EXPECT_NE(bc, "03/15/0044");
}

TEST_F(ColumnTypes, EmptyTextsAreNoNullAndTypesKeepTheirServerNames) {
    admin_.Exec("create table " + schema_ + ".types_names (id int primary key, v varchar(5), c char(3),"
                " n varchar(5), tm time, tz timetz, mac macaddr, md " + schema_ + ".mood)");
    // n is left NULL while v and c hold ''; the attribute must tell the empty texts apart from
    // that NULL.
    admin_.Exec("insert into " + schema_ + ".types_names (id, v, c) values (1, '', '')");
    ASSERT_NE(OpenTable("types_names"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    EXPECT_EQ(DBDK_AttributeGetNumeric(handle_, Field("v"), 0, 704, 0), 0) << "'' in a varchar";
    EXPECT_EQ(DBDK_AttributeGetNumeric(handle_, Field("c"), 0, 704, 0), 0) << "'' in a char(3)";
    EXPECT_EQ(DBDK_AttributeGetNumeric(handle_, Field("n"), 0, 704, 0), 1) << "NULL";
    const std::pair<const char*, const char*> names[] = {
        {"tm", "time without time zone"}, {"tz", "time with time zone"}, {"mac", "macaddr"}, {"md", "mood"}};
    for (const auto& [column, name] : names) {
        char buffer[256] = {};
        DBDK_AttributeGetString(handle_, Field(column), 0, 711, buffer, sizeof buffer, 0);
        // A substring match, so the server's type name may appear inside a longer text.
        EXPECT_NE(std::string(buffer).find(name), std::string::npos) << column << ": " << buffer;
    }
}

// The same fixture under a suite name of its own.
class ServerFilledColumns : public ColumnTypes {};

TEST_F(ServerFilledColumns, IdentityColumnsNumberNewRecordsAsTheServerDoes) {
    admin_.Exec("create table " + schema_ + ".types_ida (id int generated always as identity primary key,"
                " v varchar(10), g int generated always as (length(v) * 10) stored)");
    admin_.Exec("create table " + schema_ + ".types_idd (k varchar(3) primary key,"
                " n int8 generated by default as identity (start with 7))");
    ASSERT_NE(OpenTable("types_ida"), nullptr) << runtime_.LastErrorText();
    // Each save inserts a new record with only v set. The record buffer must then hold the id and
    // g the server assigned, since no find is made before the reads.
    for (const char* v : {"abc", "de"}) {
        Call(DBDK_FileClear);
        Put("v", v);
        ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
        const std::string where = std::string(" where v = '") + v + "'";
        EXPECT_EQ(Get("id"), admin_.Value("select id from " + schema_ + ".types_ida" + where));
        EXPECT_EQ(Get("g"), admin_.Value("select g from " + schema_ + ".types_ida" + where));
    }
    // The ids are 1 and 2 from the identity, and g is length(v) * 10: "abc" gives 30 and "de"
    // gives 20.
    EXPECT_EQ(admin_.Value("select string_agg(id || v || g, ',' order by id) from " + schema_ + ".types_ida"),
              "1abc30,2de20");

    ASSERT_NE(OpenTable("types_idd"), nullptr) << runtime_.LastErrorText();
    Call(DBDK_FileClear);
    Put("k", "a");
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    // The identity starts at 7, so the first insert gets 7 and the next 8.
    EXPECT_EQ(Get("n"), "7");
    Call(DBDK_FileClear);
    Put("k", "b");
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get("n"), "8");
    EXPECT_EQ(admin_.Value("select string_agg(k || n, ',' order by k) from " + schema_ + ".types_idd"), "a7,b8");
}

TEST_F(ServerFilledColumns, AGeneratedColumnTakesNoPutAndReadsWhatTheServerComputed) {
    admin_.Exec("create table " + schema_ + ".types_gen (id int primary key, v varchar(10),"
                " g int generated always as (length(v) * 10) stored)");
    admin_.Exec("insert into " + schema_ + ".types_gen (id, v) values (1, 'a')");
    ASSERT_NE(OpenTable("types_gen"), nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    // The put's result is not checked, and Call clears the error first, so the save itself must
    // report the refusal.
    Put("g", "99");
    EXPECT_NE(Call(DBDK_RecordSave), 0) << "a put into a generated column was dropped with success";
    ASSERT_EQ(Find("1"), 0) << runtime_.LastErrorText();
    // g is still length('a') * 10, the server's value, after the refused put.
    EXPECT_EQ(Get("g"), "10");
    Put("v", "abcd");
    ASSERT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
    // With v "abcd" the save brings back the recomputed 4 * 10 with no find between.
    EXPECT_EQ(Get("g"), "40");
    EXPECT_EQ(admin_.Value("select v || g from " + schema_ + ".types_gen"), "abcd40");
}

}  // namespace
