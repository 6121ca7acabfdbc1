#include "runtime/entry_lock.h"

#include <pthread.h>
#include <time.h>

#include <utility>
#include <vector>

namespace {

pthread_mutex_t g_EntryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// How deep the thread is in entries (a call from a callback is one more),
// and in the runtime's error handler.
thread_local int t_EntryDepth = 0;
thread_local int t_ErrorReports = 0;
thread_local std::vector<std::function<void()>>* t_Deferred = nullptr;

// A forked child has only the thread that forked: a call another thread of
// the parent was running holds a lock that no thread of the child would
// release, and the child's first call would wait for ever. The child starts
// with the lock free (a call of the forking thread itself then ends without
// it: unlocking a lock the thread does not hold changes nothing).
void FreeInChild() { g_EntryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; }

// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreeInChild); }

// Work put off by calls from the error handler. A logout it runs may report
// an error in turn, whose handler may ask again: a few rounds at most.
void RunDeferred() {
    for (int round = 0; round < 4 && t_Deferred; ++round) {
        std::vector<std::function<void()>>* work = t_Deferred;
        t_Deferred = nullptr;
        for (std::function<void()>& item : *work) {
            try {
                item();
            } catch (...) {
                // Runs in a destructor: an error of a logout here has been
                // raised to the runtime already, nothing is left to tell.
            }
        }
        delete work;
    }
    delete t_Deferred;
    t_Deferred = nullptr;
}

}  // namespace

EntryLock::EntryLock() {
    pthread_mutex_lock(&g_EntryMutex);
    ++t_EntryDepth;
}

EntryLock::~EntryLock() {
    if (t_Deferred && t_EntryDepth == 1) RunDeferred();
    --t_EntryDepth;
    pthread_mutex_unlock(&g_EntryMutex);
}

EntryLockWithin::EntryLockWithin(int milliseconds) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    held_ = pthread_mutex_timedlock(&g_EntryMutex, &until) == 0;
    if (held_) ++t_EntryDepth;
}

EntryLockWithin::~EntryLockWithin() {
    if (!held_) return;
    if (t_Deferred && t_EntryDepth == 1) RunDeferred();
    --t_EntryDepth;
    pthread_mutex_unlock(&g_EntryMutex);
}

HostErrorReportScope::HostErrorReportScope() { ++t_ErrorReports; }
HostErrorReportScope::~HostErrorReportScope() { --t_ErrorReports; }

bool InsideHostErrorReport() { return t_ErrorReports > 0; }

void DeferToEndOfEntry(std::function<void()> work) {
    if (t_EntryDepth == 0) {
        work();
        return;
    }
    if (!t_Deferred) t_Deferred = new std::vector<std::function<void()>>;
    t_Deferred->push_back(std::move(work));
}
