// Event-log reports: only in service mode, the record layout, event types,
// the length limit, and outside text never used as a format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "runtime/event_log.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

// One parsed record: the type word, hexadecimal id and source from the header, and the body read
// by its byte count.
struct Record {
    std::string type;
    std::string id;
    std::string source;
    std::string text;
};

// Splits the file into records by the byte count each header gives.
std::vector<Record> Records(const std::string& path) {
    // Groups: 1 time, 2 type, 3 id, 4 source, 5 body length. The match must cover the whole line,
    // so the greedy source group gives back only the final " (N bytes)".
    static const std::regex header(
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (Error|Warning|Information) (0x[0-9A-F]{8}) (.*) \((\d+) bytes\))");
    std::string data = ReadFile(path);
    std::vector<Record> records;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        std::smatch match;
        std::string line = data.substr(at, end - at);
        // A header must end in a newline; anything else stops the loop with a failure instead of
        // misreading the rest of the file.
        if (end == std::string::npos || !std::regex_match(line, match, header)) {
            ADD_FAILURE() << "not a record header: " << line;
            break;
        }
        // The body is taken by count, not by line, since bodies hold newlines of their own; a
        // single newline then follows each body.
        size_t length = std::stoul(match[5]);
        records.push_back({match[2], match[3], match[4], data.substr(end + 1, length)});
        at = end + 1 + length;
        EXPECT_EQ(data.substr(at, 1), "\n");
        at += 1;
    }
    return records;
}

class EventLog : public ::testing::Test {
protected:
    void TearDown() override { g_ConfigSettings.ServiceMode = false; }
    TempDir dir_;
    std::string file_ = dir_.File("events.log");
    // Members start in declaration order, so the folder and the file name exist before the
    // variable naming the sink is set.
    ScopedEnv sink_{"KVX_EVENTLOG_FILE", file_.c_str()};
};

TEST_F(EventLog, OnlyInServiceMode) {
    g_ConfigSettings.ServiceMode = false;
    ReportToEventLog("x", false);
    // Outside service mode nothing is written; the file is not even created.
    EXPECT_FALSE(std::filesystem::exists(file_));

    g_ConfigSettings.ServiceMode = true;
    ReportToEventLog("x", false);
    // A second argument of true makes a Warning with its own id; false makes an Error.
    ReportToEventLog("careful", true);
    std::vector<Record> records = Records(file_);
    ASSERT_EQ(records.size(), 2u);

    // Each ReportToEventLog body ends with this block: a blank line, the process id, the host and
    // driver paths, and a blank line.
    const std::string tail = "\n\nProcess ID: " + std::to_string(getpid()) + "\nProcess Path: " +
                             HostExecutablePath() + "\nDriver Path: " + DriverModulePath() + "\n\n";
    EXPECT_EQ(records[0].type, "Error");
    EXPECT_EQ(records[0].id, "0xC0050100");
    EXPECT_EQ(records[0].source, "Korvex\u2122 Unicode Edition for PostgreSQL 64-bit 17.2.10434.0");
    EXPECT_EQ(records[0].text, "x" + tail);
    EXPECT_EQ(records[1].type, "Warning");
    EXPECT_EQ(records[1].id, "0x80050101");
    EXPECT_EQ(records[1].text, "careful" + tail);
}

TEST_F(EventLog, OutsideTextIsNeverAFormat) {
    g_ConfigSettings.ServiceMode = true;
    ReportToEventLog("%s%n%d %x", false);
    std::vector<Record> records = Records(file_);
    ASSERT_EQ(records.size(), 1u);
    // The text must open the body exactly as passed, directives and all.
    EXPECT_EQ(records[0].text.rfind("%s%n%d %x\n\nProcess ID: ", 0), 0u) << records[0].text;
}

TEST_F(EventLog, EventTypesAndTheLengthLimit) {
    ReportEventLog(kEventDebug, "%s", "never written");
    EXPECT_FALSE(std::filesystem::exists(file_));

    ReportEventLog(kEventInformation, "%s", "info");
    // Type 0 is written as Information, like the named type.
    ReportEventLog(0, "%d", 7);
    ReportEventLog(kEventError, "%s", std::string(9000, 'e').c_str());
    std::vector<Record> records = Records(file_);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, "Information");
    EXPECT_EQ(records[0].id, "0x40050102");
    // ReportEventLog bodies carry no process block, unlike ReportToEventLog.
    EXPECT_EQ(records[0].text, "info");
    EXPECT_EQ(records[1].type, "Information");
    EXPECT_EQ(records[1].text, "7");
    EXPECT_EQ(records[2].type, "Error");
    // 9000 characters are cut to 8191.
    EXPECT_EQ(records[2].text, std::string(8191, 'e'));
}

}  // namespace
