// The index array's allocation, its ".int" lines, the RECNUM index and the
// release of it all.
#include "model/driver_index.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

// Frees each segment's key buffer and then the list, and nulls the caller's pointer so that a
// second release of the same list frees nothing; the count is left for the caller to reset.
void ReleaseSegments(CDriverSegment*& list, int32_t count) {
    if (list)
        for (int32_t s = 0; s < count; ++s) std::free(list[s].keyBuffer);
    std::free(list);
    list = nullptr;
}

// Frees everything the entry owns and then zeroes it, so it reads as an index without segments.
// nativeIndex is set back to -1 afterwards because zero would tie the entry to server index 0.
void ReleaseIndex(CDriverIndex& index) {
    std::free(index.nativeName);
    ReleaseSegments(index.indexSegments, index.numIndexSegments);
    ReleaseSegments(index.segments, index.numSegments);
    std::free(index.tablespaceName);
    FreeStaticKeyList(index.staticKeys);
    std::memset(&index, 0, sizeof index);
    index.nativeIndex = -1;
}

// The runtime compares the ".int" words; without it they are compared here
// without regard to case.
bool SameWord(const char* text, const char* word) {
    return HostSameWord(text, word);
}

// Formats the number as decimal text for the error. 16 bytes hold any int32_t: "-2147483648" is 11
// characters plus the terminator.
void ReportNumber(int32_t error, int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    HostReportError(error, text);
}

// Accepts base-10 digits followed only by spaces, tabs or line ends. For example, "12 \r\n" gives
// 12 and true, while "12a" and "" give false. An out-of-range value sets errno, so it fails.
bool ParseFieldNumber(const char* text, long* value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtol(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
    return errno == 0 && end && *end == '\0' && end != text;
}

// A descending or case-insensitive segment settles which kind the field's
// kindless inverse-key column is.
void SettleField(CDriverFile* file, CDriverField& field, bool descending) {
    // Nothing changes when the field's kind is already fixed, when it has no kindless column
    // (inverseKeyField < 0), or when it is an overlap.
    if (field.inverseKeyAssigned || field.inverseKeyField < 0 || field.dataType == 3) return;
    int32_t entry;
    // For a descending segment, a column already serving case (inverseKeyC) becomes the column for
    // both (inverseKeyB); otherwise the kindless column becomes the descending one (inverseKeyD).
    // The IGNORED branch mirrors this with C and D swapped.
    if (descending) {
        if (field.inverseKeyC >= 0) {
            entry = field.inverseKeyB = field.inverseKeyC;
            field.inverseKeyC = -1;
        } else {
            entry = field.inverseKeyD = field.inverseKeyField;
        }
    } else {
        if (field.inverseKeyD >= 0) {
            entry = field.inverseKeyB = field.inverseKeyD;
            field.inverseKeyD = -1;
        } else {
            entry = field.inverseKeyC = field.inverseKeyField;
        }
    }
    // The column gets the marks of the kind it now has.
    if (entry >= 0 && entry < file->numInvKFields && file->inverseKeyColumns) {
        CInverseKeyColumn& column = file->inverseKeyColumns[entry];
        // An entry held in inverseKeyB gets both marks. For example, an IGNORED line first sets C
        // and caseSegment; a later DESCENDING line moves the column to B and also sets inverseKey.
        bool both = field.inverseKeyB == entry;
        if (descending || both) column.inverseKey = 1;
        if (!descending || both) column.caseSegment = 1;
    }
}

// A plain field settles its own column. An overlap settles each field from startOverlap to
// endOverlap, skipping numbers outside 1..numFields.
void SettleInverseKey(CDriverFile* file, int32_t fieldNum, bool descending) {
    if (fieldNum < 0 || fieldNum > file->numFields) return;
    CDriverField& field = file->fields[fieldNum];
    if (field.dataType != 3) {
        SettleField(file, field, descending);
        return;
    }
    for (int32_t k = field.startOverlap; k <= field.endOverlap; ++k)
        if (k >= 1 && k <= file->numFields) SettleField(file, file->fields[k], descending);
}

}  // namespace

// Nodes are freed only when keysBuilt is set; otherwise the list is only emptied. The next pointer
// is read before its node is freed.
void FreeStaticKeyList(StaticKeyList& list) {
    if (list.keysBuilt) {
        for (StaticKeyNode* node = list.firstNode; node;) {
            StaticKeyNode* next = node->nextNode;
            std::free(node->keyText);
            std::free(node);
            node = next;
        }
    }
    // Clearing keysBuilt along with the pointers makes a second call free nothing.
    list = {};
}

// Walks IndexEntryCount entries, not numIndexes. For example, a 33-entry server array with
// numIndexes 5 still has all 33 entries released.
void FreeIndexArray(CDriverFile* file) {
    if (!file) return;
    int32_t entries = IndexEntryCount(file);
    for (int32_t k = 0; k < entries; ++k) ReleaseIndex(file->indexes[k]);
    std::free(file->indexes);
    file->indexes = nullptr;
    file->numIndexes = 0;
    file->indexEntries = 0;
}

void AllocateIndexArray(CDriverFile* file, int32_t count, int32_t indexNumber) {
    if (!file) return;
    if (file->numFields < 1) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return;
    }
    if (indexNumber < 0) return;
    int32_t entries = IndexEntryCount(file);
    // The array grows only for an index past the current highest. With 3 entries and indexNumber
    // 5, it is reallocated to 6, entries 3 to 5 are zeroed with nativeIndex -1, and numIndexes
    // becomes 5. If the number already fits the allocated entries, only numIndexes moves.
    if (!file->indexes || indexNumber > file->numIndexes) {
        if (indexNumber + 1 > entries) {
            auto* grown = static_cast<CDriverIndex*>(
                Reallocate(file->indexes, static_cast<size_t>(indexNumber + 1) * sizeof(CDriverIndex)));
            if (!grown) return;  // the array stays as it was
            for (int32_t k = entries; k <= indexNumber; ++k) {
                std::memset(&grown[k], 0, sizeof grown[k]);
                grown[k].nativeIndex = -1;
            }
            file->indexes = grown;
            file->indexEntries = indexNumber + 1;
        }
        file->numIndexes = indexNumber;
    }
    // A pending runtime error, such as one from an earlier line, or a count below 1 leaves the
    // index's segments as they were.
    if (HostGetLastError() != 0 || count < 1) return;
    CDriverIndex& index = file->indexes[indexNumber];
    // Only the declared segments are replaced. The expanded list stays until BuildExpandedSegments
    // rebuilds it.
    ReleaseSegments(index.indexSegments, index.numIndexSegments);
    index.numIndexSegments = 0;
    auto* segments = static_cast<CDriverSegment*>(AllocateCleared(static_cast<size_t>(count) * sizeof(CDriverSegment)));
    if (!segments) return;
    // Each new segment starts on field 1, ascending and case-used from the zeroed memory, until a
    // property-0 line names its field.
    for (int32_t s = 0; s < count; ++s) segments[s].segmentField = 1;
    index.indexSegments = segments;
    index.numIndexSegments = count;
    // The index is declared afresh, so it is untied from any server index and its descending count
    // restarts.
    index.nativeIndex = -1;
    index.numDescending = 0;
    index.nativeCreated = 0;
}

void SetIndexSegmentFromInt(CDriverFile* file, int32_t segmentCount, int32_t property, const char* text,
                            int32_t indexNumber) {
    if (!file) return;
    const char* t = text ? text : "";
    if (indexNumber < 0 || indexNumber > file->numIndexes || !file->indexes) {
        HostReportError(kHostErrorBadIntValue, t);
        return;
    }
    CDriverIndex& index = file->indexes[indexNumber];
    if (segmentCount < 1 || segmentCount > index.numIndexSegments || !index.indexSegments) {
        ReportNumber(kHostErrorBadIndexNumber, file->numIndexes);
        return;
    }
    // segmentCount is 1-based: segment 1 is indexSegments[0].
    CDriverSegment& segment = index.indexSegments[segmentCount - 1];
    switch (property) {
    case 0: {
        long value = 0;
        if (!ParseFieldNumber(t, &value) || value < 0 || value > file->numFields) {
            HostReportError(kHostErrorBadIntValue, t);
            return;
        }
        segment.segmentField = static_cast<int32_t>(value);
        CDriverField& field = file->fields[value];
        // A fieldIndex of 0 counts as no main index, so the first index naming the field keeps it.
        if (field.fieldIndex == 0) field.fieldIndex = indexNumber;
        return;
    }
    case 1:
        if (SameWord(t, "USED")) {
            segment.segmentCase = 0;
        } else if (SameWord(t, "IGNORED")) {
            segment.segmentCase = 1;
            // The settling uses the segment's current field, which is field 1 until a property-0
            // line has named another.
            SettleInverseKey(file, segment.segmentField, false);
        } else {
            HostReportError(kHostErrorBadIntValue, t);
        }
        return;
    case 2:
        if (SameWord(t, "ASCENDING")) {
            // numDescending changes only when the direction actually flips, so a repeated line
            // keeps the count right.
            if (segment.segmentDirection) --index.numDescending;
            segment.segmentDirection = 0;
        } else if (SameWord(t, "DESCENDING")) {
            if (!segment.segmentDirection) ++index.numDescending;
            segment.segmentDirection = 1;
            SettleInverseKey(file, segment.segmentField, true);
        } else {
            HostReportError(kHostErrorBadIntValue, t);
        }
        return;
    default: HostReportError(kHostErrorBadIntValue, t); return;
    }
}

void ResetRecnumIndex(CDriverFile* file) {
    if (!file) return;
    // With no array, a one-entry array with numIndexes 0 is made so that index 0 exists.
    if (!file->indexes) {
        auto* array = static_cast<CDriverIndex*>(AllocateCleared(sizeof(CDriverIndex)));
        if (!array) return;
        array[0].nativeIndex = -1;
        file->indexes = array;
        file->indexEntries = 1;
        file->numIndexes = 0;
    }
    CDriverIndex& index = file->indexes[0];
    // Both segments are allocated before the old ones are released, so a failed allocation leaves
    // index 0 as it was. Zeroed segments stand on field 0, ascending and case-used, with no key
    // buffer.
    auto* declared = static_cast<CDriverSegment*>(AllocateCleared(sizeof(CDriverSegment)));
    auto* expanded = static_cast<CDriverSegment*>(AllocateCleared(sizeof(CDriverSegment)));
    if (!declared || !expanded) {
        std::free(declared);
        std::free(expanded);
        return;
    }
    ReleaseSegments(index.indexSegments, index.numIndexSegments);
    ReleaseSegments(index.segments, index.numSegments);
    std::free(index.nativeName);
    index.nativeName = nullptr;
    index.indexSegments = declared;
    index.segments = expanded;
    index.numIndexSegments = 1;
    index.numSegments = 1;
    index.numDescending = 0;
    index.nativeIndex = -1;
}
