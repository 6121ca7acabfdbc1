// Writing the record buffer to the table: an INSERT when no record is
// current, an UPDATE of the changed columns when the current record was
// changed, nothing when it was found and left unchanged. Which fields take
// part is decided field by field (empty values, column defaults, the NULL
// switches, inverse-key companions); values the server generates are read
// back after an insert.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/row_version.h"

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
// True when the row was updated or had nothing to update; a failure is
// raised and the record stays changed.
bool UpdateRecord(CDriverFile* file, LobQueue* queue);

// Post-insert reading of generated values: 0 done, -1 failed (raised).
// IdentityColumn for servers before 8.2, DynamicKeyColumn for the rest.
int32_t IdentityColumn(CDriverFile* file);
int32_t DynamicKeyColumn(CDriverFile* file);

// Trace line (level 0) of one bound value: name = 'text'.
void TraceColumnValue(const CFieldValueBuffer& value);

// Carries out the large-object changes queued by an insert or update that
// wrote its row, in ascending field order, each on that row found again by
// its key as saved, and releases their staging buffers. False at the first
// change that failed (raised); it and those after it stay staged.
bool TransactQueuedLobs(CDriverFile* file, const LobQueue& queue);

// A large-object field holds text the program put there but neither wrote
// to its object (CALL_DRIVER 66, 67) nor staged (104, 105): the save cannot
// store it, so it raises 25000 naming the field and answers true before
// anything is written. The row stays as it was, the record as it is.
// The record's own object number put back unchanged (as a find reads the
// field) is no such text: the column stays as it is.
bool RefuseUnstoredLobText(CDriverFile* file);

// The transaction of a save that stages large-object changes, when no
// program transaction is open: the row and its objects commit together or
// not at all. A save without staged changes, or inside a program
// transaction, passes through without a statement.
class StagedLobSave {
public:
    explicit StagedLobSave(CDriverFile* file) : file_(file) {}
    ~StagedLobSave();
    StagedLobSave(const StagedLobSave&) = delete;
    StagedLobSave& operator=(const StagedLobSave&) = delete;
    // False when the transaction could not begin (raised): nothing is saved.
    bool Begin();
    // Commits when the row and every staged change were written; otherwise
    // rolls back and puts the record buffer back as it was before the save,
    // its staged changes pending.
    void End(bool written);

private:
    void PutBack();

    CDriverFile* file_;
    bool open_ = false;
};

// The large-object commands carry out one queued change of field f (the
// saved row current, the staging buffer still held): false when it failed,
// with the error raised. The save releases the buffer of a change carried
// out and keeps a failed one for a retry. Without a hook a queued change is
// refused with 25000.
using LobTransactHook = bool (*)(CDriverFile* file, int32_t f);
void SetLobTransactHook(LobTransactHook hook);
