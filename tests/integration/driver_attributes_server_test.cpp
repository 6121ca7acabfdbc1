// The driver's own attributes through the loaded driver against the real
// server: driver-wide switches, the login a connection attribute chooses,
// the embedded-SQL database, and the table, column and index attributes
// that change how finds run and what a structure edit will do.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "model/driver_file.h"
#include "support/admin_connection.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::UniqueName;
using kvxhost::FindMode;

// Tables in a schema of the test's own. person: RECNUM, name (NOT NULL,
// in index 1 with RECNUM), qty; loose: RECNUM with no index above 0;
// keyed: no RECNUM, its primary key on code.
class DriverAttributes : public kvx_test::SessionSchemaTest {
protected:
    DriverAttributes() : SessionSchemaTest("kvx_a4_", "kvx_a4_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        // The .int files get a directory of their own, which Start hands to the runtime as the
        // open path.
        fs::create_directories(root_ / "ints");
        // person and loose get the same columns, RECNUM plus name and qty; only person gets a
        // server index, so loose has nothing above index 0.
        for (const char* table : {"person", "loose"})
            CreateRecnumTable(table, ", name varchar(20) not null default '', qty int4");
        // This server index on (name, RECNUM) backs index 1 in person.int, whose two segments are
        // field 1 (name) and then field 0 (RECNUM).
        admin_.Exec("create unique index person_name on " + schema_ + ".person (name, \"RECNUM\")");
        // Two rows share the name O'Brien and two names hold a quote, so the override-filter cases
        // can test quoting; in index 1 order the rows come as O'Brien (qty 1), O'Brien (qty 3),
        // Smith, Smith's.
        admin_.Exec("insert into " + schema_ + ".person (name, qty) values ('O''Brien', 1), ('Smith', 2),"
                    " ('O''Brien', 3), ('Smith''s', 4)");
        // keyed has no RECNUM column; its only key is the primary key on code.
        admin_.Exec("create table " + schema_ + ".keyed (code varchar(4) primary key, label varchar(20))");
        // person.int declares two fields and index 1 with two segments, field 1 first and field 0
        // second, matching the server index built above.
        WriteInt("person", "NUMBER_DF_FIELDS 2\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\n"
                           "INDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_FIELD 0\n");
        // loose.int declares no index, so the table keeps only the RECNUM index 0.
        WriteInt("loose", "NUMBER_DF_FIELDS 2\n");
        // keyed.int names index 1 as the primary index, with one segment on field 1 (code).
        WriteInt("keyed", "NUMBER_DF_FIELDS 2\nPRIMARY_INDEX 1\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\n"
                          "INDEX_SEGMENT_FIELD 1\n");
    }
    void WriteInt(const std::string& table, const std::string& rest) {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before any open reads it; every .int starts with the same connection lines
        // and then the table's own lines from rest.
        std::ofstream(root_ / "ints" / (table + ".int"))
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
            << schema_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME " << table << "\n" << rest;
    }
    // The order is fixed: the open path is set before Initialize and the login comes after it.
    // Errors from these steps are cleared, so each test begins with an empty error list. With
    // login false the session has no login, which the selector test needs for its refusal.
    kvxhost::Session& Start(bool login = true, int32_t traceLevel = 0) {
        StartSession(traceLevel);
        s_->runtime().SetOpenPath((root_ / "ints").string());
        s_->Initialize();
        if (login) LoginSession(host_);
        s_->ClearErrors();
        return *s_;
    }
    int32_t OpenOk(const std::string& name) {
        // On a failed open this returns 0 after recording the failure with the driver's text;
        // callers still ASSERT on the handle so the test stops there.
        const int32_t h = s_->Open(name);
        EXPECT_NE(h, 0) << name << ": " << s_->LastErrorText();
        return h;
    }
    // The runtime's per-handle data is cast to the driver file record, so this is only meaningful
    // for a handle this driver opened.
    CDriverFile& Record(int32_t h) { return *static_cast<CDriverFile*>(s_->runtime().FileData(h)); }
    // The values of field in index 1 order, from the first row on, without
    // their padding.
    std::vector<std::string> Scan(int32_t h, int32_t field) {
        std::vector<std::string> values;
        // Clearing the record before a GT find starts below the lowest key, so the first find
        // lands on the first row.
        s_->Clear(h);
        s_->Find(h, 1, FindMode::GT);
        // A find error ends the scan, and that is how the end of the table shows. The cap of 10
        // values bounds the loop; no case here expects more than 4.
        while (s_->LastError() == 0 && values.size() < 10) {
            std::string value = s_->GetField(h, field);
            // A value of only spaces gives npos + 1 = 0 here, so the whole value is erased and an
            // empty string is stored.
            value.erase(value.find_last_not_of(' ') + 1);  // ASCII fields come padded
            values.push_back(value);
            s_->Find(h, 1, FindMode::GT);
        }
        return values;
    }
};

TEST_F(DriverAttributes, DriverWideValuesAndSwitches) {
    kvxhost::Session& s = Start(false);
    // The two values are saved first so the end of the test can write them back.
    const int32_t port = s.GetAttribute(1230);
    const int32_t records = s.GetAttribute(1226);
    s.SetAttribute(1234, 0, 0, 0, 0, 0);  // the per-type switches answer only while this is off
    struct Constant {
        int32_t id, expected;
    };
    // These ids are only read, with handle 0, and each is checked against its number.
    for (const Constant& c : {Constant{1201, 23}, Constant{1206, 17}, Constant{1208, 2}, Constant{1204, 2}})
        EXPECT_EQ(s.GetAttribute(c.id), c.expected) << c.id;
    EXPECT_EQ(s.GetAttributeText(1207), "KVX_PG 17.2.10434.0");

    struct Switch {
        int32_t id, item, value, expected, error;
    };
    // Each row is {id, item, value set, value read back, error}. For example, {1204, 0, 3, 1,
    // 4097} comes right after 1204 was set to 1, so the refused 3 leaves 1 in place. {1222, 0, 5,
    // 1, 0} is accepted without error and reads back as 1.
    const Switch switches[] = {
        {1204, 0, 1, 1, 0},    {1204, 0, 3, 1, 4097},  // outside 0-2: refused, the value stays
        {1228, 0, 1, 1, 0},    {1228, 0, 0, 0, 0},     {1222, 0, 0, 0, 0}, {1222, 0, 5, 1, 0},
        {1232, 1, 1, 1, 0},    {1232, 5, 1, 0, 0},     // a type with no switch answers 0
        {1226, 0, 12, 12, 0},  {1230, 0, 6543, 6543, 0},
    };
    for (const Switch& c : switches) {
        s.ClearErrors();
        // The item goes in the third argument, and that is how the type-indexed switch 1232 picks
        // its type.
        s.SetAttribute(c.id, 0, c.item, 0, c.value, 0);
        EXPECT_EQ(s.LastError(), c.error) << c.id << " = " << c.value;
        EXPECT_EQ(s.GetAttribute(c.id, 0, c.item), c.expected) << c.id << " = " << c.value;
    }
    // While FORCE_FIELDS_NOT_NULL is on the per-type switches are locked.
    s.SetAttribute(1234, 0, 0, 0, 1, 0);
    s.ClearErrors();
    // A locked switch answers -1 and records 4099 instead of giving its value.
    EXPECT_EQ(s.GetAttribute(1232, 0, 1), -1);
    EXPECT_EQ(s.LastError(), 4099);
    // The switch is turned off again so the steps and tests after this find the per-type switches
    // unlocked.
    s.SetAttribute(1234, 0, 0, 0, 0, 0);

    // Trailing spaces are trimmed and the value is upper-cased for 1223, while 1281 below is only
    // trimmed.
    s.SetAttributeText(1223, 0, 0, 0, "sales  ", 0);
    EXPECT_EQ(s.GetAttributeText(1223), "SALES");
    s.SetAttributeText(1281, 0, 0, 0, "mine  ", 0);
    EXPECT_EQ(s.GetAttributeText(1281), "mine");
    // A name longer than the driver keeps is refused, not cut into another.
    s.ClearErrors();
    // At 300 characters this is longer than the name the driver keeps, and it is refused whole.
    s.SetAttributeText(1225, 0, 0, 0, std::string(300, 'x'), 0);
    EXPECT_EQ(s.LastError(), 4097);
    // The values are process-wide: the tests after this one get them back.
    s.SetAttributeText(1223, 0, 0, 0, "", 0);
    s.SetAttributeText(1281, 0, 0, 0, "", 0);
    s.SetAttribute(1230, 0, 0, 0, port, 0);
    s.SetAttribute(1226, 0, 0, 0, records, 0);
    // 1204 goes back to 2, the value the constants check above expects at the start.
    s.SetAttribute(1204, 0, 0, 0, 2, 0);
    s.SetAttribute(1222, 0, 0, 0, 1, 0);
}

TEST_F(DriverAttributes, ServerSelectorChoosesTheLogin) {
    {
        kvxhost::Session& s = Start(false);
        // With no login, 1302 answers 0 and records exactly one error, 4206.
        EXPECT_EQ(s.GetAttribute(1302), 0);
        ASSERT_EQ(s.Errors().size(), 1u);
        EXPECT_EQ(s.Errors()[0].number, 4206) << "no login";
        s.ClearErrors();
        EXPECT_EQ(s.GetAttribute(1316), 0);
        EXPECT_TRUE(s.Errors().empty()) << "the connect state asks quietly";
    }
    // A second Start in the same test, this time with the login; the reference from the block
    // above is not used past it.
    kvxhost::Session& s = Start();
    // The two registered tokens are used as items below: one names the logged-in server, the other
    // a server with no login.
    const int32_t known = s.runtime().RegisterCallerText(host_);
    const int32_t unknown = s.runtime().RegisterCallerText("no_such_server");
    struct Case {
        const char* label;
        std::string esqlServer;
        int32_t item;
        int32_t error;
    };
    // Item 0 means the embedded-SQL server if 1209 names one, and the first login if it does not.
    // A registered token picks the login with that name. Other numbers such as 5 or 100000 are
    // refused with 4099, while a token that was never handed out gets 4206, the same as a known
    // name with no login.
    const Case cases[] = {
        {"item 0, first login", "", 0, 0},
        {"item 0, the embedded-SQL server", host_, 0, 0},
        {"item 0, an embedded-SQL server not logged in", "no_such_server", 0, 4206},
        {"item 5", "", 5, 4099},
        {"item 100000", "", 100000, 4099},
        {"a registered name", "", known, 0},
        {"a registered name not logged in", "", unknown, 4206},
        {"a token never handed out", "", unknown + 50, 4206},
    };
    for (const Case& c : cases) {
        // 1209 is set on every pass, to an empty string for cases without a server, so no case
        // inherits the previous one's embedded-SQL server.
        s.SetAttributeText(1209, 0, 0, 0, c.esqlServer, 0);
        s.ClearErrors();
        const std::string user = s.GetAttributeText(1301, 0, c.item);
        EXPECT_EQ(s.LastError(), c.error) << c.label;
        // On a refusal the user text comes back empty; otherwise it is the test's login user.
        EXPECT_EQ(user, c.error ? "" : user_) << c.label;
        // 1316 follows the same selection and answers 1 for a connected login and 0 where the
        // selection was refused.
        EXPECT_EQ(s.GetAttribute(1316, 0, c.item), c.error ? 0 : 1) << c.label;
    }
    s.SetAttributeText(1209, 0, 0, 0, "", 0);
    // Once 1209 is cleared it reads back as whatever 1225 holds.
    EXPECT_EQ(s.GetAttributeText(1209), s.GetAttributeText(1225)) << "no embedded-SQL server: the current one";
    s.ClearErrors();
    EXPECT_GE(s.GetAttribute(1320), 15);
    EXPECT_NE(s.GetAttributeText(1313).find("PostgreSQL"), std::string::npos);
    EXPECT_EQ(s.GetAttribute(1318), 1);
    // 1312 is set with item 0, so it acts on the same login item 0 selects.
    s.SetAttribute(1312, 0, 0, 0, 7, 0);
    EXPECT_EQ(s.GetAttribute(1312), 7);
    EXPECT_TRUE(s.Errors().empty()) << s.LastErrorText();
}

TEST_F(DriverAttributes, EsqlDatabaseSwitchesTheLoginsDatabase) {
    // The second database comes from the fixture, so it exists on the server before the switch is
    // tried.
    const std::string other = NewDatabase();
    kvxhost::Session& s = Start();
    // Before any set, 1307 reads back the database the login was made on.
    EXPECT_EQ(s.GetAttributeText(1307), database_);
    s.SetAttributeText(1307, 0, 0, 0, other, 0);
    EXPECT_EQ(s.LastError(), 0) << s.LastErrorText();
    EXPECT_EQ(s.GetAttributeText(1307), other);
    EXPECT_EQ(s.GetAttributeText(1305), other) << "the login's connection is on it";
    // A database that cannot be selected leaves the login without a
    // database of its own: the answer falls back to the override, then to
    // the login database.
    s.SetAttributeText(1307, 0, 0, 0, "kvx_no_such_database", 0);
    EXPECT_EQ(s.GetAttributeText(1307), database_);
    // 1305 is given with trailing spaces and reads back trimmed. Because the login has no database
    // of its own after the failed switch, 1307 now falls back to this value.
    s.SetAttributeText(1305, 0, 0, 0, other + "  ", 0);
    EXPECT_EQ(s.GetAttributeText(1307), other);
    EXPECT_EQ(s.GetAttributeText(1305), other);
    s.SetAttributeText(1305, 0, 0, 0, "", 0);  // process-wide: off again for the tests after this one
}

TEST_F(DriverAttributes, RecnumStateInAStructureEdit) {
    kvxhost::Session& s = Start();
    struct Case {
        const char* table;
        int32_t value;
        int32_t error;
        const char* text;
        int32_t hasRecnum;  // after the call
    };
    // person has RECNUM and an index on it, so dropping RECNUM (0) is refused with 25000 and it
    // stays at 1. loose has no index that needs it, so the drop is accepted and reads 0. keyed has
    // no RECNUM column and cannot gain one.
    const Case cases[] = {
        {"person", 0, 25000, "RowId Table cannot be created because a RECNUM column is required", 1},
        {"loose", 0, 0, "", 0},
        {"keyed", 1, 25000, "RowId Table cannot be turned into a Recnum Table", 0},
    };
    for (const Case& c : cases) {
        const int32_t h = OpenOk(c.table);
        ASSERT_NE(h, 0);
        s.StructureStart(h);
        s.ClearErrors();
        // The last argument 1 makes the call act on the structure-edit copy that StructureStart
        // made.
        s.SetAttribute(1430, h, 0, 0, c.value, 1);
        EXPECT_EQ(s.LastError(), c.error) << c.table;
        EXPECT_NE(s.LastErrorText().find(c.text), std::string::npos) << c.table << ": " << s.LastErrorText();
        // This read also passes 1, so it reports the edited copy and not the open table.
        EXPECT_EQ(s.GetAttribute(1430, h, 0, 0, 1), c.hasRecnum) << c.table;
        if (c.error == 0) {
            // workingStructure exists only inside the edit. The accepted drop marks both field 0
            // and index 0 with "|8".
            const CDriverFile& copy = *Record(h).workingStructure;
            EXPECT_STREQ(copy.fields[0].changeMarks, "|8");
            EXPECT_STREQ(copy.indexes[0].changeMarks, "|8");
        }
        // Aborting throws the edited copy away, so the next table and the later tests see person,
        // loose and keyed unchanged.
        s.StructureAbort(h);
        s.Close(h);
    }
}

TEST_F(DriverAttributes, FetchModesAndStaticMode) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("person");
    ASSERT_NE(h, 0);
    s.SetAttribute(1422, h, 0, 0, 0, 0);
    EXPECT_EQ(s.GetAttribute(1422, h), 0);
    EXPECT_EQ(s.GetAttribute(1426, h), 1);
    // Setting the row count 1432 to 25 also turns 1422 on, as the two reads after it show.
    s.SetAttribute(1432, h, 0, 0, 25, 0);
    EXPECT_EQ(s.GetAttribute(1422, h), 1);
    EXPECT_EQ(s.GetAttribute(1426, h), 25);
    s.ClearErrors();
    // A row count of 0 is refused with 4099, and the 25 stays.
    s.SetAttribute(1432, h, 0, 0, 0, 0);
    EXPECT_EQ(s.LastError(), 4099);
    // For 1434 only 0 and 1 are taken: 2 is refused with 4097 and the value stays 0.
    s.SetAttribute(1434, h, 0, 0, 2, 0);
    EXPECT_EQ(s.LastError(), 4097);
    EXPECT_EQ(s.GetAttribute(1434, h), 0);

    // Static: the rows are read once, and the finds after that are served
    // from memory even when the server's rows change underneath.
    s.SetAttribute(1434, h, 0, 0, 1, 0);
    EXPECT_EQ(s.GetAttribute(1434, h), 1);
    const std::vector<std::string> before = Scan(h, 1);
    ASSERT_EQ(before.size(), 4u);
    // Only one row is named exactly 'Smith'; 'Smith''s' stays, so three rows remain on the server.
    admin_.Exec("delete from " + schema_ + ".person where name = 'Smith'");
    EXPECT_EQ(Scan(h, 1), before) << "served from memory";
    s.SetAttribute(1434, h, 0, 0, 0, 0);
    // Leaving static mode brings back the row count of 25 set before it was turned on.
    EXPECT_EQ(s.GetAttribute(1426, h), 25) << "the row count before static mode is back";
    EXPECT_EQ(Scan(h, 1).size(), 3u) << "the server's rows again";
}

TEST_F(DriverAttributes, OverrideValuesFilterTheFinds) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("person");
    ASSERT_NE(h, 0);
    struct Case {
        int32_t field;
        std::string value;
        std::vector<std::string> names;
    };
    // Field 1 is name and field 2 is qty. "2" matches only the row with qty 2 (Smith). The texts
    // that look like SQL are compared as plain values and match no row.
    const Case cases[] = {
        {1, "O'Brien", {"O'Brien", "O'Brien"}},
        {1, "Smith's", {"Smith's"}},
        {1, "x' or 'a'='a", {}},  // a value, never SQL
        {2, "2", {"Smith"}},
        {2, "0 or true", {}},     // not a number: compared as a literal, matching nothing
    };
    for (const Case& c : cases) {
        s.SetAttributeText(1507, h, c.field, 0, c.value, 0);
        EXPECT_EQ(s.GetAttributeText(1507, h, c.field), c.value);
        // The override values stay in place while the override itself, 1428, is switched on just
        // for the scan.
        s.SetAttribute(1428, h, 0, 0, 1, 0);
        EXPECT_EQ(s.GetAttribute(1428, h), 1);
        const std::vector<std::string> names = Scan(h, 1);
        EXPECT_EQ(names, c.names) << c.value;
        // Both the switch and the value are reset, so the next case starts with no override at
        // all.
        s.SetAttribute(1428, h, 0, 0, 0, 0);
        s.SetAttributeText(1507, h, c.field, 0, "", 0);
    }
    // With every override gone, all four rows come back.
    EXPECT_EQ(Scan(h, 1).size(), 4u) << "no filter once the override is off";
    // A plain filter that is on blocks the override filter.
    s.SetAttributeText(1405, h, 0, 0, "qty > 1", 0);
    s.SetAttribute(1416, h, 0, 0, 1, 0);
    s.ClearErrors();
    // Turning the override on while the plain filter 1405/1416 is active is refused with 4144 and
    // the text below.
    s.SetAttribute(1428, h, 0, 0, 1, 0);
    EXPECT_EQ(s.LastError(), 4144);
    EXPECT_EQ(s.LastErrorText(), "kvx_table_constraint_state is enabled. Disable it first.");
}

TEST_F(DriverAttributes, ColumnAndIndexSettersInAStructureEdit) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("person");
    ASSERT_NE(h, 0);
    s.StructureStart(h);
    struct Case {
        const char* label;
        int32_t id, item, value, error;
        const char* marks;  // of the field afterwards
    };
    // Change marks pile up on a field in the order its changes were made. qty gets "|2|7" from NOT
    // NULL and then "|3" from identity. A refused change leaves the marks empty. Field 9 is past
    // person's last field, so the refusal is 77 and no marks are read.
    const Case cases[] = {
        {"indexed NOT NULL column to NULL", 1502, 1, 1, 4097, ""},
        {"nullable column to NOT NULL", 1502, 2, 0, 0, "|2|7"},
        {"a field number past the last", 1502, 9, 0, 77, nullptr},
        {"identity on a number", 1504, 2, 1, 0, "|2|7|3"},
        {"identity on text", 1504, 1, 1, 4097, ""},
    };
    for (const Case& c : cases) {
        s.ClearErrors();
        s.SetAttribute(c.id, h, c.item, 0, c.value, 1);
        EXPECT_EQ(s.LastError(), c.error) << c.label;
        // A null marks entry skips the read, since fields[9] does not exist in the working copy.
        if (c.marks) {
            EXPECT_STREQ(Record(h).workingStructure->fields[c.item].changeMarks, c.marks) << c.label;
        }
    }
    // The last case's 4097 refusal (identity on text) left an empty error text; the NULL refusal
    // repeated below is the one that carries a text.
    EXPECT_EQ(s.LastErrorText(), "");
    s.SetAttribute(1502, h, 1, 0, 1, 1);
    EXPECT_EQ(s.LastErrorText(), "Indexed Field cannot be a NULL column");

    // Defaults: a literal is kept as its value and read back escaped, an
    // expression as written.
    s.SetAttributeText(1501, h, 1, 0, "'it''s'", 1);
    // 1501 gives the default as written, with the quotes doubled, and 1503 gives the plain value
    // it's.
    EXPECT_EQ(s.GetAttributeText(1501, h, 1, 0, 4096, 1), "'it''s'");
    EXPECT_EQ(s.GetAttributeText(1503, h, 1, 0, 4096, 1), "it's");
    s.SetAttributeText(1501, h, 2, 0, "(1 + 2)", 1);
    EXPECT_EQ(s.GetAttributeText(1501, h, 2, 0, 4096, 1), "(1 + 2)");
    // A default in parentheses is kept as an expression and flagged as one.
    EXPECT_EQ(Record(h).workingStructure->fields[2].defaultIsExpression, 1);
    // Changing name's default adds "|5" to its marks, after anything already there.
    EXPECT_NE(std::string(Record(h).workingStructure->fields[1].changeMarks).find("|5"), std::string::npos);
    s.ClearErrors();
    // The last argument 0 asks for the open table and not the edit, and a default can only be set
    // inside an edit, so this gets 4110.
    s.SetAttributeText(1501, h, 1, 0, "'x'", 0);
    EXPECT_EQ(s.LastError(), 4110) << "outside an edit";

    // The primary key: both the old and the new index are marked.
    s.SetAttribute(1604, h, 0, 0, 1, 1);
    EXPECT_EQ(s.GetAttribute(1604, h, 0, 0, 1), 1);
    // Index 1 is marked "|-1" after it becomes the primary key.
    EXPECT_STREQ(Record(h).workingStructure->indexes[1].changeMarks, "|-1");
    s.ClearErrors();
    // There are only indexes 0 and 1, so 7 is refused with 4097.
    s.SetAttribute(1604, h, 0, 0, 7, 1);
    EXPECT_EQ(s.LastError(), 4097);
    // The change to the primary key leaves index 1's server name as it was.
    EXPECT_EQ(s.GetAttributeText(1601, h, 1, 0, 4096, 1), "person_name");
    s.StructureAbort(h);
}

// Every refusal of the attribute entry points with 4099 (a missing record
// or text, a server selector that is neither 0 nor a name, numbers out of
// range, a locked switch) says why, as the CALL_DRIVER refusals do.
TEST_F(DriverAttributes, EveryRefusalWith4099CarriesAText) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("person");
    ASSERT_NE(h, 0);
    // These are the raw driver entry points, called without the Session's wrappers, so each
    // refusal is seen exactly as the driver records it.
    const DriverEntries& call = s.calls();
    // The enum order matches the labels "GN GS SN SS": for SN (2), substr(6, 2) gives "SN" in the
    // trace.
    enum Entry { GN, GS, SN, SS };
    const struct Case {
        const char* label;
        Entry entry;
        int32_t id, handle, item, sub, value, structureEdit;
        const char* text;  // SS: the text given (null: none)
    } cases[] = {
        {"a server selector neither 0 nor a name", GN, 1302, 0, 5, 0, 0, 0, nullptr},
        {"a server selector neither 0 nor a name", GS, 1301, 0, 7, 0, 0, 0, nullptr},
        {"a server selector neither 0 nor a name", SN, 1312, 0, 5, 0, 1, 0, nullptr},
        {"a row cache of no rows", SN, 1432, h, 0, 0, 0, 0, nullptr},
        {"a default tablespace without a text", SS, 1203, 0, 0, 0, 0, 0, nullptr},
        {"a default tablespace without a text", SS, 1205, 0, 0, 0, 0, 0, nullptr},
        {"a table namespace without a text", SS, 1481, h, 0, 0, 0, 0, nullptr},
        {"an index tablespace without a text", SS, 1603, h, 1, 0, 0, 1, nullptr},
        {"segment 0", GN, 401, h, 1, 0, 0, 0, nullptr},
        {"a segment past the index's", GN, 403, h, 1, 3, 0, 0, nullptr},
        {"an index past the table's", GN, 402, h, 9, 1, 0, 0, nullptr},
        {"a segment setter on index 0", SN, 401, h, 0, 1, 0, 1, nullptr},
        {"a segment setter on segment 0", SN, 403, h, 1, 0, 1, 1, nullptr},
    };
    // Handle 0 is used for the driver-wide ids. The zeroed 256-byte buffer receives the string
    // gets, and SS passes c.text, which is null in every case here.
    const auto run = [&](const Case& c) {
        char buffer[256] = {};
        switch (c.entry) {
            case GN: call.AttributeGetNumeric(c.handle, c.item, c.sub, c.id, c.structureEdit); break;
            case GS: call.AttributeGetString(c.handle, c.item, c.sub, c.id, buffer, sizeof buffer, c.structureEdit); break;
            case SN: call.AttributeSetNumeric(c.handle, c.item, c.sub, c.id, c.value, c.structureEdit); break;
            case SS: call.AttributeSetString(c.handle, c.item, c.sub, c.id, c.text, c.structureEdit); break;
        }
    };
    // The edit is open for the whole loop, so the cases whose last field is 1 act on a working
    // copy.
    s.StructureStart(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", id " + std::to_string(c.id) + " by " + std::string("GN GS SN SS").substr(3 * c.entry, 2));
        s.ClearErrors();
        run(c);
        // Each refusal must record exactly one error, and not one on top of another.
        ASSERT_EQ(s.Errors().size(), 1u) << s.LastErrorText();
        EXPECT_EQ(s.LastError(), 4099);
        EXPECT_FALSE(s.LastErrorText().empty());
    }
    s.StructureAbort(h);
    // The per-type NULL switches while FORCE_FIELDS_NOT_NULL holds them.
    s.SetAttribute(1234, 0, 0, 0, 1, 0);
    for (Entry entry : {GN, SN}) {
        s.ClearErrors();
        run({"a locked NULL switch", entry, 1232, 0, 1, 0, 1, 0, nullptr});
        EXPECT_EQ(s.LastError(), 4099);
        EXPECT_FALSE(s.LastErrorText().empty()) << entry;
    }
    s.SetAttribute(1234, 0, 0, 0, 0, 0);
    // The server list: a login number past the last.
    s.ClearErrors();
    // Login number 5 is past the last login, and it is asked for with a null buffer of length 0.
    call.GetServerName(5, nullptr, 0);
    EXPECT_EQ(s.LastError(), 4099);
    EXPECT_FALSE(s.LastErrorText().empty());
}

}  // namespace
