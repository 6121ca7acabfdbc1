// Other programs that keep a table busy while a change waits for its lock:
// each on a connection of its own runs its statements back to back, without
// a pause, and the longest any single statement took is kept, so that a
// test can tell whether the change held them up (and, where each program's
// statements take a known time of their own, the longest any was held up
// beyond it).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/admin_connection.h"

namespace kvx_test {

class BusyPrograms {
public:
    // count programs, each running statements (in which "#" stands for its
    // number, from 1) over and over on database; ownMs(number): the time
    // its statements take of themselves (their sleeps), where known.
    BusyPrograms(const std::string& database, int count, std::vector<std::string> statements,
                 std::function<int64_t(int)> ownMs = nullptr) {
        for (int i = 1; i <= count; ++i) {
            std::vector<std::string> own;
            for (std::string statement : statements) {
                for (size_t at = statement.find('#'); at != std::string::npos; at = statement.find('#', at))
                    statement.replace(at, 1, std::to_string(i));
                own.push_back(statement);
            }
            const int64_t ownTime = ownMs ? ownMs(i) : 0;
            threads_.emplace_back([this, database, own, ownTime] {
                Admin program(database);
                while (!stop_) {
                    for (const std::string& statement : own) {
                        const auto start = std::chrono::steady_clock::now();
                        if (!program.TryExec(statement)) ++failures_;
                        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count();
                        int64_t longest = longest_;
                        while (took > longest && !longest_.compare_exchange_weak(longest, took)) {
                        }
                        int64_t held = longestHeld_;
                        while (took - ownTime > held && !longestHeld_.compare_exchange_weak(held, took - ownTime)) {
                        }
                        ++statements_;
                    }
                }
            });
        }
    }
    ~BusyPrograms() { Stop(); }
    BusyPrograms(const BusyPrograms&) = delete;
    BusyPrograms& operator=(const BusyPrograms&) = delete;

    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    // The longest statement so far, and the count run and refused.
    int64_t LongestMs() const { return longest_; }
    // The longest a statement took beyond its own time.
    int64_t LongestHeldMs() const { return longestHeld_; }
    int64_t Statements() const { return statements_; }
    int64_t Failures() const { return failures_; }
    // Starts counting the longest statement anew.
    void ResetLongest() {
        longest_ = 0;
        longestHeld_ = 0;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longest_{0};
    std::atomic<int64_t> longestHeld_{0};
    std::atomic<int64_t> statements_{0};
    std::atomic<int64_t> failures_{0};
    std::vector<std::thread> threads_;
};

// Runs work on a thread of its own; Wait gives it up to a limit.
class Timed {
public:
    template <typename Work>
    explicit Timed(Work work)
        : thread_([this, work] {
              const auto start = std::chrono::steady_clock::now();
              work();
              ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
              ended = true;
          }) {}
    ~Timed() { Join(); }
    // Whether the work ended within limitMs.
    bool Wait(int64_t limitMs) {
        for (int64_t i = 0; i < limitMs / 10 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> ended{false};
    std::atomic<int64_t> ms{0};

private:
    std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace kvx_test
