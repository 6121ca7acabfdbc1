// The record buffers kept over a transaction: saved when it begins, put back
// when it is rolled back.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "model/record_buffer.h"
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
    restoreDatabase();
    return 0;
}

void DropFieldBufferCopies(CDriverFile* file) {
    if (!file || !file->fields) return;
    DropCopiesFrom(file, 0);
    file->savedRecordState = kNoSavedRecordState;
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
}
