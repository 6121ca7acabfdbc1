// DBDK_FileDeleteAllRecords and DBDK_FileDelete: an open file's table
// emptied ("zerofile") or dropped with its ".int" and stored definition.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbdk/deleted_handles.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/file_open.h"
#include "dbdk/int_writer.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

void TraceEntry(const char* label) {
    WriteSeparator();
    TraceLine(1, "", label);
}

// The open record of the handle on a live connection of its database;
// none with the error raised.
CDriverFile* TableToChange(int32_t handle) {
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file || !file->tableDefinition) {
        RaiseNoOpenFile();
        return nullptr;
    }
    if (!file->dbms) {
        HostReportError(kHostErrorNoConnection, nullptr);
        return nullptr;
    }
    if (!EnsureLoginConnection(file->dbms)) return nullptr;
    file->dbms->SelectDatabaseByIndex(file->databaseEntry);
    return file;
}

void RaiseLoginError(CDBMS* dbms, uint16_t fallback) {
    const uint16_t code = dbms->m_HostError > 0 ? static_cast<uint16_t>(dbms->m_HostError) : fallback;
    ReportDriverError(code, dbms->m_ErrorText[0] ? dbms->m_ErrorText : "The server refused the statement");
}

// The ".int" file of a dropped table: false with the reason when it stays.
bool RemoveIntFile(const CDriverFile* file, std::string* why) {
    std::string path = file->intFilePath ? file->intFilePath : FindPathIgnoringCase(file->physicalName);
    if (path.empty()) return true;  // none on disk
    if (std::remove(path.c_str()) == 0 || errno == ENOENT) return true;
    *why = path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

extern "C" {

void DBDK_FileDeleteAllRecords(int32_t handle) {
    EntryLock entry;
    TraceEntry("FileDeleteAllRecords");
    EntryFrame frame("FileDeleteAllRecords", false);
    frame.SeparatorAfterEnd();
    CommandTrace("zerofile  %ld\n", static_cast<long>(handle));
    CDriverFile* file = TableToChange(handle);
    if (!file) return;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    if (dbms->DeleteAllRecords(table))
        DBDK_FileClear(handle);
    else
        // A lost connection is told as such (the text says whether the
        // server may have emptied the table).
        ReportDriverError(dbms->m_HostError == kHostErrorConnectionLost ? kHostErrorConnectionLost : kHostErrorServer,
                          dbms->m_ErrorText);
    // Whatever the outcome, the rows the file knew are gone or unknown.
    dbms->SetTableRowState(table, 4);
    if (ICF* icf = table->icf.get()) {
        if (icf->lastIndex != -1 && icf->lastFindType != -1) SetRefColsLastFind(*icf);
        icf->lastIndex = -1;
        icf->lastFindType = -1;
        IcfClearReferences(*icf);
    }
}

void DBDK_FileDelete(int32_t handle) {
    EntryLock entry;
    TraceEntry("FileDelete");
    EntryFrame frame("FileDelete", false);
    CommandTrace("delete_db %ld\n", static_cast<long>(handle));
    CDriverFile* file = TableToChange(handle);
    if (!file) return;
    CDBMS* dbms = file->dbms;
    // Inside a transaction the drop would wait for the program's commit
    // while the files went at once; an abort would then bring back a table
    // that no program can open.
    if (dbms->GetTransactionDepth() > 0) {
        ReportDriverError(kHostErrorServer, "A table cannot be deleted inside a transaction");
        return;
    }
    // The table and its own sequences go together or not at all.
    if (!dbms->DropTable(file->tableDefinition)) {
        RaiseLoginError(dbms, kHostErrorServer);
        return;
    }
    UnlinkLoginFile(file);
    dbms->CloseTable(file->tableDefinition);
    std::string why;
    bool removed = true;
    // A table opened in the direct form has no files of its own.
    if (HasIntFile(file)) {
        DeleteTableDefinitionFile(file->physicalName);
        removed = RemoveIntFile(file, &why);
    }
    FreeDriverFile(file);
    HostReleaseFileData(handle);
    NoteDeletedHandle(handle);
    if (!removed) ReportDriverError(kHostErrorServer, ("Table dropped; its INT file stays: " + why).c_str());
}

}  // extern "C"

KVX_PGSQL_ALIAS(FileDeleteAllRecords);
KVX_PGSQL_ALIAS(FileDelete);
