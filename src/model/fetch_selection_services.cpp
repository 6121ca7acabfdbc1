// The record layer's operations as the fetch selection and the static tables
// reach them, with the fallbacks used until that layer installs its own; and
// the small column-bitmap helpers both parts share.
#include <mutex>

#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "runtime/errors.h"

namespace {

// Current copies the table under this lock, so each service runs outside it and a concurrent
// SetRecordLayerServices cannot change a pointer mid-call.
std::mutex g_ServicesLock;
// Value-initialised: every entry is empty until SetRecordLayerServices fills it, and each Call
// function falls back meanwhile.
RecordLayerServices g_Services{};

RecordLayerServices Current() {
    std::lock_guard<std::mutex> lock(g_ServicesLock);
    return g_Services;
}

bool FieldCarriesKeyValue(const CDriverFile* file, const CDriverField& field) {
    // A nonzero length counts as a value; a zero-length field counts only when it is NOT NULL and
    // IsEmptyFieldValue rejects its value.
    if (field.valueLength > 0) return true;
    return field.notNull && !IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength);
}

// The find's rule: the key is empty unless one of the index's key fields
// carries a value.
bool FallbackIsFindKeyEmpty(CDriverFile* file, int32_t index) {
    // Bad arguments answer true: the key is treated as empty.
    if (!file || !file->indexes || !file->fields || index < 0 || index > file->numIndexes) return true;
    const CDriverIndex& entry = file->indexes[index];
    // Segments are scanned from last to first; the first carrying field ends the scan, and fields
    // outside 0..numFields are ignored.
    for (int32_t s = entry.numSegments - 1; s >= 0 && entry.segments; --s) {
        int32_t k = entry.segments[s].segmentField;
        if (k < 0 || k > file->numFields) continue;
        if (FieldCarriesKeyValue(file, file->fields[k])) return false;
    }
    return true;
}

void SelectColumn(CTableDefinition* table, int32_t column, bool on) {
    if (column < 0) return;
    try {
        table->SetColumnSelected(column, on ? 1 : 0);
    } catch (const CDBMSException&) {
        // A column outside the definition has no fetch flag to set.
    }
}

void SelectFieldColumns(CDriverFile* file, const CDriverField& field, bool on) {
    CTableDefinition* table = file->tableDefinition;
    SelectColumn(table, field.nativeField, on);
    // The flag follows the field to each valid inverse-key column, so all stay in step.
    for (int32_t entry : {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB})
        if (entry >= 0 && entry < file->numInvKFields && file->inverseKeyColumns)
            SelectColumn(table, file->inverseKeyColumns[entry].nativeField, on);
}

// The find's rule: while the select list is to be rebuilt, every field that
// is fetched (no pure overlap, not deselected) has its columns flagged, every
// other field has them cleared.
void FallbackSelectIcfFindColumns(CDriverFile* file) {
    if (!file || !file->fields || !file->tableDefinition) return;
    // Nothing happens unless the select list is marked for rebuilding.
    if (!file->tableDefinition->selectionChanged) return;
    // RECNUM's field 0 is always flagged when the table has it.
    if (file->hasRecnum) SelectFieldColumns(file, file->fields[0], true);
    for (int32_t k = 1; k <= file->numFields; ++k) {
        const CDriverField& field = file->fields[k];
        // A partial overlap is fetched like a plain field; a pure overlap is not: partialOverlap 0
        // clears its columns even when selected.
        bool fetched = (field.dataType != kDfOverlap || field.partialOverlap) && !field.deselected;
        SelectFieldColumns(file, field, fetched);
    }
}

}  // namespace

RecordLayerServices SetRecordLayerServices(const RecordLayerServices& services) {
    std::lock_guard<std::mutex> lock(g_ServicesLock);
    // The previous table is returned so a caller can put it back.
    RecordLayerServices previous = g_Services;
    g_Services = services;
    return previous;
}

uint16_t CallRefreshRecordBuffer(CDriverFile* file, int32_t fieldNum, int32_t force, int32_t countReference) {
    RecordLayerServices services = Current();
    // 65535 is answered when no refresh service is installed.
    return services.refreshRecordBuffer ? services.refreshRecordBuffer(file, fieldNum, force, countReference) : 65535;
}

void CallRetrieveColumnValue(CDriverFile* file, int32_t fieldNum, int32_t source, int32_t first) {
    RecordLayerServices services = Current();
    if (services.retrieveColumnValue) services.retrieveColumnValue(file, fieldNum, source, first);
}

bool CallSeedFindKey(CDriverFile* file, int32_t index, int32_t findType, int32_t* emptyCount, int32_t flag) {
    RecordLayerServices services = Current();
    // false means no key was seeded; with a service installed the answer is always true.
    if (!services.seedFindKey) return false;
    services.seedFindKey(file, index, findType, emptyCount, flag);
    return true;
}

bool CallIsFindKeyEmpty(CDriverFile* file, int32_t index) {
    RecordLayerServices services = Current();
    return services.isFindKeyEmpty ? services.isFindKeyEmpty(file, index) : FallbackIsFindKeyEmpty(file, index);
}

void CallSelectIcfFindColumns(CDriverFile* file) {
    RecordLayerServices services = Current();
    if (services.selectIcfFindColumns)
        services.selectIcfFindColumns(file);
    else
        FallbackSelectIcfFindColumns(file);
}

bool FetchLeftToCache(const CDriverFile* file) {
    if (!file || !file->tableDefinition) return false;
    const CTableDefinition& table = *file->tableDefinition;
    const ICF* icf = table.icf.get();
    return icf && IcfActive(table) && icf->lastIndex != -1 && file->recordState != kNoRecord && file->rowLoaded == 1;
}

bool ColumnWasFetched(const CDriverFile* file, int32_t column) {
    const ByteBlock& bits = file->fetchedColumns;
    // A column past the bitmap counts as not fetched: column 20 with a 2-byte bitmap (bits 0 to
    // 15) answers false.
    if (!bits.bytes || column < 0 || static_cast<uint32_t>(column / 8) >= bits.length) return false;
    return (bits.bytes[column / 8] >> (column % 8)) & 1;
}

void SetNeededColumn(CDriverFile* file, int32_t column) {
    ByteBlock& bits = file->neededColumns;
    // Column 9 sets bit 1 of byte 1; a negative column, such as -1 from an unserved inverse key,
    // is ignored.
    if (!bits.bytes || column < 0 || static_cast<uint32_t>(column / 8) >= bits.length) return;
    bits.bytes[column / 8] = static_cast<uint8_t>(bits.bytes[column / 8] | (1u << (column % 8)));
}

void MarkSelectListForRebuild(CTableDefinition* table) {
    if (!table || table->selectionChanged == 1) return;
    table->selectList.Reset();
    table->selectionChanged = 1;
    table->icfSelectList = 0;
}
