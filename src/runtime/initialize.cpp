// First-call initialisation: DriverState and the process-wide buffers, the
// trace, service mode, the settings from their three sources, the saved
// connections, the command trace, the registry watcher, the dependency
// libraries, the applied settings and the crash filter, in that order.
#include <pthread.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/message_box.h"
#include "platform/private_file.h"
#include "platform/service_mode.h"
#include "kvx/driver_entries.h"
#include "runtime/crash_filter.h"
#include "runtime/dependencies.h"
#include "runtime/df_errors.h"
#include "runtime/driver_process.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/event_log.h"
#include "runtime/file_search.h"
#include "runtime/host_calls.h"
#include "runtime/immortal.h"
#include "runtime/registry_watcher.h"
#include "runtime/saved_connections.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/studio.h"
#include "runtime/trace.h"

namespace {

// The trace target of the environment; without one, the trace settings of
// the registry. The environment's level and flags are applied when the
// trace opens.
void TakeStartupTraceSettings() {
    if (const char* target = std::getenv("TRACE_ON")) {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        TraceTarget = std::string(target);
        TraceLevelSetting = 0;
        SetTraceSettingsOrigin(TraceSettingsOrigin::Environment);
        return;
    }
    std::string target;
    std::string level;
    bool icf, flush, dumpXml;
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        icf = TraceIcf;
        flush = TraceFlush;
        dumpXml = TraceDumpFileAsXml;
    }
    ReadTraceSettings(&target, &level, &icf, &flush, &dumpXml);
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    TraceIcf = icf;
    TraceFlush = flush;
    TraceDumpFileAsXml = dumpXml;
    if (!target.empty()) {
        TraceTarget = target;
        SetTraceSettingsOrigin(TraceSettingsOrigin::Registry);
    }
    TraceLevelSetting = level.empty() ? 0 : ClampTraceLevel(std::strtol(level.c_str(), nullptr, 10));
}

// The command trace replays the program's driver calls; its variables are
// declared once at the top.
void OpenCommandTrace() {
    const std::string& target = g_ConfigSettings.TRACE_ON_CMD;
    if (target.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    if (g_Tracer.m_CommandSink) return;
    CommandTraceTarget = target;
    g_Tracer.m_CommandSink = MakeTraceSink(target.c_str());
    if (!g_Tracer.m_CommandSink) {
        const int error = errno;
        TraceLine(-1, "The command trace file was not opened: ",
                  (target + ": " + PrivateFileFailureText(error)).c_str());
        return;
    }
    std::strncpy(g_Tracer.m_CommandName, target.c_str(), sizeof g_Tracer.m_CommandName - 1);
    CommandTrace("string VarStr 255 VarStr1 255 VarStr2 255\n");
    CommandTrace("integer VarInt hFile hIndex\n");
    CommandTrace("number VarNum\n");
    if (const int error = g_Tracer.m_CommandSink->WriteError()) {
        delete g_Tracer.m_CommandSink;
        g_Tracer.m_CommandSink = nullptr;
        g_Tracer.m_CommandName[0] = '\0';
        TraceLine(-1, "The command trace file cannot be written: ", (target + ": " + std::strerror(error)).c_str());
    }
}

// A trace target in the INI file replaces the one opened before, with the
// INI file's level and flags.
void ApplyIniTraceSettings() {
    const CConfigSettings& config = g_ConfigSettings;
    if (config.TRACE_ON.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CloseMainTrace();
    TraceTarget = config.TRACE_ON;
    TraceLevelSetting = ClampTraceLevel(config.TRACE_LEVEL);
    TraceFlush = config.TRACE_FLUSH;
    TraceIcf = config.TRACE_ICF;
    TraceDumpFileAsXml = config.TRACE_DUMP_FILE_AS_XML;
    SetTraceSettingsOrigin(TraceSettingsOrigin::IniFile);
    OpenTrace();
}

void TraceSettingSources() {
    if (!IsTraceLevel(0)) return;
    TraceLine(0, "Saved connection information was initialized from the following sources: ",
              DescribeSettingSources(g_ConnectionInfo).c_str());
    TraceLine(0, "Global settings were initialized from the following sources: ",
              DescribeSettingSources(g_ConfigSettings).c_str());
    TraceLine(0, "Service mode is ", g_ConfigSettings.ServiceMode ? "on" : "off");
}

// Releases what step 2 made; the next entry-point call starts again.
void ReleaseStartupObjects() {
    DriverState* state = GetDriverState();
    SetDriverState(nullptr);
    std::free(state);
    SqlTextBufferFree(&g_SqlTextBuffer);
}

// A dependency library that cannot be loaded ends the initialisation.
void ReportDependencyFailure(const std::string& library) {
    const std::string text = "Error loading the dependancy DLL " + library;
    if (!g_DriverSettings.m_SuppressPopups) MessageBoxes().ShowError("Error", text);
    ReportToEventLog(text.c_str(), false);
    ReportDriverError(kHostErrorStartupFailed, text.c_str());
}

ActiveConnectionSettings ActiveConnection() {
    ActiveConnectionSettings active;
    active.defaultOwner = g_ConnectionInfo.defaultOwner;
    active.port = g_ConnectionInfo.port;
    active.unixPort = g_ConnectionInfo.unixPort;
    return active;
}

}  // namespace

std::mutex& StartupLock() {
    static ImmortalObject<std::mutex> lock;  // process detach still takes it
    return lock.Get();
}

namespace {
__attribute__((constructor)) void InstallStartupLockForkHandler() {
    pthread_atfork(nullptr, nullptr, [] { RenewInForkedChild(StartupLock()); });
}
}  // namespace

uint16_t InitializeDriver() {
    tzset();

    // An allocation failure ends the initialisation at once: every later
    // step may rely on these objects.
    void* block = nullptr;
    if (!CheckedMalloc(&block, sizeof(DriverState))) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return kDriverFailed;
    }
    auto* state = static_cast<DriverState*>(block);
    std::memset(state, 0, sizeof *state);
    state->tableDefinitionMode = 0;
    if (!SqlTextBufferInit(&g_SqlTextBuffer, 16384)) {
        SqlTextBufferFree(&g_SqlTextBuffer);
        std::free(state);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return kDriverFailed;
    }
    // Published now: the INI file search reads the runtime's open path and
    // errors are kept in DriverState from here on.
    g_InitialisingProcess.store(getpid(), std::memory_order_release);
    SetDriverState(state);

    TakeStartupTraceSettings();
    OpenTrace();

    std::string tdPath;
    if (ReadSetting("LOCAL_TD_PATH", &tdPath, nullptr)) Local_TD_Path(tdPath.c_str());

    g_ConfigSettings.ServiceMode = DetectServiceMode();

    ReadRegistrySettings();
    ReadIniFileSettings();
    g_DriverSettings.m_SuppressPopups = g_ConfigSettings.SuppressPopups || g_ConfigSettings.ServiceMode;

    InitializeSavedConnections();
    OpenCommandTrace();
    ApplyIniTraceSettings();
    StartRegistryWatcher();
    TraceSettingSources();

    std::string failed;
    if (!LoadDependencies(&failed)) {
        ReportDependencyFailure(failed);
        // The watcher started above would outlive a failed start: nothing
        // de-initialises it, and the module may be unloaded under it.
        StopRegistryWatcher();
        ReleaseStartupObjects();
        return kDriverFailed;
    }

    ApplySettings(ActiveConnection());
    if (IsRunningUnderStudio()) state->tableDefinitionMode = 2;  // IntFile
    PerformanceCountersOn = g_ConfigSettings.PerformanceCounters.empty() ? 0 : 1;
    if (g_ConfigSettings.DisableExceptionHandler) InstallCrashFilter();
    return 0;
}

// Always under the lock: DriverState is published before the initialisation
// ends, and a second caller must wait for the end.
bool InitializeDriverUnderLock() {
    std::lock_guard<std::mutex> lock(StartupLock());
    if (GetDriverState()) {
        g_DriverReady.store(true, std::memory_order_release);
        return true;
    }
    if (InitializeDriver() != 0) return false;
    g_DriverReady.store(true, std::memory_order_release);
    // At exit the static objects are destroyed before the module's own
    // detach runs; a handler registered once every static object exists runs
    // before their destructors, so de-initialisation still finds them.
    static bool detachRegistered = false;
    if (!detachRegistered)
        detachRegistered = std::atexit([] {
            g_ProcessExiting.store(true, std::memory_order_release);
            DBDK_Deinitialize();
        }) == 0;
    return true;
}
