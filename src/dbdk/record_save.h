// Writing the record buffer to the table: an INSERT when no record is
// current, an UPDATE of the changed columns when the current record was
// changed, nothing when it was found and left unchanged. Which fields take
// part is decided field by field (empty values, column defaults, the NULL
// switches, inverse-key companions); values the server generates are read
// back after an insert.
#pragma once
#include <cstdint>
#include <set>

struct CDriverFile;
class CFieldValueBuffer;

// Field numbers whose queued large-object change runs after the row is
// written, in ascending order.
using LobQueue = std::set<int32_t>;

// The save of DBDK_RecordSave; errors are raised, never returned.
void RecordSave(int32_t handle);
// RecordSave with any standard exception raised as DataFlex error 10.
void RecordSaveGuarded(int32_t handle);

// 0 done, 0xFFFF failed (the error raised; the record buffer unchanged).
uint16_t InsertRecord(CDriverFile* file, LobQueue* queue);
// A failure is raised; the record then stays changed.
void UpdateRecord(CDriverFile* file, LobQueue* queue);

// Post-insert reading of generated values: 0 done, -1 failed (raised).
// IdentityColumn for servers before 8.2, DynamicKeyColumn for the rest.
int32_t IdentityColumn(CDriverFile* file);
int32_t DynamicKeyColumn(CDriverFile* file);

// Trace line (level 0) of one bound value: name = 'text'.
void TraceColumnValue(const CFieldValueBuffer& value);

// Carries out the large-object changes queued by an insert or update, in
// ascending field order, and releases their staging buffers.
void TransactQueuedLobs(CDriverFile* file, const LobQueue& queue);

// The large-object commands carry out one queued change of field f (the
// saved row current, the staging buffer still held): false when it failed,
// with the error raised. The save releases the buffer of a change carried
// out and keeps a failed one for a retry. Without a hook a queued change is
// refused with 25000.
using LobTransactHook = bool (*)(CDriverFile* file, int32_t f);
void SetLobTransactHook(LobTransactHook hook);
