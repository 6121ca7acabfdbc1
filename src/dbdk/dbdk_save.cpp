// DBDK_RecordSave: the runtime's save of the record buffer.
#include "dbdk/export_alias.h"
#include "dbdk/record_save.h"
#include "runtime/entry_lock.h"

extern "C" void DBDK_RecordSave(int32_t handle) {
    EntryLock entry;
    RecordSaveGuarded(handle);
}

KVX_PGSQL_ALIAS(RecordSave);
