// Tying the DataFlex indexes to the server's: building them from the
// server indexes, matching declared ones, choosing the primary index, and
// the inverse-key kind a segment needs.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "model/column_definition.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/driver_index.h"
#include "model/field_value_buffer.h"
#include "model/server_index.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/trace.h"

using namespace driver_file_detail;

namespace {

// At most this many server indexes are compared when matching declared indexes; later ones are
// never tied.
constexpr int32_t kMaxMatchedServerIndexes = 128;
// nativeDataType value that MatchIndexes treats as a column compared without case when building
// signatures.
constexpr int32_t kCitext = -25;

// Traces the DataFlex number, padded to two digits (3 prints as 03), the server index name and a
// UNIQUE mark.
void TraceGetIndex(int32_t number, const CServerIndexDefinition& index) {
    if (!IsTraceLevel(0)) return;
    char line[400];
    std::snprintf(line, sizeof line, "GetIndex.%02d Name : %s%s", number, index.name, index.unique ? " (UNIQUE)" : "");
    TraceLine(0, line, nullptr);
}

// The first column must be named RECNUM, compared without case.
bool FirstColumnIsRecnum(const CTableDefinition* table) {
    return table->ColumnCount() > 0 && strcasecmp(table->GetColumnName(0), "RECNUM") == 0;
}

// The record-number index: its only key column is the plain first column.
// The catalogue reader numbers that one 0; an expression key, which also
// lists no column of its own, is no such index.
bool IsRecnumServerIndex(const CServerIndexDefinition& index) {
    return index.dfIndexNumber == 0 && index.columns.size() == 1 && index.columns[0].column == 0 &&
           !index.columns[0].caseInsensitive;
}

// Answers the first server index that passes IsRecnumServerIndex, and only in a table whose first
// column is RECNUM.
int32_t FindRecnumServerIndex(const CTableDefinition* table) {
    if (!FirstColumnIsRecnum(table)) return -1;
    for (int32_t p = 0; p < table->ServerIndexCount(); ++p)
        if (IsRecnumServerIndex(*table->GetServerIndex(p))) return p;
    return -1;
}

// byName is set when the column is a field by name. Otherwise direction and segmentCase come from
// the inverse-key column the server column is.
struct ResolvedColumn {
    int32_t field = -1;
    int32_t direction = 0;
    int32_t segmentCase = 0;
    bool byName = false;
};

// The DataFlex field a server index column stands for: the field named
// like the column, or the owner of the inverse-key column it is.
ResolvedColumn ResolveColumn(const CDriverFile* file, int32_t column) {
    ResolvedColumn resolved;
    const CTableDefinition* table = file->tableDefinition;
    const char* name = table->GetColumnName(column);
    int32_t field = FindFieldByName(file->fields, name, file->numFields);
    if (field >= 0) {
        resolved.field = field;
        resolved.byName = true;
        return resolved;
    }
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i) {
        const CInverseKeyColumn& entry = file->inverseKeyColumns[i];
        if (entry.nativeField == column) {
            resolved.field = entry.invFromFieldNum;
            resolved.direction = entry.inverseKey;
            resolved.segmentCase = entry.caseSegment;
            return resolved;
        }
    }
    // As a last resort, a column with a base column maps to the field stored in that base column;
    // direction and case stay 0, and -1 is answered when nothing matches.
    int32_t base = table->GetColumn(column)->baseColumn;
    for (int32_t k = 0; base >= 0 && k <= file->numFields; ++k)
        if (file->fields[k].nativeField == base) {
            resolved.field = k;
            return resolved;
        }
    return resolved;
}

// Position of the segment on field in the index's declared segments, -1 none.
int32_t SegmentPosition(const CDriverIndex& index, int32_t field) {
    for (int32_t s = 0; s < index.numIndexSegments && index.indexSegments; ++s)
        if (index.indexSegments[s].segmentField == field) return s;
    return -1;
}

// A field's main index becomes k when it has none; otherwise when it stands
// no later here than in its main index and is ascending here, or when it
// stands no earlier here and its segment in the main index is descending.
void TakeMainIndex(CDriverFile* file, int32_t fieldNum, const CDriverIndex* array, int32_t k, int32_t pNew,
                   int32_t newDirection) {
    CDriverField& field = file->fields[fieldNum];
    int32_t main = field.fieldIndex;
    // Only a main index made earlier in this build (1 up to k - 1) is compared. A main index of 0,
    // k or later counts as none.
    int32_t pOld = main > 0 && main < k ? SegmentPosition(array[main], fieldNum) : -1;
    if (pOld < 0) {
        // No main index, or one this build has not made (yet).
        field.fieldIndex = k;
        return;
    }
    bool oldDescending = array[main].indexSegments[pOld].segmentDirection != 0;
    // For example, a field at position 2, ascending, in main index 3 and at position 0, ascending,
    // in index 5 moves to 5, because it stands earlier there. A field whose main-index segment is
    // descending at position 0 also moves when it stands at position 1 here.
    if ((pOld <= pNew && oldDescending) || (pOld > pNew && !newDirection)) field.fieldIndex = k;
}

// Frees each entry's name, declared segment list and tablespace name. The declared segments made
// here have null key buffers.
void ReleaseArray(CDriverIndex* array, int32_t entries) {
    for (int32_t k = 0; k < entries; ++k) {
        std::free(array[k].nativeName);
        std::free(array[k].indexSegments);
        std::free(array[k].tablespaceName);
    }
    std::free(array);
}

// Each key column adds " %04ld-%ld" plus "-1" when caseless. For example, column 3 descending and
// caseless gives " 0003-1-1", and column 12 ascending gives " 0012-0".
std::string ServerSignature(const CServerIndexDefinition& index) {
    std::string signature;
    char part[48];
    for (const CServerIndexColumn& column : index.columns) {
        std::snprintf(part, sizeof part, " %04ld-%ld", static_cast<long>(column.column),
                      static_cast<long>(column.descending ? 1 : 0));
        signature += part;
        if (column.caseInsensitive) signature += "-1";
    }
    return signature;
}

// The inverse-key column that serves an expanded segment, -1 none.
int32_t ServingColumn(const CDriverField& field, int32_t segmentCase, int32_t direction) {
    if (direction && segmentCase) {
        if (field.inverseKeyB >= 0) return field.inverseKeyB;
        if (field.inverseKeyD >= 0) return field.inverseKeyD;
        return field.inverseKeyC;
    }
    if (direction) return field.inverseKeyD;
    if (segmentCase) return field.inverseKeyC;
    return -1;
}

// An index counts as unique when its tied server index is unique. Index 0 also counts when any
// unique RECNUM server index exists in a table whose first column is RECNUM, tied or not.
bool UniqueOnServer(const CDriverFile* file, int32_t indexNumber) {
    const CTableDefinition* table = file->tableDefinition;
    if (!table || !file->indexes || indexNumber < 0 || indexNumber > file->numIndexes) return false;
    int32_t native = file->indexes[indexNumber].nativeIndex;
    if (native >= 0 && native < table->ServerIndexCount() && table->GetServerIndex(native)->unique) return true;
    if (indexNumber == 0) {
        // Index 0 of a RECNUM table stands on the RECNUM column alone.
        for (int32_t p = 0; p < table->ServerIndexCount() && FirstColumnIsRecnum(table); ++p) {
            const CServerIndexDefinition& index = *table->GetServerIndex(p);
            if (index.unique && IsRecnumServerIndex(index)) return true;
        }
    }
    return false;
}

// The DataFlex index tied to server index p, -1 none.
int32_t DataFlexIndexOf(const CDriverFile* file, int32_t p) {
    for (int32_t k = 0; file->indexes && k <= file->numIndexes; ++k)
        if (file->indexes[k].nativeIndex == p) return k;
    return -1;
}

}  // namespace

CDriverIndex* BuildIndexesFromServer(CDriverFile* file) {
    if (!file || !file->tableDefinition || !file->fields) return nullptr;
    CTableDefinition* table = file->tableDefinition;
    if (file->dbms) file->dbms->ClearError();
    // numServerIndexes is stored before any allocation, so it is kept even when building fails.
    const int32_t count = table->ServerIndexCount();
    file->numServerIndexes = count;

    // With no server indexes the file gets a one-entry array for index 0, with numIndexes 0 and
    // primaryKey -1. It is allocated before the old array is freed, so a failure leaves the file's
    // array in place.
    if (count == 0) {
        auto* single = static_cast<CDriverIndex*>(AllocateCleared(sizeof(CDriverIndex)));
        if (!single) {
            SetErrorCode(kHostErrorOutOfMemory);
            return nullptr;
        }
        single[0].numSegments = 1;
        single[0].nativeIndex = -1;
        FreeIndexArray(file);
        file->indexes = single;
        file->indexEntries = 1;
        file->numIndexes = 0;
        file->primaryKey = -1;
        return single;
    }

    // The entries cover DataFlex numbers 0 to 32. nativeIndex is set to -1 in each because zero
    // would tie them to server index 0.
    auto* array = static_cast<CDriverIndex*>(AllocateCleared(kServerIndexArrayEntries * sizeof(CDriverIndex)));
    if (!array) {
        SetErrorCode(kHostErrorOutOfMemory);
        return nullptr;
    }
    for (int32_t k = 0; k < kServerIndexArrayEntries; ++k) array[k].nativeIndex = -1;
    // Frees the half-built array and answers none, so the file keeps its old array.
    auto noMemory = [&]() -> CDriverIndex* {
        ReleaseArray(array, kServerIndexArrayEntries);
        SetErrorCode(kHostErrorOutOfMemory);
        return nullptr;
    };

    // numIndexes starts at the server index count, drops by one for the RECNUM index, and is
    // raised to the highest DataFlex number found. For example, 3 server indexes with one RECNUM
    // index and others numbered 1 and 2 give max(2, 2) = 2.
    int32_t numIndexes = count;
    int32_t primaryKey = -1;
    // The catalogue look-ups throw for a definition that is not loaded; the
    // half-built array goes with the exception.
    try {
        // The RECNUM server index becomes index 0 with one zeroed segment: field 0, ascending,
        // case used.
        const int32_t recnumIndex = FindRecnumServerIndex(table);
        if (recnumIndex >= 0) {
            const CServerIndexDefinition& server = *table->GetServerIndex(recnumIndex);
            CDriverIndex& index = array[0];
            index.indexSegments = static_cast<CDriverSegment*>(AllocateCleared(sizeof(CDriverSegment)));
            index.nativeName = CopyText(server.name);
            if (!index.indexSegments || !index.nativeName) return noMemory();
            index.numIndexSegments = 1;
            index.numSegments = 1;
            index.nativeIndex = recnumIndex;
            if (recnumIndex == table->primaryKeyIndex) primaryKey = 0;
            --numIndexes;
            TraceGetIndex(0, server);
        }

        // Each DataFlex number takes the first server index carrying that dfIndexNumber. Numbers
        // without one stay zeroed entries, and server indexes with other numbers get no entry.
        for (int32_t k = recnumIndex >= 0 ? 1 : 0; k <= kHighestServerIndexNumber; ++k) {
            int32_t p = -1;
            for (int32_t i = 0; i < count && p < 0; ++i)
                if (i != recnumIndex && table->GetServerIndex(i)->dfIndexNumber == k) p = i;
            if (p < 0) continue;
            const CServerIndexDefinition& server = *table->GetServerIndex(p);
            if (numIndexes < k) numIndexes = k;
            // primaryKey keeps the first DataFlex number tied to the server's primary key.
            if (primaryKey == -1 && p == table->primaryKeyIndex) primaryKey = k;
            CDriverIndex& index = array[k];
            int32_t columns = static_cast<int32_t>(server.columns.size());
            index.nativeName = CopyText(server.name);
            index.indexSegments = columns > 0 ? static_cast<CDriverSegment*>(
                                                    AllocateCleared(static_cast<size_t>(columns) * sizeof(CDriverSegment)))
                                              : nullptr;
            if (!index.nativeName || (columns > 0 && !index.indexSegments)) return noMemory();
            index.numIndexSegments = index.numSegments = columns;
            index.nativeIndex = p;
            index.nativeCreated = 1;
            TraceGetIndex(k, server);
            // A column found by field name yields an ascending, case-used segment here. One
            // reached through an inverse-key column takes that column's marks.
            for (int32_t j = 0; j < columns; ++j) {
                ResolvedColumn resolved = ResolveColumn(file, server.columns[j].column);
                if (resolved.field < 0 || resolved.field > file->numFields) {
                    // A key column that is no field: the index cannot serve DataFlex.
                    index.numIndexSegments = 0;
                    break;
                }
                index.indexSegments[j] = {resolved.segmentCase, resolved.direction, resolved.field, nullptr};
                if (resolved.direction) ++index.numDescending;
                TakeMainIndex(file, resolved.field, array, k, j, resolved.direction);
            }
        }
    } catch (...) {  // frees the array and passes the fault on
        ReleaseArray(array, kServerIndexArrayEntries);
        throw;
    }
    // Server indexes beyond the highest DataFlex number get no entry.
    if (numIndexes > kServerIndexArrayEntries - 1) numIndexes = kServerIndexArrayEntries - 1;

    // The old array is released only after the new one is complete.
    FreeIndexArray(file);
    file->indexes = array;
    file->indexEntries = kServerIndexArrayEntries;
    file->numIndexes = numIndexes;
    file->primaryKey = primaryKey;
    return array;
}

namespace {

void MatchIndexes(CDriverFile* file) {
    CTableDefinition* table = file->tableDefinition;
    if (!table || !file->fields || !file->indexes) return;
    file->numServerIndexes = table->ServerIndexCount();
    // considered is the smaller of the server index count and kMaxMatchedServerIndexes.
    int32_t considered = file->numServerIndexes < kMaxMatchedServerIndexes ? file->numServerIndexes
                                                                           : kMaxMatchedServerIndexes;
    if (considered <= 0) return;
    std::vector<std::string> signatures;
    signatures.reserve(static_cast<size_t>(considered));
    // Each server index's signature is built once and compared against every declared index.
    for (int32_t p = 0; p < considered; ++p) signatures.push_back(ServerSignature(*table->GetServerIndex(p)));

    char part[48];
    for (int32_t k = 0; k <= file->numIndexes; ++k) {
        CDriverIndex& index = file->indexes[k];
        // Ties are cleared first, so an index that matches nothing stays untied. Entries with
        // neither segments nor name are skipped.
        index.nativeIndex = -1;
        if (index.numIndexSegments == 0 && !index.nativeName) continue;

        // a and b are two signatures of the declared index in ServerSignature's format; a server
        // index matches when equal to either. a describes the key through the serving inverse-key
        // columns, while b describes the fields' own columns with the segment's direction and
        // case.
        std::string a, b;
        int32_t expanded = CountExpandedSegments(file, k);
        std::vector<ExpandedSegment> segments(static_cast<size_t>(expanded));
        ExpandIndexSegments(file, k, segments.data(), expanded);
        for (const ExpandedSegment& segment : segments) {
            const CDriverField& f = file->fields[segment.field];
            long column = f.nativeField;
            long direction = segment.segmentDirection ? 1 : 0;
            bool caseless = segment.segmentCase != 0;
            bool citext = f.nativeDataType == kCitext;
            int32_t served = ServingColumn(f, segment.segmentCase, segment.segmentDirection);
            const CInverseKeyColumn* entry =
                served >= 0 && served < file->numInvKFields ? &file->inverseKeyColumns[served] : nullptr;
            // Served by a column marked inverseKey, the part is written ascending. For example, a
            // descending segment on field column 7 served by inverse-key column 15 gives " 0015-0"
            // in a and " 0007-1" in b.
            if (entry && entry->inverseKey)
                std::snprintf(part, sizeof part, " %04ld-%d", static_cast<long>(entry->nativeField), 0);
            else if (entry)
                std::snprintf(part, sizeof part, " %04ld-%ld", static_cast<long>(entry->nativeField), direction);
            else
                std::snprintf(part, sizeof part, " %04ld-%ld", column, direction);
            a += part;
            // In a, the case mark goes on a caseless segment over an unserved non-citext column,
            // or on a case-used segment over a citext column. In b, it goes on every caseless
            // segment and on an unserved citext column.
            if ((caseless && !entry && !citext) || (!caseless && citext)) a += "-1";
            std::snprintf(part, sizeof part, " %04ld-%ld", column, direction);
            b += part;
            if (caseless || (!entry && citext)) b += "-1";
        }

        for (int32_t p = 0; p < considered; ++p) {
            const CServerIndexDefinition& server = *table->GetServerIndex(p);
            // A named index matches only the server index of that name. An index with segments
            // must also match a or b, while one with a name but no segments is tied by name alone.
            bool named = index.nativeName != nullptr;
            bool byNameAlone = index.numIndexSegments == 0;
            if (named && std::strcmp(index.nativeName, server.name) != 0) continue;
            if (!byNameAlone && signatures[p] != a && signatures[p] != b) continue;

            if (!index.nativeName) index.nativeName = CopyText(server.name);
            if (byNameAlone) {
                int32_t columns = static_cast<int32_t>(server.columns.size());
                // For a name-only tie, the declared segments are rebuilt from the server columns.
                // Columns found by name take the server column's direction and case; others take
                // the inverse-key column's marks. The loop is guarded because AllocateIndexArray
                // can leave the segments as they were.
                AllocateIndexArray(file, columns, k);
                CDriverIndex& taken = file->indexes[k];
                taken.numDescending = 0;
                for (int32_t j = 0; j < taken.numIndexSegments && taken.indexSegments; ++j) {
                    const CServerIndexColumn& column = server.columns[j];
                    ResolvedColumn resolved = ResolveColumn(file, column.column);
                    if (resolved.field < 0 || resolved.field > file->numFields) {
                        taken.numIndexSegments = 0;
                        break;
                    }
                    int32_t direction = resolved.byName ? column.descending : resolved.direction;
                    int32_t segmentCase = resolved.byName ? column.caseInsensitive : resolved.segmentCase;
                    taken.indexSegments[j] = {segmentCase, direction ? 1 : 0, resolved.field, nullptr};
                    if (direction) ++taken.numDescending;
                }
                taken.nativeCreated = 1;
            }
            file->indexes[k].nativeIndex = p;
            if (file->primaryKey == -1 && p == table->primaryKeyIndex) file->primaryKey = k;
            TraceGetIndex(k, server);
            // Each declared index is tied to the first server index that matches it.
            break;
        }
    }
}

}  // namespace

// primaryKey is reset so that only ties made in this pass set it. std::bad_alloc from the
// signature strings or vectors becomes error code 10, keeping the ties made so far.
void MatchIndexesToServer(CDriverFile* file) {
    if (!file) return;
    file->primaryKey = -1;
    try {
        MatchIndexes(file);
    } catch (const std::bad_alloc&) {
        SetErrorCode(kHostErrorOutOfMemory);
    }
}

int32_t ChoosePrimaryIndex(CDriverFile* file) {
    if (!file || !file->tableDefinition) return 1;
    const CTableDefinition* table = file->tableDefinition;
    int32_t result = -1;
    // When a RECNUM server index exists the answer is 0. For a RECNUM file whose index 0 has no
    // declared segments, that index is first reset to the RECNUM segment.
    if (FindRecnumServerIndex(table) >= 0) {
        if (file->hasRecnum && (!file->indexes || file->indexes[0].numIndexSegments == 0)) ResetRecnumIndex(file);
        result = 0;
    }
    // The server's primary key: its columns are unique and never NULL.
    if (result < 0 && table->primaryKeyIndex >= 0 && table->primaryKeyIndex < table->ServerIndexCount())
        result = DataFlexIndexOf(file, table->primaryKeyIndex);
    // Otherwise a unique server index, in name order: one whose columns
    // cannot be NULL first (a NULL key would give no RowID to find the row
    // by), and among each kind one on numeric fields only first.
    for (int pass = 0; pass < 4 && result < 0; ++pass) {
        // The passes are: 0 not-null and numeric, 1 not-null, 2 numeric, 3 any unique index. An
        // index without columns fails the numeric and not-null tests, so only pass 3 can take it.
        const bool notNullOnly = pass < 2, numericOnly = pass % 2 == 0;
        for (int32_t p = 0; p < table->ServerIndexCount() && result < 0; ++p) {
            const CServerIndexDefinition& server = *table->GetServerIndex(p);
            if (!server.unique) continue;
            bool numeric = !server.columns.empty(), notNull = !server.columns.empty();
            for (const CServerIndexColumn& column : server.columns) {
                int32_t field = FindFieldByName(file->fields, table->GetColumnName(column.column), file->numFields);
                // Numeric holds only when every key column names, by field name, a field of type
                // kDfNumeric.
                if (field < 0 || file->fields[field].dataType != kDfNumeric) numeric = false;
                const CColumnDefinition* definition = table->GetColumn(column.column);
                if (!definition || definition->nullable) notNull = false;
            }
            if ((numericOnly && !numeric) || (notNullOnly && !notNull)) continue;
            // A fitting server index that no DataFlex index is tied to gives -1, so the search
            // moves on to the next one.
            result = DataFlexIndexOf(file, p);
        }
    }
    if (result < 0) result = 1;
    // The flag is set for the answered index, not for the file's current primaryIndex.
    file->primaryIndexNotUnique = UniqueOnServer(file, result) ? 0 : 1;
    return result;
}

int32_t UpdatePrimaryIndexUniqueness(CDriverFile* file) {
    if (!file) return 1;
    file->primaryIndexNotUnique = UniqueOnServer(file, file->primaryIndex) ? 0 : 1;
    return file->primaryIndexNotUnique;
}

int32_t ClassifyIndexForPrimaryKey(CDriverFile* file, int32_t field, const CDriverSegment* segment, int32_t mode,
                                   bool asConstraint) {
    if (!segment) return -1;
    bool descending = segment->segmentDirection != 0;
    bool caseless = segment->segmentCase != 0;
    // In mode 1 with asConstraint, the kinds are: descending and caseless 2, descending 1,
    // caseless 0, neither -1. Without asConstraint only a caseless segment needs a column, and it
    // needs none when the DBMS reports citext available.
    if (mode == 1) {
        if (asConstraint) {
            if (descending) return caseless ? 2 : 1;
            return caseless ? 0 : -1;
        }
        if (!caseless) return -1;
        bool citext = file && file->dbms && file->dbms->IsCitextAvailable(0);
        return citext ? -1 : 0;
    }
    // f is null for a field number out of range or for no record.
    const CDriverField* f =
        file && file->fields && field >= 0 && field <= file->numFields ? &file->fields[field] : nullptr;
    if (descending && caseless) {
        // With no field to read, a descending caseless segment answers 2. Otherwise it answers the
        // kind of the first column the field has, trying the column for both, then the descending
        // one, then the caseless one.
        if (!f || f->inverseKeyB >= 0) return 2;
        if (f->inverseKeyD >= 0) return 1;
        if (f->inverseKeyC >= 0) return 0;
        return -1;
    }
    // A descending-only segment answers 1 only when the field has a descending column. A
    // caseless-only segment always answers 0, even without a caseless column.
    if (descending) return f && f->inverseKeyD >= 0 ? 1 : -1;
    if (caseless) return 0;
    return -1;
}
