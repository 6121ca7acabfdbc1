// The driver's index array: ".int" index lines, segment expansion, indexes
// built from and matched to the server's, the primary index and the
// inverse-key kind a segment needs.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/record_by_handle.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"
#include "support/driver_file_builder.h"

namespace {

using kvx_test::BuildRuntime;
using Column = kvx_test::ColumnShape;

// One server index for Build to register with the table: its name, the DataFlex index number it is
// given, whether it is unique, and its columns by position in the column list.
struct ServerIndex {
    const char* name;
    int32_t number;
    uint8_t unique;
    std::vector<CServerIndexColumn> columns;  // column, position, descending, case-insensitive
};

// Each test starts from a fresh table definition and driver file; file_ is the file that NewFile
// creates for table_.
class DriverIndexTest : public kvx_test::DriverFileTest {
protected:
    void SetUp() override {
        kvx_test::DriverFileTest::SetUp();
        NewFile(&table_);
        // No primary key until a test sets one, so ChoosePrimaryIndex and MatchIndexesToServer
        // start from -1.
        file_->primaryKey = -1;
    }

    // Adds the columns, then hands each server index to table_ (which takes the heap object),
    // records which list position is the primary key, and only then builds the driver fields.
    void Build(const std::vector<Column>& columns, const std::vector<ServerIndex>& indexes = {},
               int32_t primaryKeyIndex = -1) {
        kvx_test::AddColumns(table_, columns);
        for (const ServerIndex& i : indexes) {
            auto* index = new CServerIndexDefinition;
            std::strcpy(index->name, i.name);
            index->dfIndexNumber = i.number;
            index->unique = i.unique;
            index->columns = i.columns;
            table_.AddServerIndex(index);
        }
        table_.primaryKeyIndex = primaryKeyIndex;
        BuildFields();
    }
    // The ".int" lines of one index: fields, then case and direction words
    // per segment ("" leaves the default).
    struct IntSegment {
        const char* field;
        const char* caseWord;
        const char* direction;
    };
    // Allocates index `number` with one segment per entry, then sets each segment by its 1-based
    // count: property 0 is the field-number text, 1 the case word and 2 the direction word. For
    // example {"2", "", "DESCENDING"} makes segment 1 read field 2 and descend, with the case left
    // at its default.
    void IntIndex(int32_t number, const std::vector<IntSegment>& segments) {
        AllocateIndexArray(file_, static_cast<int32_t>(segments.size()), number);
        for (size_t s = 0; s < segments.size(); ++s) {
            int32_t count = static_cast<int32_t>(s) + 1;
            SetIndexSegmentFromInt(file_, count, 0, segments[s].field, number);
            if (*segments[s].caseWord) SetIndexSegmentFromInt(file_, count, 1, segments[s].caseWord, number);
            if (*segments[s].direction) SetIndexSegmentFromInt(file_, count, 2, segments[s].direction, number);
        }
    }
    // Reads the expanded segments that RecomputeIndexes fills, where overlaps and field 0 are
    // already replaced by real fields.
    std::vector<int32_t> SegmentFields(int32_t index) const {
        std::vector<int32_t> fields;
        const CDriverIndex& i = file_->indexes[index];
        for (int32_t s = 0; s < i.numSegments; ++s) fields.push_back(i.segments[s].segmentField);
        return fields;
    }
    // Reads the segments as declared, before any expansion.
    std::vector<int32_t> Declared(int32_t index) const {
        std::vector<int32_t> fields;
        const CDriverIndex& i = file_->indexes[index];
        for (int32_t s = 0; s < i.numIndexSegments; ++s) fields.push_back(i.indexSegments[s].segmentField);
        return fields;
    }
    // The open of a table known only from the catalogue.
    void OpenFromCatalogue() {
        // ASSERT in a void helper only returns from it; the calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_NE(BuildIndexesFromServer(file_), nullptr);
        // A primary index is chosen only when the catalogue listed at least one index.
        if (file_->numServerIndexes > 0) file_->primaryIndex = ChoosePrimaryIndex(file_);
        ASSERT_EQ(RecomputeIndexes(file_), 0);
        ComputeFieldOffsets(file_, 0);
    }

    // The catalogue definition that Build fills and that file_ is built from.
    CTableDefinition table_;
};

// ---- ".int" index lines ----

TEST_F(DriverIndexTest, IntIndexLinesFillSegmentsAndMainIndexes) {
    // Field numbers are 1-based: field 1 is A, 2 is B, 3 is C.
    Build({{"A", kPgVarchar, 5}, {"B", kPgInt4, 11}, {"C", kPgDate, 4}});
    // Index 2 is B descending, then A case-insensitive; "ascending" is accepted as a direction
    // word.
    IntIndex(2, {{"2", "", "DESCENDING"}, {"1", "IGNORED", "ascending"}});
    // Allocating index 2 grows the array through index 1 as well.
    ASSERT_EQ(file_->numIndexes, 2);
    EXPECT_EQ(file_->indexes[1].nativeIndex, -1);  // grown entries have no server index
    EXPECT_EQ(file_->indexes[1].numIndexSegments, 0);
    const CDriverIndex& index = file_->indexes[2];
    EXPECT_EQ(Declared(2), (std::vector<int32_t>{2, 1}));
    // Direction 1 means descending and case 1 means case-insensitive ("IGNORED").
    EXPECT_EQ(index.indexSegments[0].segmentDirection, 1);
    EXPECT_EQ(index.indexSegments[1].segmentCase, 1);
    // numDescending counts descending segments; only B's descends.
    EXPECT_EQ(index.numDescending, 1);
    // B leads index 2, so that becomes its main index; C is in no index and keeps 0.
    EXPECT_EQ(file_->fields[2].fieldIndex, 2);
    EXPECT_EQ(file_->fields[3].fieldIndex, 0);
    EXPECT_TRUE(BuildRuntime::errors.empty());

    // One rejected ".int" value: segment count, property, text, the error it must raise and the
    // text the error reports.
    struct Bad {
        int32_t segment, property;
        const char* text;
        int32_t error;
        const char* reported;
    };
    // A field number past the three fields, a non-number, an unknown case word and an unknown
    // direction word each raise 4278 with the bad text; segment 3 of the two-segment index 2
    // raises 4281 and reports "2" instead.
    for (const Bad& b : std::vector<Bad>{{1, 0, "4", 4278, "4"},
                                         {1, 0, "x", 4278, "x"},
                                         {1, 1, "MAYBE", 4278, "MAYBE"},
                                         {1, 2, "UP", 4278, "UP"},
                                         {3, 0, "1", 4281, "2"}}) {
        // Cleared per case so that each value is seen to raise exactly one error.
        BuildRuntime::errors.clear();
        SetIndexSegmentFromInt(file_, b.segment, b.property, b.text, 2);
        ASSERT_EQ(BuildRuntime::errors.size(), 1u) << b.text;
        EXPECT_EQ(BuildRuntime::errors[0].number, b.error) << b.text;
        EXPECT_EQ(BuildRuntime::errors[0].text, b.reported) << b.text;
    }
}

TEST_F(DriverIndexTest, AllocateIndexArrayNeedsFieldsAndNoPendingError) {
    // Before Build the file has no fields, so nothing is allocated and error 77 is raised.
    AllocateIndexArray(file_, 1, 1);
    EXPECT_EQ(file_->indexes, nullptr);
    ASSERT_EQ(BuildRuntime::errors.size(), 1u);
    EXPECT_EQ(BuildRuntime::errors[0].number, 77);

    BuildRuntime::errors.clear();
    // With no pending error the allocation below can go ahead.
    BuildRuntime::pending = 0;
    Build({{"A", kPgVarchar, 5}});
    AllocateIndexArray(file_, 2, 1);
    // A freshly allocated segment reads field 1 until it is set.
    EXPECT_EQ(Declared(1), (std::vector<int32_t>{1, 1}));
    BuildRuntime::pending = 4278;
    AllocateIndexArray(file_, 3, 1);
    EXPECT_EQ(file_->indexes[1].numIndexSegments, 2);  // kept while an error is pending
}

TEST_F(DriverIndexTest, SegmentWordsSettleKindlessInverseKeyColumns) {
    // Once each inverse-key column is added to its base field, the fields are 1 A, 2 B and 3 C.
    Build({{"A", kPgVarchar, 5}, {"A_INV", kPgVarchar, 5}, {"B", kPgVarchar, 5}, {"B_INV", kPgVarchar, 5},
           {"C", kPgVarchar, 5}, {"C_INVD", kPgVarchar, 5}});
    // An unstated kind leaves the segment words to decide whether the column serves case,
    // direction or both.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[1], 1, "A_INV", kInverseKeyUnstated), 0);
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[2], 2, "B_INV", kInverseKeyUnstated), 0);
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[3], 3, "C_INVD", kInverseKeyDescending), 0);
    // A descends, while B and C are case-insensitive; C's kind is already stated as descending.
    IntIndex(1, {{"1", "", "DESCENDING"}, {"2", "IGNORED", ""}, {"3", "IGNORED", ""}});
    const CDriverField& a = file_->fields[1];
    // inverseKeyD, inverseKeyC and inverseKeyB hold the field's slot in inverseKeyColumns, or -1:
    // A's slot 0 settles as descending and not case-insensitive.
    EXPECT_EQ(a.inverseKeyD, 0);
    EXPECT_EQ(file_->inverseKeyColumns[0].inverseKey, 1);
    EXPECT_EQ(file_->inverseKeyColumns[0].caseSegment, 0);
    const CDriverField& b = file_->fields[2];
    // B's slot 1 settles as case-insensitive.
    EXPECT_EQ(b.inverseKeyC, 1);
    EXPECT_EQ(file_->inverseKeyColumns[1].caseSegment, 1);
    EXPECT_EQ(file_->inverseKeyColumns[1].inverseKey, 0);  // case-insensitive only: not descending
    EXPECT_EQ(file_->fields[3].inverseKeyC, -1);  // a stated kind stays
    EXPECT_EQ(file_->fields[3].inverseKeyD, 2);

    // IGNORED on a field whose column became descending makes it both.
    IntIndex(2, {{"1", "IGNORED", ""}});
    EXPECT_EQ(a.inverseKeyB, 0);
    EXPECT_EQ(a.inverseKeyD, -1);
    EXPECT_EQ(file_->inverseKeyColumns[0].caseSegment, 1);
    EXPECT_EQ(file_->inverseKeyColumns[0].inverseKey, 1);
}

// ---- expansion ----

TEST_F(DriverIndexTest, OverlapAndRowIdSegmentsExpand) {
    // Fields are 1 A, 2 B, 3 C, 4 OV and 5 K.
    Build({{"A", kPgVarchar, 2}, {"B", kPgVarchar, 2}, {"C", kPgVarchar, 2}, {"OV", kPgVarchar, 6},
           {"K", kPgInt4, 11}});
    CDriverField& overlap = file_->fields[4];
    // OV becomes an overlap over fields 1 through 3 with no column of its own.
    overlap.dataType = kDfOverlap;
    overlap.nativeField = -1;
    overlap.startOverlap = 1;
    overlap.endOverlap = 3;
    IntIndex(1, {{"5", "", ""}});
    // Index 2 is OV, case-insensitive and descending, followed by field 0.
    IntIndex(2, {{"4", "IGNORED", "DESCENDING"}, {"0", "", ""}});
    // Field 0 stands for the primary index's key, so with index 1 (on K) as primary, index 2
    // expands to {1, 2, 3, 5}.
    file_->primaryIndex = 1;
    ASSERT_EQ(RecomputeIndexes(file_), 0);
    EXPECT_EQ(SegmentFields(2), (std::vector<int32_t>{1, 2, 3, 5}));
    // The overlap's case and direction carry to each of its three subfields, while the K segment
    // that came from field 0 stays ascending.
    for (int32_t s = 0; s < 3; ++s) {
        EXPECT_EQ(file_->indexes[2].segments[s].segmentCase, 1);
        EXPECT_EQ(file_->indexes[2].segments[s].segmentDirection, 1);
    }
    EXPECT_EQ(file_->indexes[2].segments[3].segmentDirection, 0);
    // Writes over the key buffer that RecomputeIndexes set up for the K segment, so that buffer
    // must be at least 14 bytes.
    std::memset(file_->indexes[2].segments[3].keyBuffer, 'x', 14);  // K's buffer length + 2
    // For overlap 4 the subfield after 2 is 3, and after its last subfield 3 the answer is -1;
    // field 0 gives K (5) from the primary index, and a plain field gives itself.
    EXPECT_EQ(NextOverlapSubfield(file_, 4, 2), 3);
    EXPECT_EQ(NextOverlapSubfield(file_, 4, 3), -1);
    EXPECT_EQ(NextOverlapSubfield(file_, 0, 0), 5);
    EXPECT_EQ(NextOverlapSubfield(file_, 2, 0), 2);

    // Field 2 is in index 2 through the overlap; index 1 holds only K, and there is no index 3.
    EXPECT_EQ(IsFieldInIndex(file_, 2, 2, 1), 1);
    EXPECT_EQ(IsFieldInIndex(file_, 2, 4, 1), 1);  // the overlap is named by a segment
    EXPECT_EQ(IsFieldInIndex(file_, 1, 2, 1), 0);
    EXPECT_EQ(IsFieldInIndex(file_, 3, 2, 1), 0);
    // Looked up by handle: no record attached answers 0.
    file_->fileHandle = 9;
    EXPECT_EQ(IsFieldInIndex(file_, 2, 2, 0), 0);
    // Registering file_ as the record for handle 9 lets the lookup by handle find field 2 in index
    // 2.
    BuildRuntime::fileData = file_;
    EXPECT_EQ(IsFieldInIndex(file_, 2, 2, 0), 1);
}

TEST_F(DriverIndexTest, SegmentBeyondTheFieldsRaises4122) {
    Build({{"A", kPgVarchar, 2}, {"B", kPgVarchar, 2}});
    IntIndex(1, {{"1", "", ""}, {"2", "", ""}});
    // Segment 2 of index 1 now names a field past numFields.
    file_->numFields = 1;  // field 2 went away
    EXPECT_EQ(RecomputeIndexes(file_), -1);
    ASSERT_EQ(BuildRuntime::errors.size(), 1u);
    EXPECT_EQ(BuildRuntime::errors[0].number, 4122);
    // Restored so that later use of file_ sees both fields again.
    file_->numFields = 2;
}

TEST_F(DriverIndexTest, ResetRecnumIndexMakesIndexZero) {
    Build({{"recnum", kPgInt4, 11}, {"A", kPgVarchar, 2}});
    // Builds index 0 as a single segment on field 0 (recnum) with no server index behind it.
    ResetRecnumIndex(file_);
    ASSERT_NE(file_->indexes, nullptr);
    EXPECT_EQ(Declared(0), std::vector<int32_t>{0});
    EXPECT_EQ(file_->indexes[0].nativeIndex, -1);
    EXPECT_EQ(file_->indexes[0].numSegments, 1);
    ASSERT_EQ(RecomputeIndexes(file_), 0);
    // In index 0 itself, field 0 stays the recnum field rather than being expanded.
    EXPECT_EQ(SegmentFields(0), std::vector<int32_t>{0});
}

// ---- from the server ----

TEST_F(DriverIndexTest, RecnumTableTakesItsUniqueRecnumIndexAsIndexZero) {
    // recnum is field 0, NAME is field 1 and CODE is field 2; primaryKeyIndex 2 is the list
    // position of t_recnum, whose DataFlex number is 0.
    Build({{"recnum", kPgInt4, 11}, {"NAME", kPgVarchar, 10}, {"CODE", kPgInt4, 11}},
          {{"t_code", 2, 0, {{2, 0, 0, 0}}},
           {"t_name", 1, 1, {{1, 0, 1, 0}, {0, 1, 0, 0}}},
           {"t_recnum", 0, 1, {{0, 0, 0, 0}}}},
          2);
    OpenFromCatalogue();
    EXPECT_EQ(file_->primaryIndex, 0);
    // primaryKey takes the DataFlex number of the server index at primaryKeyIndex, here t_recnum's
    // 0.
    EXPECT_EQ(file_->primaryKey, 0);
    EXPECT_EQ(file_->primaryIndexNotUnique, 0);
    // numIndexes counts indexes 1 and 2; the recnum index is index 0, and nativeIndex is a
    // position in the server's list.
    EXPECT_EQ(file_->numIndexes, 2);
    EXPECT_STREQ(file_->indexes[0].nativeName, "t_recnum");
    EXPECT_EQ(file_->indexes[0].nativeIndex, 2);
    EXPECT_STREQ(file_->indexes[1].nativeName, "t_name");
    EXPECT_EQ(file_->indexes[1].nativeCreated, 1);
    EXPECT_EQ(SegmentFields(1), (std::vector<int32_t>{1, 0}));
    // A server index's direction does not carry over to a plain field.
    EXPECT_EQ(file_->indexes[1].segments[0].segmentDirection, 0);
    EXPECT_EQ(SegmentFields(2), std::vector<int32_t>{2});
    EXPECT_EQ(file_->fields[1].fieldIndex, 1);
    EXPECT_EQ(file_->fields[2].fieldIndex, 2);
    // The entry after the last index has no server index.
    EXPECT_EQ(file_->indexes[3].nativeIndex, -1);
}

TEST_F(DriverIndexTest, RecnumIndexThatIsNotUniqueIsFlagged) {
    // A recnum index keeps index 0 and stays primary even when it is not unique; it is only
    // flagged.
    Build({{"recnum", kPgInt4, 11}, {"A", kPgVarchar, 10}}, {{"t_recnum", 0, 0, {{0, 0, 0, 0}}}});
    OpenFromCatalogue();
    EXPECT_EQ(file_->primaryIndex, 0);
    EXPECT_EQ(file_->primaryIndexNotUnique, 1);
}

TEST_F(DriverIndexTest, WithoutRecnumThePrimaryIndexIsTheFirstUniqueOnNumbers) {
    // a_name is unique but on a varchar, so b_id (unique, on an integer, number 2) is chosen;
    // c_city is not unique.
    Build({{"NAME", kPgVarchar, 10}, {"ID", kPgInt4, 11}, {"CITY", kPgVarchar, 10}},
          {{"a_name", 1, 1, {{0, 0, 0, 0}}}, {"b_id", 2, 1, {{1, 0, 0, 0}}}, {"c_city", 3, 0, {{2, 0, 0, 0}}}});
    OpenFromCatalogue();
    EXPECT_EQ(file_->primaryIndex, 2);
    EXPECT_EQ(file_->primaryIndexNotUnique, 0);
    // No primaryKeyIndex was given, so primaryKey stays -1.
    EXPECT_EQ(file_->primaryKey, -1);
    // Field 0 stands for the primary index's key.
    EXPECT_EQ(NextOverlapSubfield(file_, 0, 0), 2);
}

// The primary key is numbered first: the unique index found first in the
// list is DataFlex index 2, not "its position + 1".
TEST_F(DriverIndexTest, PrimaryIndexIsTheDataFlexIndexOfTheUniqueServerIndex) {
    Build({{"NAME", kPgVarchar, 10}, {"ID", kPgInt4, 11}},
          {{"a_name", 2, 0, {{0, 0, 0, 0}}}, {"b_pkey", 1, 1, {{1, 0, 0, 0}}}}, 1);
    OpenFromCatalogue();
    EXPECT_EQ(file_->primaryIndex, 1);
    EXPECT_EQ(file_->primaryKey, 1);
    EXPECT_EQ(file_->primaryIndexNotUnique, 0);
}

TEST_F(DriverIndexTest, WithoutUniqueIndexesThePrimaryIndexFallsBackToOneAndIsFlagged) {
    // The only index is not unique: index 1 is used as the fallback.
    Build({{"NAME", kPgVarchar, 10}, {"ID", kPgInt4, 11}}, {{"a_name", 1, 0, {{0, 0, 0, 0}}}});
    OpenFromCatalogue();
    EXPECT_EQ(file_->primaryIndex, 1);
    EXPECT_EQ(file_->primaryIndexNotUnique, 1);
}

TEST_F(DriverIndexTest, MainIndexFollowsSegmentPositionAndDirection) {
    Build({{"A", kPgInt4, 11}, {"B", kPgInt4, 11}, {"C", kPgInt4, 11}},
          {{"i1", 1, 0, {{0, 0, 0, 0}, {1, 1, 0, 0}}},   // A, B
           {"i2", 2, 0, {{1, 0, 0, 0}}},                 // B first: takes B
           {"i3", 3, 0, {{0, 0, 0, 0}}},                 // A first in both: keeps 1
           {"i4", 4, 0, {{2, 0, 0, 0}, {0, 1, 0, 0}}}}); // C
    OpenFromCatalogue();
    // A field takes the first index it leads over one where it is a later segment; A leads i1 and
    // i3 and keeps 1, B is only second in i1 and so takes i2, and C takes i4.
    EXPECT_EQ(file_->fields[1].fieldIndex, 1);
    EXPECT_EQ(file_->fields[2].fieldIndex, 2);
    EXPECT_EQ(file_->fields[3].fieldIndex, 4);
}

TEST_F(DriverIndexTest, ServerIndexOnInverseKeyColumnsAndUnknownColumns) {
    // i_name is keyed on the inverse-key column NAME_INVB and then ID; i_x is keyed on X.
    Build({{"NAME", kPgVarchar, 10}, {"NAME_INVB", kPgVarchar, 10}, {"ID", kPgInt4, 11}, {"X", kPgInt4, 11}},
          {{"i_name", 1, 1, {{1, 0, 0, 0}, {2, 1, 0, 0}}}, {"i_x", 2, 0, {{3, 0, 0, 0}}}});
    // NAME_INVB is folded into NAME as the kind that is both descending and case-insensitive,
    // leaving the fields as 1 NAME, 2 ID and 3 X.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[1], 1, "NAME_INVB", kInverseKeyBoth), 0);
    // X is no field of the file (as if the ".int" file left it out).
    std::free(file_->fields[3].fieldName);
    file_->fields[3].fieldName = strdup("Y");
    OpenFromCatalogue();
    const CDriverIndex& byName = file_->indexes[1];
    // The segment on NAME_INVB is declared on NAME, descending and case-insensitive.
    EXPECT_EQ(Declared(1), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(byName.indexSegments[0].segmentDirection, 1);
    EXPECT_EQ(byName.indexSegments[0].segmentCase, 1);
    // X matches no field name, so i_x gets no declared segments.
    EXPECT_EQ(file_->indexes[2].numIndexSegments, 0);
}

// ---- matching ".int" indexes ----

TEST_F(DriverIndexTest, DeclaredIndexesMatchServerIndexes) {
    // The fourth entry of each column tuple marks a case-insensitive column, as with lower(NAME)
    // or citext.
    Build({{"NAME", kPgVarchar, 10},       // 0
           {"CODE", kPgInt4, 11},          // 1
           {"CI", kPgCitext, 16384},       // 2
           {"CITY", kPgVarchar, 10},       // 3
           {"CITY_INVD", kPgVarchar, 10}, // 4
           {"ID", kPgInt4, 11}},           // 5
          {{"x_desc", 1, 0, {{1, 0, 1, 0}, {5, 1, 0, 0}}},         // CODE DESC, ID
           {"x_lower", 2, 1, {{0, 0, 0, 1}}},                      // lower(NAME)
           {"x_citext", 3, 0, {{2, 0, 0, 1}}},                     // CI (citext)
           {"x_inv", 4, 0, {{4, 0, 0, 0}, {5, 1, 0, 0}}},          // CITY_INVD, ID
           {"x_other", 5, 1, {{5, 0, 0, 0}}},                      // ID
           {"x_named", 6, 0, {{3, 0, 1, 0}, {1, 1, 0, 0}}}},       // CITY DESC, CODE
          3);
    // CITY_INVD is folded into CITY as its descending column.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[4], 4, "CITY_INVD", kInverseKeyDescending), 0);
    // Fields now: 1 NAME, 2 CODE, 3 CI, 4 CITY, 5 ID.
    IntIndex(1, {{"2", "", "DESCENDING"}, {"5", "", ""}});
    IntIndex(2, {{"1", "IGNORED", ""}});
    IntIndex(3, {{"3", "IGNORED", ""}});
    IntIndex(4, {{"4", "", "DESCENDING"}, {"5", "", ""}});
    IntIndex(5, {{"5", "", ""}});
    file_->indexes[5].nativeName = strdup("IDX1");  // segments match x_other, the name does not
    // Index 6 has no segments of its own; they are to come from the server index found by name.
    AllocateIndexArray(file_, 0, 6);
    file_->indexes[6].nativeName = strdup("x_named");  // by name alone
    AllocateIndexArray(file_, 0, 7);
    IntIndex(7, {{"1", "", ""}});  // case-sensitive on NAME: lower(NAME) does not serve it

    // Expected matches: 1 to x_desc by segments, 2 to lower(NAME) for an IGNORED NAME, 3 to the
    // citext column, and 4 to CITY_INVD for a descending CITY; index 5 is left unmatched because
    // its stated name differs, 6 is matched by name, and 7 is unmatched.
    MatchIndexesToServer(file_);
    struct Want {
        int32_t index;
        int32_t nativeIndex;
    };
    for (const Want& w : std::vector<Want>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, -1}, {6, 5}, {7, -1}})
        EXPECT_EQ(file_->indexes[w.index].nativeIndex, w.nativeIndex) << w.index;
    EXPECT_STREQ(file_->indexes[2].nativeName, "x_lower");
    // primaryKeyIndex 3 is x_inv, whose DataFlex number is 4.
    EXPECT_EQ(file_->primaryKey, 4);
    // Index 6 takes x_named's columns as declared segments: CITY (4) descending, then CODE (2).
    EXPECT_EQ(Declared(6), (std::vector<int32_t>{4, 2}));
    EXPECT_EQ(file_->indexes[6].indexSegments[0].segmentDirection, 1);
    EXPECT_EQ(file_->indexes[6].numDescending, 1);
    EXPECT_EQ(file_->indexes[6].nativeCreated, 1);
    ASSERT_EQ(RecomputeIndexes(file_), 0);
    file_->primaryIndex = 2;
    // Returns the not-unique flag of the primary index: x_lower is unique and gives 0, x_inv is
    // not and gives 1.
    EXPECT_EQ(UpdatePrimaryIndexUniqueness(file_), 0);
    file_->primaryIndex = 4;
    EXPECT_EQ(UpdatePrimaryIndexUniqueness(file_), 1);
}

// ---- inverse-key kinds for DDL ----

TEST_F(DriverIndexTest, SegmentsClassifiedForPrimaryKeyColumns) {
    // Fields are 1 A (with the descending inverse-key column A_INVD) and 2 B.
    Build({{"A", kPgVarchar, 5}, {"A_INVD", kPgVarchar, 5}, {"B", kPgVarchar, 5}});
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[1], 1, "A_INVD", kInverseKeyDescending), 0);
    struct Case {
        int32_t field, caseFlag, direction, mode;
        bool asConstraint;
        int32_t want;
    };
    // Without a connection the citext test answers no.
    for (const Case& c : std::vector<Case>{{1, 1, 1, 1, true, 2},
                                           {1, 0, 1, 1, true, 1},
                                           {1, 1, 0, 1, true, 0},
                                           {1, 0, 0, 1, true, -1},
                                           {1, 1, 1, 1, false, 0},
                                           {1, 0, 1, 1, false, -1},
                                           {1, 1, 0, 1, false, 0},
                                           {1, 1, 1, 0, false, 1},   // has D
                                           {2, 1, 1, 0, false, -1},  // has nothing
                                           {9, 1, 1, 0, false, 2},   // no field
                                           {1, 0, 1, 0, false, 1},
                                           {2, 0, 1, 0, false, -1},
                                           {2, 1, 0, 0, false, 0},
                                           {2, 0, 0, 0, false, -1}}) {
        // The segment is built as case, direction and field, with no key buffer.
        CDriverSegment segment{c.caseFlag, c.direction, c.field, nullptr};
        EXPECT_EQ(ClassifyIndexForPrimaryKey(file_, c.field, &segment, c.mode, c.asConstraint), c.want)
            << c.field << " case " << c.caseFlag << " desc " << c.direction << " mode " << c.mode;
    }
}

}  // namespace
