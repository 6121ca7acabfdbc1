// DBDK_RecordDelete: the runtime's delete of the current record.
#include <exception>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/record_delete.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

extern "C" void DBDK_RecordDelete(int32_t handle) {
    EntryLock entry;
    EntryFrame frame("RecordDelete", true);
    frame.SeparatorAfterEnd();
    CommandTrace("delete %ld\n", static_cast<long>(handle));
    // An exception out of the delete, a failed allocation among them, does not cross this C entry
    // point: it is reported to the runtime as out of memory, with the exception's own text.
    try {
        RecordDelete(handle);
    } catch (const std::exception& error) {
        HostReportError(kHostErrorOutOfMemory, error.what());
    }
}

KVX_PGSQL_ALIAS(RecordDelete);
