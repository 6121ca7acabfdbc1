// Expanding declared index segments into the segments the SQL uses: an
// overlap stands for the fields it covers, field 0 of a table without
// RECNUM for the primary index's key.
#include <cstdlib>
#include <cstring>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/driver_index.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

// A partial overlap (partialOverlap == 1) is keyed as a field of its own; only other overlaps
// stand for their covered fields.
bool IsPureOverlap(const CDriverField& field) { return field.dataType == kDfOverlap && field.partialOverlap != 1; }

// Walks the fields one declared segment stands for; visit(field) answers
// false to stop. False when the walk ended (by visit or by a field number
// above numFields).
template <class Visit>
bool WalkField(const CDriverFile* file, int32_t field, int32_t indexNumber, Visit& visit) {
    // A field number out of range ends the walk, which also stops WalkIndex for the remaining
    // segments.
    if (field < 0 || field > file->numFields) return false;
    const CDriverField& f = file->fields[field];
    // Field 0 without RECNUM is replaced by the primary index's segments, expanded in turn. The
    // indexNumber check keeps the primary index's own field 0 from expanding into itself. For
    // example, with primary index 2 on an overlap covering fields 1 to 3, a field-0 segment of
    // index 1 yields fields 1, 2 and 3.
    if (field == 0 && !file->hasRecnum && indexNumber != file->primaryIndex && file->indexes &&
        file->primaryIndex >= 0 && file->primaryIndex <= file->numIndexes) {
        const CDriverIndex& primary = file->indexes[file->primaryIndex];
        for (int32_t s = 0; s < primary.numIndexSegments && primary.indexSegments; ++s) {
            int32_t key = primary.indexSegments[s].segmentField;
            // A primary-index segment on field 0 stands for field 0.
            bool more = key == 0 ? visit(0) : WalkField(file, key, file->primaryIndex, visit);
            if (!more) return false;
        }
        return true;
    }
    if (field != 0 && IsPureOverlap(f)) {
        for (int32_t k = f.startOverlap; k <= f.endOverlap; ++k) {
            // Covered numbers outside the field array, and covered fields that are overlaps
            // themselves, are skipped rather than visited.
            if (k < 1 || k > file->numFields || file->fields[k].dataType == kDfOverlap) continue;
            if (!visit(k)) return false;
        }
        return true;
    }
    return visit(field);
}

// Walks the expanded segments of an index; visit(field, declared segment)
// answers false to stop.
template <class Visit>
void WalkIndex(const CDriverFile* file, int32_t indexNumber, Visit visit) {
    // Nothing is visited for a missing array or an index number outside 0..numIndexes. Every field
    // a declared segment expands to carries that segment's case and direction.
    if (!file || !file->fields || !file->indexes || indexNumber < 0 || indexNumber > file->numIndexes) return;
    const CDriverIndex& index = file->indexes[indexNumber];
    for (int32_t s = 0; s < index.numIndexSegments && index.indexSegments; ++s) {
        const CDriverSegment& declared = index.indexSegments[s];
        auto each = [&](int32_t field) { return visit(field, declared); };
        if (!WalkField(file, declared.segmentField, indexNumber, each)) return;
    }
}

}  // namespace

// Counts every expanded field but writes only the first capacity of them. With a null out or
// capacity 0 it only counts, which is how CountExpandedSegments works.
int32_t ExpandIndexSegments(const CDriverFile* file, int32_t indexNumber, ExpandedSegment* out, int32_t capacity) {
    int32_t count = 0;
    WalkIndex(file, indexNumber, [&](int32_t field, const CDriverSegment& declared) {
        if (out && count < capacity) out[count] = {field, declared.segmentCase, declared.segmentDirection};
        ++count;
        return true;
    });
    return count;
}

int32_t CountExpandedSegments(const CDriverFile* file, int32_t indexNumber) {
    return ExpandIndexSegments(file, indexNumber, nullptr, 0);
}

// Walks with index number -1, which the primary-index check never matches, so field 0 of a table
// without RECNUM always expands. For example, for an overlap covering fields 4 to 6, n = 1 answers
// 5 and n = 3 answers -1.
int32_t NextOverlapSubfield(const CDriverFile* file, int32_t field, int32_t n) {
    if (!file || !file->fields || n < 0) return -1;
    int32_t found = -1, seen = 0;
    auto visit = [&](int32_t k) {
        if (seen++ == n) {
            found = k;
            return false;
        }
        return true;
    };
    WalkField(file, field, -1, visit);
    return found;
}

// The old list is released and segmentsBuilt cleared first, so after any failure the index has no
// complete expanded list and reads as not built.
int32_t BuildExpandedSegments(CDriverFile* file, int32_t indexNumber) {
    if (!file || !file->indexes || indexNumber < 0 || indexNumber > file->numIndexes) return -1;
    CDriverIndex& index = file->indexes[indexNumber];
    if (index.segments)
        for (int32_t s = 0; s < index.numSegments; ++s) std::free(index.segments[s].keyBuffer);
    std::free(index.segments);
    index.segments = nullptr;
    index.numSegments = 0;
    index.segmentsBuilt = 0;

    int32_t count = CountExpandedSegments(file, indexNumber);
    if (count > 0) {
        auto* list = static_cast<CDriverSegment*>(AllocateCleared(static_cast<size_t>(count) * sizeof(CDriverSegment)));
        if (!list) {
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
        index.segments = list;
        bool failed = false;
        WalkIndex(file, indexNumber, [&](int32_t field, const CDriverSegment& declared) {
            // Guards the writes to the count entries allocated from the counting walk.
            if (index.numSegments >= count) return false;
            int32_t bufferLength = file->fields[field].bufferLength;
            // Each key buffer is bufferLength + 2 zeroed bytes, with a negative length taken as 0;
            // bufferLength 10 gives 12 bytes.
            size_t size = static_cast<size_t>(bufferLength < 0 ? 0 : bufferLength) + 2;
            char* key = static_cast<char*>(AllocateCleared(size));
            if (!key) {
                failed = true;
                return false;
            }
            list[index.numSegments++] = {declared.segmentCase, declared.segmentDirection, field, key};
            return true;
        });
        // On failure the entries filled so far stay in index.segments, counted by numSegments, so
        // a later release frees their buffers.
        if (failed) {
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
    }
    // Fewer expanded than declared segments means some declared segment expanded to nothing, for
    // instance an overlap whose covered fields are all skipped, or a field number that ended the
    // walk.
    if (index.numSegments < index.numIndexSegments) {
        HostReportError(kHostErrorMissingIndexSegments, nullptr);
        return -1;
    }
    index.segmentsBuilt = 1;
    return 0;
}

// Rebuilds indexes 0 to numIndexes in order and stops at the first failure, leaving later indexes
// and the uniqueness flag as they were.
int32_t RecomputeIndexes(CDriverFile* file) {
    if (!file || !file->indexes) return 0;
    for (int32_t k = 0; k <= file->numIndexes; ++k) {
        int32_t result = BuildExpandedSegments(file, k);
        if (result != 0) return result;
    }
    UpdatePrimaryIndexUniqueness(file);
    return 0;
}

int32_t IndexHasField(CDriverFile* file, int32_t indexNumber, int32_t fieldNum) {
    if (!file || !file->fields || !file->indexes) return 0;
    if (indexNumber < 0 || indexNumber > file->numIndexes || fieldNum < 0 || fieldNum > file->numFields) return 0;
    const CDriverIndex& index = file->indexes[indexNumber];
    // An overlap counts as part of the index only when a declared segment names it directly.
    if (file->fields[fieldNum].dataType == kDfOverlap) {
        for (int32_t s = 0; s < index.numIndexSegments && index.indexSegments; ++s)
            if (index.indexSegments[s].segmentField == fieldNum) return 1;
        return 0;
    }
    int32_t found = 0;
    WalkIndex(file, indexNumber, [&](int32_t field, const CDriverSegment&) {
        // Matches an expanded field equal to fieldNum, or an expanded overlap field that
        // FieldsOverlap reports for it; the walk stops at the first match.
        if (field == fieldNum || (file->fields[field].dataType == kDfOverlap && FieldsOverlap(file, field, fieldNum)))
            found = 1;
        return found == 0;
    });
    return found;
}
