// The process whose initialisation made the driver's state. A forked child
// inherits the state, the logins' sockets, the watcher's event and the trace
// files, but they stay its parent's: the child's exit must release none of
// them.
#pragma once
#include <unistd.h>

#include <atomic>

#include "runtime/driver_state.h"

inline std::atomic<pid_t> g_InitialisingProcess{0};

inline bool InitialisedInThisProcess() {
    return GetDriverState() && g_InitialisingProcess.load(std::memory_order_acquire) == getpid();
}

// Set by the exit handler before it de-initialises the driver.
inline std::atomic<bool> g_ProcessExiting{false};

inline bool ProcessExiting() { return g_ProcessExiting.load(std::memory_order_acquire); }
