// The column-fetch cache: which columns each find by an index and find type
// fetches, its checkpoints and column life, and the select lists built from it.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/runtime_test_support.h"

namespace {

// The enumerators follow the order in which SetUp adds the columns, and kColumns is their count,
// 7.
enum Col { kId, kName, kNameInv, kNotes, kPhoto, kCity, kAmount, kColumns };

CColumnDefinition* Column(const char* name, uint32_t typeOid, int32_t fieldNumber, int32_t baseColumn = -1) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = 10;
    column->fieldNumber = fieldNumber;
    // A baseColumn of -1 marks an ordinary column. U_name passes kName, which makes it the
    // inverse-key column derived from name.
    column->baseColumn = baseColumn;
    return column;
}

CDFIndex* Index(int32_t number, std::initializer_list<int32_t> columns) {
    auto* index = new CDFIndex;
    index->indexNum = number;
    int32_t place = 0;
    for (int32_t column : columns) {
        auto segment = std::make_unique<CIndexSegment>();
        // Each listed column becomes a server segment, placed in list order.
        segment->segmentField = column;
        segment->segmentPosition = place++;
        index->serverSegments.push_back(std::move(segment));
    }
    return index;
}

// id (index 0, the primary), name with its upper-case inverse-key column
// U_name (index 1 on U_name, id), a text column, a binary field, a citext
// column and a numeric one; file handle 7.
class Icf : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests change g_DriverSettings. They are saved here and restored in TearDown so
        // later tests see the same values.
        saved_ = g_DriverSettings;
        table_.AddColumn(Column("id", kPgInt4, 1));
        table_.AddColumn(Column("name", kPgVarchar, 2));
        table_.AddColumn(Column("U_name", kPgVarchar, -1, kName));
        table_.AddColumn(Column("notes", kPgText, 3));
        table_.AddColumn(Column("photo", kPgBytea, 4));
        table_.AddColumn(Column("City", kPgCitext, 5));
        table_.AddColumn(Column("amount", kPgNumeric, 6));
        // The field definitions line up with field numbers 0 to 6: id is numeric, name and City
        // are ascii, notes is text, photo is binary and amount is numeric. Slot 0 is kDfUnset.
        for (uint32_t type : {kDfUnset, kDfNumeric, kDfAscii, kDfText, kDfBinary, kDfAscii, kDfNumeric}) {
            auto* field = new CFieldDefinition;
            field->dataType = type;
            table_.AddFieldDefinition(field);
        }
        table_.AddDataFlexIndex(Index(0, {kId}));
        table_.AddDataFlexIndex(Index(1, {kNameInv, kId}));
        table_.options.maxRows = 1;
        table_.loaded = 1;
        Init(0);
    }
    void TearDown() override { g_DriverSettings = saved_; }

    void Init(int32_t primary) {
        // Freeing first lets a test add an index and call Init again from an empty cache.
        icf().Free();
        icf().Init(7, table_.ColumnCount(), table_.columns, table_.fieldDefinitions, table_.dfIndexes, primary);
    }
    ICF& icf() { return TableIcf(table_); }

    // A find as the find core runs it: the cache chooses, then the
    // references are forgotten.
    uint8_t Find(int32_t index, int32_t type) {
        // The checkpoint flag starts at 9 so the test can see that AddReference overwrote it.
        uint8_t checkpoint = 9;
        EXPECT_TRUE(AddReference(icf(), index, type, &checkpoint));
        // Clearing the references ends the find. Columns a test sets afterwards count as read
        // after that find, and the next AddReference credits them to it.
        IcfClearReferences(icf());
        return checkpoint;
    }

    static std::vector<int32_t> Bits(const ByteBlock& bitmap) {
        std::vector<int32_t> bits;
        for (int32_t c = 0; c < kColumns; ++c)
            if (ColumnBitmap::TestBit(bitmap, c)) bits.push_back(c);
        return bits;
    }
    IcfModeSlot& Slot(int32_t index, int32_t slot) { return icf().records[index].slots[slot]; }

    CTableDefinition table_;
    CDriverSettings saved_;
};

TEST_F(Icf, InitBuildsKeyAndDefaultColumns) {
    ASSERT_EQ(icf().indexCount, 2);
    EXPECT_EQ(icf().noKey, 0);
    EXPECT_EQ(icf().fileHandle, 7);
    EXPECT_EQ(Bits(icf().records[0].keyColumns), (std::vector<int32_t>{kId}));
    // An inverse-key column brings the column it derives from.
    EXPECT_EQ(Bits(icf().records[1].keyColumns), (std::vector<int32_t>{kId, kName, kNameInv}));
    // Text columns and text or binary fields are no default columns; citext is.
    EXPECT_EQ(Bits(icf().defaultColumns), (std::vector<int32_t>{kId, kName, kNameInv, kCity, kAmount}));
    // Seven columns need one byte: 7 / 8 + 1 = 1.
    EXPECT_EQ(icf().referencedColumns.length, 1u);  // 7 / 8 + 1
    EXPECT_EQ(icf().referencedColumns.Bits(), 7);
    for (const IcfModeSlot& slot : icf().records[1].slots) {
        EXPECT_EQ(slot.findCount, -1);
        EXPECT_EQ(slot.columnCount, 7);
        EXPECT_EQ(slot.lastUse, std::vector<uint32_t>(7, 0u));
    }
    // TestBit returns false for a bit beyond the bitmap's bytes and for an empty block, so callers
    // need no length check.
    EXPECT_FALSE(ColumnBitmap::TestBit(icf().referencedColumns, 8));   // beyond the bitmap
    EXPECT_FALSE(ColumnBitmap::TestBit(icf().referencedColumns, 400));
    EXPECT_FALSE(ColumnBitmap::TestBit(ByteBlock{}, 0));
}

TEST_F(Icf, FirstFindSelectsExactlyTheKeyColumns) {
    icf().referencedColumns.Set(kAmount);
    uint8_t checkpoint = 9;
    ASSERT_TRUE(AddReference(icf(), 1, kFindGE, &checkpoint));
    // On the slot's first find the flag is 0, and the kAmount reference set before the call is
    // cleared.
    EXPECT_EQ(checkpoint, 0);
    EXPECT_EQ(Bits(icf().referencedColumns), std::vector<int32_t>{});
    EXPECT_EQ(icf().currentSelection, &Slot(1, kFindGE).selection);
    // findCount starts at -1 in an unused slot and becomes 1 on its first find.
    EXPECT_EQ(Slot(1, kFindGE).findCount, 1);
    EXPECT_EQ(icf().lastIndex, 1);
    EXPECT_EQ(icf().lastFindType, kFindGE);

    ByteBlock statementBitmap;
    EXPECT_STREQ(table_.GetSelectList(&statementBitmap), "\"id\", \"name\", \"U_name\"");
    EXPECT_EQ(Bits(statementBitmap), (std::vector<int32_t>{kId, kName, kNameInv}));
    EXPECT_EQ(ByteBlock::Differs(statementBitmap, *icf().currentSelection), 0);
    EXPECT_EQ(table_.icfSelectList, 1);
    for (int32_t c = 0; c < kColumns; ++c) EXPECT_EQ(table_.rowBuffer[c].selected, c <= kNameInv ? 1 : 0) << c;
    // resultIndex is the column's position in the select list. U_name is third, so its index is 2.
    EXPECT_EQ(table_.columns[kNameInv]->resultIndex, 2);
    statementBitmap.Free();

    // FIRST counts as GT, LAST as LT.
    ASSERT_TRUE(AddReference(icf(), 0, kFindFirst, nullptr));
    EXPECT_EQ(Slot(0, kFindGT).findCount, 1);
    EXPECT_EQ(icf().lastFindType, kFindGT);
    ASSERT_TRUE(AddReference(icf(), 0, kFindLast, nullptr));
    EXPECT_EQ(Slot(0, kFindLT).findCount, 1);
    // Index 0's key is id alone, so the last find selects only id.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\"");
}

TEST_F(Icf, CheckpointAtTheFiftyFirstFindKeepsRecentColumns) {
    // These are the values the tests expect with unchanged settings. The comments below rely on a
    // checkpoint of 50 and a column life of 50.
    ASSERT_EQ(IcfCheckPointSetting(), 50);
    ASSERT_EQ(IcfColumnLifeSetting(), 50);
    EXPECT_EQ(Find(1, kFindGT), 0);     // count 1
    icf().referencedColumns.Set(kCity);  // read after the first find: last use 1
    EXPECT_EQ(Find(1, kFindGT), 0);     // count 2
    icf().referencedColumns.Set(kAmount);  // last use 2
    icf().referencedColumns.Set(kId);
    // Through find 50 the count has not yet passed the checkpoint of 50, so the selection stays
    // the key columns. The referenced columns are only recorded as last uses.
    for (int find = 3; find <= 50; ++find) ASSERT_EQ(Find(1, kFindGT), 0) << find;
    EXPECT_EQ(Slot(1, kFindGT).lastUse[kCity], 1u);
    EXPECT_EQ(Slot(1, kFindGT).lastUse[kAmount], 2u);
    EXPECT_EQ(Bits(Slot(1, kFindGT).selection), (std::vector<int32_t>{kId, kName, kNameInv}));

    // The 51st find passes the checkpoint. The slot's count restarts at 1, and each column's last
    // use is weighed against 51.
    EXPECT_EQ(Find(1, kFindGT), 1);  // the 51st
    EXPECT_EQ(icf().checkpointReached, 1);
    IcfModeSlot& slot = Slot(1, kFindGT);
    EXPECT_EQ(slot.findCount, 1);
    // 51 - 1 is not below 50: city goes; 51 - 2 is: amount stays; keys stay.
    EXPECT_EQ(Bits(slot.selection), (std::vector<int32_t>{kId, kName, kNameInv, kAmount}));
    // Kept columns have their last use restarted at 1, the new count. Dropped columns go back to
    // 0.
    EXPECT_EQ(slot.lastUse, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 1}));
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\", \"name\", \"U_name\", \"amount\"");

    EXPECT_EQ(Find(1, kFindGT), 0);  // counting starts again
    EXPECT_EQ(slot.findCount, 2);

    // Without an out flag the checkpoint is never reached.
    for (int find = 0; find < 60; ++find) ASSERT_TRUE(AddReference(icf(), 0, kFindEQ, nullptr));
    EXPECT_EQ(Slot(0, kFindEQ).findCount, 60);
}

TEST_F(Icf, SettingsAreReadAtEachUse) {
    g_DriverSettings.m_IcfCheckPoint = 2;
    g_DriverSettings.m_IcfColumnLife = 1;
    // With a checkpoint of 2, these two finds bring the count to 2 without triggering it.
    Find(0, kFindLT);
    Find(0, kFindLT);
    icf().referencedColumns.Set(kAmount);
    EXPECT_EQ(Find(0, kFindLT), 1);  // count 3 > 2; amount last used at 2: 3 - 2 is not below 1
    EXPECT_EQ(Bits(Slot(0, kFindLT).selection), (std::vector<int32_t>{kId}));
}

TEST_F(Icf, RefreshSelectsTheReferencedColumnsAndCountsNothing) {
    Find(1, kFindGT);
    Find(1, kFindGT);
    icf().referencedColumns.Set(kCity);
    icf().referencedColumns.Set(kNotes);
    ASSERT_TRUE(AddReference(icf(), 0, kFindRefresh, nullptr));
    // A refresh selects just the columns referenced so far: notes and City. It leaves the refresh
    // slot's count and the last find's index and type as they were.
    EXPECT_EQ(Bits(*icf().currentSelection), (std::vector<int32_t>{kNotes, kCity}));
    EXPECT_EQ(Slot(0, kFindRefresh).findCount, -1);
    EXPECT_EQ(Slot(1, kFindGT).findCount, 2);
    EXPECT_EQ(icf().lastIndex, 1);
    EXPECT_EQ(icf().lastFindType, kFindGT);
    // The statement reads them with the key of the record's identity.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\", \"notes\", \"City\"");

    // Nothing referenced: the refresh reads the key rather than no column.
    IcfClearReferences(icf());
    ASSERT_TRUE(AddReference(icf(), 1, kFindRefresh, nullptr));
    ByteBlock statementBitmap;
    EXPECT_STREQ(table_.GetSelectList(&statementBitmap), "\"id\", \"name\", \"U_name\"");
    EXPECT_EQ(ByteBlock::Differs(statementBitmap, *icf().currentSelection), 0);
    statementBitmap.Free();
}

TEST_F(Icf, FindsWithoutASlotFetchEveryColumn) {
    Find(1, kFindGT);
    EXPECT_EQ(table_.GetSelectList(nullptr), std::string("\"id\", \"name\", \"U_name\""));
    // Previous, next and the out-of-range types 10 and -1 have no slot. Each call is refused and
    // clears currentSelection, so the select list falls back to every column.
    for (int32_t type : {static_cast<int32_t>(kFindPrevious), static_cast<int32_t>(kFindNext), 10, -1}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(AddReference(icf(), 1, type, nullptr));
        EXPECT_EQ(icf().currentSelection, nullptr);
        EXPECT_STREQ(table_.GetSelectList(nullptr),
                     "\"id\", \"name\", \"U_name\", \"notes\", \"photo\", \"City\", \"amount\"");
        EXPECT_EQ(table_.icfSelectList, 0);
        // The find by GT inside the loop restores a cache selection for the next round and adds to
        // the slot's count. One find before the loop plus four in it gives 5.
        AddReference(icf(), 1, kFindGT, nullptr);
        table_.GetSelectList(nullptr);
    }
    // Index 2 does not exist and -1 is out of range, so both calls are refused.
    EXPECT_FALSE(AddReference(icf(), 2, kFindGT, nullptr));
    EXPECT_FALSE(AddReference(icf(), -1, kFindGT, nullptr));
    EXPECT_EQ(Slot(1, kFindGT).findCount, 5);  // the refused calls counted nothing
}

TEST_F(Icf, WithoutUniquePrimaryIndexNothingIsChosen) {
    Init(-1);
    EXPECT_EQ(icf().noKey, 1);
    // Without a primary index no records are built. The referenced-column bitmap is still sized
    // for the seven columns.
    EXPECT_EQ(icf().indexCount, 0);
    EXPECT_EQ(icf().referencedColumns.Bits(), 7);
    EXPECT_FALSE(AddReference(icf(), 0, kFindEQ, nullptr));
    EXPECT_FALSE(IcfChoosesColumns(table_));
    table_.SetColumnSelected(kPhoto, 0);
    // With the cache out of play, the fetch flags decide, so deselecting photo leaves it out.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\", \"name\", \"U_name\", \"notes\", \"City\", \"amount\"");
}

TEST_F(Icf, AfterACacheListTheNextPlainListHasEveryColumn) {
    table_.SetColumnSelected(kNotes, 0);
    Find(0, kFindEQ);
    // The cache selected id for index 0. This also left only id flagged in the row buffer.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\"");
    g_DriverSettings.m_IcfEnabled = false;
    EXPECT_FALSE(IcfChoosesColumns(table_));
    // The cached text came from the cache, so once it stops choosing the text is rebuilt with
    // every column rather than reused.
    EXPECT_STREQ(table_.GetSelectList(nullptr),
                 "\"id\", \"name\", \"U_name\", \"notes\", \"photo\", \"City\", \"amount\"");
    EXPECT_EQ(table_.icfSelectList, 0);
    // From then on the fetch flags (as the cache left them) decide again.
    table_.selectList.Reset();
    // After the reset the fetch flags, which still hold only id, choose the columns.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\"");

    g_DriverSettings.m_IcfEnabled = true;
    // The global setting, the cache's enabled flag and its suspended flag each turn the cache off
    // on their own.
    icf().enabled = 0;
    EXPECT_FALSE(IcfChoosesColumns(table_));
    icf().enabled = 1;
    icf().suspended = 1;
    EXPECT_FALSE(IcfChoosesColumns(table_));
    icf().suspended = 0;
    EXPECT_TRUE(IcfChoosesColumns(table_));
}

TEST_F(Icf, ReReadsResetsAndFree) {
    Find(1, kFindGT);
    Find(1, kFindGT);
    icf().referencedColumns.Set(kCity);

    // With false the slot selects the default columns. The referenced City is credited to the last
    // find, count 2, while amount keeps 0.
    SelectAllColumns(icf(), false);
    EXPECT_EQ(Bits(Slot(1, kFindGT).selection), Bits(icf().defaultColumns));
    EXPECT_EQ(Slot(1, kFindGT).lastUse[kCity], 2u);
    EXPECT_EQ(Slot(1, kFindGT).lastUse[kAmount], 0u);
    SelectAllColumns(icf(), true);
    // With true the bytes are filled whole, so the first byte is 0xFF even though there are only
    // seven columns.
    EXPECT_EQ(Slot(1, kFindGT).selection.bytes[0], 0xFF);

    // Index 1's refresh slot gets count 0 and an empty selection, and the referenced columns
    // become index 1's key columns.
    ResetColumnsCount(icf(), 1);
    EXPECT_EQ(Slot(1, kFindRefresh).findCount, 0);
    EXPECT_FALSE(Slot(1, kFindRefresh).selection.Any());
    EXPECT_EQ(Bits(icf().referencedColumns), Bits(icf().records[1].keyColumns));
    ResetColumnsCount(icf(), 5);  // no such index: nothing

    // The referenced key columns are credited to the last find, GT on index 1, at its count of 2.
    SetRefColsLastFind(icf());
    EXPECT_EQ(Slot(1, kFindGT).lastUse[kNameInv], 2u);

    icf().Reset();
    for (const IcfIndexRecord& record : icf().records)
        for (const IcfModeSlot& slot : record.slots) {
            EXPECT_EQ(slot.findCount, -1);
            EXPECT_FALSE(slot.selection.Any());
            EXPECT_EQ(slot.lastUse, std::vector<uint32_t>(7, 0u));
        }
    EXPECT_FALSE(icf().referencedColumns.Any());
    // Reset keeps lastIndex and each record's key columns, and it keeps the current selection
    // pointing at the now empty slot.
    EXPECT_EQ(icf().lastIndex, 1);  // kept
    EXPECT_EQ(Bits(icf().records[1].keyColumns), (std::vector<int32_t>{kId, kName, kNameInv}));
    // The reset slot is still the current one: its key columns are read.
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\", \"name\", \"U_name\"");

    icf().Free();
    EXPECT_EQ(icf().indexCount, 0);
    EXPECT_TRUE(icf().records.empty());
    EXPECT_EQ(icf().currentSelection, nullptr);
    // Free empties the records and the selection but leaves the referenced bitmap sized for seven
    // columns.
    EXPECT_EQ(icf().referencedColumns.Bits(), 7);
    EXPECT_FALSE(AddReference(icf(), 0, kFindEQ, nullptr));
    // With no records left these calls do nothing. Init then builds the records again.
    SelectAllColumns(icf(), true);  // no records: nothing to do
    SetRefColsLastFind(icf());
    Init(0);
    EXPECT_EQ(icf().indexCount, 2);
}

// A re-read makes the slot select the default columns, which leave out
// text columns: the next find by the index still fetches the key columns of
// the index and of the primary index, a text column among them.
TEST_F(Icf, FindsAlwaysFetchTheKeyColumns) {
    // Notes is a text column, so it is missing from the default columns but is a key column of
    // this index.
    table_.AddDataFlexIndex(Index(2, {kNotes, kId}));
    Init(0);
    Find(2, kFindEQ);
    SelectAllColumns(icf(), false);
    EXPECT_FALSE(Slot(2, kFindEQ).selection.Test(kNotes));
    ASSERT_TRUE(AddReference(icf(), 2, kFindEQ, nullptr));
    // The find's selection joins the defaults with the key columns of index 2 (notes, id) and of
    // the primary index (id).
    EXPECT_EQ(Bits(*icf().SelectionForFind()), (std::vector<int32_t>{kId, kName, kNameInv, kNotes, kCity, kAmount}));
    EXPECT_STREQ(table_.GetSelectList(nullptr), "\"id\", \"name\", \"U_name\", \"notes\", \"City\", \"amount\"");
}

TEST_F(Icf, TraceLinesUnderTraceIcf) {
    runtime_test::TempDir dir;
    // TraceIcf is off here, so the find writes nothing.
    runtime_test::FileTrace trace(dir.File("icf.tra"), 0);
    Find(1, kFindGT);  // TRACE_ICF off: nothing
    EXPECT_TRUE(trace.Body().empty());

    TraceIcf = true;
    AddReference(icf(), 0, kFindFirst, nullptr);
    icf().referencedColumns.Set(kCity);
    AddReference(icf(), 0, kFindFirst, nullptr);
    SelectAllColumns(icf(), true);
    ResetColumnsCount(icf(), 0);
    SetRefColsLastFind(icf());
    // Before each AddReference, a SetRefColsLastFind line names the previous find. The first is GT
    // on index 1, left by the earlier Find. Only the slot's first find logs SelectKeyColumnsOnly.
    EXPECT_EQ(trace.Body(), (std::vector<std::string>{
                                "ICF --> SetRefColsLastFind \t- Find GT BY Index.1 FileHandle: 7",
                                "ICF --> AddReference \t\t- Find GT BY Index.0 FileHandle: 7",
                                "ICF --> SelectKeyColumnsOnly",
                                "ICF --> FindCount: 1",
                                "ICF --> SetRefColsLastFind \t- Find GT BY Index.0 FileHandle: 7",
                                "ICF --> AddReference \t\t- Find GT BY Index.0 FileHandle: 7",
                                "ICF --> FindCount: 2",
                                "ICF --> SelectAllColumns \t- Find GT BY Index.0 FileHandle: 7",
                                "ICF --> ResetColumnsCount \t- Find REFRESH BY Index.0 FileHandle: 7",
                                "ICF --> SetRefColsLastFind \t- Find GT BY Index.0 FileHandle: 7",
                            }));
}

TEST_F(Icf, CheckpointTraceLine) {
    runtime_test::TempDir dir;
    runtime_test::FileTrace trace(dir.File("icf.tra"), 0);
    // With a checkpoint of 1 the second find passes it. Tracing is switched on between the two
    // finds, so only the second find is logged.
    g_DriverSettings.m_IcfCheckPoint = 1;
    Find(0, kFindEQ);
    TraceIcf = true;
    Find(0, kFindEQ);
    std::vector<std::string> lines = trace.Body();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "ICF --> AddReference \t\t- Find EQ BY Index.0 FileHandle: 7");
    // The checkpoint line comes between the AddReference line and the count line.
    EXPECT_EQ(lines[2], "ICF --> CheckpointIntervalReached");
    EXPECT_EQ(lines[3], "ICF --> FindCount: 2");
}

TEST(IcfTable, CopiedDefinitionStartsWithAFreshCache) {
    CTableDefinition table;
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, "id");
    column->typeOid = kPgInt4;
    table.AddColumn(column);
    table.AddDataFlexIndex(Index(0, {0}));
    table.loaded = 1;
    TableIcf(table).Init(1, 1, table.columns, table.fieldDefinitions, table.dfIndexes, 0);
    AddReference(*table.icf, 0, kFindEQ, nullptr);
    // Copying the definition does not carry the cache over: copy.icf stays null until TableIcf
    // creates a new one.
    CTableDefinition copy(table);
    EXPECT_EQ(copy.icf, nullptr);
    EXPECT_TRUE(IcfActive(copy));
    EXPECT_FALSE(IcfChoosesColumns(copy));
    EXPECT_EQ(TableIcf(copy).enabled, 1);
    // The new cache has no last find (lastIndex -1). It is active and enabled, yet it does not
    // choose columns.
    EXPECT_EQ(copy.icf->lastIndex, -1);
}

}  // namespace
