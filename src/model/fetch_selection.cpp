// Fields left out of fetching and taken back, and the key columns a find
// needs.
#include <cstring>
#include <string>

#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "runtime/trace.h"

namespace {

bool Tracing() { return IsTraceLevel(0); }

void TraceFieldName(const CDriverField& field) {
    if (!Tracing()) return;
    TraceAppend(field.fieldName ? field.fieldName : "");
    TraceAppend(" ");
}

// The value of a field with a column must be in the buffer before its mark
// changes: a value the last find left out is fetched now, else the column
// is noted as needed.
void MakeFieldCurrent(CDriverFile* file, int32_t position) {
    // Fields with no column (nativeField negative) have nothing to fetch or mark.
    CDriverField& field = file->fields[position];
    if (field.nativeField < 0) return;
    // First match wins: a stale value of a fetched field is refreshed; a value the cache's last
    // find skipped (its bit clear in fetchedColumns) is refreshed; otherwise the column is only
    // flagged in neededColumns for the next find.
    if (field.valueState == kValueStale && !field.deselected) {
        RefreshRecordBuffer(file, position, false, true);
    } else if (FetchLeftToCache(file) && file->fetchedColumns.bytes && !ColumnWasFetched(file, field.nativeField)) {
        RefreshRecordBuffer(file, position, false, true);
    } else {
        SetNeededColumn(file, field.nativeField);
    }
}

bool SetMark(CDriverField& field, int32_t deselect) {
    // deselect must already be 0 or 1, since the stored mark is compared as is; true means the
    // select list is out of date.
    if (field.deselected == deselect) return false;
    field.deselected = deselect;
    return true;
}

// The column of the inverse-key column that serves a segment of the
// field's index, or -1.
int32_t ServingInverseKeyColumn(const CDriverFile* file, const CDriverField& field, bool descending,
                                bool caseless) {
    int32_t entry = -1;
    // A descending, caseless segment takes the first existing of the B, D and C entries:
    // inverseKeyB -1 and inverseKeyD 2 give entry 2. An ascending, case-sensitive segment gets
    // none.
    if (descending && caseless) {
        for (int32_t candidate : {field.inverseKeyB, field.inverseKeyD, field.inverseKeyC}) {
            if (candidate >= 0) {
                entry = candidate;
                break;
            }
        }
    } else if (descending) {
        entry = field.inverseKeyD;
    } else if (caseless) {
        entry = field.inverseKeyC;
    }
    // An entry past numInvKFields or a missing column array yields -1, which SetNeededColumn
    // ignores.
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return -1;
    return file->inverseKeyColumns[entry].nativeField;
}

}  // namespace

int32_t SetFieldSelected(CDriverFile* file, int32_t fieldPosition, int32_t deselect) {
    if (!file || !file->fields || fieldPosition < 0 || fieldPosition > file->numFields) return 0;
    // Normalised so SetMark's equality test holds for any nonzero input: 5 becomes 1.
    deselect = deselect ? 1 : 0;
    MakeFieldCurrent(file, fieldPosition);
    CDriverField& field = file->fields[fieldPosition];
    int32_t result = SetMark(field, deselect) ? 1 : 0;
    TraceFieldName(field);
    // The overlap hands its mark to each non-overlap field in its range except itself, clamped to
    // 1..numFields; a covered field that changes also makes the result 1.
    if (field.dataType == kDfOverlap) {
        for (int32_t k = field.startOverlap; k <= field.endOverlap; ++k) {
            if (k < 1 || k > file->numFields || k == fieldPosition) continue;
            CDriverField& covered = file->fields[k];
            if (covered.dataType == kDfOverlap) continue;
            if (SetMark(covered, deselect)) result = 1;
            TraceFieldName(covered);
        }
    }
    // The rebuild is requested once, after all marks, and only when some mark actually changed.
    if (result == 1) MarkSelectListForRebuild(file->tableDefinition);
    return result;
}

int32_t SelectedFieldsToFecth(CDriverFile* file, int32_t fieldPosition, const char* text) {
    if (!file) return 0;
    // Case-sensitive: only exactly "FALSE" deselects; "false", any other text or null selects.
    const int32_t deselect = text && std::strcmp(text, "FALSE") == 0 ? 1 : 0;
    // A single deselection raises the file-wide flag; only selecting every field (-1) lowers it
    // again, on the next branch.
    if (deselect) file->fieldsDeselected = 1;
    if (Tracing()) TraceBeginLine(deselect ? "DESelectedFieldsToFecth : " : "SelectedFieldsToFecth : ");

    int32_t result = 0;
    if (fieldPosition == -1) {
        file->fieldsDeselected = deselect;
        for (int32_t k = 1; k <= file->numFields; ++k)
            if (SetFieldSelected(file, k, deselect)) result = 1;
    } else {
        result = SetFieldSelected(file, fieldPosition, deselect);
    }
    if (Tracing()) TraceAppend("\n");

    // Selecting one field leaves the cache as it is; only selecting all fields turns it on, and
    // any deselection turns it off.
    if (fieldPosition == -1 && !deselect)
        EnableTableIcf(file->tableDefinition);
    else if (deselect)
        DisableTableIcf(file->tableDefinition);
    return result;
}

void SelectKeyFields(CDriverFile* file, int32_t index) {
    // index runs from 0 to numIndexes inclusive.
    if (!file || !file->fields || !file->indexes || index < 0 || index > file->numIndexes) return;
    const bool tracing = Tracing();
    if (tracing) {
        std::string line = "SelectKeyFields - ";
        if (file->dbms && file->tableDefinition) line += file->dbms->GetQualifiedTableName(file->tableDefinition);
        line += " : ";
        TraceBeginLine(line.c_str());
    }
    bool changed = false;
    const CDriverIndex& entry = file->indexes[index];
    // Segments whose field lies outside 0..numFields are skipped; the rest have their column and
    // serving inverse-key column flagged as needed and are selected again.
    for (int32_t s = 0; s < entry.numSegments && entry.segments; ++s) {
        const CDriverSegment& segment = entry.segments[s];
        int32_t k = segment.segmentField;
        if (k < 0 || k > file->numFields) continue;
        CDriverField& field = file->fields[k];
        SetNeededColumn(file, field.nativeField);
        if (field.inverseKeyField >= 0)
            SetNeededColumn(file, ServingInverseKeyColumn(file, field, segment.segmentDirection == 1,
                                                          segment.segmentCase == 1));
        if (SetMark(field, 0)) changed = true;
        if (tracing) {
            TraceAppend(" ");
            TraceAppend(field.fieldName ? field.fieldName : "");
        }
    }
    // Column 0 is flagged whenever the table has RECNUM, whatever the index.
    if (file->hasRecnum) SetNeededColumn(file, 0);
    // Only when some key field was deselected and is now selected again are the select list and
    // the table's cursors reset.
    if (changed) {
        MarkSelectListForRebuild(file->tableDefinition);
        if (file->dbms && file->tableDefinition) file->dbms->ResetFileCursors(file->tableDefinition->tableNumber, true);
    }
    if (tracing) TraceAppend("\n");
}

bool FetchLeftToCache(const CDriverFile* file) {
    if (!file || !file->tableDefinition) return false;
    const CTableDefinition& table = *file->tableDefinition;
    const ICF* icf = table.icf.get();
    // All must hold: an active cache object, a last find (lastIndex not -1), a current record, and
    // rowLoaded exactly 1.
    return icf && IcfActive(table) && icf->lastIndex != -1 && file->recordState != kNoRecord && file->rowLoaded == 1;
}

void MarkSelectListForRebuild(CTableDefinition* table) {
    // Once selectionChanged is 1 further calls do nothing, so repeated marking costs one reset.
    if (!table || table->selectionChanged == 1) return;
    table->selectList.Reset();
    table->selectionChanged = 1;
    table->icfSelectList = 0;
}
