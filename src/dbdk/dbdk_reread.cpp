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
        // Without a text the program could not tell this refusal from a
        // find that missed (an Abort leaves a record that held no row
        // before the transaction without one).
        HostReportError(kHostErrorRecordNotFound, "There is no record to read again: the record holds no row.");
        return;
    }
    // The program asked for rereads to be left out.
    if (file->fileMode & 1) return;
    file->lastRecordOperation = 1;
    WriteBeginLine("FileReread");
    // Read again by the record's own row (its version where no key names
    // it), as on every table: a system file that holds more than one row
    // walked across commits must reread the row the walk stands on, not
    // its first. The one row of a system file whose version another
    // program changed (it took the next number) is read as it is now.
    FindRecord(handle, file->primaryIndex, kFindEQ);
    WriteEndLine("FileReread");
}

KVX_PGSQL_ALIAS(FileReread);
