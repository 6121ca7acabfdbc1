// The record buffers kept over a transaction: saved when it begins, put back
// when it is rolled back.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/zero_over_unheld.h"

using namespace driver_file_detail;

namespace {

// Saved record state of a file whose last save did not get through.
constexpr int32_t kNoSavedRecordState = -1;

bool IsPureOverlap(const CDriverField& field) { return field.dataType == kDfOverlap && !field.partialOverlap; }

// A full copy of a staging buffer; none when there is none or memory runs
// out (DataFlex error 10 raised, *failed set). The data block holds
// capacity + 1 bytes whatever held says (in Truncate mode held is the new
// length, not a count of bytes in the block), so that is what is copied.
CLobBuffer* CopyLobBuffer(const CLobBuffer* source, bool* failed) {
    if (!source) return nullptr;
    auto* copy = static_cast<CLobBuffer*>(Allocate(sizeof(CLobBuffer)));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    *copy = *source;
    copy->data = nullptr;
    if (source->data) {
        size_t bytes = static_cast<size_t>(source->capacity) + 1;
        copy->data = static_cast<uint8_t*>(Allocate(bytes));
        if (!copy->data) {
            std::free(copy);
            *failed = true;
            return nullptr;
        }
        std::memcpy(copy->data, source->data, bytes);
    }
    return copy;
}

void DropSavedCopy(CDriverField& field) {
    std::free(field.savedValue);
    field.savedValue = nullptr;
    FreeLobBuffer(field.savedLobBuffer);
    field.savedLobBuffer = nullptr;
    field.savedValueLength = 0;
}

// Fields the save did not reach keep no copy from an earlier transaction:
// a rollback must not bring back values older than this transaction.
void DropCopiesFrom(CDriverFile* file, int32_t first) {
    for (int32_t k = first; k <= file->numFields; ++k) DropSavedCopy(file->fields[k]);
}

// The record has a row to read a value from: it was found or saved. A new
// record whose save failed has none (its key names other rows, if any), so
// a value it left to the server stays unread until a save gives it a row.
bool HasRow(const CDriverFile* file) { return file->recordState != kNoRecord || file->rowLoaded; }

// Brings a field's value into the buffer before it is kept: a value the
// last find left out is fetched, one still in the row buffer copied in.
void MakeFieldCurrent(CDriverFile* file, int32_t k, bool* firstFromRow) {
    CDriverField& field = file->fields[k];
    if (field.nativeField >= 0 && HasRow(file)) {
        bool stale = field.valueState == kValueStale && !field.deselected;
        bool leftOut =
            FetchLeftToCache(file) && file->fetchedColumns.bytes && !ColumnWasFetched(file, field.nativeField);
        if (stale || leftOut)
            RefreshRecordBuffer(file, k, true, true);
        else
            SetNeededColumn(file, field.nativeField);
    }
    if (field.isIdentity && field.valueState == kValueServerPending) {
        LoadColumnValue(file, k);
    } else if (field.valueState == kValueInRowBuffer) {
        RetrieveColumnValue(file, k, kFromRowBuffer, *firstFromRow);
        *firstFromRow = false;
    }
}

// What the record is beyond its fields' values (model/kept_record.h), kept
// with them.
void KeepRecord(CDriverFile* file) {
    CTableDefinition* table = file->tableDefinition;
    if (!table) return;
    KeptRecord& kept = table->keptRecord;
    kept.recordState = file->recordState;
    kept.recordWasFound = file->recordWasFound;
    kept.rowLoaded = file->rowLoaded;
    kept.bufferChanged = file->bufferChanged;
    kept.lastRecordOperation = file->lastRecordOperation;
    kept.rowIdHeld = file->currentRowId != nullptr;
    kept.rowId.assign(file->currentRowId ? file->currentRowId : "",
                      file->currentRowId ? static_cast<size_t>(std::max(file->currentRowIdLength, 0)) : 0);
    kept.tableRecordState = table->recordState;
    kept.keys.resize(table->dfIndexes.size());
    for (size_t i = 0; i < table->dfIndexes.size(); ++i) {
        auto& keys = kept.keys[i];
        keys.clear();
        if (!table->dfIndexes[i]) continue;
        for (const auto& segment : table->dfIndexes[i]->serverSegments)
            keys.emplace_back(segment->keyNull != 0, std::string(segment->key, segment->keyLength));
    }
    kept.version = table->rowVersion;
    kept.savedKeys = table->savedKeys;
    kept.keyNamedOneRow = table->keyNamedOneRow;
    kept.foundInSession = table->foundInSession;
    kept.foundInTransaction = table->foundInTransaction;
    kept.lastFind = table->lastFind;
    kept.findBeforeRefresh = table->findBeforeRefresh;
    kept.foundInGroupStep = table->foundInGroupStep;
    kept.walk = table->currentResultSet;
    kept.place = file->dbms ? file->dbms->KeepRecordPlace(table) : nullptr;
    kept.held = true;
}

void GiveBackRecord(CDriverFile* file) {
    CTableDefinition* table = file->tableDefinition;
    if (!table || !table->keptRecord.held) return;
    const KeptRecord& kept = table->keptRecord;
    file->recordState = kept.recordState;
    file->recordWasFound = kept.recordWasFound;
    file->rowLoaded = kept.rowLoaded;
    file->bufferChanged = kept.bufferChanged;
    file->lastRecordOperation = kept.lastRecordOperation;
    char* rowId = nullptr;
    if (kept.rowIdHeld && (rowId = static_cast<char*>(std::malloc(kept.rowId.size() + 1)))) {
        std::memcpy(rowId, kept.rowId.data(), kept.rowId.size());
        rowId[kept.rowId.size()] = '\0';
    }
    std::free(file->currentRowId);
    file->currentRowId = rowId;
    file->currentRowIdLength = rowId ? static_cast<int32_t>(kept.rowId.size()) : 0;
    table->recordState = kept.tableRecordState;
    table->lastFind = kept.lastFind;
    table->findBeforeRefresh = kept.findBeforeRefresh;
    table->foundInGroupStep = kept.foundInGroupStep;
    table->currentResultSet = kept.walk;
    // The walk first: putting its row back in the row buffer takes that
    // row's keys and version, which the record's own (a save since the
    // find) then replace.
    if (file->dbms) file->dbms->GiveBackRecordPlace(table, kept.place.get());
    for (size_t i = 0; i < table->dfIndexes.size() && i < kept.keys.size(); ++i) {
        CDFIndex* index = table->dfIndexes[i].get();
        if (!index || index->serverSegments.size() != kept.keys[i].size()) continue;
        for (size_t s = 0; s < kept.keys[i].size(); ++s) {
            // A NULL key stays NULL: the empty text would name another row.
            const auto& [isNull, text] = kept.keys[i][s];
            if (isNull)
                index->serverSegments[s]->SetNullKey();
            else
                index->serverSegments[s]->SetKey(text.data(), static_cast<uint32_t>(text.size()));
        }
    }
    table->rowVersion = kept.version;
    table->savedKeys = kept.savedKeys;
    table->keyNamedOneRow = kept.keyNamedOneRow;
    table->foundInSession = kept.foundInSession;
    table->foundInTransaction = kept.foundInTransaction;
}

void DropKeptRecord(CDriverFile* file) {
    if (!file->tableDefinition) return;
    KeptRecord& kept = file->tableDefinition->keptRecord;
    kept.held = false;
    kept.walk.reset();
    kept.place.reset();
}

}  // namespace

int32_t SaveFieldBuffers(CDriverFile* file) {
    if (!file || !file->fields) return 0;
    CDBMS* dbms = file->dbms;
    if (dbms) dbms->ClearError();
    int32_t previousEntry = -1;
    if (dbms) {
        int32_t current = dbms->GetCurrentDatabaseIndex();
        if (current != file->databaseEntry) {
            previousEntry = current;
            dbms->SelectDatabaseByIndex(file->databaseEntry);
        }
    }
    auto restoreDatabase = [&] {
        if (previousEntry >= 0) dbms->SelectDatabaseByIndex(previousEntry);
    };

    file->savedRecordState = kNoSavedRecordState;
    DropKeptRecord(file);
    bool firstFromRow = true;
    for (int32_t k = file->hasRecnum ? 0 : 1; k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        if (IsPureOverlap(field)) continue;
        MakeFieldCurrent(file, k, &firstFromRow);

        const size_t length = field.value ? static_cast<size_t>(std::max(field.valueLength, 0)) : 0;
        const size_t size = std::max(length, static_cast<size_t>(std::max(field.bufferLength, 0))) + 1;
        auto* saved = static_cast<char*>(Reallocate(field.savedValue, size));
        if (!saved) {
            // Reallocate raised error 10 and left the old copy alone.
            DropCopiesFrom(file, k);
            restoreDatabase();
            return -1;
        }
        field.savedValue = saved;
        if (length) std::memcpy(saved, field.value, length);
        saved[length] = '\0';
        field.savedValueLength = static_cast<int32_t>(length);
        field.savedValueState = field.valueState;
        field.savedChanged = field.changed;
        field.savedNotNull = field.notNull;

        FreeLobBuffer(field.savedLobBuffer);
        field.savedLobBuffer = nullptr;
        bool failed = false;
        field.savedLobBuffer = CopyLobBuffer(field.lobBuffer, &failed);
        if (failed) {
            DropCopiesFrom(file, k);
            restoreDatabase();
            return -1;
        }
    }
    file->savedRecordState = file->recordState;
    KeepRecord(file);
    restoreDatabase();
    return 0;
}

void DropFieldBufferCopies(CDriverFile* file) {
    if (!file || !file->fields) return;
    DropCopiesFrom(file, 0);
    file->savedRecordState = kNoSavedRecordState;
    DropKeptRecord(file);
}

void RestoreFieldBuffers(CDriverFile* file) {
    if (!file || !file->fields) return;
    bool restored = false;
    const int32_t first = file->hasRecnum ? 0 : 1;
    for (int32_t k = first; k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        if (IsPureOverlap(field) || !field.savedValue) continue;
        // Without room for the value the field stays as it is, whole.
        if (!EnsureValueCapacity(field, field.bufferLength)) continue;
        size_t room = static_cast<size_t>(std::max(field.bufferLength, 0));
        size_t length = FittingTextLength(field.savedValue, static_cast<size_t>(std::max(field.savedValueLength, 0)),
                                          room, field.dataType == kDfAscii || field.dataType == kDfText);
        std::memcpy(field.value, field.savedValue, length);
        field.value[length] = '\0';
        field.valueLength = static_cast<int32_t>(length);
        field.valueState = field.savedValueState;
        field.changed = field.savedChanged;
        MarkZeroOverUnheld(field, false);
        field.notNull = field.savedNotNull;
        FreeLobBuffer(field.lobBuffer);
        bool failed = false;
        field.lobBuffer = CopyLobBuffer(field.savedLobBuffer, &failed);
        restored = true;
    }
    // Overlaps are rebuilt once every field they cover is back.
    for (int32_t k = first; k <= file->numFields; ++k) {
        const CDriverField& field = file->fields[k];
        if (field.dataType == kDfOverlap && field.partialOverlap && field.savedValue) RebuildOverlapValue(file, k);
    }
    if (restored && file->savedRecordState != kNoSavedRecordState) file->recordState = file->savedRecordState;
    // The record is the row whose values it shows again.
    if (file->savedRecordState != kNoSavedRecordState) GiveBackRecord(file);
}
