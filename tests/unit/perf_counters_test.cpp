// Performance counters: counting and timing by name, the report's layout
// and order, and timers on several threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::SplitLines;

// A name as the report pads it: 30 places.
std::string Padded(const std::string& name) {
    // For "TRANSACTION\ordr", 16 characters, this appends 14 spaces, giving the 30-character name
    // field that the expected report lines are built from.
    return name + std::string(30 - name.size(), ' ');
}

class PerfCounters : public ::testing::Test {
protected:
    // The switch is a global, so TearDown turns it off again; otherwise it would leak into tests
    // that expect counting to be off, such as PerfCountersOff.
    void SetUp() override { PerformanceCountersOn = 1; }
    void TearDown() override { PerformanceCountersOn = 0; }

    // The report line of a counter (names are unique per test: the table is
    // process-wide and never emptied).
    static std::string LineOf(const std::string& report, const std::string& name) {
        // Matching the name plus a following space keeps a short name from matching a longer one
        // that starts with it. The empty result lets tests check for a missing line with a plain
        // comparison.
        for (const std::string& line : SplitLines(report))
            if (line.compare(0, name.size() + 1, name + " ") == 0) return line;
        return "";
    }
};

// A plain TEST, not the fixture, so it sets and restores the switch itself. With counting off, the
// timer records nothing, and the writer returns 0 without touching the string. Turning counting on
// afterwards shows that the earlier OPEN timer left no counter.
TEST(PerfCountersOff, NothingIsCountedAndTheReportIsLeftAlone) {
    PerformanceCountersOn = 0;
    { CPerfTimer timer("OPEN", "", "", "", true); }
    std::string report = "untouched";
    EXPECT_EQ(WritePerformanceReport(&report), 0u);
    EXPECT_EQ(report, "untouched");

    PerformanceCountersOn = 1;
    EXPECT_GT(WritePerformanceReport(&report), 0u);
    EXPECT_EQ(report.find("OPEN"), std::string::npos);
    PerformanceCountersOn = 0;
}

TEST_F(PerfCounters, ReportLayoutAndOrder) {
    // The timer is the whole loop body, so each pass constructs and destroys one timer, leaving a
    // count of 3 on a single counter.
    for (int i = 0; i < 3; ++i) CPerfTimer timer("FIND", "ordr", "1", "GE", true);
    { CPerfTimer timer("TRANSACTION", "ordr", "", "", false); }
    { CPerfTimer timer("OPEN-ordr", "", "", "", true); }
    { CPerfTimer timer("DELETE", "ordr", "", "", true); }
    { CPerfTimer timer("LOB-Read-ordr", "", "", "", true); }

    std::string report;
    // The returned length has to equal the size of the string written, not a count of lines.
    size_t length = WritePerformanceReport(&report);
    ASSERT_EQ(length, report.size());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"( ------ Performance report \d\d/\d\d/\d{4} \d\d:\d\d:\d\d ------)")))
        << lines[1];
    EXPECT_EQ(report.substr(report.size() - 2), "\n\n");

    // The name is 14 characters. The 16 spaces of padding plus the 10 leading spaces of the
    // 11-wide count field give the 26 spaces in the pattern.
    std::string find = LineOf(report, "FIND\\ordr\\1\\GE");
    EXPECT_TRUE(std::regex_match(
        find, std::regex(R"(FIND\\ordr\\1\\GE {26}3 count, +\d+\.\d{5} secs total, +\d+\.\d{4} max, )"
                         R"( +\d+\.\d{9} avg secs/count, +\d+\.\d{5} count/sec)")))
        << find;
    // A timer created with false as its last argument gives a line that stops after the count,
    // with none of the time columns.
    EXPECT_EQ(LineOf(report, "TRANSACTION\\ordr"), Padded("TRANSACTION\\ordr") + "          1 count");
    EXPECT_NE(LineOf(report, "OPEN-ordr"), "") << "no trailing \\ on a one-part name";

    // The report lists counters in name order, so DELETE, FIND, LOB-Read and OPEN appear in that
    // sequence regardless of the order the timers ran in.
    size_t del = report.find("DELETE\\ordr"), fnd = report.find("FIND\\ordr"),
           lob = report.find("LOB-Read-ordr"), open = report.find("OPEN-ordr");
    EXPECT_LT(del, fnd);
    EXPECT_LT(fnd, lob);
    EXPECT_LT(lob, open);
}

TEST_F(PerfCounters, LineFormatWithAndWithoutTime) {
    // The values are count, total and max in nanoseconds. Traced: total 3e9 gives 3.00000 secs,
    // max 2e9 gives 2.0000, average 3/3 gives 1.000000000, and the rate 3/3 gives 1.00000
    // count/sec.
    PerfCounter timed{3, 3'000'000'000, 2'000'000'000};
    EXPECT_EQ(FormatPerformanceLine("FIND\\T\\1\\GE", timed),
              Padded("FIND\\T\\1\\GE") + "          3 count,      3.00000 secs total,     2.0000 max, "
              "    1.000000000 avg secs/count,         1.00000 count/sec\n");
    // A timed counter whose intervals were all too short to measure.
    PerfCounter instant{2, 0, 0};
    // The literal is OPEN followed by three backslashes. The formatter drops the trailing empty
    // parts, and a zero total prints zeros for the average and the rate.
    std::string line = FormatPerformanceLine("OPEN\\\\\\", instant);
    EXPECT_EQ(line,
              Padded("OPEN") + "          2 count,      0.00000 secs total,     0.0000 max, "
              "    0.000000000 avg secs/count,         0.00000 count/sec\n");
}

TEST_F(PerfCounters, LongNamesAreCut) {
    // 300 characters is far past the name limit, so the stored name is "INSERT\" plus the table
    // name, cut to kPerfNameMax characters.
    std::string table(300, 't');
    { CPerfTimer timer("INSERT", table.c_str(), "", "", true); }
    std::string report;
    WritePerformanceReport(&report);
    std::string name = ("INSERT\\" + table).substr(0, kPerfNameMax);
    EXPECT_NE(LineOf(report, name), "");
}

TEST_F(PerfCounters, TimersOnSeveralThreads) {
    std::vector<std::thread> threads;
    // Eight threads each run 500 timers on one counter, so an exact 4000 shows that no increment
    // was lost between threads.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) CPerfTimer timer("UPDATE", "threads", "", "", true);
        });
    for (std::thread& thread : threads) thread.join();
    std::string report;
    WritePerformanceReport(&report);
    EXPECT_NE(LineOf(report, "UPDATE\\threads").find(" 4000 count,"), std::string::npos);
}

TEST_F(PerfCounters, TheReportIsAppendedAndTheCountersKeepCounting) {
    runtime_test::TempDir dir;
    const std::string file = dir.File("perf.txt");
    { CPerfTimer timer("TRANSACTION", "ABORT", "append", "", false); }
    // With umask 0022, a file created with default permissions would come out 0644, so the 0600
    // checked below must come from the writer itself.
    mode_t savedMask = umask(0022);
    FlushPerformanceReport(file);
    umask(savedMask);
    { CPerfTimer timer("TRANSACTION", "ABORT", "append", "", false); }
    // The second flush adds a second report to the same file. The counter was not emptied by the
    // first flush, so the new line reads 2 count.
    FlushPerformanceReport(file);
    std::string text = runtime_test::ReadFile(file);
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(text))
        if (line.rfind("TRANSACTION\\ABORT\\append", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 1 count"), std::string::npos);
    EXPECT_NE(lines[1].find(" 2 count"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the report names the tables: the owner's alone";

    // With counting off, a flush creates no file at all.
    PerformanceCountersOn = 0;
    FlushPerformanceReport(dir.File("off.txt"));
    EXPECT_FALSE(std::ifstream(dir.File("off.txt")).good());
}

}  // namespace
