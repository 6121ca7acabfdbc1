// The file record's allocation, look-up and release.
#include "model/driver_file.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/dbms.h"
#include "model/driver_file_internal.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace driver_file_detail {

namespace {

// -1 is off; n >= 0 makes the allocation after n more that pass fail.
std::atomic<int32_t> g_FailCountdown{-1};

// True when the test seam says this allocation fails.
bool SeamFails() {
    int32_t current = g_FailCountdown.load();
    // Each call takes one off the countdown, retrying when another thread changed it first. With
    // 2, two calls pass (2 to 1, 1 to 0), the third fails (0 to -1), and later ones pass again.
    while (current >= 0) {
        if (g_FailCountdown.compare_exchange_weak(current, current - 1)) return current == 0;
    }
    return false;
}

}  // namespace

void* Allocate(size_t size) {
    if (SeamFails()) {
        RaiseOutOfMemory();
        return nullptr;
    }
    void* block = nullptr;
    // Size 0 becomes 1 byte so a block is always asked for.
    CheckedMalloc(&block, size == 0 ? 1 : size);
    return block;
}

void* AllocateCleared(size_t size) {
    void* block = Allocate(size);
    // Size 0 clears the one byte Allocate gave.
    if (block) std::memset(block, 0, size == 0 ? 1 : size);
    return block;
}

void* Reallocate(void* block, size_t size) {
    if (!block) return Allocate(size);
    // On failure, seam or real, the original block is left in place and out-of-memory is raised;
    // the caller must keep its old pointer.
    void* grown = SeamFails() ? nullptr : std::realloc(block, size == 0 ? 1 : size);
    if (!grown) RaiseOutOfMemory();
    return grown;
}

char* CopyText(const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Allocate(length + 1));
    // The copy includes the terminating zero.
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void SetErrorCode(uint16_t code) {
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = code;
        // The text is emptied so no earlier message goes with the new code; without a driver state
        // nothing is recorded.
        state->lastErrorText[0] = '\0';
    }
}

bool EnsureValueCapacity(CDriverField& field, int32_t bufferLength) {
    if (bufferLength < 0) bufferLength = 0;
    // With bufferLength 10 and a value, held is 11; asking for 40 makes wanted 41, reallocates and
    // zeroes bytes 11..40. field.bufferLength is not updated here; callers set it after.
    size_t wanted = static_cast<size_t>(bufferLength) + 1;
    // Without a record of the block's size, a value is taken to hold
    // bufferLength + 1 bytes, as every builder makes it.
    size_t held = field.value ? static_cast<size_t>(field.bufferLength < 0 ? 0 : field.bufferLength) + 1 : 0;
    if (field.value && held >= wanted) return true;
    char* grown = static_cast<char*>(Reallocate(field.value, wanted));
    if (!grown) return false;
    std::memset(grown + held, 0, wanted - held);
    field.value = grown;
    return true;
}

int32_t IndexEntryCount(const CDriverFile* file) {
    if (!file || !file->indexes) return 0;
    // The larger of the allocated count and numIndexes + 1: numIndexes 3 with indexEntries 2 gives
    // 4.
    int32_t declared = file->numIndexes + 1;
    return file->indexEntries > declared ? file->indexEntries : declared;
}

}  // namespace driver_file_detail

using namespace driver_file_detail;

void SetDriverFileAllocationFailure(int32_t countdown) {
    // Any negative countdown switches the seam off.
    driver_file_detail::g_FailCountdown.store(countdown < 0 ? -1 : countdown);
}

CDriverFile* AllocateDriverFile() {
    return static_cast<CDriverFile*>(AllocateCleared(sizeof(CDriverFile)));
}

int32_t FindFieldByName(const CDriverField* fields, const char* name, int32_t last) {
    if (!fields || !name || last < 0) return -1;
    for (int32_t k = 0; k <= last; ++k)
        if (fields[k].fieldName && strcasecmp(fields[k].fieldName, name) == 0) return k;
    return -1;
}

void AddDynamicKeyField(CDriverFile* file, int32_t fieldNum) {
    if (!file) return;
    size_t count = static_cast<size_t>(file->numDynamicKeyFields < 0 ? 0 : file->numDynamicKeyFields);
    // Duplicates are not checked: the same field added twice is stored twice. On failure the array
    // and count stay as they were.
    auto* grown = static_cast<int32_t*>(Reallocate(file->dynamicKeyFields, (count + 1) * sizeof(int32_t)));
    if (!grown) {
        SetErrorCode(kHostErrorOutOfMemory);
        return;
    }
    grown[count] = fieldNum;
    file->dynamicKeyFields = grown;
    file->numDynamicKeyFields = static_cast<int32_t>(count + 1);
}

int32_t AllocateZeroed(void** slot, uint64_t size) {
    if (!slot) return -1;
    if (size == 0) {
        std::free(*slot);
        *slot = nullptr;
        return 0;
    }
    void* block = *slot ? Reallocate(*slot, size) : Allocate(size);
    if (!block) {
        SetErrorCode(kHostErrorOutOfMemory);
        return -1;
    }
    // The whole block is zeroed, so earlier contents are lost even when it only grows.
    std::memset(block, 0, size);
    *slot = block;
    return 0;
}

// Zeroed memory gives mode kLobEmpty and null links.
CLobBuffer* NewLobBuffer() { return static_cast<CLobBuffer*>(AllocateCleared(sizeof(CLobBuffer))); }

void FreeLobBuffer(CLobBuffer* buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    std::free(buffer);
}

void ReleaseFieldBlocks(CDriverField& field) {
    std::free(field.fieldName);
    std::free(field.value);
    FreeLobBuffer(field.lobBuffer);
    std::free(field.defaultValue);
    std::free(field.textSegments);
    std::free(field.savedValue);
    FreeLobBuffer(field.savedLobBuffer);
    std::free(field.newRecordDefault);
    std::free(field.overrideValue);
    std::free(field.longValue);
    // Every pointer is zeroed after being freed, so a second release frees only nulls.
    std::memset(&field, 0, sizeof field);
}

void FreeFieldArray(CDriverFile* file) {
    if (!file) return;
    // Entry 0 is walked too: in a table without RECNUM it owns nothing, and
    // a build that failed before hasRecnum was set may have filled it.
    if (file->fields)
        for (int32_t k = 0; k <= file->numFields; ++k) ReleaseFieldBlocks(file->fields[k]);
    std::free(file->fields);
    file->fields = nullptr;
    file->numFields = 0;
}

void FreeStructureArrays(CDriverFile* file) {
    // file must not be null: FreeFieldArray checks, but the lines after it read file directly.
    FreeFieldArray(file);
    if (file->inverseKeyColumns) {
        for (int32_t i = 0; i < file->numInvKFields; ++i) {
            // Each inverse-key column owns its name and value.
            std::free(file->inverseKeyColumns[i].invkName);
            std::free(file->inverseKeyColumns[i].value);
        }
    }
    std::free(file->inverseKeyColumns);
    file->inverseKeyColumns = nullptr;
    file->numInvKFields = 0;
    FreeIndexArray(file);
    std::free(file->relations);
    file->relations = nullptr;
    file->numRelations = 0;
    std::free(file->dynamicKeyFields);
    file->dynamicKeyFields = nullptr;
    file->numDynamicKeyFields = 0;
}

void FreeDriverFile(CDriverFile* file) {
    if (!file) return;
    // A table closed while its structure edit is still open (a refused End
    // leaves it open) takes its working copy with it.
    FreeDriverFile(file->workingStructure);
    file->workingStructure = nullptr;
    std::free(file->physicalName);
    file->physicalName = nullptr;
    std::free(file->intFilePath);
    file->intFilePath = nullptr;
    FreeStructureArrays(file);
    std::free(file->currentRowId);
    std::free(file->filterText);
    std::free(file->editScript);
    SqlTextBufferFree(&file->statementBuffer);
    file->neededColumns.Free();
    file->fetchedColumns.Free();
    std::free(file);
}

uint32_t GetRecordsUsedOF(CDriverFile* file) {
    if (!file || !file->dbms || !file->tableDefinition) return 0;
    if (IsTraceLevel(0)) {
        // The trace text reads "[handle] qualified name".
        std::string text = std::to_string(file->fileHandle) + "] " +
                           file->dbms->GetQualifiedTableName(file->tableDefinition);
        TraceLine(0, "GetRecordsUsedOF: [", text.c_str());
    }
    // Returns the server's row count; 0 when the record has no login CDBMS or table definition.
    uint32_t count = file->dbms->CountRows(file->tableDefinition);
    TraceLine(0, "RecordsUsed = ", std::to_string(count).c_str());
    return count;
}
