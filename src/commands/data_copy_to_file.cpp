// Rows of a table of this driver into a data file: each row put into the
// data file's record buffer and saved by the runtime, all in one runtime
// transaction. The data file's online indexes are switched to batch while
// the records go in and are switched back and sorted afterwards, on every
// way out, so that a failed or cancelled copy never leaves them stale.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/data_copy.h"
#include "dbdk/entry_frame.h"
#include "dbdk/record_find.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kFileMode = 102;
constexpr int32_t kFileLastIndexNumber = 110;
constexpr int32_t kFileChanged = 114;
constexpr int32_t kFileOpened = 118;
constexpr int32_t kIndexNumberSegments = 301;
constexpr int32_t kIndexType = 303;
constexpr int32_t kIndexOnline = 0;
constexpr int32_t kIndexBatch = 1;
constexpr int32_t kSqlCopyFileMode = 91;
constexpr int32_t kFindGreater = 4;
constexpr int32_t kOpenExclusive = 1;
constexpr int32_t kSortFlags = 8;
constexpr size_t kLargestSortList = 255;

// The data file's indexes switched to the mode (batch or online); going
// online they are rebuilt. The structure edit may close the file: it is
// opened again by name into *handle.
int32_t ChangeDATIndexType(int32_t* handle, const char* name, int32_t mode, const std::vector<int32_t>& indexes,
                           ProgressCallback callback) {
    int32_t edited = *handle;
    HostStructureStart(&edited, "DATAFLEX");
    for (int32_t j : indexes) HostAttributeSetNumeric(edited, j, 0, kIndexType, mode);
    HostStructureEnd(edited);
    ClearDriverAndHostError();
    if (HostAttributeGetNumeric(*handle, 0, 0, kFileOpened) == 0) {
        HostFileOpen(name ? name : "", kOpenExclusive, handle);
        if (HostGetLastError() != 0) {
            ClearDriverAndHostError();
            ReportDriverError(kHostErrorServer, "Destination File cannot be opened in exclusive mode");
            return -1;
        }
    }
    if (mode != kIndexOnline) return 0;
    std::string list;
    for (int32_t j : indexes) {
        const std::string entry = std::to_string(j) + " ";
        if (list.size() + entry.size() > kLargestSortList) break;
        list += entry;
    }
    HostFileSort(*handle, list.c_str(), kSortFlags, callback);
    return 0;
}

// The record buffer counts as changed only when a value differs from the
// empty record's: a row whose every field is empty must still be saved.
void MarkRecordChanged(int32_t dataHandle, const CDriverFile* file) {
    if (HostAttributeGetNumeric(dataHandle, 0, 0, kFileChanged) != 0) return;
    const bool date = file->numFields >= 1 && file->fields[1].dataType == kDfDate;
    const char* mark = date ? "01/01/01" : "1";
    HostFieldPutString(dataHandle, 1, mark, static_cast<int32_t>(std::char_traits<char>::length(mark)));
    HostFieldPutString(dataHandle, 1, "", 0);
}

std::string DriverText(int32_t handle, int32_t k) {
    std::string buffer(4096, '\0');
    for (;;) {
        const int32_t size = static_cast<int32_t>(buffer.size());
        const int32_t length = DBDK_FieldGetString(handle, k, buffer.data(), 0, size);
        if (length < size || buffer.size() >= (size_t{1} << 30)) {
            buffer.resize(length > 0 ? static_cast<size_t>(length) : 0);
            return buffer;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
}

// One row of the table into the data file's buffer: numbers and dates as
// the runtime's numbers (no text form to agree on), the rest as text.
void PutRow(int32_t sqlHandle, int32_t dataHandle, const CDriverFile* file) {
    for (int32_t k = 1; k <= file->numFields; ++k) {
        const CDriverField& f = file->fields[k];
        switch (f.dataType) {
            case kDfOverlap: continue;
            case kDfNumeric: {
                HostNumber number{};
                DBDK_FieldGetBCD(sqlHandle, k, &number);
                HostFieldPutBCD(dataHandle, k, &number);
                break;
            }
            case kDfDate: {
                HostNumber number{};
                DBDK_FieldGetBCD(sqlHandle, k, &number);
                if (HostNumberToInteger(&number) > 0) HostFieldPutBCD(dataHandle, k, &number);  // empty dates are not put
                break;
            }
            default: {
                std::string text = DriverText(sqlHandle, k);
                // An ASCII field comes padded to its length; the data file pads its own.
                if (f.dataType == kDfAscii) text.erase(text.find_last_not_of(' ') + 1);
                HostFieldPutString(dataHandle, k, text.data(), static_cast<int32_t>(text.size()));
                break;
            }
        }
        HostClearError();
        ClearDriverError();
    }
}

// Names the row the data file refused: its RECNUM, or its place in the walk
// for a table without one, with the runtime's error and its text.
std::string RefusedRowMessage(int32_t sqlHandle, const CDriverFile* file, int32_t place, uint16_t error) {
    int16_t number = 0;
    char pending[KVX_HOST_ERROR_TEXT_SIZE] = {};
    HostGetErrorText(&number, pending);
    pending[sizeof pending - 1] = '\0';
    const DriverState* state = GetDriverState();
    const char* text = error == kHostErrorServer && state ? state->lastErrorText : pending;
    int32_t recnum = place;
    if (file->hasRecnum) {
        HostNumber number{};
        DBDK_FieldGetBCD(sqlHandle, 0, &number);
        recnum = HostNumberToInteger(&number);
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s %ld - Error %d", file->hasRecnum ? "RECNUM" : "Row", static_cast<long>(recnum),
                  error);
    std::string message = head;
    if (text && *text) message += std::string(" : ") + text;
    return message;
}

// The rows into the data file in one runtime transaction: 0, or -1 with the
// transaction aborted and the error pending.
int32_t CopyRows(int32_t sqlHandle, int32_t dataHandle, CDriverFile* file, int32_t total, ProgressCallback callback) {
    HostTransactionStart();
    if (HostGetLastError() != 0) return -1;
    const int32_t step = total / 10 > 0 ? total / 10 : 1;
    int32_t done = 0;
    int32_t lastSent = -1;
    int32_t refused = 0;
    std::string firstRefusal;
    for (;;) {
        FindRecord(sqlHandle, file->primaryIndex, kFindGreater);
        if (HostGetLastError() != 0) break;
        HostFileClear(dataHandle);
        PutRow(sqlHandle, dataHandle, file);
        MarkRecordChanged(dataHandle, file);
        ++done;
        if (done % step == 0) {
            lastSent = done;
            if (SendCopyProgress(callback, done, total)) break;
        }
        HostRecordSave(dataHandle);
        if (const uint16_t error = HostGetLastError()) {
            char text[1200];
            const DriverState* state = GetDriverState();
            if (error == kHostErrorServer && state)
                std::snprintf(text, sizeof text, "#Error=%d #Message=%s", error, state->lastErrorText);
            else
                std::snprintf(text, sizeof text, "#Error=%d", error);
            TraceLine(0, text, nullptr);
            if (refused++ == 0) firstRefusal = RefusedRowMessage(sqlHandle, file, done, error);
            if (callback && callback(text, kCopyMessageError) != 0) {
                ReportDriverError(kHostErrorServer, "Execution has been canceled");
                break;
            }
            ClearDriverAndHostError();
        }
    }
    int32_t result = 0;
    const uint16_t error = HostGetLastError();
    if (error == kHostErrorFindPastLast) ClearDriverAndHostError();
    if (error == 0 || error == kHostErrorFindPastLast) {
        HostTransactionCommit();
        if (HostGetLastError() != 0) result = -1;
    } else {
        HostTransactionAbort();
        result = -1;
    }
    if (lastSent != done && done < total) SendCopyProgress(callback, done, total);
    // The rows the data file took are kept, but a copy that left rows
    // behind is no success, callback or not.
    if (refused > 0 && HostGetLastError() == 0) {
        if (refused > 1) firstRefusal += " (" + std::to_string(refused) + " rows not copied)";
        ReportDriverError(kHostErrorServer, firstRefusal.c_str());
        result = -1;
    }
    return result;
}

}  // namespace

int32_t CopyDataFromTableToDat(const char* sourceName, const char* destinationName, int32_t sqlHandle,
                               int32_t dataHandle, ProgressCallback callback) {
    TraceLine(1, "CopyDataFromTableToDat-Start--->>", nullptr);
    struct EndTrace {
        ~EndTrace() { TraceLine(1, "CopyDataFromTableToDat-End<<---", nullptr); }
    } endTrace;
    if (SendCopyMessage(callback, "Copy data from Table to DAT", kCopyMessagePhase)) return -1;
    CDriverFile* file = GetDriverTable(sqlHandle, true);
    if (!file || !file->dbms || !file->tableDefinition) {
        ReportDriverError(kHostErrorServer, "Source Table is not handled by this driver");
        return -1;
    }
    const int32_t total = static_cast<int32_t>(GetRecordsUsedOF(file));
    char text[1200];
    std::snprintf(text, sizeof text, "Start Copy Data from %s to %s", sourceName ? sourceName : "",
                  destinationName ? destinationName : "");
    if (SendCopyMessage(callback, text, kCopyMessageStepStart)) return -1;
    DisableTableIcf(file->tableDefinition);
    DBDK_FileClear(sqlHandle);

    std::vector<int32_t> batched;
    const int32_t lastIndex = HostAttributeGetNumeric(dataHandle, 0, 0, kFileLastIndexNumber);
    for (int32_t j = 1; j <= lastIndex; ++j)
        if (HostAttributeGetNumeric(dataHandle, j, 0, kIndexNumberSegments) > 0 &&
            HostAttributeGetNumeric(dataHandle, j, 0, kIndexType) == kIndexOnline)
            batched.push_back(j);
    if (!batched.empty()) {
        TraceLine(1, "ChangeDATIndexTypeToBatch-Start--->>>", nullptr);
        const int32_t switched = ChangeDATIndexType(&dataHandle, destinationName, kIndexBatch, batched, callback);
        TraceLine(1, "ChangeDATIndexTypeToBatch-End<<<---", nullptr);
        if (switched != 0) return -1;
    }

    const int32_t savedSqlMode = file->fileMode;
    const int32_t savedDataMode = HostAttributeGetNumeric(dataHandle, 0, 0, kFileMode);
    DBDK_AttributeSetNumeric(sqlHandle, 0, 0, kFileMode, kSqlCopyFileMode, 0);
    file->fileMode = kSqlCopyFileMode;
    HostAttributeSetNumeric(dataHandle, 0, 0, kFileMode, 0);
    int32_t result = CopyRows(sqlHandle, dataHandle, file, total, callback);
    file->fileMode = savedSqlMode;
    HostAttributeSetNumeric(dataHandle, 0, 0, kFileMode, savedDataMode);

    if (!batched.empty()) {
        // The copy's own error (if any) stays the program's; the switch back
        // runs whatever happened.
        int16_t pendingNumber = 0;
        char pendingText[KVX_HOST_ERROR_TEXT_SIZE] = {};
        if (HostGetLastError() != 0) HostGetErrorText(&pendingNumber, pendingText);
        HostClearError();
        const bool cancelled = callback && callback("Re-indexing DAT file", kCopyMessageInfo) != 0;
        TraceLine(1, "ChangeDATIndexTypeToOnline-Start--->>>", nullptr);
        if (ChangeDATIndexType(&dataHandle, destinationName, kIndexOnline, batched, callback) != 0) result = -1;
        TraceLine(1, "ChangeDATIndexTypeToOnline-End<<<---", nullptr);
        if (pendingNumber != 0 && HostGetLastError() == 0) HostReportError(pendingNumber, pendingText);
        if (cancelled) {
            ReportDriverError(kHostErrorServer, "Execution has been canceled");
            result = -1;
        }
    }
    SendCopyMessage(callback, "Copy Data is done", kCopyMessageDone);
    return result;
}
