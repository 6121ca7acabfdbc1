// Second stage of the ".int" reader: field, inverse-key, index and table
// lines into the file record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dbdk/int_reader.h"
#include "dbdk/int_reader_internal.h"
#include "model/driver_file.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"

using namespace int_reader_detail;

namespace {

// Same value as kIntLineEnd: the result of a reading that a line ended, passed back by
// ParseIntFields.
constexpr uint16_t kStopped = 65535;
// Bytes of one text segment; TEXT_NUMBER_SEGMENTS allocates this many for each segment, zeroed.
constexpr size_t kTextSegmentSize = 40;

// Answer of one line: none to read the next one, else the result of the
// whole reading.
using LineResult = std::optional<uint16_t>;
// An empty optional: the line was handled, even when its error was reported, and the reading goes
// on.
const LineResult kGoOn = std::nullopt;

// Raising the error of a line and ending the reading.
LineResult StopWithValueError(const char* value) {
    ReportValueError(value);
    return kStopped;
}
LineResult StopWithSequenceError(const char* keyword) {
    ReportSequenceError(keyword);
    return kStopped;
}

// A failure of the table model's operations ends the reading; the open
// decides by the runtime's pending error, so one must be pending.
void EnsureFailureRaised(const char* value) {
    // Does nothing when the runtime already holds an error. Otherwise the driver state's last
    // error is raised again with its text (null when empty). Only when there is none is a value
    // error naming the line's value raised.
    if (HostGetLastError() != 0) return;
    DriverState* state = GetDriverState();
    if (state && state->lastErrorCode != 0)
        HostReportError(state->lastErrorCode, state->lastErrorText[0] ? state->lastErrorText : nullptr);
    else
        ReportValueError(value);
}

// A heap copy of value with its NUL, later released with free as the field and index names are.
// Null when CheckedMalloc fails, and the callers then stop the reading.
char* CopyValue(const char* value) {
    size_t size = std::strlen(value) + 1;
    void* block = nullptr;
    if (!CheckedMalloc(&block, size)) return nullptr;
    std::memcpy(block, value, size);
    return static_cast<char*>(block);
}

// Which part of the record a line fills, and whether its value is a number
// (the others carry names or words).
enum class LinePart { kNone, kField, kIndex, kTable };
struct LineKind {
    LinePart part;
    bool number;
};

// Any code not listed, including 0 for an unknown word, is kNone, which Line refuses as a keyword
// error.
LineKind KindOf(uint16_t code) {
    switch (code) {
    case kFieldNumber:
    case kFieldLength:
    case kFieldIndex:
    case kColumnIndex:
    case kFieldType:
    case kColumnType:
    case kFieldPrecision:
    case kFieldRelatedFile:
    case kFieldRelatedField:
    case kFieldOverlapStart:
    case kFieldOverlapEnd:
    case kFieldOverlapOffsetStart:
    case kFieldOverlapOffsetEnd:
    case kPartialOverlap:
    case kFieldAutoincrementType:
    case kColumnAutonumberType:
    case kFieldNativeLength:
    case kColumnNativeLength:
    case kTextNumberSegments: return {LinePart::kField, true};
    case kFieldName:
    case kColumnName:
    case kDisplayTwoDigitYear:
    case kDisplayFieldMask:
    case kTextSegment:
    case kInverseKey:
    case kInverseKeyD:
    case kInverseKeyC:
    case kInverseKeyB: return {LinePart::kField, false};
    case kIndexNumber:
    case kIndexNumberSegments:
    case kIndexSegmentField:
    case kIndexNativeCreated: return {LinePart::kIndex, true};
    case kIndexName:
    case kIndexSegmentCase:
    case kIndexSegmentDirection: return {LinePart::kIndex, false};
    case kPrimaryKey:
    case kPrimaryKeyIndexNumber:
    case kPrimaryIndex:
    case kPrimaryIndexNumber:
    case kAutoSystemFile:
    case kAutoSystemField:
    case kFetchMode:
    case kFetchRecord:
    case kTranslateOemToAnsi:
    case kMaxRowsToQuery:
    case kMaxQueryRows:
    case kEpochYear: return {LinePart::kTable, true};
    case kOptimize:
    case kSetMode:
    case kLocalCache:
    case kRowCaching: return {LinePart::kTable, false};
    default: return {LinePart::kNone, false};
    }
}

// Collects one field's lines in field_ and merges them at fieldNumber_ when the next FIELD_NUMBER,
// an INDEX_NUMBER or Finish comes. Tracks the current index and compares its declared segment
// count with its segment lines. The destructor releases the blocks of a field never stored.
class FieldStage {
public:
    explicit FieldStage(CDriverFile* file) : file_(file) { StartField(); }
    ~FieldStage() { ReleaseFieldBlocks(field_); }
    FieldStage(const FieldStage&) = delete;
    FieldStage& operator=(const FieldStage&) = delete;

    LineResult Line(uint16_t code, const char* keyword, const char* value);
    uint16_t Finish();

private:
    // Releases the blocks of the field collected so far and marks dataType, nativeField and the
    // four inverse-key numbers with -1 as not given.
    void StartField() {
        ReleaseFieldBlocks(field_);
        field_.dataType = -1;
        field_.nativeField = -1;
        field_.inverseKeyField = field_.inverseKeyC = field_.inverseKeyD = field_.inverseKeyB = -1;
    }
    // Merges the collected field into the array at the current number and
    // starts an empty one: 0, or the failure result (its error raised).
    uint16_t StoreField(const char* value) {
        // The collected field is reset whether or not the merge worked; a failure result is cut to
        // 16 bits and becomes the reading's answer.
        int32_t result = DefineFieldFromIntValue(file_, &field_, fieldNumber_);
        StartField();
        if (result == 0) return 0;
        EnsureFailureRaised(value);
        return static_cast<uint16_t>(result);
    }
    // Indexes are numbered from 1 here, so number n is valid for 1 <= n <= numIndexes once the
    // array exists.
    bool IndexExists() const {
        return indexNumber_ >= 1 && file_->indexes && indexNumber_ <= file_->numIndexes;
    }
    // The highest field number an overlap can cover: the fields, and the
    // one the overlap itself adds.
    int32_t LastCoverable() const { return file_->numFields + 1; }

    LineResult FieldLine(uint16_t code, const char* keyword, const char* value, bool number, int32_t n);
    LineResult IndexLine(uint16_t code, const char* keyword, const char* value, bool number, int32_t n);
    LineResult TableLine(uint16_t code, const char* value, bool number, int32_t n);

    CDriverFile* file_;
    CDriverField field_{};
    // 0 while no FIELD_NUMBER is open, either before the first one or after an INDEX_NUMBER;
    // file-level lines such as DISPLAY_TWO_DIGIT_YEAR then go to the file.
    int32_t fieldNumber_ = 0;
    int32_t indexNumber_ = 0;
    // declaredSegments_ comes from INDEX_NUMBER_SEGMENTS and segmentLines_ counts the
    // INDEX_SEGMENT_FIELD lines of the current index; INDEX_NUMBER and Finish compare the two.
    int32_t declaredSegments_ = 0;
    int32_t segmentLines_ = 0;
};

LineResult FieldStage::Line(uint16_t code, const char* keyword, const char* value) {
    const LineKind kind = KindOf(code);
    // number: the value of a number line was taken (it fits 32 bits).
    int32_t n = 0;
    // TakeIntNumber refuses only an out-of-range value, so a word such as "abc" arrives as n = 0
    // with number true, and each case must still check its range. Word lines leave number false
    // and n at 0.
    bool number = kind.number ? TakeIntNumber(keyword, value, &n) : false;
    switch (kind.part) {
    case LinePart::kField: return FieldLine(code, keyword, value, number, n);
    case LinePart::kIndex: return IndexLine(code, keyword, value, number, n);
    case LinePart::kTable: return TableLine(code, value, number, n);
    case LinePart::kNone: break;
    }
    // Header and file keywords after the header, the keywords this driver
    // refuses, and any unknown word.
    ReportKeywordError(keyword);
    return kStopped;
}

LineResult FieldStage::FieldLine(uint16_t code, const char* keyword, const char* value, bool number, int32_t n) {
    CDriverField& f = field_;
    switch (code) {
    case kFieldNumber:
        // Field numbers must rise, and 0 is allowed only as the first. After field 3,
        // "FIELD_NUMBER 3" is reported and skipped, and the lines that follow keep filling field
        // 3.
        if (!number || !(n > fieldNumber_ || (n == 0 && fieldNumber_ == 0))) {
            ReportValueError(value);
            return kGoOn;
        }
        // The field collected so far is merged before the number moves on; a merge failure ends
        // the reading.
        if (fieldNumber_ > 0) {
            if (uint16_t result = StoreField(value)) return result;
        }
        // At most one field past the declared ones is allowed: with 10 fields, 11 is taken and 12
        // is reported.
        if (n > file_->numFields + 1)
            ReportValueError(value);
        else
            fieldNumber_ = n;
        return kGoOn;
    case kFieldName:
    case kColumnName: {
        // A later FIELD_NAME or COLUMN_NAME replaces the earlier name, whose copy is freed.
        char* name = CopyValue(value);
        if (!name) return kStopped;
        std::free(f.fieldName);
        f.fieldName = name;
        return kGoOn;
    }
    case kFieldLength:
        if (!number || n < 1 || n > kIntMaxFieldLength) return StopWithValueError(value);
        f.fieldLength = n;
        return kGoOn;
    case kFieldIndex:
    case kColumnIndex:
        if (!number || n < 0 || n > kIntMaxIndexNumber) return StopWithValueError(value);
        f.fieldIndex = n;
        return kGoOn;
    case kFieldType:
    case kColumnType:
        // Types 0 to 7 without 4 are taken; anything else ends the reading.
        if (!number || n < 0 || n > 7 || n == 4) return StopWithValueError(value);
        f.dataType = n;
        return kGoOn;
    case kFieldPrecision:
        // The precision must be even and non-negative: 4 is taken, 3 ends the reading.
        if (!number || n < 0 || n % 2 != 0) return StopWithValueError(value);
        f.dfScale = n;
        return kGoOn;
    case kFieldRelatedFile:
        if (!number || n < 0) return StopWithValueError(value);
        f.relatedFile = n;
        return kGoOn;
    case kFieldRelatedField:
        if (!number || n < 0) return StopWithValueError(value);
        f.relatedField = n;
        return kGoOn;
    case kFieldOverlapStart:
        // One start per field, on a field from 1 to one past the last; the start also makes the
        // field type 3 with no index.
        if (f.startOverlap > 0) return StopWithSequenceError(keyword);
        if (!number || n < 1 || n > LastCoverable()) return StopWithValueError(value);
        f.startOverlap = n;
        f.dataType = 3;
        f.fieldIndex = 0;
        return kGoOn;
    case kFieldOverlapEnd:
        // Needs a start and may come only once. With 10 fields and start 2, an end from 2 to 11 is
        // taken, while 1 or 12 ends the reading.
        if (f.startOverlap < 1 || f.endOverlap > 0) return StopWithSequenceError(keyword);
        if (!number || n < f.startOverlap || n > LastCoverable()) return StopWithValueError(value);
        f.endOverlap = n;
        return kGoOn;
    case kFieldOverlapOffsetStart:
        // Offset errors are reported but, unlike the overlap numbers, do not end the reading.
        if (!number || n < 0 || n > kIntMaxFieldLength)
            ReportValueError(value);
        else
            f.startOffSet = n;
        return kGoOn;
    case kFieldOverlapOffsetEnd:
        if (f.startOverlap < 1 || f.endOverlap < 1)
            ReportSequenceError(keyword);
        else if (!number || n < 1 || n > kIntMaxFieldLength)
            ReportValueError(value);
        else
            f.endOffSet = n;
        return kGoOn;
    case kPartialOverlap:
        // Only a field with a name can be a partial overlap: its own
        // column is found by that name.
        f.partialOverlap = number && n == 1 && f.fieldName ? 1 : 0;
        return kGoOn;
    case kFieldAutoincrementType:
    case kColumnAutonumberType:
        // Only the value 1 is taken, and it marks the field as an identity.
        if (!number || n != 1) return StopWithValueError(value);
        f.isIdentity = 1;
        return kGoOn;
    case kFieldNativeLength:
    case kColumnNativeLength:
        if (!number || n < 1 || n > kIntMaxFieldLength) return StopWithValueError(value);
        f.nativeLength = n;
        return kGoOn;
    case kDisplayTwoDigitYear: {
        int32_t flag;
        // Before the first FIELD_NUMBER the flag is the file's, and after it the field's. A word
        // other than YES or NO is reported and skipped.
        if (SameWord(value, "YES")) {
            flag = 1;
        } else if (SameWord(value, "NO")) {
            flag = 0;
        } else {
            ReportValueError(value);
            return kGoOn;
        }
        if (fieldNumber_ > 0)
            f.twoDigitYear = flag;
        else
            file_->twoDigitYear = flag;
        return kGoOn;
    }
    case kTextNumberSegments: {
        if (!number || n < 1 || n > kIntMaxTextSegments) return StopWithValueError(value);
        // Allocates n zeroed segments (3 gives 120 bytes) and replaces an earlier block; the used
        // and total counts both become n.
        void* block = std::calloc(static_cast<size_t>(n), kTextSegmentSize);
        if (!block) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            return kStopped;
        }
        std::free(f.textSegments);
        f.textSegments = static_cast<char*>(block);
        f.textSegmentsUsed = f.textSegmentCount = n;
        return kGoOn;
    }
    case kDisplayFieldMask:
    // Read and left without effect.
    case kTextSegment: return kGoOn;
    case kInverseKey:
    case kInverseKeyD:
    case kInverseKeyC:
    case kInverseKeyB: {
        // INVERSE_KEY gives kInverseKeyUnstated, D gives kInverseKeyDescending, C gives
        // kInverseKeyUpper and B gives kInverseKeyBoth. The column joins the current field number,
        // and a failure ends the reading with its own result.
        int32_t kind = code == kInverseKey    ? kInverseKeyUnstated
                       : code == kInverseKeyD ? kInverseKeyDescending
                       : code == kInverseKeyC ? kInverseKeyUpper
                                              : kInverseKeyBoth;
        uint16_t result = AddInverseKeyColumn(file_, &f, fieldNumber_, value, kind);
        if (result == 0) return kGoOn;
        EnsureFailureRaised(value);
        return result;
    }
    default: return kGoOn;
    }
}

LineResult FieldStage::IndexLine(uint16_t code, const char* keyword, const char* value, bool number, int32_t n) {
    switch (code) {
    case kIndexNumber:
        // An INDEX_NUMBER closes the index before it. A count of segment lines other than the one
        // declared (say 3 declared and 2 read) stops the reading, as does a number outside 1 to
        // 1024.
        if (!number || n < 1 || n > kIntMaxIndexNumber || segmentLines_ != declaredSegments_) {
            ReportIndexDescriptionError();
            return kStopped;
        }
        // A field still open is merged first and fieldNumber_ drops to 0, so later file-level
        // lines go to the file.
        if (fieldNumber_ > 0) {
            if (uint16_t result = StoreField(value)) return result;
            fieldNumber_ = 0;
        }
        indexNumber_ = n;
        declaredSegments_ = segmentLines_ = 0;
        return kGoOn;
    case kIndexNumberSegments:
        // Needs a current index and a count from 0 to 1024. INDEX_NUMBER and Finish later compare
        // this count with the segment lines.
        if (indexNumber_ < 1 || !number || n < 0 || n > kIntMaxSegments) return StopWithValueError(value);
        declaredSegments_ = n;
        // The index gets fresh segments: the segment lines start over.
        segmentLines_ = 0;
        AllocateIndexArray(file_, n, indexNumber_);
        return kGoOn;
    case kIndexName: {
        if (indexNumber_ < 1) return StopWithSequenceError(keyword);
        // An INDEX_NAME for an index not yet allocated allocates it with no segments. If the index
        // still does not exist, the reading stops and an error is made sure of.
        if (!IndexExists()) AllocateIndexArray(file_, 0, indexNumber_);
        if (!IndexExists()) {
            EnsureFailureRaised(value);
            return kStopped;
        }
        char* name = CopyValue(value);
        if (!name) return kStopped;
        CDriverIndex& index = file_->indexes[indexNumber_];
        std::free(index.nativeName);
        index.nativeName = name;
        return kGoOn;
    }
    case kIndexSegmentField:
        if (!number || n < 0) return StopWithValueError(value);
        if (!IndexExists()) return StopWithSequenceError(keyword);
        // The line is counted before the checks, so a refused segment still fills its place and
        // INDEX_NUMBER sees the count it expects. A line past the declared count reports an error
        // carrying numIndexes, and the reading goes on.
        ++segmentLines_;
        if (segmentLines_ > declaredSegments_) {
            char count[16];
            std::snprintf(count, sizeof count, "%d", file_->numIndexes);
            HostReportError(kHostErrorBadIndexNumber, count);
            return kGoOn;
        }
        // A field number above the file's fields is reported, and the segment is left unset.
        if (n > file_->numFields) {
            HostReportError(kHostErrorBadIntValue, value);
            return kGoOn;
        }
        {
            // The number as read: a value with text after its digits is
            // handed on as its digits alone.
            char digits[16];
            std::snprintf(digits, sizeof digits, "%d", n);
            // Raises 4281 for a segment the index did not get.
            SetIndexSegmentFromInt(file_, segmentLines_, 0, digits, indexNumber_);
        }
        return kGoOn;
    case kIndexSegmentCase:
    case kIndexSegmentDirection:
        // Case (part 1) and direction (part 2) apply to the latest segment line, so one must
        // already have come.
        if (segmentLines_ < 1 || !IndexExists()) return StopWithSequenceError(keyword);
        SetIndexSegmentFromInt(file_, segmentLines_, code == kIndexSegmentCase ? 1 : 2, value, indexNumber_);
        return kGoOn;
    case kIndexNativeCreated:
        if (!file_->indexes || indexNumber_ > file_->numIndexes) return StopWithSequenceError(keyword);
        // Only 0 or 1 is taken; another value is reported and the reading goes on.
        if (!number || (n != 0 && n != 1))
            HostReportError(kHostErrorBadIntValue, value);
        else
            file_->indexes[indexNumber_].nativeCreated = n;
        return kGoOn;
    default: return kGoOn;
    }
}

// None of these lines ends the reading: a bad value is reported and skipped, and the record keeps
// its earlier setting.
LineResult FieldStage::TableLine(uint16_t code, const char* value, bool number, int32_t n) {
    CDriverFile* file = file_;
    // A number line whose value is not a number is passed over.
    if (KindOf(code).number && !number) {
        ReportValueError(value);
        return kGoOn;
    }

    switch (code) {
    case kPrimaryKey:
    case kPrimaryKeyIndexNumber:
        // An index number, or -1 for none.
        if (n < -1 || n > kIntMaxIndexNumber)
            ReportValueError(value);
        else
            file->primaryKey = n;
        return kGoOn;
    case kPrimaryIndex:
    case kPrimaryIndexNumber:
        if (n < 0 || n > kIntMaxIndexNumber)
            ReportValueError(value);
        else
            file->primaryIndex = n;
        return kGoOn;
    case kAutoSystemFile: file->autoSystemFile = n; return kGoOn;
    case kAutoSystemField: file->autoSystemField = n; return kGoOn;
    case kFetchMode:
    case kFetchRecord:
        // Fetch mode 1 also caps maxRows at 1; other values set fetchOneRow alone and leave
        // maxRows as it was.
        file->fetchOneRow = n;
        if (n == 1) file->maxRows = 1;
        return kGoOn;
    case kTranslateOemToAnsi: file->oemToAnsi = n; return kGoOn;
    case kOptimize:
        // FOR_ONE_ROW acts as SET_MODE NO. An unknown word is ignored without a report, unlike
        // with SET_MODE and LOCAL_CACHE.
        if (SameWord(value, "FOR_ONE_ROW")) {
            file->fetchOneRow = 1;
            file->maxRows = 1;
        } else if (SameWord(value, "FOR_SET")) {
            file->fetchOneRow = 0;
        }
        return kGoOn;
    case kSetMode:
        if (SameWord(value, "YES")) {
            file->fetchOneRow = 0;
        } else if (SameWord(value, "NO")) {
            file->fetchOneRow = 1;
            file->maxRows = 1;
        } else {
            ReportValueError(value);
        }
        return kGoOn;
    case kMaxRowsToQuery:
    case kMaxQueryRows:
        if (n < 0)
            ReportValueError(value);
        else
            file->maxRows = n;
        return kGoOn;
    case kLocalCache:
    case kRowCaching:
        if (SameWord(value, "YES"))
            file->rowCaching = 1;
        else if (SameWord(value, "NO"))
            file->rowCaching = 0;
        else
            ReportValueError(value);
        return kGoOn;
    case kEpochYear:
        // The year is kept as read in epochDay; only a negative one is refused.
        if (n < 0)
            ReportValueError(value);
        else
            file->epochDay = n;
        return kGoOn;
    default: return kGoOn;
    }
}

uint16_t FieldStage::Finish() {
    // The last field is merged under the current number, which is 0 when none was open. Only fewer
    // segment lines than declared are caught here, not more.
    if (uint16_t result = StoreField("")) return result;
    // A file that ends inside an index leaves segments nobody described.
    if (segmentLines_ < declaredSegments_) {
        ReportIndexDescriptionError();
        return kStopped;
    }
    return 0;
}

}  // namespace

// The pending line is copied into this function's buffers because each ReadIntLine call below
// fills them with the next line.
uint16_t ParseIntFields(CDriverFile* file, const char* keyword, const char* value, uint16_t number) {
    if (!file) return kStopped;
    char word[kIntLineSize];
    char text[kIntLineSize];
    // The pending line comes from the header, whose lines are never longer.
    int wordLength = std::snprintf(word, sizeof word, "%s", keyword ? keyword : "");
    int textLength = std::snprintf(text, sizeof text, "%s", value ? value : "");
    FieldStage stage(file);
    // A pending line that does not fit in 79 bytes is reported as too long, and nothing is read.
    if (wordLength >= static_cast<int>(sizeof word) || textLength >= static_cast<int>(sizeof text)) {
        ReportLineFault(IntLineFault::kTooLong, word, text);
        return kStopped;
    }
    for (;;) {
        // The end of the file, or an empty keyword, merges the last field and checks the last
        // index.
        if (number == kIntLineEnd || word[0] == '\0') return stage.Finish();
        // The keyword's text decides, also for a pending line handed in.
        uint16_t code = KeywordNumber(word);
        if (code == 0) code = ExtraKeywordNumber(word);
        // An answer from Line ends the reading with that answer; kGoOn moves on to the next line.
        if (LineResult result = stage.Line(code, word, text)) return *result;

        IntLineFault fault = IntLineFault::kNone;
        number = ReadIntLine(word, sizeof word, text, sizeof text, &fault);
        // A line that cannot be taken stops the reading without Finish, so the open field is never
        // merged and the stage's destructor releases it.
        if (fault != IntLineFault::kNone) {
            ReportLineFault(fault, word, text);
            return kStopped;
        }
    }
}
