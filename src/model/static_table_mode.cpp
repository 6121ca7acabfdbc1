// Switching a table's static mode, and what goes with it: the rows, the key
// lists and the table's find state.
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

void ResetFindState(CTableDefinition* table) {
    if (!table) return;
    table->lastFind.Reset();
    table->findBeforeRefresh.Reset();
    table->currentResultSet.reset();
}

void ReleaseStaticKeyLists(CDriverFile* file) {
    if (!file || !file->indexes) return;
    const int32_t entries = driver_file_detail::IndexEntryCount(file);
    for (int32_t k = 0; k < entries; ++k) FreeStaticKeyList(file->indexes[k].staticKeys);
}

int32_t SetTableStaticMode(CDriverFile* file, int32_t value) {
    if (!file) return 0;
    if (value < 0 || value > 1) {
        HostReportError(kHostErrorBadAttributeValue, nullptr);
        return kHostErrorBadAttributeValue;
    }
    if (!EnsureLoginConnection(file->dbms)) return kHostErrorConnectionLost;
    CTableDefinition* table = file->tableDefinition;
    if (value == 0 && file->staticTable == 1) {
        file->maxRows = file->staticSavedMaxRows;
        file->rowCaching = file->staticSavedRowCaching;
        ResetFindState(table);
        if (file->dbms && table) file->dbms->ReleaseFileCursors(static_cast<int32_t>(table->tableNumber));
        if (table) {
            table->staticRows.Clear();
            table->staticNulls.clear();
        }
    } else if (value == 1 && file->staticTable == 0) {
        ResetFindState(table);
        file->staticSavedMaxRows = file->maxRows;
        file->staticSavedRowCaching = file->rowCaching;
    }
    // The rows are given up in every case (also when the mode was on
    // already), and no key list may outlive them.
    ReleaseStaticKeyLists(file);
    if (table) table->staticMode = value == 1 ? 1 : 0;
    file->staticRowCount = 0;
    file->staticTable = value;
    file->staticLoadIndex = -1;
    file->currentStaticRow = -1;
    return 0;
}
