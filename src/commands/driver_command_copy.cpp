// CALL_DRIVER 20 (the COPY road in steps), 21 (the insert road) and 85 (a
// copy between two files opened by name), and what the data copies share:
// their messages to the program's callback and the search for free handles.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/call_driver.h"
#include "commands/data_copy.h"
#include "commands/table_from_data_file.h"
#include "dbdk/table_services.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// A per-handle runtime attribute whose nonzero value means the handle has a file open.
// FreeFileHandle and CloseOpened both read it.
constexpr int32_t kFileOpened = 118;
// The highest handle the free-handle search tries.
constexpr int32_t kLastHandle = 4095;
constexpr int32_t kOpenShared = 0;
constexpr int32_t kOpenExclusive = 1;
constexpr int32_t kSetFilter = 37;
constexpr int32_t kDateFormatYmd = 2;

void RaiseCanceled() { ReportDriverError(kHostErrorServer, "Execution has been canceled"); }

// A runtime attribute set for the length of a call and set back after it.
class RuntimeAttributeScope {
public:
    // The old value is saved, and the new one is set only if it differs. The non-copyable scope
    // then restores the old value exactly once, and only if it changed.
    RuntimeAttributeScope(int32_t id, int32_t value) : id_(id), saved_(HostAttributeGetNumeric(id)) {
        if (saved_ != value) HostAttributeSetNumeric(id, value);
        changed_ = saved_ != value;
    }
    ~RuntimeAttributeScope() {
        if (changed_) HostAttributeSetNumeric(id_, saved_);
    }
    RuntimeAttributeScope(const RuntimeAttributeScope&) = delete;
    RuntimeAttributeScope& operator=(const RuntimeAttributeScope&) = delete;

private:
    int32_t id_;
    int32_t saved_;
    bool changed_ = false;
};

// Does nothing for a handle that is zero, negative or not open, so it can be called on any way
// out.
void CloseOpened(int32_t handle) {
    if (handle > 0 && HostAttributeGetNumeric(handle, 0, 0, kFileOpened) != 0) HostFileClose(handle);
}

// Reports the text as a server error and gives -1 for the caller to return.
int32_t Refuse25000(const char* text) {
    ReportDriverError(kHostErrorServer, text);
    return -1;
}

}  // namespace

// Returns true when the copy must stop: the callback answered nonzero, and the cancel error has
// been raised. With no callback, it never stops.
bool SendCopyMessage(ProgressCallback callback, const std::string& text, int16_t kind) {
    if (!callback || callback(text.c_str(), kind) == 0) return false;
    RaiseCanceled();
    return true;
}

bool SendCopyProgress(ProgressCallback callback, int32_t done, int32_t total) {
    // The progress text is "done,total", for example "120,500" after 120 of 500 rows.
    return SendCopyMessage(callback, std::to_string(done) + "," + std::to_string(total), kCopyMessageProgress);
}

// Searches from after + 1 up to kLastHandle for the first handle with no file open. It returns 0
// when all of them are taken.
int32_t FreeFileHandle(int32_t after) {
    for (int32_t handle = after + 1; handle <= kLastHandle; ++handle)
        if (HostAttributeGetNumeric(handle, 0, 0, kFileOpened) == 0) return handle;
    return 0;
}

bool IsOwnDriverFile(int32_t handle) {
    char driver[32] = {};
    // Only 16 bytes are requested into a 32-byte buffer, and the last byte is forced to zero so
    // the comparison always has a terminator.
    HostAttributeGetString(handle, DF_FILE_DRIVER, driver, 16);
    driver[sizeof driver - 1] = '\0';
    return strcasecmp(driver, "KVX_PG") == 0;
}

// The direction follows which side belongs to this driver. The source is tested first, so two
// driver tables copy table to data file. When neither side belongs to it, both files are closed
// and the copy is refused.
int32_t CopyData(const char* sourceName, const char* destinationName, ProgressCallback callback,
                 const char* filter) {
    TraceLine(1, "CopyData-Start--->", nullptr);
    // The end trace line is written by the destructor, so it appears on every return.
    struct EndTrace {
        ~EndTrace() { TraceLine(1, "CopyData-End<---", nullptr); }
    } endTrace;
    int32_t source = FreeFileHandle();
    if (source == 0) return Refuse25000("There is no file handle available to open the new table");
    TraceLine(1, "Open Source File :", sourceName);
    HostFileOpen(sourceName, kOpenShared, &source);
    if (HostGetLastError() != 0) {
        ClearDriverAndHostError();
        return Refuse25000("Source File cannot be opened");
    }
    // What this call opened it also closes, on every way out.
    int32_t destination = FreeFileHandle(source);
    if (destination == 0) {
        CloseOpened(source);
        return Refuse25000("There is no file handle available to open the new table");
    }
    TraceLine(1, "Open Destination File :", destinationName);
    HostFileOpen(destinationName, kOpenExclusive, &destination);
    if (HostGetLastError() != 0) {
        ClearDriverAndHostError();
        CloseOpened(source);
        return Refuse25000("Destination File cannot be opened in exclusive mode");
    }
    int32_t result;
    if (IsOwnDriverFile(source)) {
        // Only a filter longer than one character is applied. It is copied into a string because
        // CallDriver takes a writable text.
        if (filter && std::strlen(filter) > 1) {
            std::string text = filter;
            CallDriver(source, "KVX_PG", text.data(), nullptr, 0, nullptr, kSetFilter);
        }
        // An error left by the filter call skips the copy, but both files are still closed.
        result = HostGetLastError() != 0 ? -1
                                         : CopyDataFromTableToDat(sourceName, destinationName, source, destination,
                                                                  callback);
        TraceLine(1, "CloseTable-Start--->", nullptr);
        CloseOpened(source);
        TraceLine(1, "CloseTable-End<---", nullptr);
        TraceLine(1, "CloseDATFile-Start--->", nullptr);
        CloseOpened(destination);
        TraceLine(1, "CloseDATFile-End<---", nullptr);
    } else if (IsOwnDriverFile(destination)) {
        result = CopyDataFromDatToTable(source, destination, callback);
        CloseOpened(source);
        CloseOpened(destination);
    } else {
        CloseOpened(source);
        CloseOpened(destination);
        result = Refuse25000("Source or Destination File must be a SQL Table");
    }
    return result;
}

namespace {

// Id 20: the COPY road in steps.
CommandAnswer DatCopyStep(DriverCommand& c) {
    // Steps 0 and 1 succeed without doing anything. Step 2 ends the copy and commits any open
    // transaction. Step 3 begins the copy with String1 as a number. Step 4 copies records with the
    // date format held at year-month-day for the call.
    switch (c.number) {
        case 0:
        case 1: return Result(0);
        case 2: {
            CommandAnswer refusal;
            if (!HasConnection(c, &refusal)) return refusal;
            if (!HasTable(c)) return Direct(-1);
            int32_t result = EndDatCopy(c.handle, c.callback);
            // A failed commit turns any copy result into -1 and reports the login's error text.
            if (c.dbms->GetTransactionDepth() > 0 && !c.dbms->CommitTransaction()) {
                ReportDriverError(kHostErrorServer, c.dbms->m_ErrorText);
                result = -1;
            }
            return Result(result);
        }
        case 3:
            if (!HasText(c.string1, kHostErrorMissingText)) return Direct(-1);
            return Result(BeginDatCopy(std::atoi(c.string1), c.handle, c.callback));
        case 4: {
            if (!HasText(c.string1, kHostErrorMissingText) || !HasText(c.string2, kHostErrorMissingText))
                return Direct(-1);
            RuntimeAttributeScope ymd(DF_DATE_FORMAT, kDateFormatYmd);
            return Direct(CopyDatRecords(std::atoi(c.string1), c.handle, std::atoi(c.string2), c.callback));
        }
        default: return Refuse(kHostErrorBadArgument, Direct(-1));
    }
}

// Id 21: the insert road.
CommandAnswer DatInsert(DriverCommand& c) {
    if (!HasText(c.string1, kHostErrorMissingText) || !HasText(c.string2, kHostErrorMissingText)) return Direct(-1);
    // The decimal separator is held at '.' for the insert and restored on return.
    RuntimeAttributeScope point(DF_DECIMAL_SEPARATOR, '.');
    return Direct(InsertDataFromDatFile(std::atoi(c.string1), c.handle, std::atoi(c.string2), c.callback));
}

// Id 85: "source||destination", String2 an SQL filter for a table source.
CommandAnswer CopyByName(DriverCommand& c) {
    // The text is split at its first "||". For example, "a.dat||b" gives source "a.dat" and
    // destination "b", and text without "||" is refused.
    const char* split = c.string1 ? std::strstr(c.string1, "||") : nullptr;
    if (!split) return Refuse(kHostErrorBadArgument, Result(-1));
    const std::string source(c.string1, static_cast<size_t>(split - c.string1));
    const std::string destination(split + 2);
    const std::string filter(c.string2 ? CutTrailingBlanks(c.string2) : std::string_view());
    // The copy reads every row once: the find cache would only cost.
    const bool icf = g_DriverSettings.m_IcfEnabled;
    if (icf) {
        g_DriverSettings.m_IcfEnabled = false;
        if (TraceIcf) TraceLine(0, "ICF --> Disabled!", nullptr);
    }
    const int32_t result = CopyData(source.c_str(), destination.c_str(), c.callback, filter.c_str());
    // The cache is turned back on only if it was on before, whatever the copy's result.
    if (icf) g_DriverSettings.m_IcfEnabled = true;
    return Result(result);
}

// Ids 30 and 32: String1 the new table's name (a single blank or an empty
// text: none), Long the structure end's flags (0x200: a table of that name
// that exists already may be replaced).
CommandAnswer TableFromDataFile(DriverCommand& c) {
    const std::string_view given = c.string1 ? CutTrailingBlanks(c.string1) : std::string_view();
    // After trailing blanks are cut, a text of one blank is treated as no name and passed as null.
    const std::string name(given == " " ? std::string_view() : given);
    const char* table = name.empty() ? nullptr : name.c_str();
    const int32_t flags = static_cast<int32_t>(c.number);
    // Id 30 creates the table from the whole data file. Id 32 converts the file with the date
    // format held at year-month-day.
    if (c.function == 30) return Result(doCreateTableFromDATFile(c.handle, kWholeTable, c.callback, flags, table));
    RuntimeAttributeScope ymd(DF_DATE_FORMAT, kDateFormatYmd);
    return Result(doConvertDATFile(c.handle, c.callback, flags, table));
}

}  // namespace

// Answers false for any function not handled here, so the caller can try other command families.
bool RunDataCopyCommand(DriverCommand& c, CommandAnswer* answer) {
    switch (c.function) {
        case 20: *answer = DatCopyStep(c); return true;
        case 21: *answer = DatInsert(c); return true;
        case 30:
        case 32: *answer = TableFromDataFile(c); return true;
        case 85: *answer = CopyByName(c); return true;
        default: return false;
    }
}
