#include "dbdk/open_failures.h"

#include <map>
#include <string>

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

void NoteOpenOutcome(int32_t handle) {
    if (handle <= 0) return;
    const uint16_t error = HostGetLastError();
    if (HostGetFileData(handle) || error == 0) {
        Failures().erase(handle);
        return;
    }
    std::string why = "The table was not opened: its open failed with error " + std::to_string(error);
    const DriverState* state = GetDriverState();
    if (state && state->lastErrorCode == error && state->lastErrorText[0]) why += std::string(": ") + state->lastErrorText;
    Failures()[handle] = why;
}

void ForgetOpenFailure(int32_t handle) { Failures().erase(handle); }

void RaiseNoOpenTable(int32_t handle) {
    if (HostGetLastError() != 0) return;
    const auto failure = Failures().find(handle);
    if (failure == Failures().end())
        HostReportError(kHostErrorNoOpenFile, nullptr);
    else
        ReportDriverError(kHostErrorNoOpenFile, failure->second.c_str());
}
