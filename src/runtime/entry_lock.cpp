#include "runtime/entry_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// The lock word: 0 free, 1 held, 2 held with a thread waiting (futex). A
// call costs one atomic exchange on the way in and one on the way out, the
// kernel only when another thread waits; a recursive mutex doubles that
// with its owner checks, and every value a program reads is a call.
std::atomic<uint32_t> g_State{0};
// The thread holding the lock, 0 for none. Read by every thread without the
// lock: only the holder ever finds its own id there.
std::atomic<pthread_t> g_Holder{0};
// Calls of the holder inside one another; only the holder touches it.
unsigned g_Depth = 0;

long Futex(int operation, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_State), operation, value, nullptr, nullptr, 0);
}

void Acquire() {
    uint32_t state = 0;
    if (g_State.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
    if (state != 2) state = g_State.exchange(2, std::memory_order_acquire);
    while (state != 0) {
        Futex(FUTEX_WAIT_PRIVATE, 2);
        state = g_State.exchange(2, std::memory_order_acquire);
    }
}

void Release() {
    if (g_State.exchange(0, std::memory_order_release) == 2) Futex(FUTEX_WAKE_PRIVATE, 1);
}

// A forked child has only the thread that forked. A call another thread of
// the parent was running holds a lock that no thread of the child would
// release, and the child's first call would wait for ever: the child starts
// with the lock free. A call the forking thread itself was running goes on
// holding it and releases it at its end, as in the parent.
void FreeInChild() {
    if (g_Holder.load(std::memory_order_relaxed) == pthread_self()) return;
    g_Holder.store(0, std::memory_order_relaxed);
    g_Depth = 0;
    g_State.store(0, std::memory_order_relaxed);
}

// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreeInChild); }

}  // namespace

EntryLock::EntryLock() {
    const pthread_t self = pthread_self();
    if (g_Holder.load(std::memory_order_relaxed) == self) {
        ++g_Depth;
        return;
    }
    Acquire();
    g_Holder.store(self, std::memory_order_relaxed);
    g_Depth = 1;
}

EntryLock::~EntryLock() {
    if (--g_Depth != 0) return;
    g_Holder.store(0, std::memory_order_relaxed);
    Release();
}
