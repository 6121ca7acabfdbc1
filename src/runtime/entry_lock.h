// The lock every call of the program into the driver holds for its whole
// run, de-initialisation included. The driver's state is one for the
// process, and its logins, files and caches are not made for two threads
// at once: a call on another thread waits for the running one. Above all
// de-initialisation waits for a call that is running (it frees what that
// call works on), and a call that arrives meanwhile waits for it and then
// finds the state gone: its file is closed (72), or, as a first call, it
// initialises the driver again. A call made on the thread that already
// holds the lock (a logout closing its files, the runtime calling in from
// a callback) takes it once more.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// The lock's state, read by the inline ways in and out: every value a
// program reads through embedded SQL is a call, so a call that finds the
// lock free takes it with one compare-and-swap and leaves with one
// exchange. Only entry_lock.cpp and the two below change it.
namespace entry_lock_state {
// 0 free, 1 held, 2 held and another thread may be waiting on it (a futex).
extern std::atomic<uint32_t> word;
// The thread holding the lock, 0 for none. Read by every thread without the
// lock: only the holder ever finds its own id there (it stores it after
// taking the lock and clears it before letting it go).
extern std::atomic<pthread_t> holder;
// How deep the holder is in entries (a call from a callback is one more);
// a thread that does not hold the lock is in none. Only the holder touches
// it, as it does the work put off until its outermost entry ends.
extern unsigned depth;
extern std::vector<std::function<void()>>* deferred;
// Takes the lock another thread holds, waiting for it.
void WaitAndTake();
// Lets the lock go for a thread another thread waits for.
void WakeAWaiter();
// The end of an outermost entry that put work off: the work runs first.
void LeaveAfterDeferredWork();
}  // namespace entry_lock_state

class EntryLock {
public:
    EntryLock() {
        using namespace entry_lock_state;
        const pthread_t self = pthread_self();
        if (holder.load(std::memory_order_relaxed) == self) {
            ++depth;
            return;
        }
        uint32_t free = 0;
        if (!word.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            WaitAndTake();
        holder.store(self, std::memory_order_relaxed);
        depth = 1;
    }
    ~EntryLock() {
        using namespace entry_lock_state;
        if (depth > 1) {
            --depth;
        } else if (deferred) {
            LeaveAfterDeferredWork();
        } else {
            depth = 0;
            holder.store(0, std::memory_order_relaxed);
            if (word.exchange(0, std::memory_order_release) == 2) WakeAWaiter();
        }
    }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
};

// The same lock, waited for at most a number of milliseconds: for the
// process's exit, which must not wait as long as another thread's call
// waits on the server. Held() tells whether it was taken.
class EntryLockWithin {
public:
    explicit EntryLockWithin(int milliseconds);
    ~EntryLockWithin();
    EntryLockWithin(const EntryLockWithin&) = delete;
    EntryLockWithin& operator=(const EntryLockWithin&) = delete;
    bool Held() const { return held_; }

private:
    bool held_ = false;
};

// The runtime's error handler may call into the driver while the call that
// reports the error is still running (that is why the lock is recursive).
// A logout or a de-initialisation made from it would free the files and
// the connection that call goes on with: it is put off until the call that
// reported ends (the outermost entry of the thread), and runs then, before
// the program gets control back.
class HostErrorReportScope {
public:
    HostErrorReportScope();
    ~HostErrorReportScope();
    HostErrorReportScope(const HostErrorReportScope&) = delete;
    HostErrorReportScope& operator=(const HostErrorReportScope&) = delete;
};
// Whether this thread is inside the runtime's error handler, called by the
// driver.
bool InsideHostErrorReport();
// How many errors this thread has reported to the runtime: a call tells by
// it whether one of its steps told the program of an error.
uint64_t HostErrorsReported();
// Runs work when the thread's outermost entry ends (at once when the thread
// holds no entry).
void DeferToEndOfEntry(std::function<void()> work);
