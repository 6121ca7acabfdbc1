#include "dbdk/entry_frame.h"

#include <cstring>

#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

bool EntryInitialize() {
    return EnsureDriverInitialized();
}

void WriteBeginLine(const char* label) {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (!IsTraceLevel(3) || !g_Tracer.m_MainSink) return;
    TraceLine(3, label, " - Begin");
}

void WriteEndLine(const char* label) {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (!IsTraceLevel(3) || !g_Tracer.m_MainSink) return;
    TraceLine(3, label, " - End");
}

EntryFrame::EntryFrame(const char* label, bool separator) : label_(label) {
    if (separator) WriteSeparator();
    WriteBeginLine(label_);
}

EntryFrame::~EntryFrame() {
    WriteEndLine(label_);
    if (separatorAfterEnd_ && IsTraceLevel(2)) {
        WriteSeparator();
    }
}

CDriverFile* GetDriverTable(int32_t handle, bool complete) {
    if (!g_LoaderGlobals || !g_LoaderGlobals->GetFileData) return nullptr;
    // Completing a lazily opened file comes with the open path; until then the
    // attached record is answered as it is.
    return static_cast<CDriverFile*>(g_LoaderGlobals->GetFileData(handle));
}

void ClearDriverAndHostError() {
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = 0;
        state->lastErrorText[0] = '\0';
    }
    HostClearError();
}

bool EnsureConnectionAlive(bool connectionLost, const std::function<bool()>& reconnect) {
    if (!connectionLost) return true;
    if (reconnect && reconnect()) return true;
    HostReportError(4245, "Connection has been lost");
    return false;
}
