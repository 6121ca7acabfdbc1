// The driver's entry points as the runtime calls them. Each DBDK_ name is
// exported a second time with the prefix PGSQL at the same address.
#pragma once
#include <stdint.h>
#include "kvx/host_types.h"
#include "kvx/loader_globals.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
// Under GCC or Clang this marks each entry as visible in the shared object even when the build
// hides symbols by default; on other compilers it expands to nothing and export is left to the
// build.
#define KVX_EXPORT __attribute__((visibility("default")))
#else
#define KVX_EXPORT
#endif

// Loader protocol.
KVX_EXPORT int32_t dfDLLGetModuleType(void);
KVX_EXPORT int32_t dfDLLSetLoaderGlobals(LoaderGlobals* table);
// Declared here rather than included, because driver_func_table.h includes this header and
// including it back would form a cycle; the incomplete type is enough for the pointer-to-pointer
// parameter below.
struct DriverFuncTable;
// The driver writes the table's address through table; the runtime reads the table directly
// through that address, so the table must stay alive after this call returns.
KVX_EXPORT void dfDLLGetFuncTable(struct DriverFuncTable** table, char* prefix);

// Entry points, in table order.
KVX_EXPORT void DBDK_Deinitialize(void);                                             // 0
// The entries marked empty take no arguments, yet each still occupies its slot so that every later
// entry keeps its index.
KVX_EXPORT int32_t DBDK_FileLock(void);                                              // 1 (empty)
KVX_EXPORT int32_t DBDK_FileUnlock(void);                                            // 2 (empty)
KVX_EXPORT void DBDK_FileReread(int32_t handle);                                     // 3
// The only file entry that takes handle by pointer, as an output.
KVX_EXPORT void DBDK_FileOpen(const char* name, int32_t mode, int32_t* handle);      // 4
KVX_EXPORT void DBDK_FileClear(int32_t handle);                                      // 5
KVX_EXPORT void DBDK_FileClose(int32_t handle, int32_t keepOpen);                    // 6
KVX_EXPORT void DBDK_FileDeleteAllRecords(int32_t handle);                           // 7
KVX_EXPORT void DBDK_FileDelete(int32_t handle);                                     // 8
KVX_EXPORT int32_t DBDK_FileSort(void);                                              // 9 (empty)
KVX_EXPORT void DBDK_RecordDelete(int32_t handle);                                   // 10
KVX_EXPORT void DBDK_RecordSave(int32_t handle);                                     // 11
KVX_EXPORT void DBDK_RecordFind(int32_t handle, int32_t index, int32_t findType);    // 12
KVX_EXPORT int32_t DBDK_FieldGetString(int32_t handle, int32_t field, char* buffer,
                                       int32_t offset, int32_t size);                // 13
// Takes five arguments, one fewer than the runtime's FieldPutString callback in LoaderGlobals,
// which adds a flag; the two are not interchangeable function pointers.
KVX_EXPORT void DBDK_FieldPutString(int32_t handle, int32_t field, const char* text,
                                    int32_t offset, int32_t length);                 // 14
KVX_EXPORT void DBDK_FieldGetBCD(int32_t handle, int32_t field, HostNumber* number); // 15
KVX_EXPORT void DBDK_FieldPutBCD(int32_t handle, int32_t field, const HostNumber* number); // 16
KVX_EXPORT void DBDK_FieldFill(int32_t handle, int32_t field, int32_t low);          // 17
KVX_EXPORT int32_t DBDK_FieldMap(int32_t handle, const char* name, int32_t mode);    // 18
KVX_EXPORT int32_t DBDK_FieldCreate(int32_t handle, int32_t before);                 // 19
KVX_EXPORT void DBDK_FieldDelete(int32_t handle, int32_t field);                     // 20
KVX_EXPORT int32_t DBDK_IndexCreate(int32_t handle);                                 // 21
KVX_EXPORT void DBDK_IndexDelete(int32_t handle, int32_t index);                     // 22
KVX_EXPORT void DBDK_TransactionStart(void);                                         // 23
KVX_EXPORT void DBDK_TransactionCommit(void);                                        // 24
KVX_EXPORT void DBDK_TransactionAbort(void);                                         // 25
KVX_EXPORT void DBDK_StructureStart(int32_t* handle, const char* driverName);        // 26
// Unlike the runtime's StructureEnd callback, which takes four integers, this entry takes a name
// and a ProgressCallback.
KVX_EXPORT void DBDK_StructureEnd(int32_t handle, int32_t flags, const char* name,
                                  ProgressCallback callback);                        // 27
KVX_EXPORT void DBDK_StructureAbort(int32_t handle);                                 // 28
KVX_EXPORT int32_t DBDK_StructureCopy(void);                                         // 29 (empty)
// The trailing structureEdit argument makes this entry, AttributeGetString and AttributeSetNumeric
// each one parameter longer than the runtime's matching callbacks in LoaderGlobals.
KVX_EXPORT int32_t DBDK_AttributeGetNumeric(int32_t handle, int32_t item, int32_t sub,
                                            int32_t id, int32_t structureEdit);      // 30
KVX_EXPORT void DBDK_AttributeGetString(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                        char* buffer, int32_t size, int32_t structureEdit); // 31
KVX_EXPORT void DBDK_AttributeSetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                         int32_t value, int32_t structureEdit);      // 32
KVX_EXPORT void DBDK_AttributeSetString(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                        const char* value, int32_t structureEdit);   // 33
KVX_EXPORT void DBDK_Login(const char* server, const char* user, const char* password); // 34
KVX_EXPORT void DBDK_Logout(const char* server);                                     // 35
KVX_EXPORT int32_t DBDK_Driver(int32_t handle, const char* driver, char* string1, char* string2,
                               int64_t number, ProgressCallback callback, int32_t function); // 36
// The size is 16-bit here while the other buffer sizes are 32-bit, so a buffer larger than 32767
// bytes cannot be described to this entry.
KVX_EXPORT int32_t DBDK_GetServerName(int32_t n, char* buffer, int16_t size);        // 37
KVX_EXPORT void DBDK_FindByRowID(int32_t handle, HostRowId* rowId);                  // 38
KVX_EXPORT void DBDK_GetRowID(int32_t handle, HostRowId* rowId);                     // 39
// Lacks KVX_EXPORT, so with hidden default visibility it is reached only through the table's last
// slot; it still has C linkage, being inside the extern block.
int32_t FieldLength(int32_t handle, int32_t field);                                  // 40, table only

// Stands outside the numbered table and is the only entry here that takes wide text.
KVX_EXPORT int32_t DllInstall(int32_t install, const wchar_t* commandLine);

#ifdef __cplusplus
}
#endif
