// The entry lock every call into the driver holds: a call inside a call of
// the same thread goes on, a call of another thread waits for the outermost
// to end, work put off runs as the outermost ends, the exit's timed wait
// gives up, and a forked child can take it whoever held it at the fork.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Another thread holding the lock until Release() (or the end of this).
class HeldByAnotherThread {
public:
    HeldByAnotherThread()
        : thread_([this] {
              EntryLock entry;
              holding_ = true;
              while (!release_) std::this_thread::sleep_for(1ms);
          }) {
        while (!holding_) std::this_thread::sleep_for(1ms);
    }
    ~HeldByAnotherThread() {
        Release();
        thread_.join();
    }
    void Release() { release_ = true; }

private:
    std::atomic<bool> holding_{false}, release_{false};
    std::thread thread_;
};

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
    HeldByAnotherThread held;
    EXPECT_EQ(ChildStatus([] {
                  EntryLock entry;
                  return 0;
              }),
              0);
    EXPECT_EQ(ChildStatus(TakeOnAnotherThread), 0);
}

TEST(EntryLock, WorkPutOffRunsAsTheOutermostEntryEndsStillHoldingTheLock) {
    std::vector<std::string> done;
    // Outside any entry it runs at once.
    DeferToEndOfEntry([&] { done.push_back("at once"); });
    EXPECT_EQ(done, std::vector<std::string>{"at once"});
    done.clear();
    std::atomic<bool> otherIn{false};
    std::unique_ptr<std::thread> other;
    {
        EntryLock outer;
        {
            EntryLock inner;
            DeferToEndOfEntry([&] {
                // The lock is still held: another thread waiting for it
                // has not come in, and a call made here only nests.
                done.push_back(otherIn ? "after the other thread" : "first");
                EntryLock nested;
                // Work put off by the work runs in the same end.
                DeferToEndOfEntry([&] { done.push_back("second"); });
            });
            other = std::make_unique<std::thread>([&] {
                EntryLock entry;
                otherIn = true;
                // A thread without the lock is no holder: its work runs now.
                DeferToEndOfEntry([] {});
            });
        }
        EXPECT_TRUE(done.empty()) << "the inner entry's end runs nothing";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));
    other->join();
    EXPECT_TRUE(otherIn);
}

TEST(EntryLock, TheTimedWaitGivesUpTakesAFreedLockAndNests) {
    auto held = std::make_unique<HeldByAnotherThread>();
    const auto start = std::chrono::steady_clock::now();
    {
        EntryLockWithin within(100);
        EXPECT_FALSE(within.Held());
        // Not holding it, work put off runs at once.
        bool ran = false;
        DeferToEndOfEntry([&] { ran = true; });
        EXPECT_TRUE(ran);
    }
    // Given up while the other thread still holds it (until released).
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 90ms);
    // Freed while it waits: taken.
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        held->Release();
    });
    {
        EntryLockWithin within(5000);
        EXPECT_TRUE(within.Held());
        // Inside it a call nests, and the timed lock nests in a call.
        EntryLock inner;
        EntryLockWithin again(0);
        EXPECT_TRUE(again.Held());
    }
    releaser.join();
    held.reset();
    // Free: taken at once, and another thread waits for it.
    std::atomic<bool> taken{false};
    std::unique_ptr<std::thread> other;
    {
        EntryLockWithin within(0);
        EXPECT_TRUE(within.Held());
        other = std::make_unique<std::thread>([&] {
            EntryLock entry;
            taken = true;
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(taken);
    }
    other->join();
    EXPECT_TRUE(taken);
}

// A call the forking thread runs (a fork from a callback) goes on in the
// child: a call inside it nests, another thread of the child waits for its
// end and then comes in.
std::unique_ptr<EntryLock> g_Call;

TEST(EntryLock, ForkInsideACallTheCallGoesOnInTheChildAndEnds) {
    g_Call = std::make_unique<EntryLock>();
    EXPECT_EQ(ChildStatus([] {
                  { EntryLock inner; }
                  std::atomic<bool> taken{false};
                  std::thread other([&] {
                      EntryLock entry;
                      taken = true;
                  });
                  std::this_thread::sleep_for(20ms);
                  if (taken) return 1;
                  g_Call.reset();
                  other.join();
                  return taken ? 0 : 2;
              }),
              0);
    g_Call.reset();
    EXPECT_EQ(ChildStatus(TakeOnAnotherThread), 0);
}

}  // namespace
