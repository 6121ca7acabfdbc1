// The driver file record and its field array: fields built from server
// columns, ".int" descriptions merged in, inverse-key columns moved out,
// overlaps, empty and default values, and release after failures part-way.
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

// Fixture over the shared driver-file fixture, with a table definition that each test fills with
// columns. Field(k) indexes file_->fields directly, so field 0 is the slot a leading recnum column
// takes, and the table's fields start at 1.
class DriverFileTest : public kvx_test::DriverFileTest {
protected:
    // The base SetUp runs first; then the date format is reset to 2, the year-first form these
    // expectations use ("0001-01-01"), state_ is cleared, and a new file is made over table_.
    void SetUp() override {
        kvx_test::DriverFileTest::SetUp();
        BuildRuntime::dateFormat = 2;
        state_ = {};
        NewFile(&table_);
    }
    // Allocation failure is disarmed (-1) before the base teardown, so a test that stops early
    // with failure armed does not spoil the release of its file or the next test.
    void TearDown() override {
        SetDriverFileAllocationFailure(-1);
        kvx_test::DriverFileTest::TearDown();
    }

    // AddColumns only describes the server columns; Build also turns them into fields. The
    // failure-injection test uses AddColumns alone because it builds a fresh file on each pass.
    void AddColumns(const std::vector<Column>& columns) { kvx_test::AddColumns(table_, columns); }
    void Build(const std::vector<Column>& columns) {
        AddColumns(columns);
        BuildFields();
    }
    const CDriverField& Field(int32_t k) const { return file_->fields[k]; }

    // Server-side description the file's fields are built from; merges from ".int" values can
    // write lengths back into its columns.
    CTableDefinition table_;
};

// ---- fields from server columns ----

TEST_F(DriverFileTest, ColumnTypesGiveTheirLengthsAndBuffers) {
    // One row per server column: its shape, then the DataFlex type, precision, scale, field length
    // and buffer length it must get.
    struct Case {
        Column column;
        int32_t dataType, dfPrecision, dfScale, fieldLength, bufferLength;
    };
    // A number's buffer holds every value of its column, beyond the digits
    // the DataFlex field shows.
    const std::vector<Case> cases = {
        {{"n30_0", kPgNumeric, 30, 0}, kDfNumeric, 14, 0, 14, 32},
        {{"n30_4", kPgNumeric, 30, 4}, kDfNumeric, 22, 4, 22, 32},
        {{"n10_12", kPgNumeric, 10, 12}, kDfNumeric, 10, 8, 10, 12},
        {{"n8_2", kPgNumeric, 8, 2}, kDfNumeric, 8, 2, 8, 10},
        {{"i4", kPgInt4, 11, 0}, kDfNumeric, 11, 0, 11, 12},
        {{"f8", kPgFloat8, 24, 12}, kDfNumeric, 22, 8, 22, 26},
        {{"name", kPgVarchar, 20, 0}, kDfAscii, 20, 0, 20, 84},
        {{"born", kPgDate, 4, 0}, kDfDate, 6, 0, 6, 40},
        {{"stamp", kPgTimestamp, 23, 3}, kDfDateTime, 23, 3, 23, 40},
        {{"notes", kPgText, 16384, 0}, kDfText, 16384, 0, 16384, 65540},
        {{"blob", kPgBytea, 16384, 0}, kDfBinary, 16384, 0, 16384, 16385},
        {{"cash", kPgMoney, 30, 2}, kDfAscii, 30, 0, 30, 120},
    };
    // All rows go into one table, so case i becomes field i + 1.
    std::vector<Column> columns;
    for (const Case& c : cases) columns.push_back(c.column);
    Build(columns);

    // numFields counts only fields from 1 up. With no recnum column, field 0 stays an empty slot
    // with no name, no buffer and no inverse-key link.
    ASSERT_EQ(file_->numFields, static_cast<int32_t>(cases.size()));
    EXPECT_EQ(Field(0).fieldName, nullptr);
    EXPECT_EQ(Field(0).value, nullptr);
    EXPECT_EQ(Field(0).inverseKeyC, -1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Fields are numbered from 1 but nativeField is the 0-based server column index, hence i +
        // 1 against i.
        const CDriverField& f = Field(static_cast<int32_t>(i) + 1);
        SCOPED_TRACE(c.column.name);
        EXPECT_STREQ(f.fieldName, c.column.name);
        EXPECT_EQ(f.fieldNum, static_cast<int32_t>(i) + 1);
        EXPECT_EQ(f.nativeField, static_cast<int32_t>(i));
        EXPECT_EQ(f.dataType, c.dataType);
        EXPECT_EQ(f.dfPrecision, c.dfPrecision);
        EXPECT_EQ(f.dfScale, c.dfScale);
        EXPECT_EQ(f.fieldLength, c.fieldLength);
        EXPECT_EQ(f.bufferLength, c.bufferLength);
        ASSERT_NE(f.value, nullptr);
        // Writing bufferLength + 1 bytes checks that the buffer has one byte beyond bufferLength;
        // an overrun would show in the sanitizer build.
        std::memset(f.value, 'x', static_cast<size_t>(f.bufferLength) + 1);  // the whole buffer is there
        EXPECT_EQ(f.inverseKeyField, -1);
    }
}

// The three columns give numFields 2: the leading recnum column becomes field 0. "code" is field 1
// with native column 1, because recnum took column 0.
TEST_F(DriverFileTest, RecnumFirstColumnBecomesFieldZero) {
    Build({{"recnum", kPgInt8, 20, 0, "nextval('t_seq')", 0, 1},
           {"code", kPgInt4, 11, 0, nullptr, 0, 1},
           {"name", kPgVarchar, 10, 0, "'abc'"}});
    EXPECT_EQ(file_->numFields, 2);
    const CDriverField& recnum = Field(0);
    EXPECT_STREQ(recnum.fieldName, "recnum");
    EXPECT_EQ(recnum.fieldLength, 14);
    EXPECT_EQ(recnum.dfPrecision, 14);
    // recnum shows 14 digits but keeps a 20-long native length and a buffer of 22.
    EXPECT_EQ(recnum.bufferLength, 22);  // every int8, sign included
    EXPECT_EQ(recnum.nativeLength, 20);
    EXPECT_EQ(recnum.valueState, kValueSet);
    EXPECT_EQ(recnum.defaultIsExpression, 1);
    EXPECT_STREQ(recnum.defaultValue, "nextval('t_seq')");
    EXPECT_EQ(Field(1).fieldNum, 1);
    EXPECT_EQ(Field(1).nativeField, 1);
    // The serial column of a RECNUM table is no identity.
    EXPECT_EQ(Field(1).isIdentity, 0);
    // A quoted literal default is stored without its quotes and is not an expression; a
    // nextval(...) default stays an expression.
    EXPECT_STREQ(Field(2).defaultValue, "abc");
    EXPECT_EQ(Field(2).defaultIsExpression, 0);
}

// The same serial default that gave no identity in the RECNUM table marks field 1 as identity when
// the table has no recnum column.
TEST_F(DriverFileTest, SerialColumnOfTableWithoutRecnumIsIdentity) {
    Build({{"id", kPgInt4, 11, 0, "nextval('id_seq')", 0, 1}, {"name", kPgVarchar, 10, 0}});
    EXPECT_EQ(file_->numFields, 2);
    EXPECT_EQ(Field(1).isIdentity, 1);
    EXPECT_EQ(Field(1).defaultIsExpression, 1);
    EXPECT_EQ(Field(2).isIdentity, 0);
    EXPECT_EQ(Field(2).defaultValue, nullptr);
}

TEST_F(DriverFileTest, TableWithoutColumnsFailsWithCode72) {
    // With no columns the build returns -1, sets error 72 and leaves fields null, so nothing needs
    // freeing.
    EXPECT_EQ(BuildFieldArrayFromColumns(file_), -1);
    EXPECT_EQ(state_.lastErrorCode, 72);
    EXPECT_EQ(file_->fields, nullptr);
}

TEST_F(DriverFileTest, ComputedUpperCompanionsMoveToInverseKeyColumns) {
    // Only computed columns (the sixth member set to 1) whose name starts with an upper-case "U_"
    // are taken out as companions. U_ZIP is not computed and u_city2 is lower-case, so both stay
    // fields.
    Build({{"ID", kPgInt4, 11, 0},
           {"U_CITY", kPgVarchar, 20, 0, nullptr, 1},  // before its field
           {"NAME", kPgVarchar, 20, 0},
           {"U_NAME", kPgVarchar, 20, 0, nullptr, 1},
           {"CITY", kPgVarchar, 20, 0},
           {"U_ZIP", kPgVarchar, 5, 0, nullptr, 0},  // not computed: a field
           {"u_city2", kPgVarchar, 5, 0, nullptr, 1}});  // not "U_": a field
    // Seven columns less two companions give five fields, numbered 1..5 in column order with no
    // gaps.
    ASSERT_EQ(file_->numFields, 5);
    const char* names[] = {"ID", "NAME", "CITY", "U_ZIP", "u_city2"};
    for (int32_t k = 1; k <= 5; ++k) {
        EXPECT_STREQ(Field(k).fieldName, names[k - 1]);
        EXPECT_EQ(Field(k).fieldNum, k);
    }
    // Companions are stored in column order, so U_CITY is index 0 even though its owner CITY comes
    // later.
    ASSERT_EQ(file_->numInvKFields, 2);
    const CInverseKeyColumn& city = file_->inverseKeyColumns[0];
    const CInverseKeyColumn& name = file_->inverseKeyColumns[1];
    EXPECT_STREQ(city.invkName, "U_CITY");
    EXPECT_STREQ(name.invkName, "U_NAME");
    // The owner that followed its companion moved down with the others.
    EXPECT_EQ(city.invFromFieldNum, 3);
    EXPECT_EQ(name.invFromFieldNum, 2);
    EXPECT_EQ(city.nativeField, 1);
    EXPECT_EQ(name.nativeField, 3);
    EXPECT_EQ(name.caseSegment, 1);
    EXPECT_EQ(name.inverseKey, 0);
    EXPECT_EQ(name.isComputed, 1);
    // Each owner points at its companion by index: NAME (field 2) at 1 (U_NAME), CITY (field 3) at
    // 0 (U_CITY).
    EXPECT_EQ(Field(2).inverseKeyC, 1);
    EXPECT_EQ(Field(2).inverseKeyField, 1);
    EXPECT_EQ(Field(2).inverseKeyAssigned, 1);
    EXPECT_EQ(Field(3).inverseKeyC, 0);
}

// ---- inverse-key columns ----

TEST_F(DriverFileTest, InverseKeyColumnNeedsAFieldOfItsName) {
    Build({{"A", kPgVarchar, 5, 0}, {"B", kPgDate, 4, 0}, {"B_INVD", kPgNumeric, 8, 0}});
    CDriverField description{};
    // An unknown name returns 65535, raises 4278 with the name as its text, and adds nothing.
    EXPECT_EQ(AddInverseKeyColumn(file_, &description, 2, "NOPE_INVD", kInverseKeyDescending), 65535);
    EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{4278});
    EXPECT_EQ(BuildRuntime::errors[0].text, "NOPE_INVD");
    EXPECT_EQ(file_->numInvKFields, 0);
    // The failed call left nothing behind for the next one to trip over.
    EXPECT_EQ(AddInverseKeyColumn(file_, &description, 2, "b_invd", kInverseKeyDescending), 0);
    ASSERT_EQ(file_->numInvKFields, 1);
    EXPECT_STREQ(file_->inverseKeyColumns[0].invkName, "B_INVD");
    // The descending kind sets inverseKey but not caseSegment. Both the owning field and the
    // passed description get inverseKeyD 0, the new column's index, while the description's
    // inverseKeyC stays -1.
    EXPECT_EQ(file_->inverseKeyColumns[0].inverseKey, 1);
    EXPECT_EQ(file_->inverseKeyColumns[0].caseSegment, 0);
    EXPECT_EQ(Field(2).inverseKeyD, 0);
    EXPECT_EQ(description.inverseKeyD, 0);
    EXPECT_EQ(description.inverseKeyC, -1);
    EXPECT_EQ(file_->numFields, 2);
    // Attached already: nothing changes.
    EXPECT_EQ(AddInverseKeyColumn(file_, nullptr, 1, "B_INVD", kInverseKeyBoth), 0);
    EXPECT_EQ(file_->numInvKFields, 1);
}

TEST_F(DriverFileTest, InverseKeyOfADateIsNumericAndKindsSetTheirMembers) {
    Build({{"D", kPgDate, 4, 0}, {"D_INVB", kPgDate, 4, 0}, {"T", kPgVarchar, 5, 0}, {"T_INV", kPgVarchar, 5, 0}});
    // A companion of a date is stored as numeric. The "both" kind sets inverseKey and caseSegment
    // together, and links the owner through inverseKeyB.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[1], 1, "D_INVB", kInverseKeyBoth), 0);
    const CInverseKeyColumn& both = file_->inverseKeyColumns[0];
    EXPECT_EQ(both.dataType, kDfNumeric);
    EXPECT_EQ(both.inverseKey, 1);
    EXPECT_EQ(both.caseSegment, 1);
    EXPECT_EQ(Field(1).inverseKeyB, 0);
    // Removing D_INVB moved T from field 3 to 2, hence the 2. The unstated kind sets
    // inverseKeyField but leaves the field unassigned and without a case link.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[2], 2, "T_INV", kInverseKeyUnstated), 0);
    EXPECT_EQ(Field(2).inverseKeyField, 1);
    EXPECT_EQ(Field(2).inverseKeyAssigned, 0);
    EXPECT_EQ(Field(2).inverseKeyC, -1);
}

TEST_F(DriverFileTest, RemovedFieldRenumbersEveryReferenceAboveIt) {
    // Fields before the removal: A 1, A_INVD 2, B 3, C 4.
    Build({{"A", kPgVarchar, 5, 0}, {"A_INVD", kPgVarchar, 5, 0}, {"B", kPgInt4, 11, 0}, {"C", kPgInt4, 11, 0}});
    // References to C (field 4) and B (field 3) made before the removal.
    CDriverField related{};
    // A type of -1 leaves the column's own type, so this description only adds the relation on
    // field 4.
    related.dataType = -1;
    related.relatedFile = 7;
    related.relatedField = 2;
    ASSERT_EQ(DefineFieldFromIntValue(file_, &related, 4), 0);
    AddDynamicKeyField(file_, 3);
    AllocateIndexArray(file_, 2, 1);
    SetIndexSegmentFromInt(file_, 1, 0, "3", 1);
    SetIndexSegmentFromInt(file_, 2, 0, "1", 1);

    // Removing A_INVD (field 2) lowers every field number above 2 by one, wherever it is held: the
    // relation on C goes 4 to 3, the dynamic key field 3 to 2, and the index segment naming 3 to
    // 2. The segment naming field 1 is below the removal and keeps it.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[1], 1, "A_INVD", kInverseKeyDescending), 0);
    EXPECT_EQ(file_->numFields, 3);
    EXPECT_STREQ(Field(3).fieldName, "C");
    EXPECT_EQ(Field(3).fieldNum, 3);
    EXPECT_EQ(file_->relations[0].field, 3);
    EXPECT_EQ(file_->dynamicKeyFields[0], 2);
    EXPECT_EQ(file_->indexes[1].indexSegments[0].segmentField, 2);
    EXPECT_EQ(file_->indexes[1].indexSegments[1].segmentField, 1);
    EXPECT_EQ(file_->inverseKeyColumns[0].invFromFieldNum, 1);
}

// ---- ".int" descriptions ----

CDriverField Description() {
    // dataType -1 marks a description with no type of its own; the rows with -1 in
    // IntLengthsFollowTheColumn keep the column's numeric or ASCII type.
    CDriverField d{};
    d.dataType = -1;
    return d;
}

TEST_F(DriverFileTest, IntLengthsFollowTheColumn) {
    Build({{"amount", kPgNumeric, 10, 2},
           {"name", kPgVarchar, 50, 0},
           {"short", kPgVarchar, 50, 0},
           {"memo", kPgText, 16384, 0},
           {"ci", kPgCitext, 16384, 0},
           {"when", kPgInt4, 11, 0}});
    struct Case {
        int32_t position;
        int32_t dataType, nativeLength, fieldLength;
        int32_t wantType, wantLength, wantBuffer;
    };
    // Worked case: nativeLength 4 on the numeric column gives 4 × 2 = 8 digits and a buffer of 12.
    // A 60 asked of a 50-long varchar is cut to 50.
    const std::vector<Case> cases = {
        {1, -1, 4, 0, kDfNumeric, 8, 12},      // two digits a record byte
        {2, -1, 0, 30, kDfAscii, 30, 124},     // shorter than the column
        {3, -1, 0, 60, kDfAscii, 50, 204},     // the column is shorter
        {4, kDfAscii, 0, 100, kDfAscii, 100, 404},  // text column takes the length
        {5, -1, 0, 200, kDfAscii, 200, 804},   // citext of at most 255 becomes ASCII
        {6, kDfDateTime, 0, 0, kDfDateTime, 23, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        CDriverField d = Description();
        d.dataType = c.dataType;
        d.nativeLength = c.nativeLength;
        d.fieldLength = c.fieldLength;
        ASSERT_EQ(DefineFieldFromIntValue(file_, &d, c.position), 0);
        const CDriverField& f = Field(c.position);
        EXPECT_EQ(f.dataType, c.wantType);
        EXPECT_EQ(f.fieldLength, c.wantLength);
        EXPECT_EQ(f.bufferLength, c.wantBuffer);
        // Checks that the buffer was reallocated to the new, larger bufferLength.
        std::memset(f.value, 'x', static_cast<size_t>(f.bufferLength) + 1);
    }
    // The merge writes the new length back into the server column: memo (column index 3) becomes
    // 100 and ci (index 4) 200.
    EXPECT_EQ(table_.columns[3]->length, 100u);
    EXPECT_EQ(table_.columns[4]->length, 200u);
}

TEST_F(DriverFileTest, IntOverlapIsInsertedAndPartialOverlapMoved) {
    Build({{"A", kPgVarchar, 4, 0}, {"B", kPgVarchar, 6, 0}, {"AB", kPgVarchar, 3, 0}});
    // Dynamic key field 2 (B) is there to show that inserting a field shifts such references.
    AddDynamicKeyField(file_, 2);
    CDriverField overlap = Description();
    overlap.fieldName = strdup("OV");
    overlap.dataType = kDfOverlap;
    overlap.startOverlap = 1;
    overlap.endOverlap = 2;
    // The overlap is inserted at position 2, so B and AB move up by one and the dynamic key field
    // follows B from 2 to 3.
    ASSERT_EQ(DefineFieldFromIntValue(file_, &overlap, 2), 0);
    // The call takes over the name and clears the description's pointer.
    EXPECT_EQ(overlap.fieldName, nullptr);
    ASSERT_EQ(file_->numFields, 4);
    EXPECT_STREQ(Field(2).fieldName, "OV");
    // An overlap has no server column (nativeField -1) and no buffer until ComputeOverlapLengths.
    EXPECT_EQ(Field(2).nativeField, -1);
    EXPECT_EQ(Field(2).bufferLength, 0);
    EXPECT_STREQ(Field(3).fieldName, "B");
    EXPECT_EQ(Field(3).fieldNum, 3);
    EXPECT_EQ(file_->dynamicKeyFields[0], 3);

    // A partial overlap has a column named like it, moved to its place.
    CDriverField partial = Description();
    partial.fieldName = const_cast<char*>("ab");
    partial.dataType = kDfOverlap;
    partial.partialOverlap = 1;
    partial.startOverlap = 1;
    partial.endOverlap = 3;
    partial.startOffSet = 2;
    // "ab" matches column AB case-insensitively. AB moves from field 4 to position 1, and A, OV
    // and B each move up one. OV's range start follows A from 1 to 2, and the dynamic key follows
    // B from 3 to 4.
    ASSERT_EQ(DefineFieldFromIntValue(file_, &partial, 1), 0);
    EXPECT_STREQ(Field(1).fieldName, "AB");
    EXPECT_EQ(Field(1).startOffSet, 2);
    EXPECT_EQ(Field(1).partialOverlap, 1);
    EXPECT_STREQ(Field(2).fieldName, "A");
    EXPECT_STREQ(Field(3).fieldName, "OV");
    EXPECT_EQ(Field(3).startOverlap, 2);  // the overlap's range followed the move
    EXPECT_EQ(file_->dynamicKeyFields[0], 4);

    partial.fieldName = const_cast<char*>("MISSING");
    // A partial overlap whose name matches no column fails with 25000 and the name in the message.
    EXPECT_EQ(DefineFieldFromIntValue(file_, &partial, 1), -1);
    ASSERT_EQ(BuildRuntime::errors.size(), 1u);
    EXPECT_EQ(BuildRuntime::errors[0].number, 25000);
    EXPECT_EQ(BuildRuntime::errors[0].text, "Invalid Intermediate File Value : MISSING");
}

TEST_F(DriverFileTest, IntRelationsKeepRoomForOneMore) {
    Build({{"A", kPgInt4, 11, 0}, {"B", kPgInt4, 11, 0}});
    for (int32_t k = 1; k <= 2; ++k) {
        CDriverField d = Description();
        d.relatedFile = 10 + k;
        d.relatedField = k;
        ASSERT_EQ(DefineFieldFromIntValue(file_, &d, k), 0);
    }
    // Each description with a related file adds one relation. The array has one more zeroed entry
    // past numRelations.
    ASSERT_EQ(file_->numRelations, 2);
    EXPECT_EQ(file_->relations[1].field, 2);
    EXPECT_EQ(file_->relations[1].relatedFile, 12);
    EXPECT_EQ(file_->relations[2].relatedFile, 0);  // the spare entry
    EXPECT_EQ(Field(2).relatedField, 2);
}

TEST_F(DriverFileTest, IntPositionBeyondTheFieldsIsRefused) {
    Build({{"A", kPgInt4, 11, 0}});
    CDriverField d = Description();
    // With one field, position 2 is refused with 25000 rather than appended.
    EXPECT_EQ(DefineFieldFromIntValue(file_, &d, 2), -1);
    EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{25000});
}

// ---- overlaps and offsets ----

TEST_F(DriverFileTest, OverlapLengthsAndRecordOffsets) {
    Build({{"A", kPgVarchar, 4, 0}, {"N", kPgNumeric, 6, 0}, {"D", kPgDate, 4, 0}, {"B", kPgVarchar, 5, 0}});
    // Overlaps behind the fields: whole A..D, and the middle of A..B.
    CDriverField whole = Description();
    whole.dataType = kDfOverlap;
    whole.startOverlap = 1;
    whole.endOverlap = 3;
    ASSERT_EQ(DefineFieldFromIntValue(file_, &whole, 5), 0);
    CDriverField part = Description();
    part.dataType = kDfOverlap;
    part.startOverlap = 1;
    part.endOverlap = 4;
    part.startOffSet = 3;
    part.endOffSet = 2;
    ASSERT_EQ(DefineFieldFromIntValue(file_, &part, 6), 0);

    // Offsets start at 1 and add each field's record bytes: A at 1, N at 1 + 4 = 5, D at 5 + 3 =
    // 8, B at 8 + 3 = 11. recordLength is 4 + 3 + 3 + 5 = 15. An overlap starts at its first
    // field's offset plus startOffSet - 1, so 1 for overlap 5 and 1 + 3 - 1 = 3 for overlap 6.
    ASSERT_EQ(ComputeFieldOffsets(file_, 0), 0);
    EXPECT_EQ(Field(1).offset, 1);
    EXPECT_EQ(Field(2).offset, 5);   // A takes 4 bytes
    EXPECT_EQ(Field(3).offset, 8);   // N: 6 digits in 3 bytes
    EXPECT_EQ(Field(4).offset, 11);  // D: 3 bytes
    EXPECT_EQ(file_->recordLength, 15);
    EXPECT_EQ(Field(5).offset, 1);
    EXPECT_EQ(Field(6).offset, 3);

    ASSERT_EQ(ComputeOverlapLengths(file_), 0);
    // The whole overlap is 4 + 3 + 3 = 10 bytes. The partial one covers offsets 3..12, which is
    // also 10 bytes.
    EXPECT_EQ(Field(5).fieldLength, 4 + 3 + 3);
    // The buffer is the sum of its members' buffers: A's 20 plus one, N's 8 and D's 40.
    EXPECT_EQ(Field(5).bufferLength, (20 + 1) + 8 + 40);
    EXPECT_EQ(Field(6).fieldLength, 4 + 3 + 3 + 2 + 1 - 3);
    // The partial overlap's buffer must allow two bytes beyond bufferLength.
    std::memset(Field(6).value, 'x', static_cast<size_t>(Field(6).bufferLength) + 2);

    // The ranges worked out again from the offsets give the same overlaps.
    ComputeOverlapRanges(file_);
    EXPECT_EQ(Field(5).startOverlap, 1);
    EXPECT_EQ(Field(5).endOverlap, 3);
    EXPECT_EQ(Field(5).startOffSet, 0);
    EXPECT_EQ(Field(5).endOffSet, 0);
    EXPECT_EQ(Field(6).startOverlap, 1);
    EXPECT_EQ(Field(6).startOffSet, 3);
    EXPECT_EQ(Field(6).endOverlap, 4);
    EXPECT_EQ(Field(6).endOffSet, 2);
}

TEST_F(DriverFileTest, FieldsOverlapByTheirRanges) {
    Build({{"A", kPgInt4, 1, 0}, {"B", kPgInt4, 1, 0}, {"C", kPgInt4, 1, 0}, {"D", kPgInt4, 1, 0},
           {"E", kPgInt4, 1, 0}, {"F", kPgInt4, 1, 0}, {"G", kPgInt4, 1, 0}, {"O1", kPgInt4, 1, 0},
           {"O2", kPgInt4, 1, 0}, {"O3", kPgInt4, 1, 0}});
    // Fields 8..10 are turned into overlaps in place: 8 covers 2..5, 9 covers 3..4, 10 covers
    // 4..7.
    auto makeOverlap = [&](int32_t k, int32_t s, int32_t e) {
        file_->fields[k].dataType = kDfOverlap;
        file_->fields[k].startOverlap = s;
        file_->fields[k].endOverlap = e;
    };
    makeOverlap(8, 2, 5);
    makeOverlap(9, 3, 4);
    makeOverlap(10, 4, 7);
    struct Case {
        int32_t a, b, want;
    };
    // In these cases an overlap lying wholly inside another (9 in 8) does not count, whichever is
    // given first. Ranges that share fields do (8 with 10, 9 with 10), and so does a plain field
    // inside a range (3 in 8). Field 6 lies outside 8, and two plain fields never overlap.
    for (const Case& c : std::vector<Case>{{8, 9, 0}, {9, 8, 0}, {8, 10, 1}, {8, 3, 1}, {3, 8, 1}, {8, 6, 0},
                                           {1, 2, 0}, {9, 10, 1}}) {
        EXPECT_EQ(FieldsOverlap(file_, c.a, c.b), c.want) << c.a << " " << c.b;
    }
}

// ---- empty and default values ----

TEST_F(DriverFileTest, EmptyValuesByType) {
    struct Case {
        int32_t dataType;
        const char* text;
        int32_t dateStyle;
        int32_t want;
    };
    // A single space is empty but two spaces are not; "0" and "0.00" are empty but "0.0" and
    // "0.000" are not. The empty date follows the style: year-first under 2, month-first under 0.
    // Binary and overlap values are never empty.
    const std::vector<Case> cases = {
        {kDfAscii, "", 2, 1}, {kDfAscii, " ", 2, 1}, {kDfAscii, "a", 2, 0}, {kDfAscii, "  ", 2, 0},
        {kDfText, " ", 2, 1}, {kDfNumeric, "0", 2, 1}, {kDfNumeric, "0.00", 2, 1}, {kDfNumeric, "0.0", 2, 0},
        {kDfNumeric, "\x10", 2, 0}, {kDfNumeric, "0.000", 2, 0}, {kDfNumeric, "1", 2, 0},
        {kDfDate, "0001-01-01", 2, 1}, {kDfDate, "01-01-0001", 2, 0}, {kDfDate, "01-01-0001", 0, 1},
        {kDfDateTime, "0001-01-01 00:00:00", 2, 1}, {kDfDate, "2020-01-0", 2, 1}, {kDfDate, "2020-01-01", 2, 0},
        {kDfBinary, "", 2, 0}, {kDfOverlap, "", 2, 0},
    };
    for (const Case& c : cases) {
        CDriverField field{};
        field.dataType = c.dataType;
        // The fake login's DateStyle is set per row before the check.
        api_.SetDateStyle(c.dateStyle);
        EXPECT_EQ(IsEmptyFieldValue(&api_, &field, c.text, static_cast<int32_t>(std::strlen(c.text))), c.want)
            << c.dataType << " '" << c.text << "' " << c.dateStyle;
    }
}

TEST_F(DriverFileTest, DefaultsOfANewRecord) {
    Build({{"n", kPgNumeric, 6, 0, "42"},
           {"d", kPgDate, 4, 0, "'2023-01-05'"},
           {"s", kPgVarchar, 3, 0, "now()"},
           {"e", kPgDate, 4, 0},
           {"t", kPgVarchar, 3, 0}});
    api_.SetDateStyle(0);
    // The return is the length of the value written. The quoted date default is written in the
    // login's style 0 as "01-05-2023" and marks the field set and changed.
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[1], 1), 2);
    EXPECT_STREQ(Field(1).value, "42");
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[2], 1), 10);
    EXPECT_STREQ(Field(2).value, "01-05-2023");
    EXPECT_EQ(Field(2).changed, 1);
    EXPECT_EQ(Field(2).valueState, kValueSet);
    // An expression default such as now() writes no value. The field becomes stale and its notNull
    // flag is cleared.
    file_->fields[3].notNull = 1;
    ApplyFieldDefault(&api_, &file_->fields[3], 1);
    EXPECT_EQ(Field(3).valueState, kValueStale);
    EXPECT_EQ(Field(3).notNull, 0);
    EXPECT_EQ(Field(3).changed, 0);
    // A date with no default gets the empty date in the current style: month-first under 0,
    // year-first once the style is 2.
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[4], 1), 10);
    EXPECT_STREQ(Field(4).value, "01-01-0001");
    api_.SetDateStyle(2);
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[4], 0), 10);
    EXPECT_STREQ(Field(4).value, "0001-01-01");
    // With 0 as the last argument the default is not used, even where one exists: field 1 gets
    // "0", not "42".
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[1], 0), 1);
    EXPECT_STREQ(Field(1).value, "0");
    // A varchar with no default gets a single space.
    EXPECT_EQ(ApplyFieldDefault(&api_, &file_->fields[5], 1), 1);
    EXPECT_STREQ(Field(5).value, " ");
}

TEST_F(DriverFileTest, ClearEmptyFieldValuesAfterAStaticFind) {
    Build({{"a", kPgVarchar, 5, 0}, {"n", kPgNumeric, 6, 2}, {"d", kPgTimestamp, 23, 3}, {"k", kPgVarchar, 5, 0},
           {"x", kPgVarchar, 5, 0}, {"x_inv", kPgVarchar, 5, 0}});
    // After x_inv is removed the fields are a, n, d, k, x, so x is field 5.
    ASSERT_EQ(AddInverseKeyColumn(file_, &file_->fields[5], 5, "x_inv", kInverseKeyUpper), 0);
    auto set = [&](int32_t k, const char* text) {
        CDriverField& f = file_->fields[k];
        std::strcpy(f.value, text);
        f.valueLength = static_cast<int32_t>(std::strlen(text));
        f.valueState = kValueSet;
        f.notNull = 1;
        f.changed = 1;
    };
    set(1, " ");
    set(2, "0.00");
    set(3, "2020-02-03 10:11:12");
    set(4, "key");
    set(5, "ABC");
    // x holds "ABC", which is not empty by type, but being deselected clears it and its upper-case
    // companion too.
    file_->fields[5].deselected = 1;
    file_->fields[1].lobBuffer = NewLobBuffer();
    std::strcpy(file_->inverseKeyColumns[0].value, "abc");
    file_->inverseKeyColumns[0].valueLength = 3;

    // Empty-looking " " and "0.00" are cleared to "", marked empty and not null, and field 1's lob
    // buffer is released. The timestamp is cut to its 10-character date. The non-empty k keeps its
    // value and notNull but loses its changed mark.
    EXPECT_EQ(ClearEmptyFieldValues(file_), 0);
    for (int32_t k : {1, 2, 5}) {
        EXPECT_STREQ(Field(k).value, "") << k;
        EXPECT_EQ(Field(k).valueState, kValueEmpty) << k;
        EXPECT_EQ(Field(k).notNull, 0) << k;
    }
    EXPECT_EQ(Field(1).lobBuffer, nullptr);
    EXPECT_STREQ(Field(3).value, "2020-02-03");
    EXPECT_EQ(Field(3).valueLength, 10);
    EXPECT_STREQ(Field(4).value, "key");
    EXPECT_EQ(Field(4).changed, 0);
    EXPECT_EQ(Field(4).notNull, 1);
    EXPECT_STREQ(file_->inverseKeyColumns[0].value, "");

    // A day before Christ keeps its era: cut to its first ten characters
    // it would read as the same day after Christ.
    set(3, "0044-03-15 10:11:12 BC");
    EXPECT_EQ(ClearEmptyFieldValues(file_), 0);
    EXPECT_STREQ(Field(3).value, "0044-03-15 10:11:12 BC");
    EXPECT_EQ(Field(3).valueState, kValueSet);
}

TEST_F(DriverFileTest, EmptyValueBecomesTheLegacyDefault) {
    Build({{"n", kPgNumeric, 6, 0}, {"d", kPgDate, 4, 0}, {"b", kPgBytea, 10, 0}, {"t", kPgTimestamp, 23, 3},
           {"s", kPgVarchar, 3, 0}});
    struct Case {
        int32_t field, dateFormat;
        const char* want;
    };
    // Field 2's empty date is "0001-01-01" under format 2 and under 0. Binary gets "0x0", and the
    // timestamp gets its full date and time.
    for (const Case& c : std::vector<Case>{{1, 2, "0"},
                                           {2, 2, "0001-01-01"},
                                           {2, 0, "0001-01-01"},
                                           {3, 2, "0x0"},
                                           {4, 2, "0001-01-01 00:00:00"},
                                           {4, 1, "0001-01-01 00:00:00"},
                                           {5, 2, " "}}) {
        BuildRuntime::dateFormat = c.dateFormat;
        SetFieldDefaultToEmptyValue(file_, &file_->fields[c.field]);
        EXPECT_STREQ(Field(c.field).defaultValue, c.want) << c.field << " " << c.dateFormat;
        EXPECT_EQ(Field(c.field).defaultIsExpression, 0);
    }
    EXPECT_TRUE(BuildRuntime::errors.empty());
    // Field 2 was set twice, but its change mark appears once.
    EXPECT_STREQ(Field(2).changeMarks, "|5");  // marked once
}

TEST_F(DriverFileTest, LegacyDefaultAttributeChecks) {
    Build({{"recnum", kPgInt4, 11, 0}, {"d", kPgDate, 4, 0}, {"s", kPgVarchar, 3, 0}});
    // Handle 5 is the file's handle. With BuildRuntime::fileData pointing at the file, the calls
    // below reach its fields by number.
    BuildRuntime::fileData = file_;
    file_->fileHandle = 5;
    // Field 0 is recnum, so its default is refused with 4099. With 0 as the last argument field 2
    // is refused with 4110, and an unreadable date with 4097 that leaves the old default alone.
    EXPECT_EQ(SetColumnLegacyDefault(5, 0, "1", 1), 4099);
    EXPECT_EQ(BuildRuntime::errors.back().text, "RECNUM default value cannot be changed");
    EXPECT_EQ(SetColumnLegacyDefault(5, 2, "x", 0), 4110);
    EXPECT_EQ(SetColumnLegacyDefault(5, 1, "1-1-1", 1), 4097);
    EXPECT_EQ(Field(1).defaultValue, nullptr);
    EXPECT_EQ(SetColumnLegacyDefault(5, 1, "current_date", 1), 0);
    EXPECT_EQ(Field(1).defaultIsExpression, 1);
    // Format 1 reads day first: "05/01/2023" is stored as the year-first literal "2023-01-05", not
    // as an expression.
    BuildRuntime::dateFormat = 1;
    EXPECT_EQ(SetColumnLegacyDefault(5, 1, "05/01/2023", 1), 0);
    EXPECT_STREQ(Field(1).defaultValue, "2023-01-05");
    EXPECT_EQ(Field(1).defaultIsExpression, 0);
    std::strcpy(file_->fields[2].changeMarks, "|-1");
    // Empty text clears the default without adding a change mark.
    EXPECT_EQ(SetColumnLegacyDefault(5, 2, "", 1), 0);
    EXPECT_EQ(Field(2).defaultValue, nullptr);
    EXPECT_STREQ(Field(2).changeMarks, "|-1");
    // With BuildRuntime::fileData cleared the same call returns 4099.
    BuildRuntime::fileData = nullptr;
    EXPECT_EQ(SetColumnLegacyDefault(5, 1, "x", 1), 4099);
}

// ---- blocks ----

TEST_F(DriverFileTest, AllocateZeroedResizesAndClears) {
    void* slot = nullptr;
    // Growing zeroes the whole block, not only the new part: the first 8 bytes were 0xff.
    ASSERT_EQ(AllocateZeroed(&slot, 8), 0);
    std::memset(slot, 0xff, 8);
    ASSERT_EQ(AllocateZeroed(&slot, 32), 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char*>(slot)[i], 0) << i;
    void* kept = slot;
    // Armed at 0, the next allocation fails. The call returns -1, leaves the old block in the slot
    // and sets error 10.
    SetDriverFileAllocationFailure(0);
    EXPECT_EQ(AllocateZeroed(&slot, 64), -1);
    EXPECT_EQ(slot, kept);
    EXPECT_EQ(state_.lastErrorCode, 10);
    // Size 0 releases the block and nulls the slot.
    EXPECT_EQ(AllocateZeroed(&slot, 0), 0);
    EXPECT_EQ(slot, nullptr);
}

// Every allocation of a full open (fields, companions, ".int" merges,
// overlaps, indexes) is made to fail in turn; whatever was built must go
// cleanly (the sanitizer build checks for leaks and double frees).
TEST_F(DriverFileTest, FailureAtEachAllocationLeavesAReleasableRecord) {
    // Only columns are added, because each pass builds its own file from table_. The columns
    // include a recnum column, a computed U_ companion, a descending companion for CITY and a
    // numeric field.
    AddColumns({{"recnum", kPgInt4, 11, 0, "nextval('s')"},
                {"NAME", kPgVarchar, 20, 0, "'x'"},
                {"U_NAME", kPgVarchar, 20, 0, nullptr, 1},
                {"CITY", kPgVarchar, 20, 0},
                {"CITY_INVD", kPgVarchar, 20, 0},
                {"N", kPgNumeric, 6, 0}});
    // A unique named index and a unique index numbered 0 give BuildIndexesFromServer and
    // ChoosePrimaryIndex both kinds to handle.
    auto* index = new CServerIndexDefinition;
    std::strcpy(index->name, "t_name");
    index->dfIndexNumber = 1;
    index->unique = 1;
    index->columns = {{1, 0, 0, 0}, {4, 1, 1, 0}};
    table_.AddServerIndex(index);
    auto* recnumIndex = new CServerIndexDefinition;
    std::strcpy(recnumIndex->name, "t_recnum");
    recnumIndex->dfIndexNumber = 0;
    recnumIndex->unique = 1;
    recnumIndex->columns = {{0, 0, 0, 0}};
    table_.AddServerIndex(recnumIndex);

    bool completed = false;
    // failAt grows until one whole pass succeeds. The bound of 200 keeps the loop finite if a pass
    // never completes.
    for (int32_t failAt = 0; failAt < 200 && !completed; ++failAt) {
        CDriverFile* file = AllocateDriverFile();
        ASSERT_NE(file, nullptr);
        file->dbms = &api_;
        file->tableDefinition = &table_;
        SetDriverFileAllocationFailure(failAt);
        // Each step runs only if every earlier one succeeded, so a failure at any allocation
        // leaves a file built up to that point.
        bool ok = BuildFieldArrayFromColumns(file) == 0;
        if (ok) file->hasRecnum = 1;
        // With recnum as field 0 and U_NAME removed, CITY is field 2; CITY_INVD then leaves, so N
        // becomes 3 and the overlap goes in at 4.
        ok = ok && AddInverseKeyColumn(file, &file->fields[2], 2, "CITY_INVD", kInverseKeyDescending) == 0;
        CDriverField overlap = Description();
        overlap.fieldName = strdup("OV");
        overlap.dataType = kDfOverlap;
        overlap.startOverlap = 1;
        overlap.endOverlap = 2;
        overlap.relatedFile = 3;
        overlap.textSegmentsUsed = overlap.textSegmentCount = 1;
        overlap.textSegments = static_cast<char*>(calloc(1, 40));
        ok = ok && DefineFieldFromIntValue(file, &overlap, 4) == 0;
        // On success the call has already cleared fieldName, so this free is then of a null
        // pointer.
        free(overlap.fieldName);
        free(overlap.textSegments);
        // A lob buffer on NAME checks that FreeDriverFile also releases lob buffers.
        if (ok) file->fields[1].lobBuffer = NewLobBuffer();
        ok = ok && ComputeFieldOffsets(file, 0) == 0 && ComputeOverlapLengths(file) == 0;
        ok = ok && BuildIndexesFromServer(file) != nullptr;
        if (ok) file->primaryIndex = ChoosePrimaryIndex(file);
        ok = ok && RecomputeIndexes(file) == 0;
        // Called even after a failure, so the release must cope with a dynamic key on a half-built
        // file.
        AddDynamicKeyField(file, 1);
        // Failure is disarmed before the check and the release, so FreeDriverFile's own work is
        // not made to fail.
        SetDriverFileAllocationFailure(-1);
        // A pass counts as complete only if the last, unchecked AddDynamicKeyField also took
        // effect.
        completed = ok && file->numDynamicKeyFields == 1;
        FreeDriverFile(file);
    }
    EXPECT_TRUE(completed);
}

}  // namespace
