// Entry points whose work is not built yet. Each is in the function table and
// exported so the runtime can bind the driver; each returns at once, after
// the first-call initialisation where the entry point may be the first call.
// They move to files of their own as they are built.
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "runtime/trace.h"

extern "C" {

void DBDK_FileDeleteAllRecords(int32_t) {}
void DBDK_FileDelete(int32_t) {}
int32_t DBDK_FieldCreate(int32_t, int32_t) { return 0; }
void DBDK_FieldDelete(int32_t, int32_t) {}
int32_t DBDK_IndexCreate(int32_t) { return 0; }
void DBDK_IndexDelete(int32_t, int32_t) {}
void DBDK_StructureStart(int32_t*, const char*) { EntryInitialize(); }
void DBDK_StructureEnd(int32_t, int32_t, const char*, ProgressCallback) {}
void DBDK_StructureAbort(int32_t) {}
int32_t DBDK_AttributeGetNumeric(int32_t, int32_t, int32_t, int32_t, int32_t) {
    return EntryInitialize() ? 0 : -1;
}
void DBDK_AttributeGetString(int32_t, int32_t, int32_t, int32_t, char* buffer, int32_t size, int32_t) {
    if (buffer && size > 0) buffer[0] = '\0';
    EntryInitialize();
}
void DBDK_AttributeSetNumeric(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { EntryInitialize(); }
void DBDK_AttributeSetString(int32_t, int32_t, int32_t, int32_t, const char*, int32_t) { EntryInitialize(); }

int32_t DBDK_Driver(int32_t, const char*, char*, char*, int64_t, ProgressCallback, int32_t) {
    return EntryInitialize() ? 0 : -1;
}

}  // extern "C"

KVX_PGSQL_ALIAS(FileDeleteAllRecords);
KVX_PGSQL_ALIAS(FileDelete);
KVX_PGSQL_ALIAS(FieldCreate);
KVX_PGSQL_ALIAS(FieldDelete);
KVX_PGSQL_ALIAS(IndexCreate);
KVX_PGSQL_ALIAS(IndexDelete);
KVX_PGSQL_ALIAS(StructureStart);
KVX_PGSQL_ALIAS(StructureEnd);
KVX_PGSQL_ALIAS(StructureAbort);
KVX_PGSQL_ALIAS(AttributeGetNumeric);
KVX_PGSQL_ALIAS(AttributeGetString);
KVX_PGSQL_ALIAS(AttributeSetNumeric);
KVX_PGSQL_ALIAS(AttributeSetString);
KVX_PGSQL_ALIAS(Driver);
