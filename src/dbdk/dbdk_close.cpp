// DBDK_FileClose: detaches the driver's record from a file handle and
// releases it with the table's server-side state.
#include <string>

#include "dbdk/deleted_handles.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/file_open.h"
#include "dbdk/new_table_records.h"
#include "dbdk/open_failures.h"
#include "dbdk/server_login.h"
#include "model/driver_file.h"
#include "model/dbms.h"
#include "model/record_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

void TraceClose(const CDriverFile* file, CDBMS* dbms, int32_t handle) {
    if (!IsTraceLevel(0)) return;
    if (!file->lazyOpen) {
        WriteSeparator();
        std::string table = dbms && file->tableDefinition ? dbms->GetQualifiedTableName(file->tableDefinition) : "";
        TraceLine(0, "CloseTable: ", (table + " FileHandle: " + std::to_string(handle)).c_str());
        return;
    }
    std::string line = std::string(file->ownerName) + "." + file->tableName;
    if (g_DriverSettings.m_LazyOpenMode) line += " -->>> From Lazy Open Mode";
    TraceLine(0, "CloseTable: ", line.c_str());
}

}  // namespace

// keepOpen leaves the file open: the close is only traced.
extern "C" void DBDK_FileClose(int32_t handle, int32_t keepOpen) {
    EntryLock entry;
    WriteBeginLine("FileClose");
    CommandTrace("close %ld\n", static_cast<long>(handle));
    ForgetOpenFailure(handle);
    const bool deleted = TakeDeletedHandle(handle);
    CDriverFile* file = GetDriverTable(handle, false);
    if (!file) {
        HostReleaseFileData(handle);
        // The delete closed the file already: the runtime's close of the
        // handle it still holds is the end of that, and nothing failed.
        if (deleted) {
            WriteEndLine("FileClose");
            return;
        }
        ClearDriverAndHostError();
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return;
    }
    CDBMS* dbms = file->login ? file->login->dbms : file->dbms;
    if (!EnsureLoginConnection(dbms)) return;
    if (keepOpen == 0) {
        TraceClose(file, dbms, handle);
        UnlinkLoginFile(file);
        // A lazily opened file has nothing on the server yet.
        if (!file->lazyOpen && dbms && file->tableDefinition) dbms->CloseTable(file->tableDefinition);
        ReleaseNewTableRecord(file);
        FreeDriverFile(file);
        HostReleaseFileData(handle);
    }
    WriteEndLine("FileClose");
}

KVX_PGSQL_ALIAS(FileClose);
