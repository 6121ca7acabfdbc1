// The table definition: construction, accessor errors, copies, relation
// rows, row buffer and fetch flags.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// Allocates a column for the caller to pass to AddColumn. The name must fit the name array,
// because strcpy does no bounds check.
CColumnDefinition* Column(const char* name, uint32_t typeOid, uint32_t length, int32_t resultIndex) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = length;
    column->resultIndex = resultIndex;
    return column;
}

// Each key becomes an index column, and its position counts from 0 in list order. For example, {1,
// 0} puts column 1 at position 0 and column 0 at position 1. The last two members of each entry
// stay 0.
CServerIndexDefinition* ServerIndex(const char* name, bool unique, std::initializer_list<int32_t> keys) {
    auto* index = new CServerIndexDefinition;
    std::strcpy(index->name, name);
    index->unique = unique;
    int32_t place = 0;
    for (int32_t key : keys) index->columns.push_back({key, place++, 0, 0});
    return index;
}

// RECNUM, name varchar(30) (default text but no default), amount numeric(12,2)
// with a default; a unique and a plain server index; two field definitions.
std::unique_ptr<CTableDefinition> LoadedTable() {
    auto table = std::make_unique<CTableDefinition>();
    std::strcpy(table->tableName, "orders");
    std::strcpy(table->schemaName, "public");
    std::strcpy(table->qualifiedName, "\"public\".\"orders\"");
    // The result indexes 1, 2 and 3 sit at positions 0, 1 and 2. The result-index lookups below
    // build on that offset.
    table->AddColumn(Column("RECNUM", kPgInt4, 10, 1));
    // The name column gets a default text but no hasDefault flag, so GetColumnDefault gives null
    // for it.
    CColumnDefinition* name = Column("name", kPgVarchar, 30, 2);
    std::strcpy(name->defaultText, "'x'");
    table->AddColumn(name);
    CColumnDefinition* amount = Column("amount", kPgNumeric, 12, 3);
    amount->scale = 2;
    amount->hasDefault = 1;
    std::strcpy(amount->defaultText, "0");
    table->AddColumn(amount);
    table->AddServerIndex(ServerIndex("orders_pk", true, {0}));
    table->AddServerIndex(ServerIndex("orders_name", false, {1, 0}));
    // Two field definitions, numbered 0 and 1, give GetFieldDefinition a count of 2. No DataFlex
    // index is added, so that count is 0.
    for (int i = 0; i < 2; ++i) {
        auto* field = new CFieldDefinition;
        field->fieldNum = i;
        table->AddFieldDefinition(field);
    }
    table->sequenceColumn = 0;
    table->options.maxRows = 1;
    // loaded is set last. Until it is 1, the accessors refuse with code 34.
    table->loaded = 1;
    return table;
}

// Passes only when the call throws a CDBMSException with the given kind, code and description. A
// normal return is recorded as a failure. Any other exception type leaves the test uncaught.
void ExpectThrows(const std::function<void()>& call, uint32_t kind, int32_t code, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.kind, kind);
        EXPECT_EQ(error.code, code);
        EXPECT_STREQ(error.description, text);
    }
}

// Both texts are compared byte for byte with the exception description. They must match the thrown
// messages exactly, spelling included.
constexpr const char* kNotOpened = "Table is not opened. Can not get field name.";
constexpr const char* kTooFew = "Table doesnt have that many columns.";

TEST(TableDefinition, NewDefinitionState) {
    // The pointer value is only a marker to compare ownerContext against.
    CTableDefinition table(reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(table.ownerContext, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(table.selectionChanged, 1);
    EXPECT_STREQ(table.selectList.Text(), "");
    EXPECT_EQ(table.loaded, 0);
    EXPECT_EQ(table.primaryKeyIndex, -1);
    EXPECT_EQ(table.sequenceColumn, -1);
    EXPECT_EQ(table.slonyTriggers, -1);
    EXPECT_EQ(table.options.indexHints, 1);
    EXPECT_EQ(table.options.retrieveRecByIndex, -1);
    EXPECT_EQ(table.options.primaryIndex, -1);
    EXPECT_EQ(table.options.primaryKey, -1);
    EXPECT_EQ(table.options.hasRecnum, 0);
    // lastFind and findBeforeRefresh start alike: no find type, no index, one row and no
    // condition. staticFind instead starts at all zeros.
    for (const FindParameters* find : {&table.lastFind, &table.findBeforeRefresh}) {
        EXPECT_EQ(find->findType, -1);
        EXPECT_EQ(find->indexNumber, -1);
        EXPECT_EQ(find->rowCount, 1u);
        EXPECT_EQ(find->condition, nullptr);
    }
    EXPECT_EQ(table.staticFind.findType, 0);
    EXPECT_EQ(table.staticFind.indexNumber, 0);
    EXPECT_EQ(table.staticFind.rowCount, 0u);
    EXPECT_EQ(table.rowBuffer.state, 1u);
    // A weak_ptr that was never assigned holds no cursor, so it reads as expired.
    EXPECT_TRUE(table.currentResultSet.expired());
}

TEST(TableDefinition, AccessorsRefuseUntilLoadedAndOutOfRange) {
    struct Case {
        const char* name;
        std::function<void(CTableDefinition&, int32_t)> call;
        int32_t count;            // entries in the loaded table
        int32_t notLoadedCode;
    } cases[] = {
        {"GetColumn", [](CTableDefinition& t, int32_t p) { t.GetColumn(p); }, 3, 34},
        {"GetColumnName", [](CTableDefinition& t, int32_t p) { t.GetColumnName(p); }, 3, 34},
        {"GetColumnResultIndex", [](CTableDefinition& t, int32_t p) { t.GetColumnResultIndex(p); }, 3, 34},
        {"GetColumnTypeOid", [](CTableDefinition& t, int32_t p) { t.GetColumnTypeOid(p); }, 3, 34},
        {"GetColumnLength", [](CTableDefinition& t, int32_t p) { t.GetColumnLength(p); }, 3, 34},
        {"GetColumnDefault", [](CTableDefinition& t, int32_t p) { t.GetColumnDefault(p); }, 3, 34},
        {"GetFieldDefinition", [](CTableDefinition& t, int32_t p) { t.GetFieldDefinition(p); }, 2, 34},
        {"GetServerIndex", [](CTableDefinition& t, int32_t p) { t.GetServerIndex(p); }, 2, 34},
        {"GetDataFlexIndex", [](CTableDefinition& t, int32_t p) { t.GetDataFlexIndex(p); }, 0, 34},
        {"SetColumnSelected", [](CTableDefinition& t, int32_t p) { t.SetColumnSelected(p, 1); }, 3, 34},
    };
    // The fresh table has no columns, yet position 0 gives 34 rather than 35. So the not-opened
    // check comes before any range check.
    CTableDefinition fresh;
    auto table = LoadedTable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectThrows([&] { c.call(fresh, 0); }, 3, c.notLoadedCode, kNotOpened);
        // count is the first position past the end. With three columns, 0 to 2 are valid and 3 is
        // refused with 35.
        ExpectThrows([&] { c.call(*table, c.count); }, 3, 35, kTooFew);
        // GetDataFlexIndex has a count of 0 in the loaded table, so only position 0 is tried for
        // it.
        if (c.count > 0) {
            // The test uses -2 rather than -1 because SetColumnSelected takes -1 to mean every
            // column.
            ExpectThrows([&] { c.call(*table, -2); }, 3, 35, kTooFew);
            EXPECT_NO_THROW(c.call(*table, c.count - 1));
        }
    }
    // A name or result-index lookup on an unloaded table refuses with 48, not with the 34 of the
    // positional accessors.
    ExpectThrows([&] { fresh.FindColumnByName("a"); }, 3, 48, "Field not found.");
    ExpectThrows([&] { fresh.FindColumnByResultIndex(0); }, 3, 48, "Field not found.");

    // A row buffer shorter than the columns: the column exists, its entry does not.
    table->rowBuffer.Clear();
    // The buffer is left with one entry while the table still has three columns.
    table->rowBuffer.AppendFieldValue(CFieldValueBuffer());
    // Position 2 passes the column range check but has no row-buffer entry, which gives code 49.
    ExpectThrows([&] { table->SetColumnSelected(2, 0); }, 3, 49, "Invalid column index.");
}

TEST(TableDefinition, IndexColumnAndPrimaryIndexChecks) {
    auto table = LoadedTable();
    // orders_name has keys {1, 0}, so key position 1 holds column 0.
    EXPECT_EQ(table->GetIndexColumn(1, 1)->column, 0);
    EXPECT_EQ(table->GetIndexColumn(1, 1)->position, 1);
    // There are only two server indexes, so 2 is past the end. These refusals carry kind 0, code
    // 30, unlike the kind-3 errors elsewhere.
    ExpectThrows([&] { table->GetIndexColumn(2, 0); }, 0, 30, "Index invalid or out of range");
    ExpectThrows([&] { table->GetIndexColumn(-1, 0); }, 0, 30, "Index invalid or out of range");
    // orders_pk has a single key, so key position 1 is out of range. It gives the same code 30
    // with a different text.
    ExpectThrows([&] { table->GetIndexColumn(0, 1); }, 0, 30, "Invalid column index.");
    // With loaded cleared, even valid arguments now give 34.
    table->loaded = 0;
    ExpectThrows([&] { table->GetIndexColumn(1, 0); }, 3, 34, kNotOpened);

    // primaryIndex none or beyond the server indexes: false, whether loaded or not.
    for (int32_t p : {-1, 2}) {
        // The range test on primaryIndex runs before the loaded check. So -1 and 2 return false
        // while loaded is still 0.
        table->options.primaryIndex = p;
        EXPECT_FALSE(table->IsPrimaryIndexUnique()) << p;
    }
    // Index 0 is in range, so the loaded check is reached, and it throws because loaded is 0.
    table->options.primaryIndex = 0;
    ExpectThrows([&] { table->IsPrimaryIndexUnique(); }, 3, 34, kNotOpened);
    table->loaded = 1;
    // Index 0 is orders_pk, built as unique. Index 1 below is orders_name, built as not unique.
    EXPECT_TRUE(table->IsPrimaryIndexUnique());
    table->options.primaryIndex = 1;
    EXPECT_FALSE(table->IsPrimaryIndexUnique());
}

TEST(TableDefinition, ColumnLookups) {
    auto table = LoadedTable();
    // The name match ignores case. A prefix such as "amoun" does not match, and null gives -1
    // without throwing.
    EXPECT_EQ(table->FindColumnByName("recnum"), 0);
    EXPECT_EQ(table->FindColumnByName("AMOUNT"), 2);
    EXPECT_EQ(table->FindColumnByName("amoun"), -1);
    EXPECT_EQ(table->FindColumnByName(nullptr), -1);

    // Attribute numbers 1..3 at positions 0..2: found by search.
    EXPECT_EQ(table->FindColumnByResultIndex(1), 0);
    EXPECT_EQ(table->FindColumnByResultIndex(3), 2);
    EXPECT_EQ(table->FindColumnByResultIndex(4), -1);
    // The first column carrying the result index, unless the column at that
    // position carries it.
    table->columns[0]->resultIndex = 2;
    EXPECT_EQ(table->FindColumnByResultIndex(2), 0);
    table->columns[2]->resultIndex = 2;
    EXPECT_EQ(table->FindColumnByResultIndex(2), 2);

    EXPECT_EQ(table->GetColumnDefault(1), nullptr);  // text but no default
    EXPECT_STREQ(table->GetColumnDefault(2), "0");
    EXPECT_STREQ(table->GetColumnName(1), "name");
    EXPECT_EQ(table->GetColumnTypeOid(2), static_cast<uint32_t>(kPgNumeric));
    EXPECT_EQ(table->GetColumnLength(1), 30u);
}

TEST(TableDefinition, RelationRows) {
    auto table = LoadedTable();  // three columns
    // Sizes from 0 up to the column count (3 here) are accepted.
    EXPECT_TRUE(table->ResizeRelationList(0));
    EXPECT_TRUE(table->ResizeRelationList(2));
    ASSERT_EQ(table->relations.size(), 2u);
    for (const CSqlRelation& row : table->relations) {
        // Each added row starts with "|-1" in m_Marks, an empty name and zero child field and
        // delete rule.
        EXPECT_EQ(row.m_Marks, "|-1");
        EXPECT_EQ(row.m_Name, "");
        EXPECT_EQ(row.m_ChildField, 0);
        EXPECT_EQ(row.m_DeleteRule, 0);
    }
    table->relations[0].m_ParentTable = "customers";
    // Resizing to the current size keeps the existing rows and their contents.
    EXPECT_TRUE(table->ResizeRelationList(2));
    EXPECT_EQ(table->relations[0].m_ParentTable, "customers");
    // A size of 4 exceeds the three columns. The call returns false and leaves the list at 2 rows.
    EXPECT_FALSE(table->ResizeRelationList(4));
    EXPECT_EQ(table->relations.size(), 2u);
    EXPECT_TRUE(table->ResizeRelationList(3));
    // Shrinking drops rows from the end, so row 0 and its parent table survive.
    EXPECT_TRUE(table->ResizeRelationList(1));
    ASSERT_EQ(table->relations.size(), 1u);
    EXPECT_EQ(table->relations[0].m_ParentTable, "customers");
    EXPECT_TRUE(table->ResizeRelationList(0));
    EXPECT_TRUE(table->relations.empty());

    table->ClearFieldDefinitions();
    EXPECT_EQ(table->FieldDefinitionCount(), 0);
}

TEST(TableDefinition, CopyIsDeepAndFresh) {
    auto source = LoadedTable();
    // A live file handle is set here so that the copy can be shown not to take it over.
    source->options.fileHandle = 7;
    source->options.primaryIndex = 1;
    std::strcpy(source->options.databaseName, "shop");
    source->recordState = kTableRowSaved;
    source->tableNumber = 12;
    source->relationKind = 2;
    source->noLock = 1;
    source->relationOid = 16400;
    source->lastFind.findType = 3;
    source->lastFind.SetCondition("a > 1");
    source->staticFind.SetCondition("b = 2");
    source->selectList.AppendText("\"RECNUM\"");
    source->icfSelectList = 1;
    source->ResizeRelationList(1);
    source->relationsLoaded = 1;
    // Two rows per entry. Entry 1 belongs to the "name" column.
    source->PrepareRowBuffer(source->rowBuffer, 2);
    source->rowBuffer[1].SetBytes("Ann", 3);
    auto owner = std::make_shared<int>(0);
    // This uses the shared_ptr aliasing constructor. The cursor shares ownership of the int and
    // points at its storage. It is only compared, never used as a cursor.
    std::shared_ptr<CPgCursor> cursor(owner, reinterpret_cast<CPgCursor*>(owner.get()));
    source->currentResultSet = cursor;

    CTableDefinition copy(*source);
    EXPECT_EQ(copy.loaded, 1);
    EXPECT_STREQ(copy.qualifiedName, "\"public\".\"orders\"");
    EXPECT_STREQ(copy.options.databaseName, "shop");
    EXPECT_EQ(copy.options.primaryIndex, 1);
    // The file handle is not carried over, while primaryIndex and the other options are.
    EXPECT_EQ(copy.options.fileHandle, 0);
    EXPECT_EQ(copy.recordState, static_cast<uint32_t>(kTableRowSaved));
    EXPECT_EQ(copy.tableNumber, 12u);
    EXPECT_EQ(copy.relationKind, 2u);
    EXPECT_EQ(copy.noLock, 1);
    EXPECT_EQ(copy.relationOid, 16400u);
    EXPECT_EQ(copy.sequenceColumn, 0);
    EXPECT_EQ(copy.lastFind.findType, 3);
    ASSERT_NE(copy.lastFind.condition, nullptr);
    // The condition text is duplicated: the pointer differs but the text is the same.
    EXPECT_NE(copy.lastFind.condition, source->lastFind.condition);
    EXPECT_STREQ(copy.lastFind.condition, "a > 1");
    EXPECT_STREQ(copy.staticFind.condition, "b = 2");
    // The weak pointer in the copy names the same cursor as the source's.
    EXPECT_EQ(copy.currentResultSet.lock(), cursor);

    // Fresh parts.
    EXPECT_STREQ(copy.selectList.Text(), "");
    EXPECT_EQ(copy.icfSelectList, 0);
    EXPECT_TRUE(copy.relations.empty());
    EXPECT_EQ(copy.relationsLoaded, 0);

    // Records and value lists are the copy's own.
    ASSERT_EQ(copy.ColumnCount(), 3);
    ASSERT_EQ(copy.ServerIndexCount(), 2);
    ASSERT_EQ(copy.FieldDefinitionCount(), 2);
    EXPECT_NE(copy.columns[0].get(), source->columns[0].get());
    // Each source record is changed after copying. The checks that follow prove the copy still
    // holds the old values in its own storage.
    std::strcpy(source->columns[1]->name, "renamed");
    source->serverIndexes[1]->columns[0].column = 2;
    source->fieldDefinitions[1]->fieldNum = 99;
    source->rowBuffer[1].SetBytes("Bob", 3);
    source->lastFind.SetCondition("changed");
    EXPECT_STREQ(copy.GetColumnName(1), "name");
    EXPECT_EQ(copy.GetIndexColumn(1, 0)->column, 1);
    EXPECT_EQ(copy.GetFieldDefinition(1)->fieldNum, 1u);
    // The copy has one buffer entry per column, each with the 2 rows the source buffer had.
    ASSERT_EQ(copy.rowBuffer.Size(), 3u);
    EXPECT_STREQ(copy.rowBuffer[1].data, "Ann");
    EXPECT_EQ(copy.rowBuffer[1].rows, 2u);
    EXPECT_STREQ(copy.lastFind.condition, "a > 1");

    // Destroying the source leaves the copy whole.
    source.reset();
    EXPECT_STREQ(copy.GetColumnName(0), "RECNUM");
}

// Result indexes equal positions 0 to 4. The types make the row buffer use each kind of DataFlex
// type: ascii, date, numeric and text.
std::unique_ptr<CTableDefinition> FiveColumnTable() {
    auto table = std::make_unique<CTableDefinition>();
    table->AddColumn(Column("a", kPgVarchar, 30, 0));
    table->AddColumn(Column("b", kPgDate, 4, 1));
    table->AddColumn(Column("c", kPgNumeric, 10, 2));
    table->AddColumn(Column("d", kPgMoney, 8, 3));
    table->AddColumn(Column("e", kPgCitext, 0, 4));
    table->loaded = 1;
    return table;
}

TEST(TableDefinition, PrepareRowBufferGrowsOrRebuilds) {
    auto table = FiveColumnTable();
    table->options.maxRows = 10;
    table->PrepareRowBuffer(table->rowBuffer, 10);
    ASSERT_EQ(table->rowBuffer.Size(), 5u);
    // These are the expected capacities at 10 rows. Varchar and money map to ascii, date to date,
    // numeric to numeric and citext to text.
    const int32_t slots[] = {33, 42, 14, 32, 3};
    const uint32_t types[] = {kDfAscii, kDfDate, kDfNumeric, kDfAscii, kDfText};
    for (int i = 0; i < 5; ++i) {
        const CFieldValueBuffer& entry = table->rowBuffer[i];
        EXPECT_EQ(entry.capacity, slots[i]) << i;
        EXPECT_EQ(entry.dataType, types[i]) << i;
        EXPECT_EQ(entry.columnPosition, i);
        EXPECT_EQ(entry.parameterIndex, -1);
        EXPECT_EQ(entry.rows, 10u);
        EXPECT_EQ(entry.parameterMode, 0u);
    }
    // Besides its DataFlex type, each entry keeps the server type oid of its column.
    EXPECT_EQ(table->rowBuffer[2].typeOid, static_cast<uint32_t>(kPgNumeric));

    table->rowBuffer[0].SetBytes("kept", 4);
    // The same row count leaves the buffer as it is, so the stored data survives.
    table->PrepareRowBuffer(table->rowBuffer, 10);
    EXPECT_STREQ(table->rowBuffer[0].data, "kept");

    // With 20 rows, maxRows follows and every capacity grows by two, for example 33 to 35. Stored
    // data is emptied.
    table->PrepareRowBuffer(table->rowBuffer, 20);
    EXPECT_EQ(table->options.maxRows, 20u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(table->rowBuffer[i].capacity, slots[i] + 2) << i;
        EXPECT_EQ(table->rowBuffer[i].rows, 20u);
    }
    EXPECT_STREQ(table->rowBuffer[0].data, "");

    // An entry missing: rebuilt from the columns.
    table->rowBuffer.entries.pop_back();
    table->rowBuffer[0].SetBytes("gone", 4);
    table->PrepareRowBuffer(table->rowBuffer, 20);
    ASSERT_EQ(table->rowBuffer.Size(), 5u);
    EXPECT_EQ(table->rowBuffer.count, 5u);
    EXPECT_EQ(table->rowBuffer[0].capacity, 33);
    EXPECT_STREQ(table->rowBuffer[0].data, "");
}

TEST(TableDefinition, SelectAllFlagsEmptiesTheSelectListOnce) {
    auto table = FiveColumnTable();
    table->options.maxRows = 1;
    // With no row buffer yet, the call builds one with every entry selected, then clears entry 3
    // alone.
    table->SetColumnSelected(3, 0);  // builds the row buffer first
    ASSERT_EQ(table->rowBuffer.Size(), 5u);
    EXPECT_EQ(table->rowBuffer[3].selected, 0);
    EXPECT_EQ(table->rowBuffer[2].selected, 1);

    // As after a find: flags settled, a select list built.
    table->selectionChanged = 0;
    table->selectList.AppendText("\"a\", \"b\"");
    table->icfSelectList = 1;
    // Only entry 3 changes, from 0 to 1. That single change sets selectionChanged, empties the
    // select list and resets icfSelectList.
    table->SetColumnSelected(-1, 1);  // only entry 3 changes
    EXPECT_EQ(table->selectionChanged, 1);
    EXPECT_STREQ(table->selectList.Text(), "");
    EXPECT_EQ(table->icfSelectList, 0);

    table->selectList.AppendText("\"a\"");
    // selectionChanged is already 1, so only the flags move and the select list keeps its text.
    table->SetColumnSelected(-1, 0);  // already changed: flags only
    EXPECT_STREQ(table->selectList.Text(), "\"a\"");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(table->rowBuffer[i].selected, 0);

    // No flag changes: nothing else does either.
    table->selectionChanged = 0;
    // Every flag is already 0, so no entry changes and selectionChanged stays 0.
    table->SetColumnSelected(-1, 0);
    EXPECT_EQ(table->selectionChanged, 0);
    EXPECT_STREQ(table->selectList.Text(), "\"a\"");
}

TEST(TableDefinition, ColumnParameterListBuiltOnce) {
    auto table = FiveColumnTable();
    // The sequence column is set to 0 before the parameter list is asked for.
    table->sequenceColumn = 0;
    // -1 gives an empty list and builds nothing.
    EXPECT_TRUE(table->GetColumnParameterList(-1).Empty());
    CFieldValueList& list = table->GetColumnParameterList(2);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list[0].columnPosition, 0);
    // The single entry takes column 2's numeric type and capacity 14, matching the row-buffer
    // entry of "c", and it is built for 1 row.
    EXPECT_EQ(list[0].typeOid, static_cast<uint32_t>(kPgNumeric));
    EXPECT_EQ(list[0].capacity, 14);
    EXPECT_EQ(list[0].rows, 1u);
    // A later call with another column returns the same list object unchanged. The list is built
    // once, and later arguments do not rebuild it.
    EXPECT_EQ(&table->GetColumnParameterList(1), &list);
    EXPECT_EQ(list.Size(), 1u);
    // On a new table where no list is built yet, position 5 is past the five columns and gives 35.
    ExpectThrows([&] { FiveColumnTable()->GetColumnParameterList(5); }, 3, 35, kTooFew);
}

}  // namespace
