// The driver's one door to the runtime's callback table. Each call tolerates
// a missing table or slot, so that driver code can run before binding (and in
// unit tests): it then does nothing and answers the neutral value (0, none).
// Only the loader binding stores the table; all other code calls through here.
#pragma once
#include <cstdint>
#include <strings.h>
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"

// Whether the bound runtime offers a callback, for code that takes another
// way when it does not: HostOffers(&LoaderGlobals::DateTextToNumber).
template <class Slot>
inline bool HostOffers(Slot LoaderGlobals::*slot) {
    return g_LoaderGlobals && g_LoaderGlobals->*slot;
}
// Newer runtimes, those that offer the find by RowID, also read and write
// date-times themselves.
inline bool HostIsRowIdRuntime() { return HostOffers(&LoaderGlobals::FindByRowId); }

// Errors.
// The runtime's error handler may call into the driver (entry_lock.h).
inline void HostReportError(int32_t code, const char* text) {
    if (!HostOffers(&LoaderGlobals::ReportError)) return;
    HostErrorReportScope reporting;
    g_LoaderGlobals->ReportError(code, text);
}
inline uint16_t HostGetLastError() {
    return HostOffers(&LoaderGlobals::GetLastError) ? g_LoaderGlobals->GetLastError() : 0;
}
inline void HostClearError() {
    if (HostOffers(&LoaderGlobals::ClearError)) g_LoaderGlobals->ClearError();
}
// The pending error's number and text (text must hold KVX_HOST_ERROR_TEXT_SIZE).
inline void HostGetErrorText(int16_t* number, char* text) {
    if (HostOffers(&LoaderGlobals::GetErrorText)) g_LoaderGlobals->GetErrorText(number, text);
}

// Attributes.
inline int32_t HostAttributeGetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id) {
    return HostOffers(&LoaderGlobals::AttributeGetNumeric)
               ? g_LoaderGlobals->AttributeGetNumeric(handle, item, sub, id) : 0;
}
inline int32_t HostAttributeGetNumeric(int32_t id) { return HostAttributeGetNumeric(0, 0, 0, id); }
inline void HostAttributeGetString(int32_t handle, int32_t id, char* buffer, int32_t size) {
    if (HostOffers(&LoaderGlobals::AttributeGetString))
        g_LoaderGlobals->AttributeGetString(handle, 0, 0, id, buffer, size);
}
inline void HostAttributeSetNumeric(int32_t id, int32_t value) {
    if (HostOffers(&LoaderGlobals::AttributeSetNumeric)) g_LoaderGlobals->AttributeSetNumeric(0, 0, 0, id, value);
}

// Dates and numbers in the runtime's own formats.
inline int32_t HostDateTextToNumber(const char* text) {
    return HostOffers(&LoaderGlobals::DateTextToNumber) ? g_LoaderGlobals->DateTextToNumber(text) : 0;
}
inline void HostDateNumberToText(int32_t day, char* text) {
    if (HostOffers(&LoaderGlobals::DateNumberToText)) g_LoaderGlobals->DateNumberToText(day, text);
}
inline int32_t HostDateTimeTextToValue(const char* text, DateTimeParts* value) {
    return HostOffers(&LoaderGlobals::DateTimeTextToValue) ? g_LoaderGlobals->DateTimeTextToValue(text, value) : 0;
}
inline int32_t HostDateTimeValueToText(char* text, const DateTimeParts* value, int32_t size) {
    return HostOffers(&LoaderGlobals::DateTimeValueToText) ? g_LoaderGlobals->DateTimeValueToText(text, value, size)
                                                            : 0;
}
inline int32_t HostNumberToInteger(const HostNumber* number) {
    return HostOffers(&LoaderGlobals::NumberToInteger) ? g_LoaderGlobals->NumberToInteger(number) : 0;
}
inline void HostIntegerToNumber(int32_t value, HostNumber* number) {
    if (HostOffers(&LoaderGlobals::IntegerToNumber)) g_LoaderGlobals->IntegerToNumber(value, number);
}
inline void HostTextToNumber(const char* text, HostNumber* number) {
    if (HostOffers(&LoaderGlobals::TextToNumber)) g_LoaderGlobals->TextToNumber(text, number);
}
inline void HostNumberToText(const HostNumber* number, char* text) {
    if (HostOffers(&LoaderGlobals::NumberToText)) g_LoaderGlobals->NumberToText(number, text, 0, 0);
}
// Whether two words are the same; the runtime compares them when it can,
// otherwise they are compared here without regard to case.
inline bool HostSameWord(const char* text, const char* word) {
    if (HostOffers(&LoaderGlobals::CompareText)) return g_LoaderGlobals->CompareText(0, text, word, 0) == 2;
    return strcasecmp(text, word) == 0;
}

// The driver's record kept by the runtime for each open handle.
inline void* HostGetFileData(int32_t handle) {
    return HostOffers(&LoaderGlobals::GetFileData) ? g_LoaderGlobals->GetFileData(handle) : nullptr;
}
inline void HostSetFileData(int32_t handle, void* record) {
    if (HostOffers(&LoaderGlobals::SetFileData)) g_LoaderGlobals->SetFileData(handle, record);
}
inline void HostReleaseFileData(int32_t handle) {
    if (HostOffers(&LoaderGlobals::ReleaseFileData)) g_LoaderGlobals->ReleaseFileData(handle);
}
// Tells the runtime that an ".int" file has been read.
inline void HostIntFileDone(int32_t flag) {
    if (HostOffers(&LoaderGlobals::IntFileDone)) g_LoaderGlobals->IntFileDone(flag);
}

// The runtime's own data files (and any file it opened, through its driver).
inline void HostFileOpen(const char* name, int32_t mode, int32_t* handle) {
    if (HostOffers(&LoaderGlobals::FileOpen)) g_LoaderGlobals->FileOpen(name, mode, handle);
}
inline void HostFileClear(int32_t handle) {
    if (HostOffers(&LoaderGlobals::FileClear)) g_LoaderGlobals->FileClear(handle);
}
inline void HostFileClose(int32_t handle) {
    if (HostOffers(&LoaderGlobals::FileClose)) g_LoaderGlobals->FileClose(handle);
}
inline void HostRecordFind(int32_t handle, int32_t index, int32_t findMode) {
    if (HostOffers(&LoaderGlobals::RecordFind)) g_LoaderGlobals->RecordFind(handle, index, findMode);
}
inline void HostRecordSave(int32_t handle) {
    if (HostOffers(&LoaderGlobals::RecordSave)) g_LoaderGlobals->RecordSave(handle);
}
// The field's text into buffer (size bytes at most, no terminator promised);
// its length, 0 without the slot.
inline int32_t HostFieldGetString(int32_t handle, int32_t field, char* buffer, int32_t size) {
    return HostOffers(&LoaderGlobals::FieldGetString) ? g_LoaderGlobals->FieldGetString(handle, field, buffer, 0, size)
                                                       : 0;
}
inline void HostFieldPutString(int32_t handle, int32_t field, const char* text, int32_t length) {
    if (HostOffers(&LoaderGlobals::FieldPutString)) g_LoaderGlobals->FieldPutString(handle, field, text, 0, length, 0);
}
inline void HostFieldGetBCD(int32_t handle, int32_t field, HostNumber* number) {
    if (HostOffers(&LoaderGlobals::FieldGetBCD)) g_LoaderGlobals->FieldGetBCD(handle, field, number);
}
inline void HostFieldPutBCD(int32_t handle, int32_t field, const HostNumber* number) {
    if (HostOffers(&LoaderGlobals::FieldPutBCD)) g_LoaderGlobals->FieldPutBCD(handle, field, number);
}

// Attributes of a file, field or index the runtime reaches (its own files
// included), and the runtime's side of a structure edit, a sort and a
// transaction, for the data copies between the runtime's files and tables.
inline void HostAttributeGetString(int32_t handle, int32_t item, int32_t sub, int32_t id, char* buffer,
                                   int32_t size) {
    if (HostOffers(&LoaderGlobals::AttributeGetString))
        g_LoaderGlobals->AttributeGetString(handle, item, sub, id, buffer, size);
}
inline void HostAttributeSetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value) {
    if (HostOffers(&LoaderGlobals::AttributeSetNumeric))
        g_LoaderGlobals->AttributeSetNumeric(handle, item, sub, id, value);
}
inline void HostStructureStart(int32_t* handle, const char* driverName) {
    if (HostOffers(&LoaderGlobals::StructureStart)) g_LoaderGlobals->StructureStart(handle, driverName);
}
inline void HostStructureEnd(int32_t handle) {
    if (HostOffers(&LoaderGlobals::StructureEnd)) g_LoaderGlobals->StructureEnd(handle, 0, 0, 0);
}
inline void HostFileSort(int32_t handle, const char* indexList, int32_t count, ProgressCallback progress) {
    if (HostOffers(&LoaderGlobals::FileSort)) g_LoaderGlobals->FileSort(handle, indexList, count, progress);
}
inline void HostTransactionStart() {
    if (HostOffers(&LoaderGlobals::TransactionStart)) g_LoaderGlobals->TransactionStart();
}
inline void HostTransactionCommit() {
    if (HostOffers(&LoaderGlobals::TransactionCommit)) g_LoaderGlobals->TransactionCommit();
}
inline void HostTransactionAbort() {
    if (HostOffers(&LoaderGlobals::TransactionAbort)) g_LoaderGlobals->TransactionAbort();
}
// RowIDs.
inline void HostGetRowId(int32_t handle, HostRowId* rowId) {
    if (HostOffers(&LoaderGlobals::GetRowId)) g_LoaderGlobals->GetRowId(handle, rowId);
}
inline void HostFindByRowId(int32_t handle, HostRowId* rowId) {
    if (HostOffers(&LoaderGlobals::FindByRowId)) g_LoaderGlobals->FindByRowId(handle, rowId);
}
inline void HostSetRowIdNull(HostRowId* rowId) {
    if (HostOffers(&LoaderGlobals::SetRowIdNull)) g_LoaderGlobals->SetRowIdNull(rowId);
}
inline void HostResizeRowId(HostRowId* rowId, int32_t length) {
    if (HostOffers(&LoaderGlobals::ResizeRowId)) g_LoaderGlobals->ResizeRowId(rowId, length);
}
