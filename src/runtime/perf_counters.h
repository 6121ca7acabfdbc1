// Performance counters: operations counted and timed by name while the
// PerformanceCounters setting names a report file; the report is written at
// de-initialisation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Longest counter name; a longer one is cut.
constexpr size_t kPerfNameMax = 255;

struct PerfCounter {
    uint64_t count = 0;
    int64_t total = 0;  // ticks; -1 for a counter that only counts
    int64_t max = 0;
};

// A scope timer. With the counters off it does nothing. Otherwise the
// counter named part1\part2\part3\part4 counts one more and, when start is
// set, receives the time until the timer goes out of scope.
class CPerfTimer {
public:
    CPerfTimer(const char* part1, const char* part2, const char* part3, const char* part4, bool start);
    ~CPerfTimer();
    CPerfTimer(const CPerfTimer&) = delete;
    CPerfTimer& operator=(const CPerfTimer&) = delete;

private:
    PerfCounter* m_Counter = nullptr;
    int64_t m_Start = 0;
};

// Ticks per second of the clock the timers read.
constexpr int64_t kPerfTicksPerSecond = 1000000000;

// The report of every counter, in byte-wise name order (see the .cpp for
// the layout). With the counters off, report is left as it was and the
// answer is 0; otherwise the answer is the report's length.
size_t WritePerformanceReport(std::string* report);

// The report's lines for a set of counters, without the title (for tests).
std::string FormatPerformanceLine(const std::string& name, const PerfCounter& counter);

// De-initialisation: appends the report to the file named by the
// PerformanceCounters setting and writes it to the trace at level 0.
void FlushPerformanceReport(const std::string& reportFile);
