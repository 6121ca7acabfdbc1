/*
 * Keeps named counters of how often and how long operations run, and formats them into a report. A
 * CPerfTimer looks up or adds its counter when constructed and counts one; when timing, it adds
 * the elapsed monotonic ticks when destroyed. Both steps hold the shared counter lock.
 * WritePerformanceReport formats every counter in map order under that lock, and
 * FlushPerformanceReport appends the result to a file and the trace. Nothing is counted or
 * reported while PerformanceCountersOn is false.
 */
#include "runtime/perf_counters.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/private_file.h"
#include "runtime/immortal.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// The counters of the process, never removed. Map nodes stay where they
// are, so a timer keeps a plain pointer to its counter; every change of a
// counter happens under the lock, since the host may call from several
// threads. Both outlive the static objects: process detach writes the report.
std::mutex& CounterLock() {
    static ImmortalObject<std::mutex> lock;
    return lock.Get();
}
__attribute__((constructor)) void InstallCounterLockForkHandler() {
    // After fork only the calling thread exists in the child, so the child-side handler passes the
    // lock to RenewInForkedChild instead of keeping one that another thread may have held.
    pthread_atfork(nullptr, nullptr, [] { RenewInForkedChild(CounterLock()); });
}
std::map<std::string, PerfCounter>& Counters() {
    static ImmortalObject<std::map<std::string, PerfCounter>> counters;
    return counters.Get();
}

int64_t ReadTicks() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds, matching kPerfTicksPerSecond.
    int64_t ticks = static_cast<int64_t>(now.tv_sec) * kPerfTicksPerSecond + now.tv_nsec;
    return ticks != 0 ? ticks : 1;  // 0 marks a timer that does not time
}

std::string JoinName(const char* part1, const char* part2, const char* part3, const char* part4) {
    std::string name;
    for (const char* part : {part1, part2, part3, part4}) {
        // A separator goes before every part but the first, null parts included, so A, B, null,
        // null joins as A\B\\, and FormatPerformanceLine trims the trailing separators.
        if (!name.empty() || part != part1) name += '\\';
        if (part) name += part;
    }
    if (name.size() > kPerfNameMax) name.resize(kPerfNameMax);
    return name;
}

// A quotient that is 0 where the divisor is: no time, no rate.
double Ratio(double dividend, double divisor) {
    return divisor != 0.0 ? dividend / divisor : 0.0;
}

}  // namespace

CPerfTimer::CPerfTimer(const char* part1, const char* part2, const char* part3, const char* part4,
                       bool start) {
    if (!PerformanceCountersOn) return;
    std::string name = JoinName(part1, part2, part3, part4);
    std::lock_guard<std::mutex> lock(CounterLock());
    auto [entry, added] = Counters().try_emplace(std::move(name));
    // Only a new counter gets its kind, with -1 marking counting only; an existing counter keeps
    // its total.
    if (added) entry->second.total = start ? 0 : -1;
    m_Counter = &entry->second;
    ++m_Counter->count;
    if (start) m_Start = ReadTicks();
}

CPerfTimer::~CPerfTimer() {
    // Timers built with counters off, or without start, have nothing to add.
    if (m_Start == 0 || !m_Counter) return;
    int64_t elapsed = ReadTicks() - m_Start;
    std::lock_guard<std::mutex> lock(CounterLock());
    if (m_Counter->total < 0) m_Counter->total = 0;  // first made by a counting-only timer
    m_Counter->total += elapsed;
    if (elapsed > m_Counter->max) m_Counter->max = elapsed;
}

std::string FormatPerformanceLine(const std::string& name, const PerfCounter& counter) {
    std::string shown = name;
    // Trailing separators from null parts are dropped; a name made only of separators becomes
    // empty, since npos plus one is 0.
    shown.erase(shown.find_last_not_of('\\') + 1);
    char line[512];
    if (counter.total == -1) {
        std::snprintf(line, sizeof line, "%-30s %10zu count\n", shown.c_str(),
                      static_cast<size_t>(counter.count));
    } else {
        const double frequency = static_cast<double>(kPerfTicksPerSecond);
        const double seconds = static_cast<double>(counter.total) / frequency;
        const double count = static_cast<double>(counter.count);
        // For example, count 4 and total 2e9 ticks give 2 secs total, 0.5 avg secs/count and 2
        // count/sec.
        std::snprintf(line, sizeof line,
                      "%-30s %10zu count, %12.5f secs total, %10.4f max, %15.9f avg secs/count, "
                      "%15.5f count/sec\n",
                      shown.c_str(), static_cast<size_t>(counter.count), seconds,
                      static_cast<double>(counter.max) / frequency, Ratio(seconds, count),
                      Ratio(count, seconds));
    }
    return line;
}

size_t WritePerformanceReport(std::string* report) {
    if (!PerformanceCountersOn || !report) return 0;
    time_t now = std::time(nullptr);
    struct tm local {};
    // Local time, shown as day/month/year.
    localtime_r(&now, &local);
    char title[96];
    std::snprintf(title, sizeof title, " ------ Performance report %02d/%02d/%04d %02d:%02d:%02d ------\n",
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);
    std::string text = "\n";
    text += title;
    {
        // The lock covers only the formatting of the counters, not the building of the title.
        std::lock_guard<std::mutex> lock(CounterLock());
        for (const auto& [name, counter] : Counters()) text += FormatPerformanceLine(name, counter);
    }
    text += "\n";
    *report = std::move(text);
    return report->size();
}

void FlushPerformanceReport(const std::string& reportFile) {
    std::string report;
    if (reportFile.empty() || WritePerformanceReport(&report) == 0) return;
    if (FILE* file = OpenPrivateFile(reportFile.c_str(), PrivateFileMode::Append)) {
        std::fwrite(report.data(), 1, report.size(), file);
        std::fclose(file);
    } else {
        // errno is saved before TraceLine can change it.
        const int error = errno;
        TraceLine(-1, "The performance report file was not written: ",
                  (reportFile + ": " + PrivateFileFailureText(error)).c_str());
    }
    // The report also goes to the trace, but only when IsTraceLevel(0) holds.
    if (IsTraceLevel(0)) TraceBeginLine(report.c_str());
}
