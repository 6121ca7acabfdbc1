// First-call initialisation: DriverState, the statement buffer and the trace.
// Settings, saved connections and the registry watcher join it later.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

std::mutex& StartupLock() {
    static std::mutex lock;
    return lock;
}

// The command trace replays the program's driver calls; its variables are
// declared once at the top.
void OpenCommandTrace() {
    const char* target = std::getenv("TRACE_ON_CMD");
    if (!target || !*target) return;
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (g_Tracer.m_CommandSink) return;
    CommandTraceTarget = target;
    g_Tracer.m_CommandSink = MakeTraceSink(target);
    if (!g_Tracer.m_CommandSink) return;
    std::strncpy(g_Tracer.m_CommandName, target, sizeof g_Tracer.m_CommandName - 1);
    CommandTrace("string VarStr 255 VarStr1 255 VarStr2 255\n");
    CommandTrace("integer VarInt hFile hIndex\n");
    CommandTrace("number VarNum\n");
}

}  // namespace

uint16_t InitializeDriver() {
    tzset();

    void* block = nullptr;
    if (!CheckedMalloc(&block, sizeof(DriverState))) {
        HostReportError(10, nullptr);
        return 0xFFFF;
    }
    auto* state = static_cast<DriverState*>(block);
    std::memset(state, 0, sizeof *state);
    state->tableDefinitionMode = 0;

    if (!SqlTextBufferInit(&g_SqlTextBuffer, 16384)) {
        std::free(state);
        HostReportError(10, nullptr);
        return 0xFFFF;
    }

    if (const char* target = std::getenv("TRACE_ON")) {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        TraceTarget = std::string(target);
        TraceLevelSetting = 0;
    }
    OpenTrace();
    OpenCommandTrace();

    g_DriverFuncTable.state = state;
    return 0;
}

bool EnsureDriverInitialized() {
    std::lock_guard<std::mutex> lock(StartupLock());
    if (GetDriverState()) return true;
    return InitializeDriver() == 0;
}
