// One DataFlex field of an open file, and one server column that is no
// DataFlex field (an inverse-key column or a computed "U_" companion).
//
// Both live in malloc'd arrays of the file record that grow, shrink and move
// with realloc and memmove, so they are plain data: every owned member is a
// malloc'd block (or a CLobBuffer), and a zeroed entry is an empty one.
#pragma once
#include <cstdint>
#include <type_traits>

#include "model/driver_field_lob.h"

// Kinds of inverse-key column, numbered alike everywhere.
enum InverseKeyKind : int32_t {
    kInverseKeyUnstated = -1,  // ".int" INVERSE_KEY: the index segments settle it
    kInverseKeyUpper = 0,      // case-insensitive, "_INVC"
    kInverseKeyDescending = 1, // "_INVD"
    kInverseKeyBoth = 2,       // descending and case-insensitive, "_INVB"
};

// Values of CDriverField::valueState.
enum FieldValueState : int32_t {
    kValueEmpty = 0,
    kValueSet = 1,
    kValueInRowBuffer = 2,   // to be read from the current result row
    kValueStale = 3,         // not fetched, or supplied by the server at insert
    kValueServerPending = 4, // server-generated value to be read back
};

// Members that other code knows by a second name carry it in their comment
// ("elsewhere: ...").
struct CDriverField {
    int32_t fieldNum;
    char* fieldName;             // owned: the server column name
    char* value;                 // owned: bufferLength + 1 bytes, zero-terminated text
    CLobBuffer* lobBuffer;       // owned: pending large-object change
    int32_t bufferLength;        // capacity of value
    int32_t valueState;          // FieldValueState
    int32_t defaultIsExpression; // 1: defaultValue is a server expression
    char* defaultValue;          // owned: the column's default, none without one
    int32_t fieldLength;         // DataFlex length
    int32_t nativeLength;        // FIELD_NATIVE_LENGTH, or of the RECNUM column
    int32_t dataType;            // DataFlexType
    int32_t dfPrecision;         // digits (numeric), characters (ASCII, text, binary)
    int32_t dfScale;
    int32_t relatedFile;
    int32_t relatedField;
    int32_t fieldIndex;          // main index, 0 none
    int32_t offset;              // 1-based position in the DataFlex record
    int32_t changed;             // elsewhere: isChanged
    int32_t startOverlap;        // overlap: first field covered
    int32_t endOverlap;          // overlap: last field covered
    int32_t nullable;
    int32_t startOffSet;         // overlap: byte of the first field where it starts, 0 whole
    int32_t endOffSet;           // overlap: byte of the last field where it ends, 0 whole
    int32_t twoDigitYear;        // elsewhere: displayTwoDigitYear
    int32_t notNull;             // elsewhere: hasValue; 0 is NULL
    int32_t isComputed;
    int32_t valueLength;
    int32_t nativeField;         // server column position, -1 none (a pure overlap)
    int32_t nativeDataType;      // type OID, -25 for citext
    int32_t textSegmentsUsed;    // ".int" TEXT_NUMBER_SEGMENTS
    int32_t textSegmentCount;
    char* textSegments;          // owned: textSegmentCount entries of 40 bytes
    int32_t inverseKeyField;     // entry of the last inverse-key column attached, -1 none
    int32_t inverseKeyC;         // upper-case column entry, -1 none
    int32_t inverseKeyD;         // descending column entry, -1 none
    int32_t inverseKeyB;         // descending upper-case column entry, -1 none
    int32_t inverseKeyAssigned;  // a column of a stated kind was attached
    int32_t deselected;          // elsewhere: isDeselected
    int32_t keepTime;            // a date that keeps its time part; elsewhere: timeOn
    int32_t partialOverlap;
    char changeMarks[24];
    // Kept at transaction start, put back by a rollback.
    char* savedValue;            // owned
    int32_t savedValueLength;
    int32_t savedValueState;
    int32_t savedChanged;
    int32_t savedNotNull;
    CLobBuffer* savedLobBuffer;  // owned
    int32_t isIdentity;
    int32_t isAutonumber;        // elsewhere: isAutoNumber

    // Used by the entry points, attributes and structure edits.
    int32_t serverAppliesDefault;  // the server applies the default at insert
    char* newRecordDefault;        // owned: value of a new record, none without one
    int32_t newRecordDefaultLength;
    char* overrideValue;           // owned
    int32_t overrideValueLength;
    int32_t overrideValueCapacity;
    int32_t isDateTimeColumn;
    char* longValue;               // owned: value too long for the value buffer
    int32_t longValueLength;
    int32_t parameterNumber;       // in the last insert or update, -1 none
    int32_t esqlColumn;            // result column of embedded-SQL binding, -1 unbound
    // Bytes the last text read gave of a value longer than the field (0
    // none): a put of just those bytes hands the read back and changes
    // nothing.
    int32_t readGivenLength;
};

struct CInverseKeyColumn {
    char* invkName;          // owned: the column name
    char* value;             // owned: bufferLength + 1 bytes
    int32_t invFromFieldNum; // the field the column belongs to
    int32_t bufferLength;
    int32_t nativeField;     // server column position
    int32_t fieldIndex;
    int32_t fieldLength;
    int32_t valueLength;
    int32_t dataType;        // dates become numeric: their inverse value is a number
    int32_t nativeDataType;
    int32_t dfPrecision;
    int32_t dfScale;
    int32_t nullable;
    int32_t isComputed;      // computed on the server: never sent
    int32_t inverseKey;      // descending kind (1 or 2)
    int32_t caseSegment;     // upper-case kind (0 or 2)
    char changeMarks[20];
    // Used by the record changes and structure edits. The entry's place in
    // the list is its invkPosition.
    int32_t singleName;
    int32_t parameterNumber; // in the last insert or update, -1 none
};

// One relation of the file: a field and the file and field it relates to.
// Elsewhere: relatedFields.
struct CFieldRelation {
    int32_t field;
    int32_t relatedFile;
    int32_t relatedField;
};

static_assert(std::is_trivially_copyable_v<CDriverField> && std::is_standard_layout_v<CDriverField>);
static_assert(std::is_trivially_copyable_v<CInverseKeyColumn> && std::is_standard_layout_v<CInverseKeyColumn>);

// Releases every block the field owns and leaves it zeroed.
void ReleaseFieldBlocks(CDriverField& field);
