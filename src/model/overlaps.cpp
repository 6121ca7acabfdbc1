// Overlap fields (what they cover, their lengths) and where every field
// lies in the DataFlex record.
#include <cstdlib>
#include <cstring>

#include "model/bcd.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_record_length.h"
#include "model/field_value_buffer.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"

using namespace driver_file_detail;

namespace {

bool IsOverlap(const CDriverField& field) { return field.dataType == kDfOverlap; }

bool ValidField(const CDriverFile* file, int32_t k) { return k >= 1 && k <= file->numFields; }

}  // namespace

// Numeric and date fields take BcdByteCount of their digit length in the record; every other type
// takes its fieldLength as it stands.
int32_t FieldRecordLength(const CDriverField& field) {
    return field.dataType == kDfNumeric || field.dataType == kDfDate ? BcdByteCount(field.fieldLength)
                                                                       : field.fieldLength;
}

// For each overlap, sets fieldLength to the record bytes it covers and swaps in a cleared value
// buffer of bufferLength plus 2 bytes. On allocation failure it returns -1 with out-of-memory set,
// and overlaps already passed keep their new buffers.
int32_t ComputeOverlapLengths(CDriverFile* file) {
    if (!file || !file->fields) return 0;
    for (int32_t k = 1; k <= file->numFields; ++k) {
        CDriverField& o = file->fields[k];
        if (!IsOverlap(o)) continue;
        int32_t s = o.startOverlap, e = o.endOverlap;
        int32_t length = 0, buffer = 0;
        bool general = false;
        // Equal negative start and end means the overlap covers no field, so its length is 0.
        if (s == e && s < 0) {
            length = 0;
        } else if (s == e && o.endOffSet != 0) {
            length = o.endOffSet - o.startOffSet + 1;
        } else if (s == e && o.startOffSet != 0) {
            length = o.fieldLength;
        } else {
            general = true;
        }
        // A covered-nothing overlap still gets a buffer of 1 byte.
        if (!general) {
            buffer = length > 0 ? length : 1;
        } else {
            // Covered fields outside the array count for nothing.
            for (int32_t j = s; j <= e; ++j) {
                if (!ValidField(file, j)) continue;
                const CDriverField& c = file->fields[j];
                int32_t recordLength, share;
                switch (c.dataType) {
                case kDfOverlap: continue;
                // Text-like fields share one extra buffer byte each; numeric, date and datetime
                // fields share only their bufferLength.
                case kDfNumeric: recordLength = BcdByteCount(c.dfPrecision); share = c.bufferLength; break;
                case kDfDate: recordLength = 3; share = c.bufferLength; break;
                case kDfDateTime: recordLength = c.dfPrecision; share = c.bufferLength; break;
                default: recordLength = c.fieldLength; share = c.bufferLength + 1; break;
                }
                // The last covered field adds only its endOffSet bytes when one is set, else its
                // whole record length.
                length += j == e && o.endOffSet > 0 ? o.endOffSet : recordLength;
                buffer += share;
            }
            // Drops the bytes before startOffSet in the first field: startOffSet 4 removes 3.
            if (o.startOffSet > 0) length += 1 - o.startOffSet;
            if (buffer == 0) buffer = 1;
        }
        o.fieldLength = length;
        // A native column's length replaces the computed buffer size.
        if (o.nativeField >= 0) buffer = file->dbms->GetColumnLength(file->tableDefinition, o.nativeField);
        if (buffer < 0) buffer = 0;
        char* value = static_cast<char*>(AllocateCleared(static_cast<size_t>(buffer) + 2));
        if (!value) {
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
        // The old buffer is freed only after the new one exists, so a failed allocation leaves the
        // old value usable.
        std::free(o.value);
        o.value = value;
        o.bufferLength = buffer;
    }
    return 0;
}

// Needs field offsets from ComputeFieldOffsets. For each overlap, it finds the non-overlap fields
// holding its first and last bytes, stores the byte positions within them, and marks the overlaps
// that need their own column.
void ComputeOverlapRanges(CDriverFile* file) {
    if (!file || !file->fields || file->numFields < 1) return;
    const int32_t n = file->numFields;
    CDriverField* fields = file->fields;
    // Every mark is cleared first, so only overlaps marked in this pass keep one.
    for (int32_t k = 1; k <= n; ++k) fields[k].partialOverlap = 0;
    for (int32_t k = 1; k <= n; ++k) {
        CDriverField& o = fields[k];
        if (!IsOverlap(o)) continue;

        int32_t start = n;
        for (int32_t j = 1; j <= n; ++j) {
            if (IsOverlap(fields[j])) continue;
            // Takes the first field, in field order, whose last byte reaches the overlap's offset;
            // if none does, the last field stays.
            if (fields[j].offset + FieldRecordLength(fields[j]) - 1 >= o.offset) {
                start = j;
                break;
            }
        }
        o.startOverlap = start;
        // A field at offset 10 and an overlap at 13 give startOffSet 4.
        o.startOffSet = fields[start].offset < o.offset ? o.offset - fields[start].offset + 1 : 1;

        bool partial = o.startOffSet > 1;
        if (o.fieldLength > 0) {
            int32_t lastByte = o.offset + o.fieldLength - 1;
            int32_t end = n;
            for (int32_t j = 1; j <= n; ++j) {
                if (IsOverlap(fields[j])) continue;
                if (fields[j].offset + FieldRecordLength(fields[j]) - 1 >= lastByte) {
                    end = j;
                    break;
                }
            }
            o.endOverlap = end;
            // Counts the bytes of the end field that are covered: an overlap at 13 with length 10
            // and an end field at 20 gives 3.
            int32_t endOffSet = o.offset + o.fieldLength - fields[end].offset;
            o.endOffSet = endOffSet < 0 ? 0 : endOffSet;
            int32_t lastLength = FieldRecordLength(fields[end]);
            // Overlaps that start and end exactly on field boundaries store 0 and 0, which means
            // whole fields.
            if (o.startOffSet == 1 && o.endOffSet == lastLength) {
                o.startOffSet = o.endOffSet = 0;  // whole fields
            } else if (o.endOffSet < lastLength) {
                partial = true;
            }
        } else {
            o.endOverlap = 0;
            o.endOffSet = 0;
        }

        if (o.nativeField >= 0) {
            o.partialOverlap = 1;
        } else if (o.fieldIndex >= 1 && partial) {
            // A partial overlap that an index uses needs a column of its own.
            bool used = IndexHasField(file, o.fieldIndex, k) != 0;
            // After the overlap's own index, every other index is checked too.
            for (int32_t i = 1; !used && i <= file->numIndexes; ++i)
                if (i != o.fieldIndex) used = IndexHasField(file, i, k) != 0;
            if (used) {
                o.partialOverlap = 1;
                std::memset(o.changeMarks, 0, sizeof o.changeMarks);
                std::strcpy(o.changeMarks, "|-1");
            }
        }
    }
}

// Lays non-overlap fields end to end from offset 1 and sums them into recordLength. It then places
// each overlap from its start field's offset and its startOffSet.
int32_t ComputeFieldOffsets(CDriverFile* file, int32_t keepPartialMarks) {
    if (!file || !file->fields) return 0;
    int32_t total = 0;
    file->longFieldFlag = 0;
    for (int32_t k = 1; k <= file->numFields; ++k) {
        CDriverField& f = file->fields[k];
        if (IsOverlap(f)) continue;
        f.offset = total + 1;
        if (f.fieldLength > 8000) file->longFieldFlag = 1;
        total += f.nativeLength >= 1 ? f.nativeLength : FieldRecordLength(f);
    }
    for (int32_t k = 1; k <= file->numFields; ++k) {
        CDriverField& o = file->fields[k];
        if (!IsOverlap(o)) continue;
        int32_t base = ValidField(file, o.startOverlap) ? file->fields[o.startOverlap].offset : 0;
        // The inverse of ComputeOverlapRanges: startOffSet 0 gives the start field's offset, and
        // startOffSet 4 on a field at 10 gives 13.
        o.offset = base + o.startOffSet - (o.startOffSet > 0 ? 1 : 0);
        // Unless keepPartialMarks is set, partial marks on overlaps without a native column are
        // dropped.
        if (!keepPartialMarks && o.partialOverlap && o.nativeField == -1) o.partialOverlap = 0;
    }
    file->recordLength = total;
    return 0;
}

// Two plain fields never overlap. A plain field overlaps an overlap whose start-to-end field range
// holds it.
int32_t FieldsOverlap(const CDriverFile* file, int32_t a, int32_t b) {
    if (!file || !file->fields || a < 0 || b < 0 || a > file->numFields || b > file->numFields) return 0;
    const CDriverField& fa = file->fields[a];
    const CDriverField& fb = file->fields[b];
    bool aOverlap = IsOverlap(fa), bOverlap = IsOverlap(fb);
    if (!bOverlap) return aOverlap && b >= fa.startOverlap && b <= fa.endOverlap ? 1 : 0;
    if (!aOverlap) return a >= fb.startOverlap && a <= fb.endOverlap ? 1 : 0;
    // Both tests are strict, so two overlap ranges that share an end field count as overlapping.
    bool aInsideB = fa.startOverlap > fb.startOverlap && fa.endOverlap < fb.endOverlap;
    bool bInsideA = fa.startOverlap < fb.startOverlap && fa.endOverlap > fb.endOverlap;
    return aInsideB || bInsideA ? 0 : 1;
}
