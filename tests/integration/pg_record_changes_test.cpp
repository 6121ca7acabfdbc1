// Record changes against the real server: inserts that take back the
// server-filled key, updates and deletes by the key of the record as found,
// their failures (duplicate key, a row another connection deleted, a key
// several rows share), the sequence's current value by a quoted name, one
// column of the found record read again; and statement execution with the
// result sets it leaves.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "model/error_record.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "model/type_mapping.h"
#include "runtime/sql_text.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

// Each test gets a fresh, uniquely named schema holding items. Its id is a serial the server fills
// in, its name is unique, and its qty defaults to 5. The table is created before the driver logs
// in and opens it, so OpenTable reads its columns and both server indexes: items_pkey and
// items_name_key, the names PostgreSQL gives a primary key and a unique constraint.
class RecordChanges : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_m7_rc_");
        admin_.Value("create schema " + schema_);
        admin_.Value("create table " + schema_ +
                     ".items (id serial primary key, name varchar(30) not null unique, qty int not null default 5)");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
        // items_ gets DataFlex index 0 on id, which Open makes the primary index, and index 1 on
        // name.
        items_ = Open("items", {{"items_pkey", {"id"}}, {"items_name_key", {"name"}}});
    }
    void TearDown() override {
        api_.Logout(true);
        // The drop runs only if SetUp got as far as naming the schema. An empty name means SetUp
        // stopped before creating it.
        if (!schema_.empty()) admin_.Value("drop schema if exists " + schema_ + " cascade");
    }

    // Opens a table with its DataFlex indexes built on the named server
    // indexes; index 0 is the primary index.
    CTableDefinition* Open(const std::string& name,
                           const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes) {
        // OpenTable answers a positive table number on success. Otherwise EXPECT_GT records the
        // failure and the helper returns nullptr, so callers check the result with ASSERT_NE.
        int32_t number = api_.OpenTable(schema_.c_str(), name.c_str());
        EXPECT_GT(number, 0) << api_.m_ErrorText;
        CTableDefinition* table = number > 0 ? api_.FindOpenTable(number) : nullptr;
        if (!table) return nullptr;
        // Indexes are numbered 0, 1, … in the order given, because indexNum is the count already
        // added. nativeIndex is set to the position of the server index whose name matches. If no
        // name matches, it keeps its default.
        for (const auto& [server, columns] : indexes) {
            auto* index = new CDFIndex;
            index->indexNum = table->DataFlexIndexCount();
            for (int32_t p = 0; p < table->ServerIndexCount(); ++p)
                if (server == table->serverIndexes[static_cast<size_t>(p)]->name) index->nativeIndex = p;
            // Each segment takes the column's position in the table, its position within the
            // index, the column's type oid and the DataFlex type mapped from that oid.
            for (size_t i = 0; i < columns.size(); ++i) {
                auto segment = std::make_unique<CIndexSegment>();
                segment->segmentField = table->FindColumnByName(columns[i].c_str());
                segment->segmentPosition = static_cast<int32_t>(i);
                segment->typeOid = table->columns[static_cast<size_t>(segment->segmentField)]->typeOid;
                segment->dataType = MapPgTypeToDataFlex(segment->typeOid);
                index->serverSegments.push_back(std::move(segment));
            }
            api_.AddDataFlexIndex(table, index);
        }
        // The options are copied, changed and set back through SetTableOptions rather than edited
        // in place. maxRows 1 asks for one row per find, and primary and retrieval index 0 point
        // at the first index built above.
        CTableOptions options = table->options;
        options.maxRows = 1;
        options.primaryIndex = 0;
        options.retrieveRecByIndex = 0;
        api_.SetTableOptions(table, &options);
        return table;
    }

    // The parameter list with the given columns bound to the given texts
    // (null: the column's default).
    static CFieldValueList Values(CTableDefinition* table,
                                  const std::vector<std::pair<const char*, const char*>>& columns) {
        // Every entry starts unbound (parameterIndex -1) with count 0, and only the named columns
        // are numbered, in the order given. For example, {name "bolt", qty "12"} gives name 0 and
        // qty 1 with count 2, while id stays -1 so the server fills it. A null text marks the
        // column as server default and stores no bytes.
        CFieldValueList list = table->BuildParameterList();
        for (CFieldValueBuffer& entry : list.entries) entry.parameterIndex = -1;
        list.count = 0;
        for (const auto& [name, text] : columns) {
            CFieldValueBuffer& entry = list[static_cast<size_t>(table->FindColumnByName(name))];
            entry.parameterIndex = static_cast<int32_t>(list.count++);
            entry.parameterMode = text ? kParamBoundValue : kParamServerDefault;
            if (text) entry.SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
        }
        return list;
    }

    // Answers the text in one segment's key buffer. After an insert or a find, segment 0 of index
    // 0 holds the record's id.
    std::string Key(CTableDefinition* table, int32_t index = 0, int32_t segment = 0) {
        const CIndexSegment& s = *table->GetDataFlexIndex(index)->serverSegments[static_cast<size_t>(segment)];
        return std::string(s.key, s.keyLength);
    }
    // Puts the id into segment 0 of index 0 and runs an EQ find for one row. It answers true when
    // a row was found, and that row becomes the record that later updates and deletes act on.
    bool FindById(CTableDefinition* table, const std::string& id) {
        api_.SetKeyValue(table, table->GetDataFlexIndex(0), 0, id.data(), static_cast<uint32_t>(id.size()));
        return api_.BuildFindSelect(table, 0, kFindEQ, 1, nullptr);
    }
    std::string Q(const std::string& table) const { return schema_ + "." + table; }
    // The driver's running count of exchanges on its current connection. Tests compare the count
    // before and after a call.
    uint64_t Trips() const { return api_.CurrentState()->roundTrips; }

    Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
    CTableDefinition* items_ = nullptr;
};

TEST_F(RecordChanges, InsertTakesBackTheServerFilledKey) {
    CFieldValueList values = Values(items_, {{"name", "bolt"}, {"qty", "12"}});
    ASSERT_TRUE(api_.InsertRecord(items_, &values)) << api_.m_ErrorText;
    // The insert took back the id the server filled in. The admin connection's own view of the row
    // confirms it.
    const std::string id = Key(items_);
    EXPECT_EQ(id, admin_.Value("select id from " + Q("items") + " where name = 'bolt'"));
    // Loading the returned row again leaves the same id in the key.
    EXPECT_TRUE(api_.LoadInsertReturnedRow(items_));
    EXPECT_EQ(Key(items_), id);
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where id = " + id), "12");

    // The same shape again runs the prepared statement: one round trip.
    CFieldValueList again = Values(items_, {{"name", "nut"}, {"qty", "3"}});
    // The second insert binds the same columns (name, qty) as the first. Exactly one round trip
    // shows that the statement prepared by the first insert is run again without another
    // preparation.
    const uint64_t before = Trips();
    ASSERT_TRUE(api_.InsertRecord(items_, &again)) << api_.m_ErrorText;
    EXPECT_EQ(Trips() - before, 1u);
    // The key now holds the new row's id, not the first one.
    EXPECT_NE(Key(items_), id);

    // Other columns: another statement; the column left out gets its default.
    CFieldValueList nameOnly = Values(items_, {{"name", "washer"}, {"qty", nullptr}});
    // qty is bound as server default, a different shape from name plus a value, so it gets the
    // table default 5 rather than any earlier value.
    ASSERT_TRUE(api_.InsertRecord(items_, &nameOnly)) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where name = 'washer'"), "5");

    // A duplicate key is DataFlex error 28 and leaves the pooled statement usable.
    CFieldValueList duplicate = Values(items_, {{"name", "bolt"}, {"qty", "1"}});
    // "bolt" is already taken and name is unique. The host error is the duplicate-key one, and no
    // keys come back to load.
    EXPECT_FALSE(api_.InsertRecord(items_, &duplicate));
    EXPECT_EQ(api_.m_HostError, kHostErrorDuplicateKey) << api_.m_ErrorText;
    EXPECT_FALSE(api_.LoadReturnedKeys(items_));
    CFieldValueList after = Values(items_, {{"name", "screw"}, {"qty", "9"}});
    EXPECT_TRUE(api_.InsertRecord(items_, &after)) << api_.m_ErrorText;
    // The next insert succeeds. The count 4 is bolt, nut, washer and screw, so the failed
    // duplicate added no row.
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("items")), "4");
}

// Insert texts are kept per shape: a change of the bound columns, or of
// the structure the definition holds, must never run a text of before.
TEST_F(RecordChanges, InsertTextFollowsTheColumnsAndTheStructure) {
    // Each case lists the columns to bind, then the row's name and the qty expected afterwards. a2
    // binds qty as DEFAULT and a3 leaves it out, and both must read 5. a4 returns to a1's shape
    // and must read 8, not a default from the two cases before it.
    const struct {
        std::vector<std::pair<const char*, const char*>> columns;
        const char* name;
        const char* qty;
    } cases[] = {
        {{{"name", "a1"}, {"qty", "7"}}, "a1", "7"},
        {{{"name", "a2"}, {"qty", nullptr}}, "a2", "5"},
        {{{"name", "a3"}}, "a3", "5"},
        {{{"name", "a4"}, {"qty", "8"}}, "a4", "8"},
    };
    for (const auto& c : cases) {
        CFieldValueList values = Values(items_, c.columns);
        ASSERT_TRUE(api_.InsertRecord(items_, &values)) << c.name << ": " << api_.m_ErrorText;
        EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where name = '" + c.name + "'"), c.qty) << c.name;
        EXPECT_EQ(Key(items_), admin_.Value("select id from " + Q("items") + " where name = '" + c.name + "'"));
    }

    // The column renamed on the server and the new structure copied into
    // the same definition: the next insert names the new column.
    admin_.Value("alter table " + Q("items") + " rename column qty to amount");
    // Opening the table again builds a fresh definition that names amount. CopyFrom copies that
    // structure into items_, so the insert text kept for the old structure, which names qty, must
    // not run.
    CTableDefinition* reread = Open("items", {{"items_pkey", {"id"}}, {"items_name_key", {"name"}}});
    ASSERT_NE(reread, nullptr);
    items_->CopyFrom(*reread);
    CFieldValueList values = Values(items_, {{"name", "b1"}, {"amount", "9"}});
    ASSERT_TRUE(api_.InsertRecord(items_, &values)) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select amount from " + Q("items") + " where name = 'b1'"), "9");
}

TEST_F(RecordChanges, UpdateAndDeleteGoByTheKeyAsFound) {
    // The rows are inserted through the admin connection, so the driver knows them only by finding
    // them.
    admin_.Value("insert into " + Q("items") + " (name, qty) values ('a', 1), ('b', 2), ('c', 3)");
    const std::string a = admin_.Value("select id from " + Q("items") + " where name = 'a'");
    const std::string b = admin_.Value("select id from " + Q("items") + " where name = 'b'");
    ASSERT_TRUE(FindById(items_, a));
    CFieldValueList qty = Values(items_, {{"qty", "42"}});
    // Only qty is bound. Row b keeping qty 2 shows the update reached only the found row.
    ASSERT_TRUE(api_.UpdateRecord(items_, &qty)) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where id = " + a), "42");
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where id = " + b), "2");

    // Another record, the same change: the prepared update, one round trip.
    ASSERT_TRUE(FindById(items_, b));
    CFieldValueList other = Values(items_, {{"qty", "43"}});
    const uint64_t before = Trips();
    // A different record with the same bound columns reuses the prepared update, at exactly one
    // round trip.
    ASSERT_TRUE(api_.UpdateRecord(items_, &other)) << api_.m_ErrorText;
    EXPECT_EQ(Trips() - before, 1u);
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where id = " + b), "43");

    // DEFAULT, then a plain change of the same column: never the other's statement.
    CFieldValueList reset = Values(items_, {{"qty", nullptr}});
    ASSERT_TRUE(api_.UpdateRecord(items_, &reset)) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select qty from " + Q("items") + " where id = " + b), "5");
    CFieldValueList name = Values(items_, {{"name", "b2"}});
    ASSERT_TRUE(api_.UpdateRecord(items_, &name)) << api_.m_ErrorText;
    // "b25" is name b2 followed by qty 5. Changing only the name kept the default set by the step
    // before, so the name change ran its own statement, not the DEFAULT one.
    EXPECT_EQ(admin_.Value("select name || qty from " + Q("items") + " where id = " + b), "b25");

    ASSERT_TRUE(FindById(items_, a));
    ASSERT_TRUE(api_.DeleteRecord(items_)) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("items") + " where id = " + a), "0");
    // Deleting it again finds nothing: an error, not a success.
    EXPECT_FALSE(api_.DeleteRecord(items_));
    EXPECT_EQ(api_.m_ErrorCode, 33);
    EXPECT_EQ(api_.m_HostError, kHostErrorServer);
}

// Update texts are kept per shape: each change, on whichever record, sets
// exactly its own columns and reaches exactly its own row.
TEST_F(RecordChanges, UpdateTextFollowsTheColumnsChanged) {
    // Each step names the record to find, the columns to set, and then name||qty of both rows
    // afterwards. For example, step 4 sets a's qty to DEFAULT, so a10 becomes a5. Step 5 renames a
    // to a1 with DEFAULT again, giving a15. Step 7 renames only, giving a25 with qty still 5.
    admin_.Value("insert into " + Q("items") + " (name, qty) values ('a', 1), ('b', 2)");
    const struct {
        const char* record;
        std::vector<std::pair<const char*, const char*>> columns;
        const char* a;  // name and qty of both rows after the change
        const char* b;
    } steps[] = {
        {"a", {{"qty", "10"}}, "a10", "b2"},
        {"b", {{"qty", "20"}}, "a10", "b20"},
        {"b", {{"name", "b1"}, {"qty", "21"}}, "a10", "b121"},
        {"a", {{"qty", nullptr}}, "a5", "b121"},
        {"a", {{"name", "a1"}, {"qty", nullptr}}, "a15", "b121"},
        {"b", {{"qty", "22"}}, "a15", "b122"},
        {"a", {{"name", "a2"}}, "a25", "b122"},
    };
    std::string ids[2] = {admin_.Value("select id from " + Q("items") + " where name = 'a'"),
                          admin_.Value("select id from " + Q("items") + " where name = 'b'")};
    for (const auto& step : steps) {
        // The step's record letter picks the id of row a or row b.
        const std::string& id = ids[step.record[0] == 'a' ? 0 : 1];
        ASSERT_TRUE(FindById(items_, id)) << step.a;
        CFieldValueList values = Values(items_, step.columns);
        ASSERT_TRUE(api_.UpdateRecord(items_, &values)) << step.a << ": " << api_.m_ErrorText;
        EXPECT_EQ(admin_.Value("select name || qty from " + Q("items") + " where id = " + ids[0]), step.a);
        EXPECT_EQ(admin_.Value("select name || qty from " + Q("items") + " where id = " + ids[1]), step.b);
    }
}

TEST_F(RecordChanges, ARowAnotherConnectionDeletedIsReported) {
    admin_.Value("insert into " + Q("items") + " (name, qty) values ('gone', 1)");
    const std::string id = admin_.Value("select id from " + Q("items") + " where name = 'gone'");
    ASSERT_TRUE(FindById(items_, id));
    // The row is deleted through the admin connection after the driver found it. The driver still
    // holds it as its current record.
    admin_.Value("delete from " + Q("items") + " where id = " + id);
    CFieldValueList qty = Values(items_, {{"qty", "7"}});
    EXPECT_FALSE(api_.UpdateRecord(items_, &qty));
    EXPECT_EQ(api_.m_ErrorCode, 33);
    EXPECT_EQ(api_.m_HostError, kHostErrorServer);
    // The update changes no row, and that is reported as error 33 whose text contains "another
    // user". Deleting the same record fails the same way.
    EXPECT_NE(std::string(api_.m_ErrorText).find("another user"), std::string::npos) << api_.m_ErrorText;
    EXPECT_FALSE(api_.DeleteRecord(items_));
    EXPECT_EQ(api_.m_ErrorCode, 33);
}

// Rows sharing a key: a record found with its row's version changes and
// deletes exactly that row; one without (a relation whose rows have none)
// is refused and changes nothing.
TEST_F(RecordChanges, AKeySeveralRowsShareChangesTheRowFoundOrNothing) {
    // dup has no primary key and only a non-unique index on k, and two rows share k = 1.
    admin_.Value("create table " + Q("dup") + " (k int not null, v int not null)");
    admin_.Value("create index dup_k on " + Q("dup") + " (k)");
    admin_.Value("insert into " + Q("dup") + " values (1, 10), (1, 11), (2, 20)");
    CTableDefinition* dup = Open("dup", {{"dup_k", {"k"}}});
    ASSERT_NE(dup, nullptr);
    // Answers every v in order, joined by commas, so it shows exactly which rows remain.
    const auto rows = [&] { return admin_.Value("select string_agg(v::text, ',' order by v) from " + Q("dup")); };
    ASSERT_TRUE(FindById(dup, "1"));
    // Forgetting the row version taken by the find makes the record one without a version. Both
    // the update and the delete are refused with "not unique", and all three rows stay as they
    // were.
    dup->rowVersion.Forget();
    CFieldValueList v = Values(dup, {{"v", "99"}});
    EXPECT_FALSE(api_.UpdateRecord(dup, &v));
    EXPECT_NE(std::string(api_.m_ErrorText).find("not unique"), std::string::npos) << api_.m_ErrorText;
    EXPECT_FALSE(api_.DeleteRecord(dup));
    EXPECT_NE(std::string(api_.m_ErrorText).find("not unique"), std::string::npos) << api_.m_ErrorText;
    EXPECT_EQ(rows(), "10,11,20");

    ASSERT_TRUE(FindById(dup, "1"));
    ASSERT_TRUE(dup->rowVersion.Held());
    CFieldValueList again = Values(dup, {{"v", "99"}});
    EXPECT_TRUE(api_.UpdateRecord(dup, &again)) << api_.m_ErrorText;
    const std::string changed = rows();
    // A find for k = 1 may land on either row, so either 10 or 11 remains beside 20 and the
    // changed 99.
    EXPECT_TRUE(changed == "10,20,99" || changed == "11,20,99") << changed;
    // The first two characters of the answer are the v of the k = 1 row left unchanged ("10" or
    // "11"). Deleting the found record then removes the 99 row, leaving that row and 20.
    const std::string other = changed.substr(0, 2);
    EXPECT_TRUE(api_.DeleteRecord(dup)) << api_.m_ErrorText;
    EXPECT_EQ(rows(), other + ",20");

    // A key that one row has is changed as usual.
    ASSERT_TRUE(FindById(dup, "2"));
    CFieldValueList two = Values(dup, {{"v", "21"}});
    EXPECT_TRUE(api_.UpdateRecord(dup, &two)) << api_.m_ErrorText;
    EXPECT_TRUE(api_.DeleteRecord(dup)) << api_.m_ErrorText;
    EXPECT_EQ(rows(), other);
}

TEST_F(RecordChanges, SequenceValueByItsQuotedName) {
    // A table name with a quote and an upper-case letter: "_DFSEQ".
    const std::string sequence = QuoteSqlIdentifier(schema_) + ".\"Or'ders_DFSEQ\"";
    admin_.Value("create sequence " + sequence);
    admin_.Value("create table " + QuoteSqlIdentifier(schema_) + ".\"Or'ders\" (recnum int primary key " +
                 "default nextval('" + schema_ + ".\"Or''ders_DFSEQ\"'), name text)");
    CTableDefinition* orders = Open("Or'ders", {{"Or'ders_pkey", {"recnum"}}});
    ASSERT_NE(orders, nullptr);
    // hasRecnum is set by hand on the definition, so the record number is taken from column 0 of
    // the list that GetSelectList builds.
    orders->options.hasRecnum = 1;
    orders->GetSelectList(nullptr);  // as the first find does: recnum is column 0 of the list
    // The name must come back quoted exactly as the sequence was created: the quoted schema, a dot
    // and the quoted name.
    EXPECT_EQ(RecnumSequenceName(*orders), sequence);

    CFieldValueList name = Values(orders, {{"name", "first"}});
    ASSERT_TRUE(api_.InsertRecord(orders, &name)) << api_.m_ErrorText;
    const std::string returned = Key(orders);
    // The insert's column default ran nextval in the driver's session, so currval there equals the
    // id the insert took back. The answer is released with std::free, so the caller owns it.
    char* current = api_.GetRecnumCurrval(orders, 0);
    ASSERT_NE(current, nullptr) << api_.m_ErrorText;
    EXPECT_EQ(std::string(current), returned);
    std::free(current);
    // Reading currval leaves the key buffer as the insert left it.
    EXPECT_EQ(Key(orders), returned);
}

TEST_F(RecordChanges, SequenceValueOfTheColumnAskedWhereverItStands) {
    // The record-number column is not the first column: the sequence is
    // named after the column asked for, without "_RECNUM" for a RECNUM one.
    struct Case {
        const char* table;
        const char* column;
        const char* sequence;
    };
    // "Orders" with "Id" uses Orders_Id_DFSEQ, while "lines" with "Recnum" uses lines_dfseq, which
    // has no column part. Quoting keeps the case of every name.
    const Case cases[] = {{"Orders", "Id", "Orders_Id_DFSEQ"}, {"lines", "Recnum", "lines_dfseq"}};
    const std::string schema = QuoteSqlIdentifier(schema_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string sequence = schema + "." + QuoteSqlIdentifier(c.sequence);
        admin_.Value("create sequence " + sequence);
        admin_.Value("create table " + schema + "." + QuoteSqlIdentifier(c.table) + " (name text, " +
                     QuoteSqlIdentifier(c.column) + " int primary key default nextval('" + sequence + "'))");
        CTableDefinition* table = Open(c.table, {{std::string(c.table) + "_pkey", {c.column}}});
        ASSERT_NE(table, nullptr);
        const int32_t column = table->FindColumnByName(c.column);
        // name is declared first, so the asked column stands at position 1, not 0.
        ASSERT_EQ(column, 1);

        CFieldValueList name = Values(table, {{"name", "first"}});
        ASSERT_TRUE(api_.InsertRecord(table, &name)) << api_.m_ErrorText;
        const std::string returned = Key(table);
        ASSERT_FALSE(returned.empty());
        char* current = api_.GetRecnumCurrval(table, column);
        ASSERT_NE(current, nullptr) << api_.m_ErrorText;
        EXPECT_EQ(std::string(current), returned);
        std::free(current);
    }
}

TEST_F(RecordChanges, SelectWhereReadsTheColumnAsked) {
    admin_.Value("insert into " + Q("items") + " (name, qty) values ('pin', 77)");
    const std::string id = admin_.Value("select id from " + Q("items") + " where name = 'pin'");
    ASSERT_TRUE(FindById(items_, id));
    // Each call reads again, from the server, the one column asked for of the record the find made
    // current, answered as text.
    const char* name = api_.SelectWhere(items_, items_->FindColumnByName("name"));
    ASSERT_NE(name, nullptr) << api_.m_ErrorText;
    EXPECT_STREQ(name, "pin");
    const char* qty = api_.SelectWhere(items_, items_->FindColumnByName("qty"));
    ASSERT_NE(qty, nullptr) << api_.m_ErrorText;
    EXPECT_STREQ(qty, "77");
}

TEST_F(RecordChanges, StatementsAndTheirResultSets) {
    // Without a result set.
    api_.ClearCursors();
    // With no result set, GetResultRowCount answers 0 with no error, while GetRowCount answers 0
    // and sets error 37.
    EXPECT_EQ(api_.GetResultRowCount(), 0);
    EXPECT_EQ(api_.m_ErrorCode, 0);
    EXPECT_EQ(api_.GetRowCount(), 0);
    EXPECT_EQ(api_.m_ErrorCode, 37);

    // Two ad-hoc statements of one shape: each answers its own.
    CFieldValueList parameters;
    // One value "4" is bound to $1. The same list serves two statements that differ only in text,
    // and each answers its own result: 4 + 1 = 5, then 4 × 10 = 40.
    CFieldValueBuffer parameter;
    parameter.parameterIndex = 0;
    parameter.parameterMode = kParamColumnValue;
    std::strcpy(parameter.placeholder, "$1");
    parameter.SetBytes("4", 1);
    parameters.AppendFieldValue(parameter);
    ASSERT_TRUE(api_.ExecuteSQL("select $1::int + 1", kCursorStatement, true, &parameters, nullptr, -1, -1))
        << api_.m_ErrorText;
    ASSERT_TRUE(api_.RewindResultSet());
    ASSERT_TRUE(api_.FetchNextRow(nullptr));
    EXPECT_STREQ(api_.GetValue(0, nullptr), "5");
    ASSERT_TRUE(api_.ExecuteSQL("select $1::int * 10", kCursorStatement, true, &parameters, nullptr, -1, -1))
        << api_.m_ErrorText;
    api_.RewindResultSet();
    ASSERT_TRUE(api_.FetchNextRow(nullptr));
    EXPECT_STREQ(api_.GetValue(0, nullptr), "40");

    // Columns, sizes, and moving back before the first row.
    ASSERT_TRUE(api_.ExecuteSQL("select 'x'::text as t, 7::int4 as i from generate_series(1, 3)", kCursorStatement,
                                true, nullptr, nullptr, -1, -1));
    ASSERT_TRUE(api_.RewindResultSet());
    EXPECT_EQ(api_.GetRowCount(), 3);
    EXPECT_EQ(api_.GetColumnCount(), 2);
    char column[64];
    int32_t size = sizeof column;
    ASSERT_TRUE(api_.GetColumnName(0, column, &size));
    EXPECT_STREQ(column, "t");
    EXPECT_EQ(size, 10);
    // The text column reports a size of 16384 and the int4 column 4.
    EXPECT_EQ(api_.GetColumnSize(0), 16384);
    EXPECT_EQ(api_.GetColumnSize(1), 4);
    EXPECT_STREQ(api_.GetColumnNamePtr(1), "i");
    int32_t type = -1;
    ASSERT_TRUE(api_.FetchNextRow(nullptr));
    // For int4 the reported DataFlex type is numeric.
    EXPECT_STREQ(api_.GetValue(1, &type), "7");
    EXPECT_EQ(type, static_cast<int32_t>(kDfNumeric));
    // Position 2 is past the two columns, so the answer is nullptr with error 49.
    EXPECT_EQ(api_.GetValue(2, nullptr), nullptr);
    EXPECT_EQ(api_.m_ErrorCode, 49);
    // There is no row before the first one. The FetchNextRow that follows lands on row index 0, so
    // the failed move left the position before the start.
    EXPECT_FALSE(api_.FetchPreviousRow(nullptr));
    ASSERT_TRUE(api_.FetchNextRow(nullptr));
    EXPECT_EQ(api_.GetCurrentResultSet()->m_Row, 0);

    // A numbered result set.
    const int32_t number = api_.AllocResultSet();
    ASSERT_GE(number, 0);
    ASSERT_TRUE(api_.ExecuteStatementCursor("select g from generate_series(1, 4) g", number, -1, nullptr,
                                            kCursorResultSet))
        << api_.m_ErrorText;
    ASSERT_TRUE(api_.SelectResultSet(number));
    EXPECT_EQ(api_.GetResultRowCount(), 4);
    EXPECT_TRUE(api_.FreeResultSet(number));
}

}  // namespace
