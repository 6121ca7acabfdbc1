// Field-by-field comparison of a table definition with one read back from
// its ".td" file (or rebuilt from it): every stored member, the reserved
// bytes of the options excepted, which the file never carries.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/table_definition.h"

namespace kvx_test {

// Segments of a DataFlex index: the key length is not stored.
inline void ExpectSameSegments(const std::vector<std::unique_ptr<CIndexSegment>>& a,
                               const std::vector<std::unique_ptr<CIndexSegment>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t s = 0; s < a.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(a[s]->segmentField, b[s]->segmentField);
        EXPECT_EQ(a[s]->segmentPosition, b[s]->segmentPosition);
        EXPECT_EQ(a[s]->segmentCase, b[s]->segmentCase);
        EXPECT_EQ(a[s]->lowerCase, b[s]->lowerCase);
        EXPECT_EQ(a[s]->segmentDirection, b[s]->segmentDirection);
        EXPECT_EQ(a[s]->dataType, b[s]->dataType);
        EXPECT_EQ(a[s]->typeOid, b[s]->typeOid);
        // SCOPED_TRACE(s) tags each failure with the segment's position, so a mismatch in the
        // third segment reports 2.
        EXPECT_EQ(b[s]->keyLength, 0u);
    }
}

// b is the definition read back: loaded, in column order. The reader derives
// a column's field number from the field definitions; linkedColumns compares
// it, for an a whose columns are linked to their fields as the open links them.
inline void ExpectSameDefinition(const CTableDefinition& a, const CTableDefinition& b, bool linkedColumns = false) {
    // Members are compared one by one, with EXPECT so that every differing member of one
    // definition is reported, not just the first.
    EXPECT_STREQ(a.tableName, b.tableName);
    EXPECT_STREQ(a.schemaName, b.schemaName);
    EXPECT_STREQ(a.tablespaceName, b.tablespaceName);
    EXPECT_EQ(a.relationKind, b.relationKind);
    EXPECT_EQ(a.reservedWord, b.reservedWord);
    EXPECT_EQ(a.noLock, b.noLock);
    EXPECT_EQ(a.primaryKeyIndex, b.primaryKeyIndex);
    EXPECT_EQ(a.sequenceColumn, b.sequenceColumn);
    // Only b must be marked loaded (1); a's flag is never compared, so a may be a definition that
    // was never loaded.
    EXPECT_EQ(b.loaded, 1);
    // The options are copied so that clearing the reserved bytes leaves the caller's definitions
    // untouched.
    CTableOptions oa = a.options, ob = b.options;
    // Only a's reserved bytes are zeroed (3, 2 and 3 bytes), so the comparison passes only when
    // the copy read back holds zeros there.
    std::memset(oa.reserved1, 0, 3), std::memset(oa.reserved2, 0, 2), std::memset(oa.reserved3, 0, 3);
    // A byte comparison of the whole struct covers every option member without naming each one.
    EXPECT_EQ(std::memcmp(&oa, &ob, sizeof(oa)), 0);

    // ASSERT ends this helper when the column counts differ, before the loop indexes past the
    // shorter list; the calling test itself goes on.
    ASSERT_EQ(a.ColumnCount(), b.ColumnCount());
    for (int32_t p = 0; p < a.ColumnCount(); ++p) {
        SCOPED_TRACE(a.columns[p]->name);
        const CColumnDefinition &x = *a.columns[p], &y = *b.columns[p];
        EXPECT_STREQ(x.name, y.name);
        EXPECT_EQ(x.hasDefault, y.hasDefault);
        // The default text is compared only when a has a default, so the text of a column without
        // one may differ freely.
        if (x.hasDefault) {
            EXPECT_STREQ(x.defaultText, y.defaultText);
        }
        EXPECT_EQ(x.typeOid, y.typeOid);
        EXPECT_EQ(x.serverTypeOid, y.serverTypeOid);
        EXPECT_STREQ(x.typeName, y.typeName);
        EXPECT_EQ(x.length, y.length);
        EXPECT_EQ(x.scale, y.scale);
        EXPECT_EQ(x.autonumber, y.autonumber);
        EXPECT_EQ(x.nullable, y.nullable);
        EXPECT_EQ(x.baseColumn, y.baseColumn);
        EXPECT_EQ(x.hasSequenceDefault, y.hasSequenceDefault);
        EXPECT_EQ(x.isComputed, y.isComputed);
        // The field number is compared only on request, because for an unlinked a it is not yet
        // derived.
        if (linkedColumns) {
            EXPECT_EQ(x.fieldNumber, y.fieldNumber);
        }
        // Since b is in column order, each column's resultIndex must equal its position: the third
        // column, p = 2, must hold 2.
        EXPECT_EQ(y.resultIndex, p);
    }
    // Server indexes are paired by position, not looked up by name, so the same indexes in another
    // order fail.
    ASSERT_EQ(a.ServerIndexCount(), b.ServerIndexCount());
    for (int32_t i = 0; i < a.ServerIndexCount(); ++i) {
        const CServerIndexDefinition &x = *a.serverIndexes[i], &y = *b.serverIndexes[i];
        SCOPED_TRACE(x.name);
        EXPECT_STREQ(x.name, y.name);
        EXPECT_EQ(x.unique, y.unique);
        EXPECT_EQ(x.dfIndexNumber, y.dfIndexNumber);
        EXPECT_EQ(x.isConstraint, y.isConstraint);
        EXPECT_STREQ(x.tablespaceName, y.tablespaceName);
        ASSERT_EQ(x.columns.size(), y.columns.size());
        for (size_t j = 0; j < x.columns.size(); ++j) {
            // The columns of an index are paired in order, each with its position, direction and
            // case flag.
            EXPECT_EQ(x.columns[j].column, y.columns[j].column);
            EXPECT_EQ(x.columns[j].position, y.columns[j].position);
            EXPECT_EQ(x.columns[j].descending, y.columns[j].descending);
            EXPECT_EQ(x.columns[j].caseInsensitive, y.columns[j].caseInsensitive);
        }
    }
    // Field definitions are paired by position too, every stored member compared, offsets and
    // overlap bounds included.
    ASSERT_EQ(a.FieldDefinitionCount(), b.FieldDefinitionCount());
    for (int32_t k = 0; k < a.FieldDefinitionCount(); ++k) {
        const CFieldDefinition &x = *a.fieldDefinitions[k], &y = *b.fieldDefinitions[k];
        SCOPED_TRACE(x.fieldName);
        EXPECT_STREQ(x.fieldName, y.fieldName);
        EXPECT_EQ(x.fieldNum, y.fieldNum);
        EXPECT_EQ(x.bufferLength, y.bufferLength);
        EXPECT_EQ(x.fieldLength, y.fieldLength);
        EXPECT_EQ(x.nativeLength, y.nativeLength);
        EXPECT_EQ(x.dataType, y.dataType);
        EXPECT_EQ(x.dfPrecision, y.dfPrecision);
        EXPECT_EQ(x.dfScale, y.dfScale);
        EXPECT_EQ(x.relatedFile, y.relatedFile);
        EXPECT_EQ(x.relatedField, y.relatedField);
        EXPECT_EQ(x.fieldIndex, y.fieldIndex);
        EXPECT_EQ(x.offset, y.offset);
        EXPECT_EQ(x.partialOverlap, y.partialOverlap);
        EXPECT_EQ(x.startOverlap, y.startOverlap);
        EXPECT_EQ(x.endOverlap, y.endOverlap);
        EXPECT_EQ(x.nullable, y.nullable);
        EXPECT_EQ(x.startOffSet, y.startOffSet);
        EXPECT_EQ(x.endOffSet, y.endOffSet);
        EXPECT_EQ(x.nativeField, y.nativeField);
        EXPECT_EQ(x.hasInverseKey, y.hasInverseKey);
        // All three inverse-key kinds are checked, each with its key and its column.
        for (int kind = 0; kind < 3; ++kind) {
            EXPECT_EQ(x.inverseKey[kind], y.inverseKey[kind]);
            EXPECT_EQ(x.inverseKeyColumn[kind], y.inverseKeyColumn[kind]);
        }
        EXPECT_EQ(x.isIdentity, y.isIdentity);
        EXPECT_EQ(x.isAutonumber, y.isAutonumber);
        EXPECT_EQ(x.isComputed, y.isComputed);
    }
    // Each DataFlex index is compared on both segment lists, so the keyLength rule above holds for
    // its DataFlex and its server segments alike.
    ASSERT_EQ(a.DataFlexIndexCount(), b.DataFlexIndexCount());
    for (int32_t k = 0; k < a.DataFlexIndexCount(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(a.dfIndexes[k]->indexNum, b.dfIndexes[k]->indexNum);
        EXPECT_EQ(a.dfIndexes[k]->nativeIndex, b.dfIndexes[k]->nativeIndex);
        ExpectSameSegments(a.dfIndexes[k]->dfSegments, b.dfIndexes[k]->dfSegments);
        ExpectSameSegments(a.dfIndexes[k]->serverSegments, b.dfIndexes[k]->serverSegments);
    }
}

}  // namespace kvx_test
