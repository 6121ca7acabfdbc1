#include "runtime/entry_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace entry_lock_state {

std::atomic<uint32_t> word{0};
std::atomic<pthread_t> holder{0};
unsigned depth = 0;
std::vector<std::function<void()>>* deferred = nullptr;

}  // namespace entry_lock_state

namespace {

using namespace entry_lock_state;

// How deep the thread is in the runtime's error handler.
thread_local int t_ErrorReports = 0;
// How many errors the thread has reported to it.
thread_local uint64_t t_ErrorsReported = 0;

long Futex(int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

bool HeldByThisThread(pthread_t self) { return holder.load(std::memory_order_relaxed) == self; }

// The lock for the outermost entry of the thread; with a deadline (a
// monotonic clock's time) false once it passes without the lock.
bool Acquire(const timespec* deadline) {
    uint32_t state = 0;
    if (word.compare_exchange_strong(state, 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    // Marked as waited for, so that the holder wakes a waiter as it leaves.
    if (state != 2) state = word.exchange(2, std::memory_order_acquire);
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
        state = word.exchange(2, std::memory_order_acquire);
    }
    return true;
}

// Work put off by calls from the error handler. A logout it runs may report
// an error in turn, whose handler may ask again: a few rounds at most.
void RunDeferred() {
    for (int round = 0; round < 4 && deferred; ++round) {
        std::vector<std::function<void()>>* work = deferred;
        deferred = nullptr;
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
    delete deferred;
    deferred = nullptr;
}

// The end of an entry of the holder, as ~EntryLock makes it inline.
void Leave() {
    if (depth > 1) {
        --depth;
        return;
    }
    if (deferred) RunDeferred();
    depth = 0;
    holder.store(0, std::memory_order_relaxed);
    if (word.exchange(0, std::memory_order_release) == 2) WakeAWaiter();
}

// A forked child has only the thread that forked. A call another thread of
// the parent was running holds a lock that no thread of the child would
// release, and the child's first call would wait for ever: the child starts
// with the lock free, and without the work that call put off. A call the
// forking thread itself was running (the fork made from a callback) goes on
// holding the lock and lets it go at its end, as in the parent.
void FreeInChild() {
    if (HeldByThisThread(pthread_self())) {
        word.store(1, std::memory_order_relaxed);  // its waiters are not in the child
        return;
    }
    holder.store(0, std::memory_order_relaxed);
    depth = 0;
    deferred = nullptr;  // another thread's, maybe half made: left alone
    word.store(0, std::memory_order_relaxed);
}

// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreeInChild); }

}  // namespace

void entry_lock_state::WaitAndTake() { Acquire(nullptr); }

void entry_lock_state::WakeAWaiter() { Futex(FUTEX_WAKE_PRIVATE, 1, nullptr); }

void entry_lock_state::LeaveAfterDeferredWork() { Leave(); }

EntryLockWithin::EntryLockWithin(int milliseconds) {
    const pthread_t self = pthread_self();
    if (HeldByThisThread(self)) {
        ++depth;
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
    if (!held_) return;
    holder.store(self, std::memory_order_relaxed);
    depth = 1;
}

EntryLockWithin::~EntryLockWithin() {
    if (held_) Leave();
}

HostErrorReportScope::HostErrorReportScope() {
    ++t_ErrorReports;
    ++t_ErrorsReported;
}
HostErrorReportScope::~HostErrorReportScope() { --t_ErrorReports; }

bool InsideHostErrorReport() { return t_ErrorReports > 0; }

uint64_t HostErrorsReported() { return t_ErrorsReported; }

void DeferToEndOfEntry(std::function<void()> work) {
    if (!HeldByThisThread(pthread_self())) {
        work();
        return;
    }
    if (!deferred) deferred = new std::vector<std::function<void()>>;
    deferred->push_back(std::move(work));
}
