#include "dbdk/entry_frame.h"

#include <cstring>

#include "dbdk/open_failures.h"
#include "dbdk/table_metadata.h"
#include "model/command_parameters.h"
#include "model/driver_file.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

// The driver commands' statement parameters are made with the driver's
// first call and again after each de-initialisation.
bool MakeDriverCommandParameters() {
    std::lock_guard<std::mutex> lock(StartupLock());
    if (!DriverCommandParameters && !CreateDriverCommandParameters()) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    return true;
}

void WriteBeginLine(const char* label) {
    if (!IsTraceLevel(3)) return;  // cheap test before the lock
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (!IsTraceLevel(3) || !g_Tracer.m_MainSink) return;
    TraceLine(3, label, " - Begin");
}

void WriteEndLine(const char* label) {
    if (!IsTraceLevel(3)) return;  // cheap test before the lock
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (!IsTraceLevel(3) || !g_Tracer.m_MainSink) return;
    TraceLine(3, label, " - End");
}

CDriverFile* CompleteLazyTable(int32_t handle, CDriverFile* file) {
    // Only a handle the runtime holds as this driver's is completed here.
    char driver[20] = {};
    HostAttributeGetString(handle, DF_FILE_DRIVER, driver, sizeof driver);
    if (std::memcmp(driver, "KVX_PG", 7) != 0) return file;
    if (file->dynamicStructureChange) return file;
    // A failure is raised and leaves the file lazy: the next use tries again.
    return GetTableMetadata(file) ? file : nullptr;
}

void RaiseNoOpenFile() {
    if (HostGetLastError() == 0) HostReportError(kHostErrorNoOpenFile, nullptr);
}

CDriverFile* RowEntryTable(int32_t handle, bool needIndexes) {
    ClearDriverError();
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file) {
        if (HostGetLastError() == 0) RaiseNoOpenTable(handle);
        return nullptr;
    }
    if (!file->fields || (needIndexes && !file->indexes) || !file->dbms || !file->tableDefinition) {
        RaiseNoOpenFile();
        return nullptr;
    }
    return file;
}

CDriverFile* DriverTableForField(int32_t handle, int32_t field) {
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file) {
        if (HostGetLastError() == 0) RaiseNoOpenTable(handle);
        return nullptr;
    }
    return FieldOfTable(file, field);
}

void RaiseFieldOfTableError(const CDriverFile* file) {
    if (!file || !file->fields)
        RaiseNoOpenFile();
    else
        HostReportError(kHostErrorBadFieldNumber, nullptr);
}
