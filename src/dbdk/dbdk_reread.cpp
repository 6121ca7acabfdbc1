// DBDK_FileReread: the current record read again by its primary key.
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/record_find.h"
#include "model/dbms.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"

extern "C" void DBDK_FileReread(int32_t handle) {
    EntryLock entry;
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file) {
        RaiseNoOpenFile();
        return;
    }
    if (file->recordState == kNoRecord) {
        HostReportError(kHostErrorRecordNotFound, nullptr);
        return;
    }
    // The program asked for rereads to be left out.
    if (file->fileMode & 1) return;
    file->lastRecordOperation = 1;
    WriteBeginLine("FileReread");
    // A system file holds one row, read whatever its columns hold now:
    // without a NOT NULL unique key no value of it stays its own (another
    // program takes the next number from the same row).
    const CDFIndex* identity = file->dbms->GetDataFlexIndex(file->tableDefinition, file->primaryIndex);
    const bool keyless = identity && !HoldsNotNullUniqueKey(*file->tableDefinition, *identity);
    FindRecord(handle, file->primaryIndex, keyless && file->systemFile == 1 ? kFindFirst : kFindEQ);
    WriteEndLine("FileReread");
}

KVX_PGSQL_ALIAS(FileReread);
