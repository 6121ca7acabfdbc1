// Statement parameters, key parameters of an index, the select list and the
// lower-casing of keys compared as lower(column).
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "model/byte_block.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// Scale matters only for numeric columns. The other columns leave it at 0.
CColumnDefinition* Column(const char* name, uint32_t typeOid, uint32_t length, uint32_t scale = 0) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = length;
    column->scale = scale;
    return column;
}

// id int4, Na"me varchar(30), born date, amount numeric(10,2), fee money.
std::unique_ptr<CTableDefinition> MixedTable() {
    auto table = std::make_unique<CTableDefinition>();
    table->AddColumn(Column("id", kPgInt4, 10));
    table->AddColumn(Column("Na\"me", kPgVarchar, 30));
    table->AddColumn(Column("born", kPgDate, 4));
    table->AddColumn(Column("amount", kPgNumeric, 10, 2));
    table->AddColumn(Column("fee", kPgMoney, 8));
    table->options.maxRows = 1;
    table->loaded = 1;
    return table;
}

std::unique_ptr<CIndexSegment> Segment(int32_t column, int32_t position, uint32_t dataType, bool lower = false) {
    auto segment = std::make_unique<CIndexSegment>();
    segment->segmentField = column;
    segment->segmentPosition = position;
    segment->dataType = dataType;
    segment->lowerCase = lower ? 1 : 0;
    return segment;
}

// The test fails if the call returns normally. An exception of any other type is not caught and
// escapes the test.
void ExpectThrows(const std::function<void()>& call, int32_t code) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.kind, 3u);
        EXPECT_EQ(error.code, code);
    }
}

TEST(ParameterList, OneEntryPerColumnSizedByType) {
    auto table = MixedTable();
    CFieldValueList& list = table->BuildParameterList();
    struct Expected {
        const char* name;
        const char* placeholder;
        int32_t capacity;
        uint32_t dataType;
    };
    const Expected expected[] = {
        {"id", "$0", 13, kDfNumeric},        {"Na\"me", "$1", 33, kDfAscii}, {"born", "$2", 42, kDfDate},
        {"amount", "$3", 14, kDfNumeric},    {"fee", "$4", 32, kDfAscii},
    };
    ASSERT_EQ(list.Size(), 5u);
    EXPECT_EQ(list.count, 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const CFieldValueBuffer& entry = list[i];
        EXPECT_STREQ(entry.columnName, expected[i].name);
        EXPECT_STREQ(entry.placeholder, expected[i].placeholder);
        EXPECT_EQ(entry.capacity, expected[i].capacity);
        EXPECT_EQ(entry.length, static_cast<uint32_t>(expected[i].capacity - 2));
        EXPECT_EQ(entry.dataType, expected[i].dataType);
        EXPECT_EQ(entry.columnPosition, i);
        EXPECT_EQ(entry.parameterIndex, -1);
        EXPECT_EQ(entry.parameterMode, static_cast<uint32_t>(kParamColumnValue));
        EXPECT_EQ(entry.rows, 1u);
        EXPECT_EQ(entry.selected, 1);
    }
    // A second call returns the same list without adding entries.
    EXPECT_EQ(&table->BuildParameterList(), &list);
    EXPECT_EQ(list.Size(), 5u);

    auto unloaded = MixedTable();
    unloaded->loaded = 0;
    // An unloaded table reports code 34 before any entry is added, which leaves the list empty.
    ExpectThrows([&] { unloaded->BuildParameterList(); }, 34);
    EXPECT_TRUE(unloaded->parameterList.Empty());  // nothing half built
}

TEST(IndexParameters, PlaceholdersAndKeyRoomPerSegment) {
    auto table = MixedTable();
    CDFIndex index;
    index.serverSegments.push_back(Segment(3, 0, kDfNumeric));
    index.serverSegments.push_back(Segment(1, 1, kDfAscii, true));
    index.serverSegments.push_back(Segment(2, 2, kDfDate));

    CFieldValueList* list = table->GetIndexParameterList(&index);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, index.keyParameters.get());
    ASSERT_EQ(list->Size(), 3u);
    // numeric(10,2): 10 + 2 + 2; varchar(30) and date: four bytes per character.
    const int32_t capacities[] = {16, 122, 18};
    const char* const names[] = {"amount", "Na\"me", "born"};
    const int32_t columns[] = {3, 1, 2};
    const uint32_t types[] = {kDfNumeric, kDfAscii, kDfDate};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CFieldValueBuffer& entry = (*list)[i];
        // Index placeholders count from $1, in segment order. The parameter index is the segment's
        // order and the column position comes from segmentField.
        EXPECT_EQ(entry.placeholder, "$" + std::to_string(i + 1));
        EXPECT_STREQ(entry.columnName, names[i]);
        EXPECT_EQ(entry.columnPosition, columns[i]);
        EXPECT_EQ(entry.parameterIndex, i);
        EXPECT_EQ(entry.parameterMode, static_cast<uint32_t>(kParamColumnValue));
        EXPECT_EQ(entry.dataType, types[i]);
        EXPECT_EQ(entry.typeOid, table->columns[columns[i]]->typeOid);
        EXPECT_EQ(entry.capacity, capacities[i]);
        // Lengths stay 0 until FillIndexParameters copies the keys in.
        EXPECT_EQ(entry.length, 0u);
    }
    EXPECT_EQ(table->GetIndexParameterList(&index), list);

    CDFIndex bad;
    bad.serverSegments.push_back(Segment(0, 0, kDfNumeric));
    // Field 5 is beyond the table's five columns (0 to 4). The call reports code 35 and keeps no
    // list on the index.
    bad.serverSegments.push_back(Segment(5, 1, kDfAscii));
    ExpectThrows([&] { table->GetIndexParameterList(&bad); }, 35);
    EXPECT_EQ(bad.keyParameters, nullptr);
    table->loaded = 0;
    // With the table unloaded the same bad index reports 34 rather than 35.
    ExpectThrows([&] { table->GetIndexParameterList(&bad); }, 34);
    EXPECT_EQ(table->GetIndexParameterList(nullptr), nullptr);
}

TEST(IndexParameters, FillCopiesKeysAndLowerCasesLowerSegments) {
    auto table = MixedTable();
    CDFIndex index;
    index.serverSegments.push_back(Segment(1, 0, kDfAscii, true));
    index.serverSegments.push_back(Segment(1, 1, kDfAscii, false));
    // The key mixes multi-byte UTF-8 letters. Ä and Ω are lower-cased and ß stays as it is, and
    // the byte length is unchanged.
    const std::string upper = "ÄRGER STRAßE Ω";
    index.serverSegments[0]->SetKey(upper.data(), static_cast<uint32_t>(upper.size()));
    index.serverSegments[1]->SetKey("MiXed", 5);

    table->FillIndexParameters(&index);  // builds the list on first use
    ASSERT_NE(index.keyParameters, nullptr);
    const std::string lower = "ärger straße ω";
    EXPECT_EQ(std::string(index.serverSegments[0]->key, index.serverSegments[0]->keyLength), lower);
    // The lower-cased key is rewritten in the segment itself, terminator included.
    EXPECT_EQ(index.serverSegments[0]->key[lower.size()], '\0');
    EXPECT_EQ(std::string((*index.keyParameters)[0].data, (*index.keyParameters)[0].length), lower);
    // The second segment is not marked lower-case, so its key is copied unchanged.
    EXPECT_EQ(std::string((*index.keyParameters)[1].data, (*index.keyParameters)[1].length), "MiXed");
    EXPECT_STREQ(index.serverSegments[1]->key, "MiXed");

    // A list that no longer matches the segments is left alone.
    index.serverSegments.push_back(Segment(0, 2, kDfNumeric, true));
    index.serverSegments[0]->SetKey("NEW", 3);
    table->FillIndexParameters(&index);
    EXPECT_STREQ(index.serverSegments[0]->key, "NEW");
    EXPECT_EQ(std::string((*index.keyParameters)[0].data), lower);
}

// Columns a, b and c, as the select list builder sees them.
std::unique_ptr<CTableDefinition> ThreeColumns() {
    auto table = std::make_unique<CTableDefinition>();
    table->AddColumn(Column("a", kPgInt4, 10));
    // The embedded quotes test how names are quoted: each " inside a name is doubled in the list.
    table->AddColumn(Column("Bee \"b\"", kPgVarchar, 5));
    table->AddColumn(Column("c", kPgDate, 4));
    table->options.maxRows = 1;
    table->loaded = 1;
    return table;
}

TEST(SelectList, FetchFlagsNameAndNumberTheColumns) {
    auto table = ThreeColumns();
    ByteBlock untouched;
    EXPECT_STREQ(table->GetSelectList(&untouched), "\"a\", \"Bee \"\"b\"\"\", \"c\"");
    // Without a column-fetch cache no statement bitmap is written.
    EXPECT_EQ(untouched.bytes, nullptr);  // no column-fetch cache: no bitmap
    for (int i = 0; i < 3; ++i) EXPECT_EQ(table->columns[i]->resultIndex, i);
    EXPECT_EQ(table->icfSelectList, 0);

    // The text is kept until something empties it.
    table->SetColumnSelected(1, 0);
    // The cached text is returned until selectList.Reset empties it, even though a fetch flag
    // changed.
    EXPECT_STREQ(table->GetSelectList(nullptr), "\"a\", \"Bee \"\"b\"\"\", \"c\"");
    table->selectList.Reset();
    EXPECT_STREQ(table->GetSelectList(nullptr), "\"a\", \"c\"");
    EXPECT_EQ(table->columns[0]->resultIndex, 0);
    // An unlisted column keeps its old resultIndex, while c moves up to 1.
    EXPECT_EQ(table->columns[1]->resultIndex, 1);  // not listed: kept
    EXPECT_EQ(table->columns[2]->resultIndex, 1);
}

TEST(SelectList, NoFlaggedColumnFetchesEveryColumn) {
    auto table = ThreeColumns();
    // With -1 no column is left flagged, and the builder then lists every column.
    table->SetColumnSelected(-1, 0);
    EXPECT_STREQ(table->GetSelectList(nullptr), "\"a\", \"Bee \"\"b\"\"\", \"c\"");
}

}  // namespace
