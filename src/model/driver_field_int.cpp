// Merging a ".int" field description into the field array.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "model/column_definition.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

// Compared with the column's typeOid read as a signed 32-bit value in LengthsForIntLength.
constexpr int32_t kCitext = -25;

// A null value prints as an empty string, and snprintf cuts the message to fit the 320-byte
// buffer; the text goes to the host as a server error.
void ReportInvalidValue(const char* value) {
    char text[320];
    std::snprintf(text, sizeof text, "Invalid Intermediate File Value : %s", value ? value : "");
    HostReportError(kHostErrorServer, text);
}

// The field's name is reported when it has one, else the position as decimal text; 16 bytes hold
// any int32_t with its sign.
void ReportInvalidPosition(const CDriverField& d, int32_t position) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", position);
    ReportInvalidValue(d.fieldName ? d.fieldName : number);
}

// Inserts a pure overlap at position: the fields from there on move up.
CDriverField* InsertOverlap(CDriverFile* file, CDriverField& d, int32_t position) {
    // The array holds numFields + 1 entries (0..numFields), so one more is numFields + 2: with
    // numFields 5 the block grows from 6 to 7 entries.
    size_t entries = static_cast<size_t>(file->numFields) + 2;
    auto* grown = static_cast<CDriverField*>(Reallocate(file->fields, entries * sizeof(CDriverField)));
    // On failure Reallocate has raised out-of-memory and file->fields still points at the old,
    // unchanged block; the caller turns null into NoMemory.
    if (!grown) return nullptr;
    file->fields = grown;
    // References are renumbered before the new entry exists: its own
    // overlap range is already in the final numbering.
    RemapFieldReferences(file, [position](int32_t field) { return field >= position ? field + 1 : field; });
    int32_t last = file->numFields;
    // Entries position..last move up one: with last 5 and position 3, entries 3, 4 and 5 go to 4,
    // 5 and 6. When position is last + 1 the overlap is appended and nothing moves.
    if (position <= last)
        std::memmove(&grown[position + 1], &grown[position],
                     static_cast<size_t>(last - position + 1) * sizeof(CDriverField));
    file->numFields = last + 1;
    // Only the shifted entries need new numbers; those below position keep theirs.
    for (int32_t k = position + 1; k <= file->numFields; ++k) grown[k].fieldNum = k;

    CDriverField& t = grown[position];
    // The byte copy brings over every member of d, pointers included, so each owned pointer is
    // cleared below to keep t from sharing blocks with the description.
    std::memcpy(&t, &d, sizeof t);
    // Only the name moves with the copy; the description keeps its other
    // blocks, which the steps below hand over one by one.
    t.value = nullptr;
    t.lobBuffer = nullptr;
    t.defaultValue = nullptr;
    t.textSegments = nullptr;
    t.textSegmentsUsed = t.textSegmentCount = 0;
    t.savedValue = nullptr;
    t.savedLobBuffer = nullptr;
    t.newRecordDefault = nullptr;
    t.overrideValue = nullptr;
    t.longValue = nullptr;
    // The name now belongs to t alone, so d must not free it.
    d.fieldName = nullptr;
    // A negative nativeField keeps the overlap out of the column branch of LengthsForIntLength.
    t.nativeField = -1;
    t.nativeDataType = -1;
    t.inverseKeyField = t.inverseKeyC = t.inverseKeyD = t.inverseKeyB = -1;
    t.fieldNum = position;
    t.bufferLength = 0;
    t.relatedFile = t.relatedField = t.fieldIndex = t.offset = 0;
    return &t;
}

// Moves field from to position, closing the gap it leaves.
void MoveField(CDriverFile* file, int32_t from, int32_t position) {
    if (from == position) return;
    // The entry is held aside because the memmove below overwrites its slot.
    CDriverField moving = file->fields[from];
    // From 2 to 5, entries 3..5 slide down to 2..4 and the moved field lands on 5; from 5 to 2,
    // entries 2..4 slide up to 3..5.
    if (from < position)
        std::memmove(&file->fields[from], &file->fields[from + 1],
                     static_cast<size_t>(position - from) * sizeof(CDriverField));
    else
        std::memmove(&file->fields[position + 1], &file->fields[position],
                     static_cast<size_t>(from - position) * sizeof(CDriverField));
    file->fields[position] = moving;
    // Only entries between the two positions changed place, so only they are renumbered.
    int32_t low = from < position ? from : position;
    int32_t high = from < position ? position : from;
    for (int32_t k = low; k <= high; ++k) file->fields[k].fieldNum = k;
    // The mapping mirrors the move: from 2 to 5, references to 2 become 5 and those to 3..5 become
    // 2..4; from 5 to 2, 5 becomes 2 and 2..4 become 3..5.
    RemapFieldReferences(file, [from, position](int32_t field) {
        if (field == from) return position;
        if (from < position && field > from && field <= position) return field - 1;
        if (from > position && field >= position && field < from) return field + 1;
        return field;
    });
}

// New length and buffer of t for the ".int" FIELD_LENGTH L.
void LengthsForIntLength(CDriverFile* file, CDriverField& t, int32_t L, int32_t* newLength, int32_t* newBuffer) {
    if (t.nativeField >= 0) {
        CColumnDefinition* column = file->dbms->GetColumn(file->tableDefinition, t.nativeField);
        int32_t oid = static_cast<int32_t>(column->typeOid);
        int32_t cl = static_cast<int32_t>(column->length);
        // Three cases: a kCitext text field with L up to 255 turns ASCII, and the column takes L;
        // a kPgText ASCII, text or binary field sets the column to L; otherwise a column length of
        // 1..L-1 caps L (column 20, L 30 gives 20; column 0 gives 30).
        if (oid == kCitext && t.dataType == kDfText && L <= 255) {
            t.dataType = kDfAscii;
            column->length = static_cast<uint32_t>(L);
            *newLength = L;
        } else if (oid == static_cast<int32_t>(kPgText) &&
                   (t.dataType == kDfAscii || t.dataType == kDfText || t.dataType == kDfBinary)) {
            // The row buffer is laid out from the column's length later on.
            column->length = static_cast<uint32_t>(L);
            *newLength = L;
        } else {
            *newLength = cl >= 1 && cl < L ? cl : L;
        }
        *newBuffer = FieldBufferLengthForType(oid, *newLength, t.dataType);
        // In the column case the buffer size comes from the column's type, not from the switch
        // below.
        return;
    }
    // Without a server column the buffer follows the type: binary 2 * L (L 10 gives 20), date and
    // datetime 40, numeric L + 3, the rest L.
    int32_t buffer;
    switch (t.dataType) {
    case kDfBinary: buffer = 2 * L; break;
    case kDfDate:
    case kDfDateTime: buffer = 40; break;
    case kDfNumeric: buffer = L + 3; break;
    default: buffer = L; break;
    }
    // ASCII and text buffers are four times the length: L 30 gives 120.
    if (t.dataType == kDfAscii || t.dataType == kDfText) buffer *= 4;
    *newBuffer = buffer;
    *newLength = L;
}

// Returns -1 so a caller can pass it straight back as its own failure.
int32_t NoMemory() {
    SetErrorCode(kHostErrorOutOfMemory);
    return -1;
}

bool AppendRelation(CDriverFile* file, int32_t position, int32_t relatedFile, int32_t relatedField) {
    // A negative count is treated as an empty list.
    size_t count = static_cast<size_t>(file->numRelations < 0 ? 0 : file->numRelations);
    // Room is kept for one entry more than the list holds.
    auto* grown = static_cast<CFieldRelation*>(Reallocate(file->relations, (count + 2) * sizeof(CFieldRelation)));
    // On failure the old list and count stay as they were.
    if (!grown) return false;
    grown[count] = {position, relatedFile, relatedField};
    // The extra slot is written as an all-zero entry after the last relation.
    grown[count + 1] = {0, 0, 0};
    file->relations = grown;
    file->numRelations = static_cast<int32_t>(count + 1);
    return true;
}

}  // namespace

int32_t DefineFieldFromIntValue(CDriverFile* file, CDriverField* description, int32_t position) {
    if (!file || !description || !file->fields) return -1;
    CDriverField& d = *description;
    // A description is an overlap when it has a start in the record or the overlap type; only a
    // partial overlap (partialOverlap 1) reuses an existing field.
    bool overlap = d.startOverlap > 0 || d.dataType == kDfOverlap;
    bool inserted = overlap && d.partialOverlap != 1;
    // An inserted overlap may go behind the last field; anything else must
    // land on a field that exists.
    if (position < 0 || position > file->numFields + (inserted ? 1 : 0)) {
        // With numFields 5, an inserted overlap may take 0..6 and anything else 0..5.
        ReportInvalidPosition(d, position);
        return -1;
    }

    // Stays 0 unless a partial overlap's named field is missing; the merge still goes on and -1
    // comes back at the end.
    int32_t result = 0;
    CDriverField* target;
    if (!overlap) {
        target = &file->fields[position];
    } else if (inserted) {
        target = InsertOverlap(file, d, position);
        if (!target) return NoMemory();
    } else {
        // A partial overlap has a server column of its own, named like it.
        int32_t from = d.fieldName ? FindFieldByName(file->fields, d.fieldName, file->numFields) : -1;
        if (from < 0) {
            ReportInvalidValue(d.fieldName);
            result = -1;
        } else {
            MoveField(file, from, position);
        }
        // When no field was found, the overlap members still land on whatever entry is at
        // position.
        target = &file->fields[position];
        target->startOverlap = d.startOverlap;
        target->endOverlap = d.endOverlap;
        target->startOffSet = d.startOffSet;
        target->endOffSet = d.endOffSet;
        target->partialOverlap = d.partialOverlap;
    }
    CDriverField& t = *target;

    // A negative dataType means the description gives none; a datetime gets a fixed length of 23
    // and a 40-byte buffer.
    if (d.dataType >= 0) {
        t.dataType = d.dataType;
        if (t.dataType == kDfDateTime) {
            if (!EnsureValueCapacity(t, 40)) return NoMemory();
            t.fieldLength = t.dfPrecision = 23;
            t.bufferLength = 40;
        }
    }
    if (d.isIdentity > 0) {
        t.isIdentity = d.isIdentity;
        t.isAutonumber = d.isAutonumber;
    }
    if (d.nativeLength > 0) {
        t.nativeLength = d.nativeLength;
        // A record byte holds two digits.
        t.fieldLength = t.dataType == kDfNumeric || t.dataType == kDfDate ? 2 * d.nativeLength : d.nativeLength;
    }
    if (d.fieldIndex > 0) t.fieldIndex = d.fieldIndex;
    if (d.twoDigitYear > 0) t.twoDigitYear = d.twoDigitYear;

    // A buffer length wins over a field length when both are given.
    if (d.bufferLength > 0) {
        // From an earlier field array: its buffer length stands for all three.
        if (!EnsureValueCapacity(t, d.bufferLength)) return NoMemory();
        t.bufferLength = t.fieldLength = t.dfPrecision = d.bufferLength;
    } else if (d.fieldLength > 0) {
        int32_t newLength = 0, newBuffer = 0;
        LengthsForIntLength(file, t, d.fieldLength, &newLength, &newBuffer);
        // The block only grows, while bufferLength may fall below what it holds.
        if (t.bufferLength < newBuffer || !t.value) {
            if (!EnsureValueCapacity(t, newBuffer)) return NoMemory();
        }
        t.bufferLength = newBuffer;
        t.fieldLength = t.dfPrecision = newLength;
    }

    // The description's segment block moves to t, replacing t's own, and d is emptied so the block
    // has one owner.
    if (d.textSegmentsUsed > 0) {
        std::free(t.textSegments);
        t.textSegmentsUsed = d.textSegmentsUsed;
        t.textSegmentCount = d.textSegmentCount;
        t.textSegments = d.textSegments;
        d.textSegments = nullptr;
        d.textSegmentsUsed = d.textSegmentCount = 0;
    }
    if (d.relatedFile > 0) {
        t.relatedFile = d.relatedFile;
        t.relatedField = d.relatedField;
        // The relation is recorded under the field's final position.
        if (!AppendRelation(file, position, d.relatedFile, d.relatedField)) return NoMemory();
    }
    return result;
}
