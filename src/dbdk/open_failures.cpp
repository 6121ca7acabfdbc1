/*
 * Keeps, per runtime handle, why its last open failed: NoteOpenOutcome stores or drops the message
 * after each open, and RaiseNoOpenTable raises the no-open-file error with that message when one
 * is kept, else without text.
 */
#include "dbdk/open_failures.h"

#include <map>

#include "kvx/loader_globals.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"

namespace {

// Every caller holds the entry lock.
std::map<int32_t, std::string>& Failures() {
    static auto* failures = new std::map<int32_t, std::string>;  // outlives every static object
    return *failures;
}

}  // namespace

void NoteOpenOutcome(int32_t handle, const std::string& name) {
    if (handle <= 0) return;
    const uint16_t error = HostGetLastError();
    // No pending error, or a driver record now in the handle's slot, counts as success, so any
    // kept failure is dropped.
    if (error == 0 || HostGetFileData(handle)) {
        Failures().erase(handle);
        return;
    }
    // The runtime's text of the pending error, else the driver's own.
    int16_t number = 0;
    char text[KVX_HOST_ERROR_TEXT_SIZE] = {};
    HostGetErrorText(&number, text);
    std::string why = text;
    const DriverState* state = GetDriverState();
    // The driver's own text serves only when its recorded code equals the pending error, so text
    // left from another error is not shown.
    if (why.empty() && state && state->lastErrorCode == error) why = state->lastErrorText;
    Failures()[handle] = "Table " + name + " was not opened: its open failed with error " + std::to_string(error) +
                         (why.empty() ? std::string() : ": " + why);
}

void ForgetOpenFailure(int32_t handle) { Failures().erase(handle); }

void RaiseNoOpenTable(int32_t handle) {
    const auto failure = Failures().find(handle);
    if (failure == Failures().end())
        HostReportError(kHostErrorNoOpenFile, nullptr);
    else
        ReportDriverError(kHostErrorNoOpenFile, failure->second.c_str());
}
