// DBDK_FileClear: empties the record buffer of an open file.
#include <cstdlib>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/file_open.h"
#include "dbdk/open_failures.h"
#include "model/driver_file.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

// Resets every field's value, change flag, length and null state, frees any LOB buffer, and
// empties the inverse-key column values; the record buffer itself is not freed.
void ClearFields(CDriverFile* file) {
    // Field indexes run from 0 to numFields inclusive, with field 0 included only when hasRecnum
    // is set: for numFields 3 without recnum, fields 1, 2 and 3 are cleared.
    for (int32_t k = file->hasRecnum ? 0 : 1; file->fields && k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        if (field.value) field.value[0] = '\0';
        field.changed = 0;
        MarkZeroOverUnheld(field, false);
        field.valueState = kValueEmpty;
        field.valueLength = 0;
        field.notNull = 0;
        if (field.lobBuffer) {
            FreeLobBuffer(field.lobBuffer);
            // Nulled after freeing so a second clear does not free the same buffer again.
            field.lobBuffer = nullptr;
        }
    }
    for (int32_t i = 0; file->inverseKeyColumns && i < file->numInvKFields; ++i) {
        CInverseKeyColumn& column = file->inverseKeyColumns[i];
        if (column.value) column.value[0] = '\0';
        column.valueLength = 0;
    }
}

}  // namespace

extern "C" void DBDK_FileClear(int32_t handle) {
    EntryLock entry;
    WriteBeginLine("FileClear");
    CommandTrace("clear %ld\n", static_cast<long>(handle));
    // A lazily opened file has no buffer to clear: its open is not completed.
    auto* file = static_cast<CDriverFile*>(HostGetFileData(handle));
    if (!file) {
        RaiseNoOpenTable(handle);
        return;
    }
    if (file->lazyOpen) return;
    // Without a working login connection nothing is cleared.
    if (!EnsureLoginConnection(file->dbms)) return;

    ClearFields(file);
    if (IsTraceLevel(0)) {
        std::string table =
            file->dbms && file->tableDefinition ? file->dbms->GetQualifiedTableName(file->tableDefinition) : "";
        TraceLine(0, "ClearFileBuffer: [", (std::to_string(handle) + "] " + table).c_str());
    }
    if (CTableDefinition* table = file->tableDefinition) {
        ResetFindState(table);
        if (file->dbms) file->dbms->LeaveKeyGroup(table);
        table->savedKeys.Forget();
        table->rowVersion.Forget();
        if (ICF* icf = table->icf.get()) {
            // The last find is handed to SetRefColsLastFind only when both index and find type are
            // set, before both return to -1.
            if (icf->lastIndex != -1 && icf->lastFindType != -1) SetRefColsLastFind(*icf);
            icf->lastIndex = -1;
            icf->lastFindType = -1;
        }
    }
    file->allReferencedFetched = 0;
    std::free(file->currentRowId);
    // Nulled after std::free so a later clear frees nothing twice; std::free on a null pointer
    // does nothing.
    file->currentRowId = nullptr;
    file->currentRowIdLength = 0;
    file->rowLoaded = 0;
    // Together with the flags around it, this leaves the file with no current or changed record.
    file->recordState = kNoRecord;
    file->recordWasFound = 0;
    file->bufferChanged = 0;
    WriteEndLine("FileClear");
}

KVX_PGSQL_ALIAS(FileClear);
