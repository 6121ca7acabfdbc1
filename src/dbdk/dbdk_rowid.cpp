// DBDK_GetRowID and DBDK_FindByRowID: the runtime keeps a record by its
// RowID and finds it again by it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/field_read.h"
#include "dbdk/record_find.h"
#include "dbdk/rowid.h"
#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

void SetNull(HostRowId* rowId) {
    HostSetRowIdNull(rowId);
}

void GetRowId(int32_t handle, HostRowId* out) {
    CDriverFile* file = GetDriverTable(handle, true);
    if (!out) return;
    if (!file) {
        RaiseNoOpenFile();
        return;
    }
    if (file->recordState == kNoRecord) {
        SetNull(out);
        return;
    }
    // The whole key, also when it passes the usual 5100 bytes: a RowID cut
    // short would never find its record again.
    const int32_t limit = std::max(RowIdTextLength(file), kRowIdLimit);
    std::vector<char> text(static_cast<size_t>(limit) + 1, '\0');
    const int32_t n = ComposeRowId(file, text.data(), limit);
    if (out->length < n) HostResizeRowId(out, n);
    if (out->length < n || !out->bytes) {
        SetNull(out);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return;
    }
    std::memcpy(out->bytes, text.data(), static_cast<size_t>(n));
    if (n < out->length - 1) out->bytes[n] = '\0';
}

void FindByRowId(int32_t handle, HostRowId* rowId) {
    CDriverFile* file = GetDriverTable(handle, true);
    CommandTrace("vfind %ld %ld %ld\n", static_cast<long>(handle), static_cast<long>(file ? file->primaryIndex : 0),
                 static_cast<long>(kFindEQ));
    if (!file) {
        RaiseNoOpenFile();
        return;
    }
    const bool isNull = !rowId || !rowId->bytes || rowId->length <= 0;
    SplitRowId(file, isNull ? nullptr : reinterpret_cast<const char*>(rowId->bytes), isNull ? 0 : rowId->length);
    FindRecord(handle, file->primaryIndex, kFindEQ);
    if (HostGetLastError() == kHostErrorRecordNotFound) {
        // Unlike a failed find, a RowID that finds nothing leaves no record.
        DBDK_FileClear(handle);
        HostReportError(kHostErrorRecordNotFound, nullptr);
    }
}

}  // namespace

extern "C" void DBDK_GetRowID(int32_t handle, HostRowId* rowId) {
    EntryLock entry;
    EntryFrame frame("GetRowID", false);
    GetRowId(handle, rowId);
}

extern "C" void DBDK_FindByRowID(int32_t handle, HostRowId* rowId) {
    EntryLock entry;
    EntryFrame frame("FindByRowID", true);
    frame.SeparatorAfterEnd();
    FindByRowId(handle, rowId);
}

KVX_PGSQL_ALIAS(FindByRowID);
KVX_PGSQL_ALIAS(GetRowID);
