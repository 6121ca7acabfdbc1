// De-initialisation: undoes the first-call initialisation in reverse, so
// that the next entry-point call initialises the driver again.
#include <cstdlib>
#include <mutex>

#include "dbdk/export_alias.h"
#include "dbdk/new_table_records.h"
#include "dbdk/server_login.h"
#include "dbdk/transactions.h"
#include "model/td_cache.h"
#include "model/command_parameters.h"
#include "runtime/command_values.h"
#include "runtime/crash_filter.h"
#include "runtime/driver_process.h"
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"
#include "runtime/file_search.h"
#include "runtime/ini_file.h"
#include "runtime/perf_counters.h"
#include "runtime/registry_watcher.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

// Every login ends with the driver: its files are closed and its
// connections (with any server transaction still open) are ended, shared
// ones too, since nothing can reach them once the state is gone.
void LogoutEveryServer() {
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        login->shared = 0;
        NoteTransactionEndedByLogout(login, true);
    }
    if (FirstServerLogin()) DBDK_Logout("");
}

// How long the exit handler waits for a call of another thread.
constexpr int kExitWaitMilliseconds = 1000;

void DeinitializeHoldingEntry();

}  // namespace

extern "C" void DBDK_Deinitialize(void) {
    if (!GetDriverState()) return;
    // A forked child (its exit handlers and the module's detach call here)
    // releases nothing: a logout would end the parent's sessions on the
    // sockets they share, a signal would stop the parent's watcher, and trace
    // lines would land in the parent's files.
    if (!InitialisedInThisProcess()) return;
    // Called by the runtime's error handler while a call reports: that call
    // goes on with what this frees, so this waits for its end.
    if (InsideHostErrorReport()) {
        DeferToEndOfEntry([] { DBDK_Deinitialize(); });
        return;
    }
    // Everything below frees what a call of another thread works on: that
    // call ends first, and later ones wait for the end of this. At the
    // process's exit the wait is short: a call held on the server (by
    // another program's lock, say) would keep the process alive as long.
    // Without the lock nothing is freed; the system closes the connections
    // and the server rolls back what they held.
    if (ProcessExiting()) {
        EntryLockWithin entry(kExitWaitMilliseconds);
        if (entry.Held()) DeinitializeHoldingEntry();
        return;
    }
    EntryLock entry;
    DeinitializeHoldingEntry();
}

namespace {

void DeinitializeHoldingEntry() {
    // The state may be gone: another thread de-initialised meanwhile.
    if (!InitialisedInThisProcess()) return;
    // Before the logins they name go.
    FreeNewTableRecords();
    // Outside the start-up lock: closing a lazily opened file completes its
    // open first, which may log in.
    LogoutEveryServer();
    std::lock_guard<std::mutex> startup(StartupLock());
    DriverState* state = GetDriverState();
    if (!state) return;
    CommandTrace("deinitialize \n");
    // The counters keep counting: a later report gives the totals since the
    // process started.
    FlushPerformanceReport(g_ConfigSettings.PerformanceCounters);
    RemoveCrashFilter();
    StopRegistryWatcher();  // joins the thread: not under the trace lock
    CloseMainTrace();
    SetTraceSettingsOrigin(TraceSettingsOrigin::None);
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        delete g_Tracer.m_CommandSink;
        g_Tracer.m_CommandSink = nullptr;
        g_Tracer.m_CommandName[0] = '\0';
        CommandTraceTarget.reset();
    }
    ClearTableDefinitionCache();
    ClearIniFileCache();
    ReleaseLocalTdPath();
    ReleaseDriverCommandParameters();
    SetDriverState(nullptr);
    std::free(state);
    SqlTextBufferFree(&g_SqlTextBuffer);
    g_DriverSettings.m_UnixSocket.reset();
    ResetCommandValues();
}

}  // namespace

KVX_PGSQL_ALIAS(Deinitialize);
