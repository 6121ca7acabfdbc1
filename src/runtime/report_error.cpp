/*
 * Reports driver errors to the host and keeps the last code and text in the driver state, turns a
 * failed allocation into an out-of-memory report, and writes assertion reports to the assertion
 * file and, when tracing is on, to the main trace. ReportAssert holds the trace lock for the whole
 * report, so its parts reach the trace together.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_locations.h"
#include "platform/private_file.h"
#include "platform/process_info.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

void ReportDriverError(uint16_t code, const char* text) {
    HostReportError(code, text);
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = code;
        // The text is cut to one byte less than the buffer, so the terminator always fits; a null
        // text is stored as empty.
        size_t length = text ? strnlen(text, sizeof(state->lastErrorText) - 1) : 0;
        std::memcpy(state->lastErrorText, text ? text : "", length);
        state->lastErrorText[length] = '\0';
    }
    TraceLine(0, "ERROR: ", text);
}

void ClearDriverError() {
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = 0;
        state->lastErrorText[0] = '\0';
    }
}

void ClearDriverAndHostError() {
    ClearDriverError();
    HostClearError();
}

// Returns true at once while the connection holds; once it is lost, only a reconnect callback that
// exists and succeeds avoids the connection-lost error.
bool EnsureConnectionAlive(bool connectionLost, const std::function<bool()>& reconnect) {
    if (!connectionLost) return true;
    if (reconnect && reconnect()) return true;
    HostReportError(kHostErrorConnectionLost, "Connection has been lost");
    return false;
}

// The result goes through out before the check, so after a failed allocation out is null and the
// out-of-memory error has already been reported.
void* CheckedMalloc(void** out, uint64_t size) {
    void* block = std::malloc(size);
    *out = block;
    if (!block) RaiseOutOfMemory();
    return block;
}

void RaiseOutOfMemory() {
    try {
        HostReportError(kHostErrorOutOfMemory, nullptr);
    } catch (...) {  // see errors.h: the error is with the runtime already
    }
}

void FreeAndNull(void** pointer) {
    if (pointer) {
        std::free(*pointer);
        *pointer = nullptr;
    }
}

int FilePrintf(FILE* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vfprintf(file, format, args);
    va_end(args);
    return written;
}

void ReportAssert(const char* expression, const char* source, uint32_t line) {
    std::string path = AssertFilePath();
    if (path.empty()) return;
    FILE* file = OpenPrivateFile(path.c_str(), PrivateFileMode::Append);
    if (!file) return;  // no assertion file: the report is dropped, trace included

    // ReloadTraceSettings replaces the sink under this same lock, so the sink taken here stays
    // valid until the report ends.
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CTraceSink* sink = g_Tracer.m_On ? g_Tracer.m_MainSink : nullptr;
    // Each part goes to the file and, when tracing is on, to the trace.
    auto both = [&](const char* text) {
        FilePrintf(file, "%s", text);
        if (sink && *text) {
            sink->Write(text);
            SeparatorWritten = false;
        }
    };

    LocalTimeMs now = CurrentLocalTime();
    // The milliseconds are padded to three digits: 9:05:03 and 7 ms give " 09:05:03.007> ASSERT
    // ERROR: ".
    FilePrintf(file, " %02d:%02d:%02d.%.3d> %s", now.hour, now.minute, now.second,
               now.millisecond, "ASSERT ERROR: ");
    if (sink) {
        sink->WriteStamped("ASSERT ERROR: ");
        if (TraceFlush) sink->Flush();
        SeparatorWritten = false;
    }

    both(source ? source : "");
    both("(");
    both(std::to_string(line).c_str());
    both(") : ");
    if (expression) {
        both("[");
        both(expression);
        both("]");
    }
    std::string host = HostExecutablePath();
    // Only the file gets the host path, and only when it has at most 260 characters.
    if (!host.empty() && host.size() <= 260)
        FilePrintf(file, " in application '%s'", host.c_str());
    both("\n");
    if (sink && TraceFlush) sink->Flush();
    std::fclose(file);
}
