// What the two stages of the ".int" reader share: keyword numbers, number
// and word reading, and the error texts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbdk/int_reader.h"

namespace int_reader_detail {

// Numbers of the keywords that ReadIntLine knows.
enum IntKeyword : uint16_t {
    kDriverName = 1,
    kDatabaseName,
    kTableName,
    kServerName,
    kFileCompression,
    kFileMaxRecords,
    kFileMultiuser,
    kFileNumberFields,
    kFileNumberIndexes,
    kFilePhysicalName,
    kFileRecordLength,
    kFileRecordsUsed,
    kFileReuseDeleted,
    kFileTransaction,
    kFileType,
    kFieldIndex,
    kColumnIndex,
    kFieldLength,
    kFieldName,
    kColumnName,
    kFieldNumber,
    kFieldOffset,
    kFieldPrecision,
    kFieldRelatedField,
    kFieldRelatedFile,
    kFieldType,
    kColumnType,
    kIndexNumber,
    kIndexNumberSegments,
    kIndexType,
    kIndexName,
    kIndexSegmentCase,
    kIndexSegmentDirection,
    kIndexSegmentField,
    kKeywordCount = kIndexSegmentField,
};

// Numbers the field stage gives the other keywords it knows: 1000 plus the
// position in its list.
enum IntExtraKeyword : uint16_t {
    kFieldOverlapStart = 1001,
    kFieldOverlapOffsetStart,
    kFieldOverlapEnd,
    kFieldOverlapOffsetEnd,
    kFieldIdDataType,
    kPrimaryKey,
    kPrimaryKeyIndexNumber,
    kPrimaryIndex,
    kPrimaryIndexNumber,
    kAutoSystemFile,
    kAutoSystemField,
    kFetchMode,
    kFetchRecord,
    kTranslateOemToAnsi,
    kDisplayTwoDigitYear,
    kDisplayFieldMask,
    kOptimize,
    kSetMode,
    kFileFlags,
    kPageSize,
    kLogicalRecordLength,
    kIgnoreNullValues,
    kChangeNonUniqueToUnique,
    kUseNativeOptimization,
    kMaxRowsToQuery,
    kMaxQueryRows,
    kLocalCache,
    kRowCaching,
    kEpochYear,
    kTextNumberSegments,
    kTextSegment,
    kInverseKey,
    kInverseKeyD,
    kInverseKeyC,
    kInverseKeyB,
    kIndexNativeCreated,
    kIndexSegmentFlag,
    kPartialOverlap,
    kFieldAutoincrementType,
    kColumnAutonumberType,
    kFieldNativeType,
    kFieldNativeLength,
    kColumnNativeLength,
    kFieldNativeOffset,
    kExtraKeywordLast = kFieldNativeOffset,
};

// 1 to 34, or 0. Compared exactly, with case.
uint16_t KeywordNumber(const char* keyword);
// 1001 to 1044 for a keyword of the field stage's own list, else 0.
uint16_t ExtraKeywordNumber(const char* keyword);
// A word of the header stage.
bool IsHeaderKeyword(const char* keyword);

// How the value of a number line reads. ".int" files written for other
// drivers carry words where this reader wants numbers (FIELD_TYPE DATETIME):
// such text reads as 0, and a number followed by text as its leading digits,
// so that these files still open.
enum class IntNumberReading : uint8_t {
    kWhole,     // a decimal integer, leading blanks and a sign allowed, nothing after it
    kLeading,   // no digits at all (0), or digits with text after them (their number)
    kTooLarge,  // digits beyond 32 bits: refused, never cut to another number
};
IntNumberReading ReadIntNumber(const char* text, int32_t* value);
// The number of a number line. A value that is not a whole number is taken
// as ReadIntNumber reads it and a "WARNING: " trace line names the keyword
// and the value; false (nothing taken) for a number beyond 32 bits.
bool TakeIntNumber(const char* keyword, const char* value, int32_t* number);
// The runtime's comparison of ".int" words (YES, NO, USED ...); without the
// runtime, without regard to case.
bool SameWord(const char* text, const char* word);

// The errors of the reader, raised with DataFlex error 25000.
void ReportValueError(const char* value);
void ReportSequenceError(const char* keyword);
void ReportKeywordError(const char* keyword);
void ReportIndexDescriptionError();
// The error of a line that ReadIntLine could not take.
void ReportLineFault(IntLineFault fault, const char* keyword, const char* value);

}  // namespace int_reader_detail
