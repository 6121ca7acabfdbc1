// The save's staged large-object changes: carried out on the row the save
// wrote, and, outside a program transaction, committed with that row in a
// transaction of the save's own.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/record_save.h"
#include "model/dbms.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

// Large-object changes are carried out by the large-object commands, which
// register here; without them a queued change is refused rather than
// dropped silently.
LobTransactHook g_LobTransact = nullptr;

bool HasStagedChange(const CDriverFile* file) {
    for (int32_t f = 1; f <= file->numFields; ++f) {
        const CLobBuffer* buffer = file->fields[f].lobBuffer;
        if (buffer && buffer->mode >= kLobWrite) return true;
    }
    return false;
}

// A nulled object: the field reads as NULL, as the column now is.
void EmptyNulledField(CDriverField& field) {
    if (field.value) field.value[0] = '\0';
    field.valueLength = 0;
    field.valueState = kValueEmpty;
    field.notNull = 0;
    field.changed = 0;
}

}  // namespace

void SetLobTransactHook(LobTransactHook hook) { g_LobTransact = hook; }

namespace {

// A large-object field the program put a decimal object number into.
bool HoldsPutObjectNumber(const CDriverField& field) {
    if (field.nativeDataType != kPgOid || !field.changed || !field.value || field.valueLength <= 0 ||
        field.valueLength > 10)
        return false;
    uint64_t number = 0;
    for (int32_t i = 0; i < field.valueLength; ++i) {
        const char c = field.value[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number > 0 && number <= UINT32_MAX;
}

// Whether the number put into the field is the one the found row holds in
// its column: the record's own object, put back unchanged.
bool IsRowsOwnObject(const CDriverFile* file, const CDriverField& field) {
    const CTableDefinition* table = file->tableDefinition;
    if (file->recordState == kNoRecord || !table || field.nativeField < 0) return false;
    const size_t place = static_cast<size_t>(field.nativeField);
    if (place >= table->rowBuffer.Size() || table->rowBuffer.IsNullAt(place)) return false;
    uint32_t n = 0;
    const char* held = table->rowBuffer.PeekValue(place, &n);
    return held && n == static_cast<uint32_t>(field.valueLength) && std::memcmp(held, field.value, n) == 0;
}

}  // namespace

bool RefuseUnstoredLobText(CDriverFile* file) {
    if (file->recordState != kNoRecord && file->recordState != kRecordChanged) return false;
    for (int32_t f = 1; f <= file->numFields; ++f) {
        const CDriverField& field = file->fields[f];
        if (field.nativeDataType != kPgOid || field.dataType == kDfOverlap || field.isComputed) continue;
        if (field.lobBuffer && field.lobBuffer->mode >= kLobWrite) continue;  // the save carries it out
        // The column holds an object's number, never the text: dropping the
        // text and answering success would lose the program's data unseen.
        if (!field.changed || field.valueLength <= 0) continue;
        const std::string name = field.fieldName ? field.fieldName : std::to_string(f);
        // A find reads the field as its object's number. Put back unchanged
        // it changes nothing; another record's number is refused, not
        // stored: two rows on one object would see each other's writes, and
        // an import into one (which unlinks its old object) would take the
        // other's bytes with it.
        if (HoldsPutObjectNumber(field)) {
            if (IsRowsOwnObject(file, field)) continue;
            const std::string number(field.value, static_cast<size_t>(field.valueLength));
            const std::string text = "The number " + number + " put into the large-object field " + name +
                                     " is not the record's own large object: a save never shares an object "
                                     "between records; write the bytes with the large-object commands";
            HostReportError(kHostErrorServer, text.c_str());
            return true;
        }
        const std::string text = "The text put into the large-object field " + name +
                                 " cannot be saved in the column: write it to the large object first";
        HostReportError(kHostErrorServer, text.c_str());
        return true;
    }
    return false;
}

bool TransactQueuedLobs(CDriverFile* file, const LobQueue& queue) {
    if (queue.empty()) return true;
    TraceLine(3, "", "Transact LOBs Begin");
    bool done = true;
    for (int32_t f : queue) {
        CDriverField& field = file->fields[f];
        if (!field.lobBuffer) continue;
        if (!g_LobTransact) {
            ReportDriverError(kHostErrorServer, "Large-object changes cannot be carried out by this driver build");
            done = false;
            break;
        }
        // The row as this save wrote it, by the key it was saved with; a
        // change never reaches another row's object.
        if (RefreshRecordBuffer(file, f, false, false) != 0 || !file->dbms->GetCurrentResultSet()) {
            HostReportError(kHostErrorServer, "Record is not positioned");
            done = false;
            break;
        }
        // A failed change stays staged: the save reports it and a retry can
        // carry it out.
        if (!g_LobTransact(file, f)) {
            done = false;
            break;
        }
        const bool nulled = field.lobBuffer->mode == kLobNullify;
        FreeLobBuffer(field.lobBuffer);
        field.lobBuffer = nullptr;
        if (nulled) EmptyNulledField(field);
    }
    TraceLine(3, "", "Transact LOBs End");
    return done;
}

bool StagedLobSave::Begin() {
    CDBMS* dbms = file_->dbms;
    // Inside the program's transaction, begun by the entry points or by its
    // own SQL, the save is part of it and ends none of it.
    if (file_->recordState == kRecordFound || dbms->GetTransactionDepth() > 0 || dbms->InSqlTransaction() ||
        !HasStagedChange(file_))
        return true;
    // Kept for a rollback: the record whole (the fields' values, marks and
    // staged changes, and its row), as a transaction keeps it.
    if (SaveFieldBuffers(file_) != 0) return false;
    if (!dbms->BeginTransaction()) {
        DropFieldBufferCopies(file_);
        HostReportError(dbms->m_HostError != 0 ? dbms->m_HostError : kHostErrorServer, dbms->m_ErrorText);
        return false;
    }
    open_ = true;
    return true;
}

void StagedLobSave::End(bool written) {
    if (!open_) return;
    open_ = false;
    CDBMS* dbms = file_->dbms;
    if (written && dbms->CommitTransaction()) {
        DropFieldBufferCopies(file_);
        return;
    }
    if (written)
        HostReportError(dbms->m_HostError != 0 ? dbms->m_HostError : kHostErrorServer, dbms->m_ErrorText);
    else
        dbms->RollbackTransaction();
    PutBack();
}

StagedLobSave::~StagedLobSave() {
    // A save abandoned by an exception keeps nothing of its own transaction.
    if (!open_) return;
    open_ = false;
    file_->dbms->RollbackTransaction();
    PutBack();
}

void StagedLobSave::PutBack() {
    RestoreFieldBuffers(file_);
    DropFieldBufferCopies(file_);
}
