// DBDK_RecordSave and DBDK_RecordDelete in this process against the real
// server: which fields an insert sends (empty values, defaults, the NULL
// switches), RECNUM read back, duplicate keys with the buffer intact,
// updates that send only what changed (no lost update beside another
// connection), changes that reach no row, deletes, deadlocks and the
// static-table refusal.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "model/record_buffer.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/admin_connection.h"
#include "support/host_driver_fixture.h"
#include "support/pg_env.h"

namespace {

// Puts the switches back however a test ends.
struct SwitchesGuard {
    ~SwitchesGuard() {
        ForceFieldsNotNullFlag = 0;
        for (int32_t& value : ForceNullByType) value = 0;
    }
};

// The driver in this process, logged in, with cust in a schema of the
// test's own: RECNUM from the table's sequence, name (unique index 1, not
// null), city (nullable), note (default 'dflt'), amount numeric(8,2).
class SaveServer : public kvx_test::HostDriverSchemaTest {
protected:
    SaveServer() : HostDriverSchemaTest("kvx_d5_", "kvx_d5_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create sequence " + schema_ + ".cust_dfseq");
        admin_.Exec("create table " + schema_ + ".cust (\"RECNUM\" int8 not null default nextval('" + schema_ +
                    ".cust_dfseq'), name varchar(20) not null, city varchar(10), note varchar(10) default 'dflt',"
                    " amount numeric(8,2))");
        admin_.Exec("create unique index on " + schema_ + ".cust (\"RECNUM\")");
        admin_.Exec("create unique index on " + schema_ + ".cust (name)");
        std::ofstream(ints_ / "cust.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                          << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                          << "\nTABLE_NAME cust\nNUMBER_DF_FIELDS 4\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                                             "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        file_ = Open("cust", &cust_);
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        ASSERT_EQ(file_->hasRecnum, 1);
    }
    // What the field-put entry point does: a changed field changes the record.
    void Put(int32_t k, const std::string& text) {
        if (PutFieldValue(file_, k, text.data(), static_cast<int32_t>(text.size())) != 1) return;
        if (file_->recordState == kRecordFound) file_->recordState = kRecordChanged;
        file_->bufferChanged = 1;
    }
    std::string Get(int32_t k) {
        CDriverField& field = file_->fields[k];
        if (field.valueState == kValueServerPending || (field.valueState == kValueStale && !field.deselected))
            LoadColumnValue(file_, k);
        if (field.valueState == kValueInRowBuffer) RetrieveColumnValue(file_, k, kFromRowBuffer, true);
        return std::string(field.value ? field.value : "", static_cast<size_t>(field.valueLength));
    }
    uint16_t Call(void (*entry)(int32_t)) {
        runtime_.ClearError();
        entry(cust_);
        return runtime_.LastError();
    }
    uint16_t Save() { return Call(DBDK_RecordSave); }
    uint16_t Delete() { return Call(DBDK_RecordDelete); }
    uint16_t Clear() { return Call(DBDK_FileClear); }
    uint16_t FindName(const std::string& name) {
        Clear();
        Put(1, name);
        runtime_.ClearError();
        DBDK_RecordFind(cust_, 1, 2);
        return runtime_.LastError();
    }
    std::string Row(const std::string& name, const std::string& columns = "city, note, amount") {
        return admin_.Value("select concat_ws('|', " + Coalesced(columns) + ") from " + schema_ +
                            ".cust where name = '" + name + "'", "<null>");
    }
    static std::string Coalesced(const std::string& columns) {
        std::string out, part;
        auto flush = [&] {
            if (part.empty()) return;
            if (!out.empty()) out += ", ";
            out += "coalesce(" + part + "::text, '<null>')";
            part.clear();
        };
        for (char c : columns) {
            if (c == ',') flush();
            else if (c != ' ') part += c;
        }
        flush();
        return out;
    }
    // The saves' own round trips: the stamp question a save or find asks
    // once a second comes whenever the test has run that long.
    uint64_t Trips() {
        const CConnectionManager& manager = static_cast<CPgSqlApi*>(file_->dbms)->ConnectionManager();
        return manager.RoundTrips() - manager.StampTrips();
    }
    // u: id unique and NULL in four rows (b to e), name (indexed), v; the
    // rows of one insert, so that they share the transaction that wrote them.
    void FillNullIdTable() {
        admin_.Exec("truncate " + schema_ + ".u");
        admin_.Exec("insert into " + schema_ + ".u values (1, 'a', 1), (null, 'b', 2), (null, 'c', 3),"
                    " (null, 'd', 4), (null, 'e', 5), (6, 'f', 6)");
    }
    // u made, filled and opened as the table the helpers work on: its
    // index by name (-1 on failure).
    int32_t OpenNullIdTable() {
        admin_.Exec("create table " + schema_ + ".u (id int unique, name text not null, v int)");
        admin_.Exec("create index on " + schema_ + ".u (name)");
        FillNullIdTable();
        file_ = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*u=2", &cust_);
        EXPECT_NE(file_, nullptr) << runtime_.LastErrorText();
        for (int32_t x = 1; file_ && x <= file_->numIndexes; ++x)
            if (file_->indexes[x].numIndexSegments > 0 && file_->indexes[x].indexSegments[0].segmentField == 2)
                return x;
        return -1;
    }
    // name:v of every row of u, by name.
    std::string NullIdRows() {
        return admin_.Value("select string_agg(name || ':' || v, ',' order by name) from " + schema_ + ".u");
    }
    // The row of the name found by index: its v.
    std::string FindByName(int32_t index, const std::string& name) {
        Clear();
        Put(2, name);
        runtime_.ClearError();
        DBDK_RecordFind(cust_, index, 2);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        return Get(3);
    }
    // A table (code, v) whose only unique index is on the nullable code,
    // with the rows given, opened as the table the helpers work on.
    bool OpenNullableKeyTable(const std::string& name, const std::string& rows) {
        admin_.Exec("create table " + schema_ + "." + name + " (code varchar(10), v int4)");
        admin_.Exec("create unique index on " + schema_ + "." + name + " (code)");
        admin_.Exec("insert into " + schema_ + "." + name + " values " + rows);
        file_ = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*" + name + "=2", &cust_);
        return file_ != nullptr;
    }

    int32_t cust_ = 0;
    CDriverFile* file_ = nullptr;
};

struct InsertCase {
    const char* name;
    int32_t emptyAsNull;
    int32_t forceNotNull;
    int32_t forceAsciiNull;
    std::vector<std::pair<int32_t, std::string>> puts;  // besides the name
    std::string row;  // city|note|amount as the server holds them
};

TEST_F(SaveServer, InsertRulesAndRecnumReadBack) {
    SwitchesGuard guard;
    const std::vector<InsertCase> cases = {
        // Untouched empty fields are left out: NULL, or the column's default.
        {"plain", 1, 0, 0, {}, "<null>|dflt|<null>"},
        {"plainNoNull", 0, 0, 0, {}, "<null>|dflt|<null>"},
        // Values put are sent; the default yields to a value.
        {"valued", 1, 0, 0, {{2, "Oslo"}, {3, "mine"}, {4, "12.5"}}, "Oslo|mine|12.50"},
        // FORCE_FIELDS_NOT_NULL sends empty values of nullable columns as
        // the type's empty value; a column with a default keeps leaving it
        // to the server.
        {"forced", 1, 1, 0, {}, " |dflt|0.00"},
        // A blank put into a nullable column goes as NULL with the switches
        // allowing it...
        {"blankNull", 1, 0, 1, {{2, " "}}, "<null>|dflt|<null>"},
        // ...and as its value when empty values are not NULL.
        {"blankValue", 0, 0, 0, {{2, " "}}, " |dflt|<null>"},
    };
    std::vector<int64_t> recnums;
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForceFieldsNotNullFlag = c.forceNotNull;
        ForceNullByType[0] = c.forceAsciiNull;
        file_->emptyAsNull = c.emptyAsNull;
        ASSERT_EQ(Clear(), 0);
        Put(1, c.name);
        for (const auto& [k, text] : c.puts) Put(k, text);
        ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Row(c.name), c.row);
        EXPECT_EQ(file_->recordState, kRecordFound);
        EXPECT_EQ(file_->lastRecordOperation, 3);
        // RECNUM comes back from the server and matches the row.
        const std::string recnum = Get(0);
        EXPECT_EQ(recnum, Row(c.name, "\"RECNUM\""));
        recnums.push_back(std::atoll(recnum.c_str()));
        // A column left to its default reads what the server stored.
        EXPECT_EQ(Get(3), Row(c.name, "note"));
    }
    for (size_t i = 1; i < recnums.size(); ++i) EXPECT_GT(recnums[i], recnums[i - 1]);
}

// Emptying fields as the runtime does it (through the put entry point),
// on a table opened like any other: empty values of nullable columns reach
// the server as their default (NULL here) unless a field holds its empty
// value on purpose (hasValue) and its type's FORCE_FIELDS_..._NULL switch is
// off; FORCE_FIELDS_NOT_NULL sends every empty value as the type's empty
// value. Columns that take no NULL always get the empty value.
TEST_F(SaveServer, EmptyValuesOfNullableColumnsByTheSwitches) {
    SwitchesGuard guard;
    admin_.Exec("create table " + schema_ +
                ".vals (name varchar(20) primary key, ntext varchar(10), ttext varchar(10) not null, nnum int4,"
                " tnum int4 not null, ndate date, tdate date not null, dtext varchar(10) default 'dflt')");
    int32_t handle = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*vals=8", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(file->hasRecnum, 0);
    const auto put = [&](int32_t k, const std::string& text) {
        DBDK_FieldPutString(handle, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
        ASSERT_EQ(runtime_.LastError(), 0) << k << ": " << runtime_.LastErrorText();
    };
    // Empty values as a program writes them: "" clears a field (it holds no
    // value any more), blanks are an empty text it holds, 0 a number it
    // holds; a date has no empty value but "".
    const auto putEmpties = [&](const std::string& ntext, const std::string& ttext, const std::string& dtext) {
        put(2, ntext);
        put(3, ttext);
        put(8, dtext);
        for (int32_t k : {4, 5}) put(k, "0");
        for (int32_t k : {6, 7}) put(k, "");
    };
    const auto row = [&](const std::string& name) {
        return admin_.Value("select concat_ws('|', coalesce(ntext, '<null>'), coalesce(ttext, '<null>'),"
                            " coalesce(nnum::text, '<null>'), coalesce(tnum::text, '<null>'),"
                            " coalesce(ndate::text, '<null>'), coalesce(tdate::text, '<null>'),"
                            " coalesce(dtext, '<null>')) from " + schema_ + ".vals where name = '" + name + "'",
                            "<null>");
    };
    struct Case {
        const char* name;
        int32_t forceNotNull;
        int32_t forceNullByType;    // ASCII, numeric and date alike
        std::string inserted;       // nothing put but the key
        std::string insertedEmpty;  // blanks, 0 and "" put
        std::string updatedEmpty;   // a full row emptied: "", 0, "" and blanks in dtext
    };
    // Columns: ntext, ttext (not null), nnum, tnum (not null), ndate, tdate
    // (not null), dtext (default 'dflt').
    const std::vector<Case> cases = {
        // A nullable field without a value is left to the server (NULL or
        // its default); one that holds its empty value sends it, except a
        // date, which holds none; a field cleared in a found row is DEFAULT.
        {"switchesOff", 0, 0, "<null>| |<null>|0|<null>|0001-01-01|dflt",
         " | |0|0|<null>|0001-01-01|dflt", "<null>| |0|0|<null>|0001-01-01|dflt"},
        // The per-type switches make held empty values NULL as well.
        {"forceNullByType", 0, 1, "<null>| |<null>|0|<null>|0001-01-01|dflt",
         "<null>| |<null>|0|<null>|0001-01-01|dflt", "<null>| |<null>|0|<null>|0001-01-01|dflt"},
        // FORCE_FIELDS_NOT_NULL wins over them: the type's empty value
        // everywhere; a column with a server default still gets it.
        {"forceNotNull", 1, 1, " | |0|0|0001-01-01|0001-01-01|dflt",
         " | |0|0|0001-01-01|0001-01-01|dflt", " | |0|0|0001-01-01|0001-01-01|dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForceFieldsNotNullFlag = c.forceNotNull;
        for (int32_t& value : ForceNullByType) value = c.forceNullByType;
        const std::string name = c.name;

        runtime_.ClearError();
        DBDK_FileClear(handle);
        put(1, name + "1");
        DBDK_RecordSave(handle);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(row(name + "1"), c.inserted);

        DBDK_FileClear(handle);
        put(1, name + "2");
        putEmpties("  ", "  ", "  ");
        DBDK_RecordSave(handle);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(row(name + "2"), c.insertedEmpty);

        admin_.Exec("insert into " + schema_ + ".vals values ('" + name +
                    "3', 'a', 'b', 1, 2, '2020-01-02', '2020-03-04', 'c')");
        DBDK_FileClear(handle);
        put(1, name + "3");
        DBDK_RecordFind(handle, file->primaryIndex, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        putEmpties("", "", "  ");
        DBDK_RecordSave(handle);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(row(name + "3"), c.updatedEmpty);
    }
}

// Text fields of columns that take no NULL, emptied and saved: a save never
// sends them NULL. A text the program cleared in a found record is the empty
// text where the column has a default (never the default), else one blank;
// a new record's field left empty takes the column's literal default (a
// quote in it comes from the catalogue as it stands) or the server's
// DEFAULT for an expression. A nullable column and numbers and dates keep
// what they had: DEFAULT, 0 and the empty date. char columns read here
// without their padding.
TEST_F(SaveServer, EmptiedTextOfANotNullColumnIsNeverSentAsNull) {
    admin_.Exec("create table " + schema_ + ".nn (id int4 primary key,"
                " c_def char(8) not null default '', v_def varchar(8) not null default '',"
                " t_def text not null default '', n_def name not null default '',"
                " c_none char(8) not null, v_none varchar(8) not null, t_none text not null,"
                " v_quote varchar(8) not null default 'it''s', v_expr varchar(8) not null default lower('X'),"
                " v_null varchar(8) default '', num int4 not null, day date not null)");
    int32_t handle = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nn=8", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    const int32_t fields = 13;
    const auto put = [&](int32_t k, const std::string& text) {
        DBDK_FieldPutString(handle, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
        ASSERT_EQ(runtime_.LastError(), 0) << k << ": " << runtime_.LastErrorText();
    };
    // Each value in brackets, so that '' and blanks show.
    const auto row = [&](int32_t id) {
        std::string columns;
        for (const char* column : {"c_def", "v_def", "t_def", "n_def", "c_none", "v_none", "t_none", "v_quote",
                                   "v_expr", "v_null", "num", "day"})
            columns += std::string(columns.empty() ? "" : ", ") + "coalesce('[' || " + column +
                       "::text || ']', '<null>')";
        return admin_.Value("select concat_ws('|', " + columns + ") from " + schema_ + ".nn where id = " +
                                std::to_string(id), "<none>");
    };
    const std::string full = "'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 7, '2020-01-02'";
    const std::string emptied = "[]|[]|[]|[]|[]|[ ]|[ ]|[it's]|[x]|[]|[0]|[0001-01-01]";
    // Cleared by the program, a text is the empty text, not the default.
    const std::string cleared = "[]|[]|[]|[]|[]|[ ]|[ ]|[]|[]|[]|[0]|[0001-01-01]";

    // A found row emptied field by field, as a program clears them.
    admin_.Exec("insert into " + schema_ + ".nn values (1, " + full + ")");
    runtime_.ClearError();
    DBDK_FileClear(handle);
    put(1, "1");
    DBDK_RecordFind(handle, file->primaryIndex, 2);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    for (int32_t k = 2; k <= fields; ++k) put(k, "");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(row(1), cleared);
    // The next change of the record leaves the emptied fields as stored.
    put(12, "3");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(row(1), "[]|[]|[]|[]|[]|[ ]|[ ]|[]|[]|[]|[3]|[0001-01-01]");

    // A new record with every field left empty, and one with every field
    // put empty: the columns' defaults, else the empty values.
    for (int32_t id : {2, 3}) {
        SCOPED_TRACE(id);
        DBDK_FileClear(handle);
        put(1, std::to_string(id));
        if (id == 3)
            for (int32_t k = 2; k <= fields; ++k) put(k, k == 12 ? "0" : "");
        DBDK_RecordSave(handle);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(row(id), emptied);
    }

    // A key of that kind emptied: the record is changed and deleted by the
    // empty text it was saved with, and the row holding a blank stays.
    admin_.Exec("create table " + schema_ + ".nnk (code varchar(8) not null default '' primary key, v int4)");
    admin_.Exec("insert into " + schema_ + ".nnk values (' ', 1), ('a', 2)");
    file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nnk=2", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    const auto keys = [&] {
        return admin_.Value("select string_agg('[' || code || ']:' || v, ',' order by code) from " + schema_ + ".nnk");
    };
    DBDK_FileClear(handle);
    put(1, "a");
    DBDK_RecordFind(handle, file->primaryIndex, 2);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    put(1, "");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    put(2, "3");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(keys(), "[]:3,[ ]:1");
    DBDK_RecordDelete(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(keys(), "[ ]:1");
}

// A cleared text field is the empty text, never a value the server makes up
// (a uuid, a time) where '' is a value of the column; a field the program
// put back unchanged is not written.
TEST_F(SaveServer, ClearedTextNeverTakesAGeneratedDefault) {
    admin_.Exec("create table " + schema_ + ".dx (id int4 primary key,"
                " u varchar(36) not null default gen_random_uuid()::text, t text not null default now()::text,"
                " c5 char(5) not null default 'abc', n int4)");
    admin_.Exec("insert into " + schema_ + ".dx values (1, 'x', 'x', '', 0)");
    int32_t handle = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*dx=5", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    const auto put = [&](int32_t k, const std::string& text) {
        DBDK_FieldPutString(handle, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
        ASSERT_EQ(runtime_.LastError(), 0) << k << ": " << runtime_.LastErrorText();
    };
    const auto row = [&] {
        return admin_.Value("select concat_ws('|', '[' || u || ']', '[' || t || ']',"
                            " '[' || c5::text || ']', n) from " + schema_ + ".dx where id = 1");
    };
    runtime_.ClearError();
    DBDK_FileClear(handle);
    put(1, "1");
    DBDK_RecordFind(handle, file->primaryIndex, 2);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    CDriverField& c5 = file->fields[4];
    if (c5.valueState == kValueInRowBuffer) RetrieveColumnValue(file, 4, kFromRowBuffer, true);
    const std::string own(c5.value ? c5.value : "", static_cast<size_t>(std::max(c5.valueLength, 0)));
    for (int32_t k : {2, 3}) put(k, "");
    put(4, own);
    put(5, "1");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(row(), "[]|[]|[]|1");
    // Put back empty once more.
    put(4, "");
    put(5, "2");
    DBDK_RecordSave(handle);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(row(), "[]|[]|[]|2");
}

TEST_F(SaveServer, DuplicateKeyLeavesTheBufferForAnotherTry) {
    ASSERT_EQ(Clear(), 0);
    Put(1, "Twin");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();

    ASSERT_EQ(Clear(), 0);
    Put(1, "Twin");
    Put(2, "Rome");
    Put(4, "3.25");
    EXPECT_EQ(Save(), 28) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(Get(1), "Twin");
    EXPECT_EQ(Get(2), "Rome");
    EXPECT_EQ(Get(4), "3.25");
    // The program changes the key and saves the same buffer again.
    Put(1, "Triplet");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Row("Triplet"), "Rome|dflt|3.25");
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".cust"), "2");
}

TEST_F(SaveServer, UpdateSendsOnlyChangesAndReportsAMissingRow) {
    admin_.Exec("insert into " + schema_ + ".cust (name, city, amount) values ('Ann', 'Oslo', 1)");
    ASSERT_EQ(FindName("Ann"), 0) << runtime_.LastErrorText();
    // Unchanged: no statement at all.
    const uint64_t before = Trips();
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Trips(), before);

    // Another program changes city meanwhile; this one changes amount only:
    // the other's change survives.
    admin_.Exec("update " + schema_ + ".cust set city = 'Rome' where name = 'Ann'");
    Put(4, "7.5");
    ASSERT_EQ(file_->recordState, kRecordChanged);
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kRecordFound);
    EXPECT_EQ(file_->lastRecordOperation, 4);
    EXPECT_EQ(Row("Ann"), "Rome|dflt|7.50");
    // A second change of another field does not send the first again.
    admin_.Exec("update " + schema_ + ".cust set amount = 99 where name = 'Ann'");
    Put(3, "memo");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Row("Ann"), "Rome|memo|99.00");

    // A key changed by the program: the update finds the row by the key it
    // was found with, and the next one by the new key.
    Put(1, "Anna");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    Put(2, "Bonn");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Row("Anna"), "Bonn|memo|99.00");

    // The row is gone: the update reports it and the record stays changed.
    admin_.Exec("delete from " + schema_ + ".cust where name = 'Anna'");
    Put(2, "Lima");
    EXPECT_EQ(Save(), 25000);
    EXPECT_NE(runtime_.LastErrorText().find("not found"), std::string::npos) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kRecordChanged);
}

TEST_F(SaveServer, DeleteClearsRecnumAndAResaveInsertsAgain) {
    admin_.Exec("insert into " + schema_ + ".cust (name, city) values ('Bob', 'Kiev'), ('Cy', 'Nice')");
    ASSERT_EQ(FindName("Bob"), 0) << runtime_.LastErrorText();
    const std::string recnum = Get(0);
    ASSERT_EQ(Delete(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Row("Bob"), "");
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(file_->lastRecordOperation, 5);
    EXPECT_EQ(Get(0), "0");
    EXPECT_EQ(Get(2), "Kiev");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Row("Bob"), "Kiev|dflt|<null>");
    EXPECT_NE(Row("Bob", "\"RECNUM\""), recnum);

    // A row another program deleted first: the delete reports it.
    ASSERT_EQ(FindName("Cy"), 0) << runtime_.LastErrorText();
    admin_.Exec("delete from " + schema_ + ".cust where name = 'Cy'");
    EXPECT_EQ(Delete(), 25000);
    EXPECT_EQ(file_->recordState, kRecordFound);
}

TEST_F(SaveServer, StaticTableRefusesSaveAndDelete) {
    file_->staticTable = 1;
    ASSERT_EQ(Clear(), 0);
    Put(1, "Static");
    EXPECT_EQ(Save(), 25000);
    EXPECT_EQ(runtime_.LastErrorText(), "Attempt to Save record in Static Table cust");
    EXPECT_EQ(Delete(), 25000);
    EXPECT_EQ(runtime_.LastErrorText(), "Attempt to Delete record from Static Table cust");
    file_->staticTable = 0;
    EXPECT_EQ(Row("Static"), "");
}

// A key no unique server index guards, which two rows share: the change
// reaches exactly the row found, never the other; once another program
// changed that row it is refused and every row stays as it was.
TEST_F(SaveServer, KeyOfSeveralRowsChangesExactlyTheRowFound) {
    admin_.Exec("create table " + schema_ + ".dup (code int4 not null, v int4)");
    admin_.Exec("create index on " + schema_ + ".dup (code)");
    admin_.Exec("insert into " + schema_ + ".dup values (1, 10), (1, 11), (2, 20)");
    int32_t dup = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*dup=2", &dup);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    ASSERT_EQ(file->primaryIndexNotUnique, 1);
    file_ = file;
    cust_ = dup;
    const auto rows = [&] {
        return admin_.Value("select string_agg(v::text, ',' order by v) from " + schema_ + ".dup");
    };
    ASSERT_EQ(Clear(), 0);
    Put(1, "1");
    runtime_.ClearError();
    DBDK_RecordFind(dup, file->primaryIndex, 2);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const std::string other = Get(2) == "10" ? "11" : "10";
    Put(2, "99");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), other + ",20,99");

    admin_.Exec("update " + schema_ + ".dup set v = 199 where v = 99");
    Put(2, "98");
    EXPECT_NE(Save(), 0);
    EXPECT_NE(runtime_.LastErrorText().find("changed or deleted by another user"), std::string::npos)
        << runtime_.LastErrorText();
    EXPECT_NE(Delete(), 0);
    EXPECT_EQ(rows(), other + ",20,199");
}

// A table whose only unique index is on a nullable column: a record found
// with NULL there is changed and deleted by that NULL, and the row whose key
// is an empty text is never reached instead.
TEST_F(SaveServer, RecordFoundWithANullKeyIsChangedAndDeletedByIt) {
    ASSERT_TRUE(OpenNullableKeyTable("nk", "(null, 10), ('', 20), ('a', 30)")) << runtime_.LastErrorText();
    const int32_t nk = cust_;
    CDriverFile* file = file_;
    const auto rows = [&] {
        return admin_.Value("select string_agg(coalesce(code, '<null>') || ':' || v, ',' order by code nulls first) from " +
                            schema_ + ".nk");
    };
    ASSERT_EQ(Clear(), 0);
    runtime_.ClearError();
    DBDK_RecordFind(nk, file->primaryIndex, 8);  // first: NULL is the lowest code
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    ASSERT_EQ(Get(2), "10");
    Put(2, "11");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "<null>:11,:20,a:30");
    Put(2, "12");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), ":20,a:30");

    // A new record whose empty code is saved as NULL is changed and deleted
    // by that NULL too.
    ASSERT_EQ(Clear(), 0);
    Put(2, "40");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "<null>:40,:20,a:30");
    Put(2, "41");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "<null>:41,:20,a:30");
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), ":20,a:30");
}

// Several rows may hold NULL under a unique index: a record found with NULL
// there is changed and deleted as the very row found, also after its own
// saves, inside a program transaction and as a new record saved with NULL.
// Where the row is no longer as found (another program updated it, VACUUM
// FULL rewrote the table, which may put another row of the same insert in
// its place) the change is refused and no row changes.
TEST_F(SaveServer, NullKeyOfSeveralRowsChangesExactlyTheRowFound) {
    const std::string u = schema_ + ".u";
    const int32_t byName = OpenNullIdTable();
    ASSERT_GT(byName, 0);
    const auto fill = [&] { FillNullIdTable(); };
    const auto rows = [&] { return NullIdRows(); };
    const auto find = [&](const std::string& name) { return FindByName(byName, name); };

    ASSERT_EQ(find("c"), "3");
    Put(3, "33");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:2,c:33,d:4,e:5,f:6");
    // The save runs its prepared statement again: one round trip.
    const uint64_t before = Trips();
    Put(3, "34");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Trips() - before, 1u);
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:2,d:4,e:5,f:6");

    // A new record whose id is left empty goes in with NULL and is changed
    // and deleted as its own row.
    ASSERT_EQ(Clear(), 0);
    Put(2, "g");
    Put(3, "7");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    Put(3, "8");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:2,d:4,e:5,f:6,g:8");
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();

    // Inside a program transaction (the finds lock their rows).
    runtime_.ClearError();
    DBDK_TransactionStart();
    ASSERT_EQ(find("d"), "4");
    Put(3, "44");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    ASSERT_EQ(find("e"), "5");
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
    runtime_.ClearError();
    DBDK_TransactionCommit();
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:2,d:44,f:6");

    // Another program updated the row since the find.
    ASSERT_EQ(find("b"), "2");
    admin_.Exec("update " + u + " set v = v + 100 where name = 'b'");
    Put(3, "77");
    EXPECT_NE(Save(), 0);
    EXPECT_NE(Delete(), 0);
    EXPECT_EQ(rows(), "a:1,b:102,d:44,f:6");
    // Found again, the row as it is now is changed.
    ASSERT_EQ(find("b"), "102");
    Put(3, "77");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:77,d:44,f:6");

    // VACUUM FULL after the find closes the gaps c and a leave: f, a row
    // of the same insert, comes to the place d had when it was found.
    fill();
    admin_.Exec("delete from " + u + " where name = 'c'");
    ASSERT_EQ(find("d"), "4");
    admin_.Exec("delete from " + u + " where name = 'a'");
    admin_.Exec("vacuum full " + u);
    Put(3, "99");
    const uint16_t saved = Save();
    EXPECT_EQ(rows(), saved == 0 ? "b:2,d:99,e:5,f:6" : "b:2,d:4,e:5,f:6") << saved;
    const uint16_t deleted = Delete();
    EXPECT_EQ(rows(), deleted != 0 ? (saved == 0 ? "b:2,d:99,e:5,f:6" : "b:2,d:4,e:5,f:6") : "b:2,e:5,f:6");

    // A walk by name saving every row, and one deleting every row: each
    // row once.
    fill();
    ASSERT_EQ(Clear(), 0);
    std::vector<std::string> walked;
    runtime_.ClearError();
    DBDK_RecordFind(cust_, byName, 8);
    while (runtime_.LastError() == 0 && walked.size() < 20) {
        walked.push_back(Get(2));
        Put(3, std::to_string(std::atoi(Get(3).c_str()) + 10));
        ASSERT_EQ(Save(), 0) << walked.back() << ": " << runtime_.LastErrorText();
        runtime_.ClearError();
        DBDK_RecordFind(cust_, byName, 4);
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(rows(), "a:11,b:12,c:13,d:14,e:15,f:16");
    walked.clear();
    ASSERT_EQ(Clear(), 0);
    runtime_.ClearError();
    DBDK_RecordFind(cust_, file_->primaryIndex, 9);
    while (runtime_.LastError() == 0 && walked.size() < 20) {
        walked.push_back(Get(2));
        ASSERT_EQ(Delete(), 0) << walked.back() << ": " << runtime_.LastErrorText();
        runtime_.ClearError();
        DBDK_RecordFind(cust_, file_->primaryIndex, 0);
    }
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(admin_.Value("select count(*) from " + u), "0");
}

// A reread of a record whose key is NULL (the usual pattern: find, then in
// a transaction reread, change, save) reads and locks exactly the row
// found, and the save changes it alone. Where that row is no longer as
// found (another program updated or deleted it, or the transaction that
// wrote it was rolled back) the reread is refused, the record stays as it
// was and nothing changes; found again, the row is changed.
TEST_F(SaveServer, RereadOfANullKeyReadsExactlyTheRowFound) {
    const std::string u = schema_ + ".u";
    const int32_t byName = OpenNullIdTable();
    ASSERT_GT(byName, 0);
    const auto rows = [&] { return NullIdRows(); };
    const auto find = [&](const std::string& name) { return FindByName(byName, name); };
    // Begin, reread, v + add, save, end: "" or what failed.
    const auto rereadAndAdd = [&](int add, bool commit = true) -> std::string {
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(cust_);
        if (runtime_.LastError() != 0) {
            const std::string error = "reread: " + runtime_.LastErrorText();
            DBDK_TransactionAbort();
            return error;
        }
        Put(3, std::to_string(std::atoi(Get(3).c_str()) + add));
        if (Save() != 0) {
            const std::string error = "save: " + runtime_.LastErrorText();
            DBDK_TransactionAbort();
            return error;
        }
        runtime_.ClearError();
        if (commit)
            DBDK_TransactionCommit();
        else
            DBDK_TransactionAbort();
        return runtime_.LastError() ? "end: " + runtime_.LastErrorText() : "";
    };
    const std::string refused = "reread: The record's row was changed or deleted by another user since it was found";

    // The reread takes the row's values as they are, not the buffer's.
    ASSERT_EQ(find("c"), "3");
    Put(3, "900");
    EXPECT_EQ(rereadAndAdd(30), "");
    EXPECT_EQ(rows(), "a:1,b:2,c:33,d:4,e:5,f:6");
    // Again, from the version the save brought.
    EXPECT_EQ(rereadAndAdd(1), "");
    EXPECT_EQ(rows(), "a:1,b:2,c:34,d:4,e:5,f:6");

    // Another program updated, or deleted, the row found.
    for (const std::string& other : {"update " + u + " set v = v + 100 where name = 'd'",
                                     "delete from " + u + " where name = 'd'"}) {
        SCOPED_TRACE(other);
        const std::string before = rows();
        ASSERT_EQ(find("d"), "4");
        admin_.Exec(other);
        const std::string after = rows();
        EXPECT_EQ(rereadAndAdd(1).rfind(refused, 0), 0u) << runtime_.LastErrorText();
        EXPECT_EQ(Get(3), "4");
        EXPECT_EQ(Get(2), "d");
        EXPECT_EQ(rows(), after);
        admin_.Exec("delete from " + u + " where name = 'd'");
        admin_.Exec("insert into " + u + " values (null, 'd', 4)");
        EXPECT_EQ(rows(), before);
    }

    // The transaction that saved the record rolled back: the record is the
    // row as it was before it, so its reread and save reach the row.
    ASSERT_EQ(find("e"), "5");
    EXPECT_EQ(rereadAndAdd(50, false), "");
    EXPECT_EQ(rows(), "a:1,b:2,c:34,d:4,e:5,f:6");
    EXPECT_EQ(rereadAndAdd(1), "");
    EXPECT_EQ(rows(), "a:1,b:2,c:34,d:4,e:6,f:6");
    Put(3, "59");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "a:1,b:2,c:34,d:4,e:59,f:6");
    ASSERT_EQ(find("e"), "59");
    EXPECT_EQ(rereadAndAdd(2), "");
    EXPECT_EQ(rows(), "a:1,b:2,c:34,d:4,e:61,f:6");
}

// A record whose key went to the server as NULL by its own save is changed
// and deleted by that NULL: a new record whose key was left empty and a
// found one whose key was emptied. The rows holding '' and ' ' are never
// reached instead; a record saved with a key of its own is the neighbour.
TEST_F(SaveServer, RecordSavedWithANullKeyIsChangedAndDeletedByIt) {
    // note is left to the server: reading it reads the row again by its key.
    admin_.Exec("create table " + schema_ + ".nk3 (code varchar(10), v int4, note varchar(8) default 'dflt')");
    admin_.Exec("create unique index on " + schema_ + ".nk3 (code)");
    file_ = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nk3=2", &cust_);
    ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    const auto rows = [&] {
        return admin_.Value("select string_agg(coalesce('[' || code || ']', '<null>') || ':' || v, ','"
                            " order by code nulls first, v) from " + schema_ + ".nk3");
    };
    const std::string others = "[]:20,[ ]:21";
    struct Case {
        const char* name;
        bool found;        // the record is the row 'a', found; else a new one
        std::string key;   // put into code ("" empties it)
        std::string saved; // the record's row after its save (v 40)
    };
    const std::vector<Case> cases = {
        {"newKeyLeftEmpty", false, "", "<null>:40"},
        {"newKeyPutEmpty", false, "-", "<null>:40"},
        {"foundKeyEmptied", true, "", "<null>:40"},
        {"newOwnKey", false, "k", "[k]:40"},
        {"foundOwnKey", true, "k", "[k]:40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_.Exec("delete from " + schema_ + ".nk3");
        admin_.Exec("insert into " + schema_ + ".nk3 values ('', 20, 'empty'), (' ', 21, 'blank')");
        admin_.Exec("insert into " + schema_ + ".nk3 (code, v) values ('a', 30)");
        ASSERT_EQ(Clear(), 0);
        if (c.found) {
            Put(1, "a");
            runtime_.ClearError();
            DBDK_RecordFind(cust_, file_->primaryIndex, 2);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        if (c.key == "-") {
            DBDK_FieldPutString(cust_, 1, "", 0, 0);
        } else if (c.found || !c.key.empty()) {
            Put(1, c.key);
        }
        Put(2, "40");
        ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
        const std::string rest = c.found ? others : others + ",[a]:30";
        const auto expect = [&](const std::string& saved) {
            return saved.rfind("<null>", 0) == 0 ? saved + "," + rest : rest + "," + saved;
        };
        EXPECT_EQ(rows(), expect(c.saved));
        char note[16] = {};
        runtime_.ClearError();
        DBDK_FieldGetString(cust_, 3, note, 0, sizeof note - 1);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(std::string(note).substr(0, 5), "dflt ");
        Put(2, "41");
        EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
        std::string changed = c.saved;
        changed.back() = '1';
        EXPECT_EQ(rows(), expect(changed));
        EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(rows(), rest);
    }

    // A key emptied to its column's default: the record goes on by that
    // default, not by the empty text.
    admin_.Exec("create table " + schema_ + ".nk4 (code varchar(10) default 'x', v int4)");
    admin_.Exec("create unique index on " + schema_ + ".nk4 (code)");
    admin_.Exec("insert into " + schema_ + ".nk4 values ('', 20), ('a', 30)");
    file_ = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nk4=2", &cust_);
    ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    const auto defaulted = [&] {
        return admin_.Value("select string_agg('[' || code || ']:' || v, ',' order by code) from " + schema_ + ".nk4");
    };
    ASSERT_EQ(Clear(), 0);
    Put(1, "a");
    runtime_.ClearError();
    DBDK_RecordFind(cust_, file_->primaryIndex, 2);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    Put(1, "");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();
    Put(2, "31");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(defaulted(), "[]:20,[x]:31");
    EXPECT_EQ(Delete(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(defaulted(), "[]:20");
}

// This program holds a row the second connection waits for, and then
// waits itself for the second connection's uncommitted insert of the same
// key: the server ends the deadlock in this program (the other looks for
// deadlocks much later). The save raises 4202; after the rollback the
// other's work is in and nothing of this program's transaction is.
TEST_F(SaveServer, DeadlockRaises4202AndLosesNothing) {
    admin_.Exec("insert into " + schema_ + ".cust (name, city) values ('D1', 'a')");
    PGconn* other = PQconnectdb("");
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    auto run = [other](const std::string& sql) {
        PGresult* result = PQexec(other, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    };
    if (!run("set deadlock_timeout = '20s'")) {
        PQfinish(other);
        GTEST_SKIP() << "the test user may not set deadlock_timeout";
    }
    runtime_.ClearError();
    DBDK_TransactionStart();
    ASSERT_EQ(FindName("D1"), 0);
    Put(2, "mine1");
    ASSERT_EQ(Save(), 0) << runtime_.LastErrorText();

    ASSERT_TRUE(run("begin"));
    ASSERT_TRUE(run("insert into " + schema_ + ".cust (name, city) values ('D2', 'theirs2')"));
    ASSERT_EQ(PQsendQuery(other, ("update " + schema_ + ".cust set city = 'theirs1' where name = 'D1'").c_str()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_EQ(Clear(), 0);
    Put(1, "D2");
    Put(2, "mine2");
    EXPECT_EQ(Save(), 4202) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(Get(1), "D2");
    runtime_.ClearError();
    DBDK_TransactionAbort();

    // The other's waiting update goes through once this program let go.
    while (PGresult* result = PQgetResult(other)) {
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    ASSERT_TRUE(run("commit"));
    PQfinish(other);
    EXPECT_EQ(Row("D1", "city"), "theirs1");
    EXPECT_EQ(Row("D2", "city"), "theirs2");
}

}  // namespace
