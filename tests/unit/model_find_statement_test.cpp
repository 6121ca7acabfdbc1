// DataFlex indexes, their segments and the find statements they keep per
// find type.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::SplitLines;
using runtime_test::TempDir;

// Assertion lines written while an object lives, without their time stamps.
class AssertFile {
public:
    // Members are built in declaration order, so dir_ exists before env_ points KVX_ASSERT_FILE at
    // dfassert.tra inside it. The variable stays set for the lifetime of this object, so only
    // assertions raised in that span land in the file.
    AssertFile() : env_("KVX_ASSERT_FILE", dir_.File("dfassert.tra").c_str()) {}
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines = SplitLines(ReadFile(dir_.File("dfassert.tra")));
        for (std::string& line : lines) {
            // When both markers are found, the kept text runs from "ASSERT ERROR: " up to, but not
            // including, " in application". This drops the time stamp in front and the text after
            // it, so tests can compare whole lines.
            size_t start = line.find("ASSERT ERROR: ");
            size_t end = line.find(" in application");
            line = line.substr(start == std::string::npos ? 0 : start,
                               end == std::string::npos ? std::string::npos : end - start);
        }
        return lines;
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

TEST(FindStatement, KindOfEachFindType) {
    // The array is indexed by find type. kFindLT is 0, kFindGE is 3 (kind 4), kFindGT is 4 (kind
    // 5), kFindRefresh is 5 (kind 8), kFindFirst is 8 (kind 6) and kFindLast is 9 (kind 7). Types
    // 6 and 7 map to kind 0, and so does any type outside 0 to eFIND_TYPES-1.
    const uint32_t kinds[] = {1, 2, 3, 4, 5, 8, 0, 0, 6, 7};
    for (int32_t type = 0; type < eFIND_TYPES; ++type) EXPECT_EQ(StatementKindForFindType(type), kinds[type]) << type;
    EXPECT_EQ(StatementKindForFindType(-1), 0u);
    EXPECT_EQ(StatementKindForFindType(10), 0u);

    // Not found: 41 going back, 25 for EQ, 42 going on, none for the rest.
    const int32_t notFound[] = {41, 41, 25, 42, 42, 0, 0, 0, 42, 41};
    // Only the range ends are probed below. -1 gives 0, just as types 5 to 7 do.
    for (int32_t type = 0; type < eFIND_TYPES; ++type)
        EXPECT_EQ(NotFoundErrorForFindType(type), notFound[type]) << type;
    EXPECT_EQ(NotFoundErrorForFindType(-1), 0);

    CFindStatement statement;
    const int32_t types[] = {kFindNext, kFindRefresh, kFindFirst, kFindLast, kFindGE};
    // The kind is taken from the find type passed to each AddStatement, not from the slot. For
    // example, the second call passes kFindRefresh and its condition gets kind 8.
    const uint32_t expected[] = {0, 8, 6, 7, 4};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(statement.AddStatement("x", 1, 0, types[i]));
        EXPECT_EQ(statement.conditions[i].statementKind, expected[i]) << i;
    }
}

TEST(FindStatement, HoldsThirtyTwoConditionsAndReportsMore) {
    AssertFile asserts;
    CFindStatement statement;
    // Each condition gets a distinct text and a key parameter count of 32 - i. The last slot can
    // then be told apart from the rejected 33rd call.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(statement.AddStatement(("(k" + std::to_string(i) + ")").c_str(), 32 - i, 5, kFindGT));
    EXPECT_EQ(statement.count, 32);
    // The 33rd call fails, writes one assertion line and leaves both count and the last slot as
    // they were.
    EXPECT_FALSE(statement.AddStatement("(dropped)", 1, 1, kFindLT));
    EXPECT_EQ(statement.count, 32);
    EXPECT_STREQ(statement.conditions[31].condition, "(k31)");
    // Slot 31 was added with i = 31, so its key parameter count is 32 - 31 = 1. Its row count is 5
    // and its kind is kFindGT's 5.
    EXPECT_EQ(statement.conditions[31].keyParameterCount, 1u);
    EXPECT_EQ(statement.conditions[31].rowCount, 5u);
    EXPECT_EQ(statement.conditions[31].statementKind, 5u);
    std::vector<std::string> lines = asserts.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with start position 0 only matches at the beginning, so this checks that the line
    // starts with the prefix.
    EXPECT_EQ(lines[0].rfind("ASSERT ERROR: findstmt(", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": [count < kMaxConditions]"), std::string::npos) << lines[0];
}

TEST(FindStatement, ClearKeepsTheBitmapSizeZeroed) {
    CFindStatement statement;
    statement.SetSelectText("select \"a\" from \"s\".\"t\"");
    statement.SetOrder(" order by \"a\" limit 1");
    statement.columnBitmap.bytes = static_cast<uint8_t*>(std::malloc(2));
    statement.columnBitmap.length = 2;
    statement.columnBitmap.bytes[0] = 0x0F;
    statement.columnBitmap.bytes[1] = 0x01;
    for (int i = 0; i < 3; ++i) statement.AddStatement("(\"a\" > $1)", 1, 0, kFindGT);
    // next is set to a nonzero value so that Clear's reset to 0 can be observed.
    statement.next = 2;

    statement.Clear();
    EXPECT_EQ(statement.selectText, nullptr);
    EXPECT_EQ(statement.m_lpszOrder, nullptr);
    EXPECT_EQ(statement.count, 0);
    EXPECT_EQ(statement.next, 0);
    for (const FindCondition& entry : statement.conditions) {
        EXPECT_EQ(entry.condition, nullptr);
        EXPECT_EQ(entry.keyParameterCount, 0u);
        EXPECT_EQ(entry.statementKind, 0u);
    }
    // Clear zeroes the bitmap bytes but keeps their allocation and length. A statement that is
    // cleared and refilled then reuses the same bitmap size.
    ASSERT_EQ(statement.columnBitmap.length, 2u);
    EXPECT_EQ(statement.columnBitmap.bytes[0], 0);
    EXPECT_EQ(statement.columnBitmap.bytes[1], 0);
}

TEST(DFIndex, TenStatementsOnFirstUseAndAssertionOutsideThem) {
    AssertFile asserts;
    CDFIndex index;
    // No statements exist until the first GetFindStatement call, which creates all ten at once.
    EXPECT_TRUE(index.findStatements.empty());
    CFindStatement* last = index.GetFindStatement(kFindLast);
    ASSERT_EQ(index.findStatements.size(), 10u);
    EXPECT_EQ(last, &index.findStatements[9]);
    EXPECT_EQ(index.GetFindStatement(kFindLT), &index.findStatements[0]);
    // Types 10 and -1 both return null, and each writes the same assertion line. That is why two
    // identical lines are expected.
    EXPECT_EQ(index.GetFindStatement(10), nullptr);
    EXPECT_EQ(index.GetFindStatement(-1), nullptr);
    EXPECT_EQ(asserts.Lines(), (std::vector<std::string>(2, "ASSERT ERROR: dfindex(274) : [iPos >= 0 && iPos < eFIND_TYPES]")));
}

TEST(DFIndex, SegmentKeysHoldSixteenKilobytes) {
    CIndexSegment segment;
    std::string longest(CIndexSegment::kMaxKeyLength, 'k');
    segment.SetKey(longest.data(), static_cast<uint32_t>(longest.size()));
    EXPECT_EQ(segment.keyLength, CIndexSegment::kMaxKeyLength);
    // SetKey keeps at most kMaxKeyLength bytes and writes the terminator at key[kMaxKeyLength].
    // The buffer therefore holds one byte more than the longest key.
    EXPECT_EQ(segment.key[CIndexSegment::kMaxKeyLength], '\0');
    std::string tooLong = longest + "overflow";
    segment.SetKey(tooLong.data(), static_cast<uint32_t>(tooLong.size()));
    // A longer key is cut to kMaxKeyLength rather than rejected.
    EXPECT_EQ(segment.keyLength, CIndexSegment::kMaxKeyLength);

    segment.SetKey("abc", 3);
    segment.key[5] = 'z';  // beyond the key: not part of it
    CIndexSegment copy(segment);
    EXPECT_EQ(copy.keyLength, 3u);
    EXPECT_STREQ(copy.key, "abc");
    // The stray byte after the key is not copied: the copy holds only keyLength bytes and the
    // terminator.
    EXPECT_EQ(copy.key[5], '\0');
}

// An index with segments, keys, statements and key parameters, copied with
// its table definition; the copy outlives the source whole.
TEST(DFIndex, CopyThroughTheTableDefinitionIsDeep) {
    auto source = std::make_unique<CTableDefinition>();
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, "code");
    column->typeOid = kPgVarchar;
    column->length = 8;
    source->AddColumn(column);
    source->loaded = 1;

    auto* index = new CDFIndex;
    index->indexNum = 0;
    index->nativeIndex = 2;
    auto segment = std::make_unique<CIndexSegment>();
    segment->segmentField = 0;
    segment->lowerCase = 1;
    segment->typeOid = kPgVarchar;
    segment->SetKey("K1", 2);
    // The df segment is a separate copy, made before the server segment is moved into its vector.
    index->dfSegments.push_back(std::make_unique<CIndexSegment>(*segment));
    index->serverSegments.push_back(std::move(segment));
    CFindStatement* gt = index->GetFindStatement(kFindGT);
    gt->SetSelectText("select \"code\" from \"t\"");
    gt->SetOrder(" order by \"code\"");
    gt->AddStatement("(\"code\" > $1)", 1, 0, kFindGT);
    gt->columnBitmap.bytes = static_cast<uint8_t*>(std::calloc(1, 1));
    gt->columnBitmap.length = 1;
    gt->columnBitmap.bytes[0] = 1;
    source->AddDataFlexIndex(index);
    // The segment has lowerCase set, so filling the parameters rewrites its key "K1" to "k1" in
    // place. The copy below shows "k1" for that reason.
    source->FillIndexParameters(index);
    // currentRow is changed on the source so the test can show the copy does not carry it over.
    index->keyParameters->currentRow = 3;

    CTableDefinition copy(*source);
    // The source is destroyed before the copy is read. Any string, bitmap or list the two shared
    // would no longer be valid.
    source.reset();

    CDFIndex* copied = copy.GetDataFlexIndex(0);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->nativeIndex, 2);
    ASSERT_EQ(copied->ServerSegmentCount(), 1);
    ASSERT_EQ(copied->DFSegmentCount(), 1);
    EXPECT_STREQ(copied->serverSegments[0]->key, "k1");
    EXPECT_EQ(copied->serverSegments[0]->lowerCase, 1);
    CFindStatement* copiedGt = copied->GetFindStatement(kFindGT);
    EXPECT_STREQ(copiedGt->selectText, "select \"code\" from \"t\"");
    EXPECT_STREQ(copiedGt->m_lpszOrder, " order by \"code\"");
    EXPECT_EQ(copiedGt->count, 1);
    EXPECT_STREQ(copiedGt->conditions[0].condition, "(\"code\" > $1)");
    ASSERT_EQ(copiedGt->columnBitmap.length, 1u);
    EXPECT_EQ(copiedGt->columnBitmap.bytes[0], 1);
    ASSERT_NE(copied->keyParameters, nullptr);
    EXPECT_EQ(copied->keyParameters->Size(), 1u);
    EXPECT_EQ(copied->keyParameters->count, 1u);
    EXPECT_EQ(copied->keyParameters->currentRow, -1);  // a fresh list's
    EXPECT_STREQ((*copied->keyParameters)[0].data, "k1");
}

}  // namespace
