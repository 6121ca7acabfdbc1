// The delete of the current record: its columns made current, the row
// deleted by the key it was found with, RECNUM cleared and the login marked
// so that the next transaction end closes stale cursors.
#include "dbdk/record_delete.h"

#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/file_open.h"
#include "dbdk/server_login.h"
#include "dbdk/transactions.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/perf_counters.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kLastOperationDelete = 5;
constexpr uint32_t kRowStateDeleted = 4;

const char* QualifiedName(CDriverFile* file) {
    const char* name = file->dbms->GetQualifiedTableName(file->tableDefinition);
    return name ? name : file->tableName;
}

bool Stale(CDriverFile* file, const CDriverField& field) {
    return (field.valueState == kValueStale && !field.deselected) ||
           (IcfInForce(file) && !ColumnWasFetched(file, field.nativeField));
}

// With the column-fetch cache on, the columns the program may still read
// are brought in before the row is gone.
void MakeColumnsCurrent(CDriverFile* file) {
    CTableDefinition* table = file->tableDefinition;
    if (!IcfActive(*table)) return;
    ByteBlock& selected = file->neededColumns;
    if (file->allReferencedFetched == 0) {
        for (int32_t f = 1; f <= file->numFields; ++f) {
            const CDriverField& field = file->fields[f];
            if (field.nativeField < 0) continue;
            if (Stale(file, field)) {
                RefreshRecordBuffer(file, f, true, true);
                break;
            }
            SetNeededColumn(file, field.nativeField);
        }
    } else if (selected.bytes) {
        for (uint32_t i = 0; i < selected.length; ++i) selected.bytes[i] = 0xFF;
    }
}

// After the delete a save inserts the buffer again: every value still in
// the row buffer is copied into the record first, since that row is gone.
void KeepValuesInBuffer(CDriverFile* file) {
    for (int32_t f = 1; f <= file->numFields; ++f) {
        CDriverField& field = file->fields[f];
        if (field.nativeField >= 0 && field.valueState == kValueInRowBuffer)
            RetrieveColumnValue(file, f, kFromRowBuffer, true);
    }
}

}  // namespace

void RecordDelete(int32_t handle) {
    CDriverFile* file = RowEntryTable(handle, false);
    if (!file) return;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    if (!EnsureLoginConnection(dbms)) return;
    CPerfTimer timer("DELETE", file->tableName, nullptr, nullptr, true);
    if (file->staticTable == 1) {
        ReportDriverError(kHostErrorServer,
                          (std::string("Attempt to Delete record from Static Table ") + file->tableName).c_str());
        FailTransactionOfRefusedChange(file, "the delete was refused");
        return;
    }
    dbms->SelectDatabaseByIndex(file->databaseEntry);
    if (!TableStillAsDefined(file, TableUse::kChange)) {
        FailTransactionOfRefusedChange(file, "the delete was refused");
        return;
    }
    file->lastRecordOperation = kLastOperationDelete;
    TraceLine(0, "DeleteRecordFile: ", QualifiedName(file));

    MakeColumnsCurrent(file);
    KeepValuesInBuffer(file);

    const RowVersion before = table->rowVersion;
    if (!dbms->DeleteRecord(table)) {
        int32_t code = dbms->m_HostError != 0 ? dbms->m_HostError : kHostErrorServer;
        if (code == kHostErrorMissingObject) code = kHostErrorServer;
        HostReportError(code, dbms->m_ErrorText);
        FailTransactionOfRefusedChange(file, dbms->m_ErrorText);
    } else {
        // A walk through equal keys goes on from the row's place.
        dbms->FollowSavedRow(table, before);
        file->recordState = kNoRecord;
        file->rowLoaded = 0;
        // RECNUM reads as 0; the record is new for the next save. Put
        // directly so that no field-put line enters the command trace.
        if (file->hasRecnum) {
            PutFieldValue(file, 0, "0", 1);
            file->fields[0].changed = 0;
        }
        file->bufferChanged = 1;
    }
    if (file->login) file->login->recordDeleted = 1;
    dbms->SetTableRowState(table, kRowStateDeleted);
    if (ICF* icf = table->icf.get()) {
        if (icf->lastIndex != -1 && icf->lastFindType != -1) SetRefColsLastFind(*icf);
        icf->lastIndex = -1;
        icf->lastFindType = -1;
        icf->currentSelection = nullptr;
    }
}
