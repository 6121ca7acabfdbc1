// The loader protocol: module type, the runtime's callback table and the
// driver's function table.
#include <cstring>

#include "dbdk/export_alias.h"
#include "kvx/driver_func_table.h"
#include "platform/caller_text.h"
#include "runtime/driver_state.h"

LoaderGlobals* g_LoaderGlobals = nullptr;

DriverFuncTable g_DriverFuncTable = {
    nullptr, 0, "KVX_PG", "QWB",
    {
        DBDK_Deinitialize, DBDK_FileLock, DBDK_FileUnlock, DBDK_FileReread, DBDK_FileOpen,
        DBDK_FileClear, DBDK_FileClose, DBDK_FileDeleteAllRecords, DBDK_FileDelete,
        DBDK_FileSort, DBDK_RecordDelete, DBDK_RecordSave, DBDK_RecordFind,
        DBDK_FieldGetString, DBDK_FieldPutString, DBDK_FieldGetBCD, DBDK_FieldPutBCD,
        DBDK_FieldFill, DBDK_FieldMap, DBDK_FieldCreate, DBDK_FieldDelete, DBDK_IndexCreate,
        DBDK_IndexDelete, DBDK_TransactionStart, DBDK_TransactionCommit,
        DBDK_TransactionAbort, DBDK_StructureStart, DBDK_StructureEnd, DBDK_StructureAbort,
        DBDK_StructureCopy, DBDK_AttributeGetNumeric, DBDK_AttributeGetString,
        DBDK_AttributeSetNumeric, DBDK_AttributeSetString, DBDK_Login, DBDK_Logout,
        DBDK_Driver, DBDK_GetServerName, DBDK_FindByRowID, DBDK_GetRowID, FieldLength,
    },
    nullptr,
};

extern "C" {

KVX_EXPORT int32_t dfDLLGetModuleType(void) {
    return 2;
}

// The table is never copied: every later callback goes through this pointer.
KVX_EXPORT int32_t dfDLLSetLoaderGlobals(LoaderGlobals* table) {
    if (!table) return -1;
    g_LoaderGlobals = table;
    InstallCallerTextResolver(table->ResolveCallerText);
    return 0;
}

// The prefix buffer is the runtime's and is not measured: six bytes.
KVX_EXPORT void dfDLLGetFuncTable(DriverFuncTable** table, char* prefix) {
    if (table) *table = &g_DriverFuncTable;
    if (prefix) std::memcpy(prefix, "DBDK_", 6);
}

// File lock, file unlock, file sort and structure copy have nothing to do on
// a server table: one function with an empty body serves all four.
KVX_EXPORT int32_t DBDK_FileLock(void) {
    return 0;
}

}  // extern "C"

extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) DBDK_FileUnlock __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) DBDK_FileSort __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) DBDK_StructureCopy __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) PGSQLFileLock __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) PGSQLFileUnlock __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) PGSQLFileSort __attribute__((alias("DBDK_FileLock")));
extern "C" KVX_EXPORT __typeof__(DBDK_FileLock) PGSQLStructureCopy __attribute__((alias("DBDK_FileLock")));
