// DBDK_RecordFind: the runtime's find of a record by index and find type.
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/record_find.h"
#include "runtime/entry_lock.h"
#include "runtime/trace.h"

extern "C" void DBDK_RecordFind(int32_t handle, int32_t index, int32_t findType) {
    EntryLock entry;
    EntryFrame frame("RecordFind", true);
    frame.SeparatorAfterEnd();
    CommandTrace("vfind %ld %ld %ld\n", static_cast<long>(handle), static_cast<long>(index),
                 static_cast<long>(findType));
    FindRecord(handle, index, findType);
}

KVX_PGSQL_ALIAS(RecordFind);
