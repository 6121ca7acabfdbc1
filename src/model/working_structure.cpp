/*
 * Builds deep copies of an open driver-file record so that its structure can be edited without
 * touching the open one, and keeps per-field, per-column and per-index change marks.
 * CopyForStructureEdit copies the record bitwise and empties every owned member. FillCopy then
 * duplicates names, fields, inverse-key columns, indexes, dynamic key fields and relations into
 * fresh memory, so FreeDriverFile can release a copy even when filling stops halfway.
 * CopyEditForEnd copies an edit the same way and then carries over what that first copy leaves
 * empty: the edit script, the change marks, index tablespace names and the refusal flag. Change
 * marks are texts of codes separated by '|'. The casing helpers pick a name's letter casing from
 * the file, driver or configuration settings.
 */
#include "model/working_structure.h"

#include <cstdlib>
#include <cstring>

#include "model/driver_file.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "model/zero_over_unheld.h"

namespace {

bool CopyText(char** slot, const char* text) {
    *slot = nullptr;
    if (!text) return true;
    *slot = strdup(text);
    return *slot != nullptr;
}

// Copies the field's description; its value members start empty.
bool CopyField(CDriverField& to, const CDriverField& from) {
    // The bitwise copy brings the description across. Every pointer and value-state member is then
    // reset, so the copy shares no memory with the source and a later free sees only null or its
    // own allocations.
    to = from;
    to.fieldName = nullptr;
    to.value = nullptr;
    to.lobBuffer = nullptr;
    to.defaultValue = nullptr;
    to.textSegments = nullptr;
    to.savedValue = nullptr;
    to.savedLobBuffer = nullptr;
    to.newRecordDefault = nullptr;
    to.overrideValue = nullptr;
    to.overrideValueLength = to.overrideValueCapacity = 0;
    to.longValue = nullptr;
    to.longValueLength = 0;
    to.valueState = 0;
    to.valueLength = 0;
    to.changed = 0;
    MarkZeroOverUnheld(to, false);
    to.savedValueLength = to.savedValueState = to.savedChanged = to.savedNotNull = 0;
    to.newRecordDefaultLength = 0;
    to.textSegmentCount = 0;
    to.changeMarks[0] = '\0';
    // On failure the value buffer is not yet allocated, and any name already duplicated stays in
    // to for the caller's cleanup.
    if (!CopyText(&to.fieldName, from.fieldName) || !CopyText(&to.defaultValue, from.defaultValue)) return false;
    // This allocates bufferLength + 1 zeroed bytes, with a negative length counting as 0, so the
    // value starts as an empty terminated text. A length of 10 gives 11 bytes.
    to.value = static_cast<char*>(std::calloc(static_cast<size_t>(to.bufferLength > 0 ? to.bufferLength : 0) + 1, 1));
    return to.value != nullptr;
}

bool CopySegments(CDriverSegment** to, const CDriverSegment* from, int32_t count) {
    *to = nullptr;
    if (!from || count <= 0) return true;
    *to = static_cast<CDriverSegment*>(std::calloc(static_cast<size_t>(count), sizeof(CDriverSegment)));
    if (!*to) return false;
    // Only case, direction and field are carried over; every other member stays zero from calloc.
    for (int32_t k = 0; k < count; ++k) {
        (*to)[k].segmentCase = from[k].segmentCase;
        (*to)[k].segmentDirection = from[k].segmentDirection;
        (*to)[k].segmentField = from[k].segmentField;
    }
    return true;
}

bool CopyIndex(CDriverIndex& to, const CDriverIndex& from) {
    // Change marks and the tablespace name start empty here, and CopyEditForEnd fills them when it
    // needs them.
    std::memset(&to, 0, sizeof to);
    to.numIndexSegments = from.numIndexSegments;
    to.nativeIndex = from.nativeIndex;
    to.numDescending = from.numDescending;
    to.numSegments = from.numSegments;
    to.nativeCreated = from.nativeCreated;
    to.nonUnique = from.nonUnique;
    to.sqlIndexExists = from.sqlIndexExists;
    // This stops at the first failed allocation, and whatever was already copied stays owned by
    // to.
    return CopySegments(&to.indexSegments, from.indexSegments, from.numIndexSegments) &&
           CopySegments(&to.segments, from.segments, from.numSegments) && CopyText(&to.nativeName, from.nativeName);
}

template <typename T>
bool CopyArray(T** to, const T* from, int32_t count) {
    *to = nullptr;
    if (!from || count <= 0) return true;
    *to = static_cast<T*>(std::malloc(static_cast<size_t>(count) * sizeof(T)));
    if (!*to) return false;
    // The elements are copied byte for byte, pointers included.
    std::memcpy(*to, from, static_cast<size_t>(count) * sizeof(T));
    return true;
}

bool FillCopy(CDriverFile* copy, const CDriverFile* open) {
    if (!CopyText(&copy->physicalName, open->physicalName) || !CopyText(&copy->intFilePath, open->intFilePath))
        return false;
    if (open->fields) {
        // There is one entry more than numFields, because fields are indexed 0 to numFields and
        // slot 0 is the RECNUM field's.
        copy->fields = static_cast<CDriverField*>(
            std::calloc(static_cast<size_t>(open->numFields) + 1, sizeof(CDriverField)));
        if (!copy->fields) return false;
        // With RECNUM (hasRecnum 1), field 0 is copied like the others. Otherwise it is taken
        // bitwise and stripped of its pointers, so it gets no value buffer.
        const int32_t first = open->hasRecnum == 1 ? 0 : 1;
        if (first == 1) std::memcpy(&copy->fields[0], &open->fields[0], sizeof(CDriverField));
        if (first == 1) {
            // Field 0 of a table without RECNUM owns nothing of its own.
            CDriverField& zero = copy->fields[0];
            zero.fieldName = zero.value = zero.defaultValue = zero.textSegments = zero.savedValue = nullptr;
            zero.newRecordDefault = zero.overrideValue = zero.longValue = nullptr;
            zero.lobBuffer = zero.savedLobBuffer = nullptr;
        }
        for (int32_t k = first; k <= open->numFields; ++k)
            if (!CopyField(copy->fields[k], open->fields[k])) return false;
    }
    if (open->inverseKeyColumns && open->numInvKFields > 0) {
        // Each column gets its own name and a zeroed value buffer of bufferLength + 1 bytes, and
        // its change marks start empty.
        copy->inverseKeyColumns = static_cast<CInverseKeyColumn*>(
            std::calloc(static_cast<size_t>(open->numInvKFields), sizeof(CInverseKeyColumn)));
        if (!copy->inverseKeyColumns) return false;
        for (int32_t k = 0; k < open->numInvKFields; ++k) {
            CInverseKeyColumn& to = copy->inverseKeyColumns[k];
            to = open->inverseKeyColumns[k];
            to.invkName = nullptr;
            to.value = nullptr;
            to.valueLength = 0;
            to.changeMarks[0] = '\0';
            if (!CopyText(&to.invkName, open->inverseKeyColumns[k].invkName)) return false;
            to.value = static_cast<char*>(std::calloc(static_cast<size_t>(to.bufferLength > 0 ? to.bufferLength : 0) + 1, 1));
            if (!to.value) return false;
        }
    }
    if (open->indexes) {
        // Indexes run 0 to numIndexes, so numIndexes + 1 entries are copied, and indexEntries
        // records that count.
        const int32_t entries = open->numIndexes + 1;
        copy->indexes = static_cast<CDriverIndex*>(std::calloc(static_cast<size_t>(entries), sizeof(CDriverIndex)));
        if (!copy->indexes) return false;
        copy->indexEntries = entries;
        for (int32_t k = 0; k < entries; ++k)
            if (!CopyIndex(copy->indexes[k], open->indexes[k])) return false;
    }
    // A null or empty source array leaves the copy's pointer null and counts as success.
    if (!CopyArray(&copy->dynamicKeyFields, open->dynamicKeyFields, open->numDynamicKeyFields)) return false;
    // The relation array keeps room for one entry more than it holds.
    if (open->relations && !CopyArray(&copy->relations, open->relations, open->numRelations + 1)) return false;
    return true;
}

}  // namespace

WorkingStructure* CopyForStructureEdit(const CDriverFile* open) {
    if (!open) return nullptr;
    auto* copy = static_cast<CDriverFile*>(std::malloc(sizeof(CDriverFile)));
    if (!copy) {
        // Out of memory is reported to the host before returning null, so callers see only the
        // null result.
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return nullptr;
    }
    // The bitwise copy keeps counts, flags and settings. The lines below clear everything that
    // points at memory or state of the open record, including its list links, current row and
    // statement buffer.
    std::memcpy(copy, open, sizeof *copy);
    // Nothing owned by the open record may be freed through the copy: every
    // owned member starts empty, and is filled with a copy of its own.
    copy->physicalName = copy->intFilePath = nullptr;
    copy->fields = nullptr;
    copy->inverseKeyColumns = nullptr;
    copy->indexes = nullptr;
    copy->indexEntries = 0;
    copy->relations = nullptr;
    copy->dynamicKeyFields = nullptr;
    copy->neededColumns = ByteBlock{};
    copy->fetchedColumns = ByteBlock{};
    copy->currentRowId = nullptr;
    copy->currentRowIdLength = 0;
    copy->filterText = nullptr;
    copy->filterTextLength = copy->filterTextCapacity = 0;
    copy->editScript = nullptr;
    copy->statementBuffer = SqlTextBuffer{};
    copy->workingStructure = nullptr;
    copy->structureEditActive = 0;
    copy->nextFile = copy->previousFile = nullptr;
    copy->recordState = 0;
    copy->restructureRefused = 0;
    if (!FillCopy(copy, open)) {
        // The arrays are complete up to the failing entry and zero after it.
        FreeDriverFile(copy);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return nullptr;
    }
    return copy;
}

WorkingStructure* CopyEditForEnd(const WorkingStructure* edit) {
    // The new copy has its edit script, change marks, tablespace names and restructureRefused
    // empty, and the lines below restore them from edit.
    WorkingStructure* copy = CopyForStructureEdit(edit);
    if (!copy) return nullptr;
    // copied turns false at the first failed duplication. The loops still copy every mark, but &&
    // skips any further CopyText once one has failed.
    bool copied = CopyText(&copy->editScript, edit->editScript);
    for (int32_t k = 0; copy->fields && k <= edit->numFields; ++k)
        std::memcpy(copy->fields[k].changeMarks, edit->fields[k].changeMarks, sizeof copy->fields[k].changeMarks);
    for (int32_t k = 0; copy->inverseKeyColumns && k < edit->numInvKFields; ++k)
        std::memcpy(copy->inverseKeyColumns[k].changeMarks, edit->inverseKeyColumns[k].changeMarks,
                    sizeof copy->inverseKeyColumns[k].changeMarks);
    for (int32_t i = 0; copy->indexes && i <= edit->numIndexes; ++i) {
        CDriverIndex& index = copy->indexes[i];
        std::memcpy(index.changeMarks, edit->indexes[i].changeMarks, sizeof index.changeMarks);
        copied = copied && CopyText(&index.tablespaceName, edit->indexes[i].tablespaceName);
    }
    copy->restructureRefused = edit->restructureRefused;
    if (copied) return copy;
    FreeDriverFile(copy);
    HostReportError(kHostErrorOutOfMemory, nullptr);
    return nullptr;
}

bool HasChangeMark(const char* marks, const char* code) {
    // code matches only as a whole entry, followed by the end or by '|'. With marks "|8|12", code
    // "|1" is found inside "|12" but is followed by '2', so the result is false; "|12" matches at
    // the end.
    if (!marks || !code || !*code) return false;
    const size_t length = std::strlen(code);
    for (const char* at = std::strstr(marks, code); at; at = std::strstr(at + 1, code)) {
        const char next = at[length];
        if (next == '\0' || next == '|') return true;
    }
    return false;
}

void AppendChangeMark(char* marks, size_t size, const char* code) {
    if (!marks || !code || size == 0) return;
    const size_t used = std::strlen(marks), length = std::strlen(code);
    // A mark that does not fit is dropped without notice. With size 8 and "|8|1" used (4 bytes),
    // "|12" fits (4 + 3 + 1 = 8) but "|123" does not.
    if (used + length + 1 > size) return;
    std::memcpy(marks + used, code, length + 1);
}

void AppendFieldChangeMark(CDriverFile* file, int32_t field, const char* code) {
    // Fields run 0 to numFields. A field outside that range, or a file without fields, is ignored.
    if (!file || !file->fields || field < 0 || field > file->numFields) return;
    CDriverField& f = file->fields[field];
    AppendChangeMark(f.changeMarks, code);
    // A field tied to an inverse key passes the same mark to each linked inverse-key column. Slots
    // below 0 or at or past numInvKFields are skipped.
    if (f.inverseKeyField < 0 || !file->inverseKeyColumns) return;
    for (int32_t slot : {f.inverseKeyC, f.inverseKeyD, f.inverseKeyB})
        if (slot >= 0 && slot < file->numInvKFields) AppendChangeMark(file->inverseKeyColumns[slot].changeMarks, code);
}

void DropRecnumFromStructure(WorkingStructure* w) {
    // Only a structure that has RECNUM changes: field 0 gets the mark "|8" and hasRecnum becomes
    // 0, so a second call does nothing.
    if (!w || w->hasRecnum != 1) return;
    if (w->fields) AppendChangeMark(w->fields[0].changeMarks, "|8");
    w->hasRecnum = 0;
}

int32_t LetterCasing(const CDriverFile* file) {
    // -1 means unset at each level. The file's own casing wins, then the driver setting, then the
    // configuration default.
    if (file && file->tableLetterCasing != -1) return file->tableLetterCasing;
    if (g_DriverSettings.m_LetterCasing != -1) return g_DriverSettings.m_LetterCasing;
    return g_ConfigSettings.TableCasing;
}

std::string ApplyCasing(int32_t casing, const std::string& name) {
    // 0 upper-cases and 1 lower-cases the UTF-8 name, and any other value keeps it as given.
    if (casing == 0) return Utf8ToUpper(name.data(), name.size());
    if (casing == 1) return Utf8ToLower(name.data(), name.size());
    return name;
}
