// The settings part of the first-call initialisation and its undoing: trace
// settings and their precedence, the source lines, service mode, the command
// trace, LOCAL_TD_PATH and the watcher's start and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "platform/registry.h"
#include "platform/service_mode.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "runtime/ini_file.h"
#include "runtime/registry_watcher.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/runtime_test_support.h"
#include "support/settings_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedCurrentFolder;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
using Lines = std::vector<std::string>;

// The trace file's lines without time stamps, the open trace flushed first.
Lines Unstamped(const std::string& path) {
    {
        // The flush runs under the trace lock and happens before the read, so lines still buffered
        // in the main sink reach the file before the test looks at it.
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        if (g_Tracer.m_MainSink) g_Tracer.m_MainSink->Flush();
    }
    Lines lines = runtime_test::SplitLines(ReadFile(path));
    // Stamps are stripped with kStamp so whole lines can be compared exactly, whatever time the
    // trace was written.
    for (std::string& line : lines) line = std::regex_replace(line, runtime_test::kStamp, "");
    return lines;
}

// Matching is on whole lines, not substrings, so a line with extra text around the expected one
// does not count.
bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// SetUp requires that no driver state is left over, then resets both settings globals and the INI
// cache so values from one test or row cannot carry into the next. TearDown deinitializes and
// clears the same globals again, along with the trace flags. The ScopedEnv members unset the trace
// and service-mode variables for the whole test, so values in the runner's environment cannot
// change the outcome.
class Startup : public runtime_test::SettingsFolderTest {
protected:
    void SetUp() override {
        (void)runtime_test::kLoadBlockName;
        ASSERT_EQ(GetDriverState(), nullptr);
        g_ConfigSettings = CConfigSettings{};
        g_DriverSettings = CDriverSettings{};
        ClearIniFileCache();
    }
    void TearDown() override {
        DBDK_Deinitialize();
        g_ConfigSettings = CConfigSettings{};
        g_DriverSettings = CDriverSettings{};
        // These trace flags are globals separate from the two settings objects, so they are
        // cleared here as well.
        TraceFlush = TraceIcf = TraceDumpFileAsXml = false;
    }
    std::string File(const char* name) const { return dir_.File(name); }
    // A non-zero return ends the test at once through ASSERT, so no later check runs against a
    // half-started driver.
    void Initialize() { ASSERT_EQ(InitializeDriver(), 0); }

    ScopedEnv traceOn_{"TRACE_ON", nullptr};
    ScopedEnv traceLevel_{"TRACE_LEVEL", nullptr};
    ScopedEnv traceFlush_{"TRACE_FLUSH", nullptr};
    ScopedEnv traceIcf_{"TRACE_ICF", nullptr};
    ScopedEnv traceXml_{"TRACE_DUMP_FILE_AS_XML", nullptr};
    ScopedEnv serviceMode_{"QZT_DRVR_SVC_MODE", nullptr};
};

// The rows show the precedence. The environment's TRACE_LEVEL beats the registry and INI levels.
// The INI file's TRACE_ON and TRACE_LEVEL beat the registry's. An environment TRACE_ON means the
// registry's level is never read, so the level is 0. A registry level of 7 is also read as 0.
TEST_F(Startup, TraceLevelPrecedence) {
    struct Row {
        const char* envTarget;   // TRACE_ON in the environment
        const char* envLevel;    // TRACE_LEVEL in the environment
        const char* regLevel;    // TRACE_LEVEL in the registry (TRACE_ON there is reg.txt)
        const char* iniLevel;    // with TRACE_ON=ini.txt in the INI file; null: no INI file
        int32_t level;
        const char* file;
    };
    const Row rows[] = {
        {nullptr, nullptr, "2", nullptr, 2, "reg.txt"},
        {nullptr, nullptr, "7", nullptr, 0, "reg.txt"},  // outside -1..3
        {nullptr, nullptr, "-1", nullptr, -1, "reg.txt"},
        {nullptr, "1", "2", nullptr, 1, "reg.txt"},      // the environment's level wins
        {nullptr, nullptr, "2", "3", 3, "ini.txt"},      // the INI file's target and level
        {nullptr, "1", "2", "3", 1, "ini.txt"},          // ... under the environment's level
        {"env.txt", nullptr, "2", nullptr, 0, "env.txt"},  // the registry is not read at all
    };
    // SetUp and TearDown are called by hand for each row because the fixture runs them only once
    // around the whole test.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("row with file ") + row.file + " level " + std::to_string(row.level));
        SetUp();
        DriverKey().WriteString("TRACE_ON", File("reg.txt"));
        DriverKey().WriteString("TRACE_LEVEL", row.regLevel);
        // The INI file is removed first, so a row without an INI level runs with no INI file
        // rather than with the previous row's.
        unlink(IniPath().c_str());
        if (row.iniLevel)
            WriteIni("[PGSQL]\nTRACE_ON=" + File("ini.txt") + "\nTRACE_LEVEL=" + row.iniLevel + "\n");
        ScopedEnv target("TRACE_ON", row.envTarget ? File(row.envTarget).c_str() : nullptr);
        ScopedEnv level("TRACE_LEVEL", row.envLevel);

        Initialize();
        EXPECT_TRUE(g_Tracer.m_On);
        EXPECT_EQ(g_Tracer.m_Level, row.level);
        EXPECT_STREQ(g_Tracer.m_Name, File(row.file).c_str());
        // The level must be in the tracer's state and must also appear as a line in the file that
        // was chosen as the target.
        EXPECT_TRUE(Contains(Unstamped(File(row.file)), "Trace Level: " + std::to_string(row.level)));
        TearDown();
    }
}

// One start-up with a registry value, an INI file and the service-mode variable set. It checks
// that each source is applied and that the trace names the sources in order: the registry first,
// then the INI file with its path in parentheses.
TEST_F(Startup, SourceLinesServiceModeAndPopups) {
    ScopedEnv target("TRACE_ON", File("trace.txt").c_str());
    ScopedEnv service("QZT_DRVR_SVC_MODE", "yes");
    DriverKey().WriteString("USE_ROWCOUNT_IN_TRANSACTIONS", "1");
    WriteIni("[PGSQL]\nSuppressPopups=NO\nIcfCheckPoint=12\n");

    Initialize();
    EXPECT_TRUE(g_ConfigSettings.ServiceMode);
    EXPECT_TRUE(g_DriverSettings.m_SuppressPopups);  // NO in the INI file does not matter
    // The value comes from the registry while IcfCheckPoint comes from the INI file, so both
    // sources are read in the same start-up.
    EXPECT_EQ(UseRowCountFlag, 1);
    EXPECT_EQ(g_DriverSettings.m_IcfCheckPoint, 12);

    Lines lines = Unstamped(File("trace.txt"));
    EXPECT_TRUE(Contains(lines, "Reading " + IniPath()));
    EXPECT_TRUE(Contains(lines, "INI file " + IniPath() + " was successfully processed."));
    EXPECT_TRUE(Contains(lines, "Saved connection information was initialized from the following sources: "
                                "Driver Defaults"));
    EXPECT_TRUE(Contains(lines, "Global settings were initialized from the following sources: "
                                "Windows Registry, INI File (" + IniPath() + ")"));
    EXPECT_TRUE(Contains(lines, "Service mode is on"));
}

TEST_F(Startup, NothingConfiguredMeansDriverDefaults) {
    ScopedEnv target("TRACE_ON", File("trace.txt").c_str());  // not one of the settings
    ScopedEnv service("QZT_DRVR_SVC_MODE", "0");
    Initialize();
    Lines lines = Unstamped(File("trace.txt"));
    // With no registry values and no INI file, the only source listed is Driver Defaults.
    EXPECT_TRUE(Contains(lines, "Global settings were initialized from the following sources: Driver Defaults"));
}

// From the registry: the trailing spaces on LOCAL_TD_PATH are trimmed and a "/" is appended, so
// "<dir>/td  " becomes "<dir>/td/". Deinitializing frees that path to null, stops the watcher and
// ends the command trace with a "deinitialize " line after its declarations.
TEST_F(Startup, CommandTraceAndTableDefinitionFolderComeAndGo) {
    DriverKey().WriteString("TRACE_ON_CMD", File("commands.txt"));
    DriverKey().WriteString("LOCAL_TD_PATH", File("td") + "  ");

    Initialize();
    ASSERT_NE(LocalTdPath, nullptr);
    EXPECT_STREQ(LocalTdPath, (File("td") + "/").c_str());
    EXPECT_TRUE(RegistryWatcherRunning());

    DBDK_Deinitialize();
    EXPECT_EQ(LocalTdPath, nullptr);
    EXPECT_FALSE(RegistryWatcherRunning());
    EXPECT_EQ(ReadFile(File("commands.txt")),
              "string VarStr 255 VarStr1 255 VarStr2 255\n"
              "integer VarInt hFile hIndex\n"
              "number VarNum\n"
              "deinitialize \n");

    // The next initialisation starts a watcher of its own.
    Initialize();
    // The fixture's TearDown stops this second watcher.
    EXPECT_TRUE(RegistryWatcherRunning());
}

// A variable of "1", "Y" or "yes" turns service mode on even when there is a terminal and a
// display. Otherwise, as the unset and "0" rows show, service mode is on only when there is
// neither a terminal nor a display.
TEST(ServiceMode, VariableFirstThenTerminalAndDisplay) {
    struct Row {
        const char* variable;
        bool terminal;
        bool display;
        bool service;
    };
    const Row rows[] = {
        {"1", true, true, true},     {"Y", true, true, true},   {"yes", true, true, true},
        {"0", true, false, false},   {"N", false, true, false}, {"", true, true, false},
        {nullptr, false, false, true},  // a daemon: no terminal, no display
        {"0", false, false, true},      // "0" decides nothing
        {nullptr, true, false, false},  // a terminal session
        {nullptr, false, true, false},  // a desktop program
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DecideServiceMode({row.variable, row.terminal, row.display}), row.service)
            << (row.variable ? row.variable : "unset") << " terminal " << row.terminal << " display "
            << row.display;
    }
}

}  // namespace
