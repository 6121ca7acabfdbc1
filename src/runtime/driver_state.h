// Process-wide driver state, created on the first entry-point call.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include "kvx/driver_func_table.h"
#include "kvx/loader_globals.h"

struct CServerLogin;

struct DriverState {
    CServerLogin* servers;          // newest login first
    char lastErrorText[1024];
    uint16_t lastErrorCode;
    CServerLogin* commandServer;    // login the driver commands act on
    uint32_t tableDefinitionMode;   // 0 Cached, 1 TdFile, 2 IntFile
};

// The table handed to the runtime; its first word points to DriverState.
extern DriverFuncTable g_DriverFuncTable;
// The runtime's callback table, kept from dfDLLSetLoaderGlobals on (null before).
extern LoaderGlobals* g_LoaderGlobals;

// The state word is read and written atomically: any thread may call in.
inline DriverState* GetDriverState() {
    return static_cast<DriverState*>(std::atomic_ref<void*>(g_DriverFuncTable.state).load(std::memory_order_acquire));
}
// Set when an initialisation has ended, cleared with the state: a caller
// that finds it set, and the state there, needs no start-up lock.
inline std::atomic<bool> g_DriverReady{false};
inline void SetDriverState(DriverState* state) {
    if (!state) g_DriverReady.store(false, std::memory_order_release);
    std::atomic_ref<void*>(g_DriverFuncTable.state).store(state, std::memory_order_release);
}
// Initialisation and de-initialisation run under this lock.
std::mutex& StartupLock();

// One-time initialisation on the first entry-point call: 0 ready, 0xFFFF not.
uint16_t InitializeDriver();
// Runs InitializeDriver under the start-up lock when the driver is not
// initialised yet; true when the driver is ready. The ready test is inline:
// every entry point and CALL_DRIVER asks it first.
bool InitializeDriverUnderLock();
inline bool EnsureDriverInitialized() {
    return (g_DriverReady.load(std::memory_order_acquire) && GetDriverState()) || InitializeDriverUnderLock();
}
