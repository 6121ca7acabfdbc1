// DBDK_FileOpen: the runtime's open of a file handle.
#include "dbdk/export_alias.h"
#include "dbdk/file_open.h"
#include "runtime/entry_lock.h"

// The mode plays no part: a server table opens the same way in every mode.
extern "C" void DBDK_FileOpen(const char* name, int32_t mode, int32_t* handle) {
    EntryLock entry;
    OpenFileGuarded(name, mode, handle);
}

KVX_PGSQL_ALIAS(FileOpen);
