// The entry lock every call into the driver holds: a call inside a call of
// the same thread goes on, a call of another thread waits for the outermost
// to end, and a forked child can take it whoever held it at the fork.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/entry_lock.h"

namespace {

using namespace std::chrono_literals;

// The child's exit status (the child is ended by an alarm if it hangs).
int ChildStatus(int (*inChild)()) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(5);
        _exit(inChild());
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Another thread of the child takes the lock and lets it go.
int TakeOnAnotherThread() {
    std::atomic<bool> taken{false};
    std::thread other([&] {
        EntryLock entry;
        taken = true;
    });
    other.join();
    return taken ? 0 : 1;
}

TEST(EntryLock, NestedCallsGoOnAndAnotherThreadWaitsForTheOutermost) {
    std::atomic<bool> taken{false};
    auto outer = std::make_unique<EntryLock>();
    auto inner = std::make_unique<EntryLock>();
    std::thread other([&] {
        EntryLock entry;
        taken = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken);
    inner.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken) << "the outer call still runs";
    outer.reset();
    other.join();
    EXPECT_TRUE(taken);
    // And free again for this thread.
    EntryLock again;
}

TEST(EntryLock, ForkedChildTakesTheLockAnotherThreadHeld) {
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        EntryLock entry;
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ChildStatus([] {
                  EntryLock entry;
                  return 0;
              }),
              0);
    EXPECT_EQ(ChildStatus(TakeOnAnotherThread), 0);
    release = true;
    holder.join();
}

}  // namespace
