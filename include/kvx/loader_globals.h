// The DataFlex runtime's callback table, handed to the driver through
// dfDLLSetLoaderGlobals. Slot n lies at byte n * 8; slots the driver does not
// call are kept as opaque pointers so the layout stays fixed.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "kvx/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Attribute ids of the runtime that the driver reads.
enum {
    // These values are the runtime's own attribute numbers and are not contiguous, so they cannot
    // be treated as a range.
    DF_OPEN_PATH = 3,
    DF_DATE_FORMAT = 4,
    DF_DATE_SEPARATOR = 5,
    DF_DECIMAL_SEPARATOR = 6,
    DF_THOUSANDS_SEPARATOR = 7,
    DF_REPORT_UNSUPPORTED_ATTRIBUTES = 14,
    DF_FILE_DRIVER = 132
};

// Size of the text buffer the driver passes to GetErrorText.
#define KVX_HOST_ERROR_TEXT_SIZE 1024

// Every member is one 8-byte pointer or an array of them; each padding array's length is the count
// of skipped slots, so slots21to26[6] covers 21 through 26 and the next member lands at 27.
typedef struct LoaderGlobals {
    // Fills bytes 0 through 63, so FileOpen lands at 8 * 8 = 64.
    void* slots0to7[8];
    void (*FileOpen)(const char* name, int32_t mode, int32_t* handle);              // 8
    void (*FileClear)(int32_t handle);                                              // 9
    // Takes only the handle, while the driver's own FileClose entry also takes keepOpen.
    void (*FileClose)(int32_t handle);                                              // 10
    void* slots11to12[2];
    // The runtime's sort takes an index list, its count and a progress callback, whereas the
    // driver's FileSort entry takes nothing.
    void (*FileSort)(int32_t handle, const char* indexList, int32_t count,
                     ProgressCallback progress);                                    // 13
    void* slot14;
    void (*RecordSave)(int32_t handle);                                             // 15
    void (*RecordFind)(int32_t handle, int32_t index, int32_t findMode);            // 16
    int32_t (*FieldGetString)(int32_t handle, int32_t field, char* buffer,
                              int32_t offset, int32_t size);                        // 17
    // Has a sixth argument, flag, that the driver's FieldPutString entry lacks.
    void (*FieldPutString)(int32_t handle, int32_t field, const char* text,
                           int32_t offset, int32_t length, int32_t flag);           // 18
    void (*FieldGetBCD)(int32_t handle, int32_t field, HostNumber* number);         // 19
    void (*FieldPutBCD)(int32_t handle, int32_t field, const HostNumber* number);   // 20
    void* slots21to26[6];
    void (*TransactionStart)(void);                                                 // 27
    void (*TransactionCommit)(void);                                                // 28
    void (*TransactionAbort)(void);                                                 // 29
    // The number travels by pointer as a 16-bit value, while ReportError takes a 32-bit number by
    // value.
    void (*GetErrorText)(int16_t* number, char* text);                              // 30
    void (*ReportError)(int32_t number, const char* text);                          // 31
    // Answers the error number as an unsigned 16-bit value.
    uint16_t (*GetLastError)(void);                                                 // 32
    void (*ClearError)(void);                                                       // 33
    void* slots34to36[3];
    void (*StructureStart)(int32_t* handle, const char* driverName);                // 37
    // Takes three integers after the handle, unlike the driver's StructureEnd entry, which takes a
    // name and a progress callback.
    void (*StructureEnd)(int32_t handle, int32_t a, int32_t b, int32_t c);          // 38
    void* slots39to40[2];
    // The attribute callbacks have no structureEdit argument, unlike the driver's attribute
    // entries, and no string setter is named among these slots.
    int32_t (*AttributeGetNumeric)(int32_t handle, int32_t item, int32_t sub, int32_t id);       // 41
    void (*AttributeGetString)(int32_t handle, int32_t item, int32_t sub, int32_t id,
                               char* buffer, int32_t size);                                       // 42
    void (*AttributeSetNumeric)(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                int32_t value);                                                  // 43
    void* slots44to48[5];
    // Dates cross as a 32-bit day number in one direction and as text in the other;
    // DateNumberToText is given no buffer size.
    int32_t (*DateTextToNumber)(const char* text);                                  // 49
    void (*DateNumberToText)(int32_t day, char* text);                              // 50
    // NumberToInteger and IntegerToNumber convert between HostNumber and int32_t.
    int32_t (*NumberToInteger)(const HostNumber* number);                           // 51
    void (*IntegerToNumber)(int32_t value, HostNumber* number);                     // 52
    void* slots53to54[2];
    // TextToNumber and NumberToText carry a HostNumber through text; NumberToText is given no
    // buffer size.
    void (*TextToNumber)(const char* text, HostNumber* number);                     // 55
    void (*NumberToText)(const HostNumber* number, char* text, int32_t a, int32_t b); // 56
    void* slots57to60[4];
    // Answers a 16-bit result.
    int16_t (*CompareText)(int32_t a, const char* left, const char* right, int32_t b); // 61
    void* slots62to76[15];
    void (*IntFileDone)(int32_t flag);                                              // 77
    void* slots78to79[2];
    // GetFileData, SetFileData and ReleaseFileData exchange an untyped record pointer per file
    // handle.
    void* (*GetFileData)(int32_t handle);                                           // 80
    void (*SetFileData)(int32_t handle, void* record);                              // 81
    void (*ReleaseFileData)(int32_t handle);                                        // 82
    void* slots83to88[6];
    void (*FindByRowId)(int32_t handle, HostRowId* rowId);                          // 89
    void (*GetRowId)(int32_t handle, HostRowId* rowId);                             // 90
    void* slot91;
    // ResizeRowId, SetRowIdNull and IsRowIdNull act in place on a runtime-owned HostRowId;
    // IsRowIdNull takes it as const.
    void (*ResizeRowId)(HostRowId* rowId, int32_t length);                          // 92
    void (*SetRowIdNull)(HostRowId* rowId);                                         // 93
    int32_t (*IsRowIdNull)(const HostRowId* rowId);                                 // 94
    void* slots95to108[14];
    // Both convert between text and DateTimeParts and answer int32_t; only the value-to-text
    // direction is given a buffer size.
    int32_t (*DateTimeTextToValue)(const char* text, DateTimeParts* value);         // 109
    int32_t (*DateTimeValueToText)(char* text, const DateTimeParts* value, int32_t size); // 110
    // Covers slots 111 through 126, leaving ResolveCallerText in slot 127 at byte 1016, the last
    // slot of the table.
    void* slots111to126[16];
    // Our extension past the runtime's slots, null when the host has none:
    // the text a host registered under a token (100001 and up) that it passed
    // in place of an address in a 32-bit attribute argument. Copies it into
    // buffer (size bytes, NUL included) and answers its length, or -1.
    int32_t (*ResolveCallerText)(int32_t token, char* buffer, int32_t size);      // 127
} LoaderGlobals;

#ifdef __cplusplus
}
// The stringized member name becomes the assertion message, so a failing build names the slot that
// moved.
#define KVX_SLOT(member, n) static_assert(offsetof(LoaderGlobals, member) == (n) * 8, #member)
// Only the named callbacks are checked; each padding array is bounded by checked members or by the
// table's start, so its length is covered too.
KVX_SLOT(FileOpen, 8); KVX_SLOT(FileClear, 9); KVX_SLOT(FileClose, 10); KVX_SLOT(FileSort, 13);
KVX_SLOT(RecordSave, 15); KVX_SLOT(RecordFind, 16); KVX_SLOT(FieldGetString, 17);
KVX_SLOT(FieldPutString, 18); KVX_SLOT(FieldGetBCD, 19); KVX_SLOT(FieldPutBCD, 20);
KVX_SLOT(TransactionStart, 27); KVX_SLOT(TransactionCommit, 28); KVX_SLOT(TransactionAbort, 29);
KVX_SLOT(GetErrorText, 30); KVX_SLOT(ReportError, 31); KVX_SLOT(GetLastError, 32);
KVX_SLOT(ClearError, 33); KVX_SLOT(StructureStart, 37); KVX_SLOT(StructureEnd, 38);
KVX_SLOT(AttributeGetNumeric, 41); KVX_SLOT(AttributeGetString, 42);
KVX_SLOT(AttributeSetNumeric, 43); KVX_SLOT(DateTextToNumber, 49); KVX_SLOT(DateNumberToText, 50);
KVX_SLOT(NumberToInteger, 51); KVX_SLOT(IntegerToNumber, 52); KVX_SLOT(TextToNumber, 55);
KVX_SLOT(NumberToText, 56); KVX_SLOT(CompareText, 61); KVX_SLOT(IntFileDone, 77);
KVX_SLOT(GetFileData, 80); KVX_SLOT(SetFileData, 81); KVX_SLOT(ReleaseFileData, 82);
KVX_SLOT(FindByRowId, 89); KVX_SLOT(GetRowId, 90); KVX_SLOT(ResizeRowId, 92);
KVX_SLOT(SetRowIdNull, 93); KVX_SLOT(IsRowIdNull, 94); KVX_SLOT(DateTimeTextToValue, 109);
KVX_SLOT(DateTimeValueToText, 110); KVX_SLOT(ResolveCallerText, 127);
#undef KVX_SLOT
// 128 slots of 8 bytes give 1024; with ResolveCallerText checked at slot 127, this proves nothing
// follows it.
static_assert(sizeof(LoaderGlobals) == 128 * 8);
#endif
