// The function table the driver hands to the runtime. The runtime reads it
// directly, so its layout is fixed byte for byte (64-bit, little-endian).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "kvx/driver_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

// One slot per numbered entry, 0 through 40; the sizeof assertion below ties DriverEntries to this
// count.
#define KVX_DRIVER_ENTRY_COUNT 41

// Members mirror the DBDK_ declarations in order and in type, so each entry's address can be
// stored without a cast; moving or inserting a member shifts every later slot the runtime indexes.
typedef struct DriverEntries {
    void (*Deinitialize)(void);
    int32_t (*FileLock)(void);
    int32_t (*FileUnlock)(void);
    void (*FileReread)(int32_t);
    void (*FileOpen)(const char*, int32_t, int32_t*);
    void (*FileClear)(int32_t);
    void (*FileClose)(int32_t, int32_t);
    void (*FileDeleteAllRecords)(int32_t);
    void (*FileDelete)(int32_t);
    int32_t (*FileSort)(void);
    void (*RecordDelete)(int32_t);
    void (*RecordSave)(int32_t);
    void (*RecordFind)(int32_t, int32_t, int32_t);
    int32_t (*FieldGetString)(int32_t, int32_t, char*, int32_t, int32_t);
    void (*FieldPutString)(int32_t, int32_t, const char*, int32_t, int32_t);
    void (*FieldGetBCD)(int32_t, int32_t, HostNumber*);
    void (*FieldPutBCD)(int32_t, int32_t, const HostNumber*);
    void (*FieldFill)(int32_t, int32_t, int32_t);
    int32_t (*FieldMap)(int32_t, const char*, int32_t);
    int32_t (*FieldCreate)(int32_t, int32_t);
    void (*FieldDelete)(int32_t, int32_t);
    int32_t (*IndexCreate)(int32_t);
    void (*IndexDelete)(int32_t, int32_t);
    void (*TransactionStart)(void);
    void (*TransactionCommit)(void);
    void (*TransactionAbort)(void);
    void (*StructureStart)(int32_t*, const char*);
    void (*StructureEnd)(int32_t, int32_t, const char*, ProgressCallback);
    void (*StructureAbort)(int32_t);
    int32_t (*StructureCopy)(void);
    int32_t (*AttributeGetNumeric)(int32_t, int32_t, int32_t, int32_t, int32_t);
    void (*AttributeGetString)(int32_t, int32_t, int32_t, int32_t, char*, int32_t, int32_t);
    void (*AttributeSetNumeric)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
    void (*AttributeSetString)(int32_t, int32_t, int32_t, int32_t, const char*, int32_t);
    void (*Login)(const char*, const char*, const char*);
    void (*Logout)(const char*);
    int32_t (*Driver)(int32_t, const char*, char*, char*, int64_t, ProgressCallback, int32_t);
    int32_t (*GetServerName)(int32_t, char*, int16_t);
    void (*FindByRowID)(int32_t, HostRowId*);
    void (*GetRowID)(int32_t, HostRowId*);
    // The last slot, index 40, holds the unexported FieldLength.
    int32_t (*FieldLength)(int32_t, int32_t);
} DriverEntries;

typedef struct DriverFuncTable {
    void* state;            // DriverState once initialised, else null
    // Two bytes after the 8-byte state pointer, placing driverId at offset 10.
    uint16_t reserved;
    char driverId[13];      // "KVX_PG"
    // Starts at 23, right after driverId's 13 bytes, and its 9 bytes end at 32, an 8-byte
    // boundary, so entries follows with no padding.
    char secondName[9];     // "QWB"
    DriverEntries entries;
    // Follows the 41 slots: 32 + 41 * 8 = 360.
    void* terminator;
} DriverFuncTable;

#ifdef __cplusplus
}
// These assertions pin the layout the runtime reads, so a change in member order, size or padding
// fails the build instead of the runtime.
static_assert(offsetof(DriverFuncTable, state) == 0);
static_assert(offsetof(DriverFuncTable, reserved) == 8);
static_assert(offsetof(DriverFuncTable, driverId) == 10);
static_assert(offsetof(DriverFuncTable, secondName) == 23);
static_assert(offsetof(DriverFuncTable, entries) == 32);
static_assert(sizeof(DriverEntries) == KVX_DRIVER_ENTRY_COUNT * 8);
// Spot checks of slot indices: slot n lies n * 8 bytes into entries, so FieldLength sits at 40 * 8
// = 320.
static_assert(offsetof(DriverEntries, FieldLength) == 40 * 8);
static_assert(offsetof(DriverEntries, GetRowID) == 39 * 8);
static_assert(offsetof(DriverEntries, Login) == 34 * 8);
static_assert(offsetof(DriverEntries, RecordFind) == 12 * 8);
static_assert(offsetof(DriverEntries, StructureCopy) == 29 * 8);
static_assert(offsetof(DriverFuncTable, terminator) == 360);
// The terminator's 8 bytes end the struct at 368 with no tail padding.
static_assert(sizeof(DriverFuncTable) == 368);
#endif
