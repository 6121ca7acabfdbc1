#include "runtime/entry_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The lock word: 0 free, 1 held, 2 held and another thread may be waiting
// on it (a futex). Taking a free lock is one compare-and-swap, letting it go
// one exchange; the kernel is asked only when a thread waits. Every value a
// program reads through embedded SQL is a call, so the way in and out is
// kept this short.
std::atomic<uint32_t> g_State{0};
// The thread holding the lock, 0 for none. Read by every thread without the
// lock: only the holder ever finds its own id there (it stores it after
// taking the lock and clears it before letting it go).
std::atomic<pthread_t> g_Holder{0};
// How deep the holder is in entries (a call from a callback is one more).
// A thread that does not hold the lock is in none. Only the holder touches
// it, as it does the work put off until its outermost entry ends.
unsigned g_Depth = 0;
std::vector<std::function<void()>>* g_Deferred = nullptr;
// How deep the thread is in the runtime's error handler.
thread_local int t_ErrorReports = 0;

long Futex(int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_State), operation, value, timeout, nullptr, 0);
}

bool HeldByThisThread(pthread_t self) { return g_Holder.load(std::memory_order_relaxed) == self; }

// The lock for the outermost entry of the thread; with a deadline (a
// monotonic clock's time) false once it passes without the lock.
bool Acquire(const timespec* deadline) {
    uint32_t state = 0;
    if (g_State.compare_exchange_strong(state, 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    // Marked as waited for, so that the holder wakes a waiter as it leaves.
    if (state != 2) state = g_State.exchange(2, std::memory_order_acquire);
    while (state != 0) {
        if (deadline) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            timespec left{deadline->tv_sec - now.tv_sec, deadline->tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                --left.tv_sec;
                left.tv_nsec += 1000000000L;
            }
            if (left.tv_sec < 0) return false;
            Futex(FUTEX_WAIT_PRIVATE, 2, &left);
        } else {
            Futex(FUTEX_WAIT_PRIVATE, 2, nullptr);
        }
        state = g_State.exchange(2, std::memory_order_acquire);
    }
    return true;
}

void Release() {
    if (g_State.exchange(0, std::memory_order_release) == 2) Futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// The first entry of a thread: the lock taken, the thread its holder.
void Enter(pthread_t self) {
    g_Holder.store(self, std::memory_order_relaxed);
    g_Depth = 1;
}

// Work put off by calls from the error handler. A logout it runs may report
// an error in turn, whose handler may ask again: a few rounds at most.
void RunDeferred() {
    for (int round = 0; round < 4 && g_Deferred; ++round) {
        std::vector<std::function<void()>>* work = g_Deferred;
        g_Deferred = nullptr;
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
    delete g_Deferred;
    g_Deferred = nullptr;
}

// The end of an entry of the holder; the outermost runs the work put off
// (still holding the lock, one entry deep) and lets the lock go.
void Leave() {
    if (g_Depth == 1 && g_Deferred) RunDeferred();
    if (--g_Depth != 0) return;
    g_Holder.store(0, std::memory_order_relaxed);
    Release();
}

// A forked child has only the thread that forked. A call another thread of
// the parent was running holds a lock that no thread of the child would
// release, and the child's first call would wait for ever: the child starts
// with the lock free, and without the work that call put off. A call the
// forking thread itself was running (the fork made from a callback) goes on
// holding the lock and lets it go at its end, as in the parent.
void FreeInChild() {
    if (HeldByThisThread(pthread_self())) {
        g_State.store(1, std::memory_order_relaxed);  // its waiters are not in the child
        return;
    }
    g_Holder.store(0, std::memory_order_relaxed);
    g_Depth = 0;
    g_Deferred = nullptr;  // another thread's, maybe half made: left alone
    g_State.store(0, std::memory_order_relaxed);
}

// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreeInChild); }

}  // namespace

EntryLock::EntryLock() {
    const pthread_t self = pthread_self();
    if (HeldByThisThread(self)) {
        ++g_Depth;
        return;
    }
    Acquire(nullptr);
    Enter(self);
}

EntryLock::~EntryLock() { Leave(); }

EntryLockWithin::EntryLockWithin(int milliseconds) {
    const pthread_t self = pthread_self();
    if (HeldByThisThread(self)) {
        ++g_Depth;
        held_ = true;
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    held_ = Acquire(&deadline);
    if (held_) Enter(self);
}

EntryLockWithin::~EntryLockWithin() {
    if (held_) Leave();
}

HostErrorReportScope::HostErrorReportScope() { ++t_ErrorReports; }
HostErrorReportScope::~HostErrorReportScope() { --t_ErrorReports; }

bool InsideHostErrorReport() { return t_ErrorReports > 0; }

void DeferToEndOfEntry(std::function<void()> work) {
    if (!HeldByThisThread(pthread_self())) {
        work();
        return;
    }
    if (!g_Deferred) g_Deferred = new std::vector<std::function<void()>>;
    g_Deferred->push_back(std::move(work));
}
