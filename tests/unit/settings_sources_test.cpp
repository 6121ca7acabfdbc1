// Settings from the environment, the registry and the INI file: precedence,
// the source description, what the INI file may change, and ApplySettings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "platform/shared_load_block.h"
#include "runtime/driver_state.h"
#include "runtime/ini_file.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"
#include "support/settings_test_support.h"

namespace {

using runtime_test::ScopedCurrentFolder;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

// A private registry, the INI file in the current folder, settings at their
// defaults and none of the driver's variables from the developer's shell.
class Settings : public runtime_test::SettingsFolderTest {
protected:
    // The ScopedEnv members have already unset the five flag variables. Here the globals and the
    // cached INI text are reset.
    void SetUp() override {
        g_ConfigSettings = CConfigSettings{};
        g_DriverSettings = CDriverSettings{};
        ClearIniFileCache();
    }
    void TearDown() override {
        ClearIniFileCache();
        g_ConfigSettings = CConfigSettings{};
        g_DriverSettings = CDriverSettings{};
    }
    // The cache is cleared after writing so the next read parses the new text, not the cached one.
    void WriteIni(const std::string& text) {
        SettingsFolderTest::WriteIni(text);
        ClearIniFileCache();
    }
    // The registry read, which also takes environment values, comes first. The INI file then
    // overrides it, and ApplySettings pushes the result into the driver settings.
    void ReadAll() {
        ReadRegistrySettings();
        ReadIniFileSettings();
        ApplySettings();
    }

    ScopedEnv forceNotNull_{"FORCE_FIELDS_NOT_NULL", nullptr};
    ScopedEnv rowCount_{"USE_ROWCOUNT_IN_TRANSACTIONS", nullptr};
    ScopedEnv forceAsc_{"FORCE_FIELDS_ASC_NULL", nullptr};
    ScopedEnv forceBcd_{"FORCE_FIELDS_BCD_NULL", nullptr};
    ScopedEnv forceDat_{"FORCE_FIELDS_DAT_NULL", nullptr};
};

TEST_F(Settings, FlagPrecedenceEnvironmentRegistryIni) {
    struct Row {
        const char* env;       // null: unset
        const char* registry;  // null: absent; "#n": a REG_DWORD
        const char* ini;       // null: no INI file
        int32_t flag;
        const char* sources;   // "<ini>" stands for the INI file's path
    };
    // An environment value, even empty, hides the registry. A recognised INI value (YES or no)
    // overrides either one. An unrecognised INI value ("maybe") keeps the earlier flag but still
    // adds the INI source.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, 0, "Driver Defaults"},
        {nullptr, "1", nullptr, 1, "Windows Registry"},
        {nullptr, "#1", nullptr, 1, "Windows Registry"},
        {nullptr, "#0", nullptr, 0, "Windows Registry"},
        {nullptr, "yes", nullptr, 0, "Windows Registry"},  // only a leading "1" is on
        {"0", "1", nullptr, 0, "Environment Variables"},
        {"", "1", nullptr, 0, "Environment Variables"},  // set, even empty, hides the registry
        {"0", "1", "YES", 1, "Environment Variables, INI File (<ini>)"},
        {"1", nullptr, "no", 0, "Environment Variables, INI File (<ini>)"},
        {nullptr, "1", "maybe", 1, "Windows Registry, INI File (<ini>)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("env=") + (row.env ? row.env : "-") + " reg=" +
                     (row.registry ? row.registry : "-") + " ini=" + (row.ini ? row.ini : "-"));
        // All rows run in one test, so SetUp is called again to reset the globals and the INI
        // cache for each row.
        SetUp();
        // The old value is deleted first so a row without a registry value does not inherit the
        // previous row's.
        DriverKey().DeleteValue("FORCE_FIELDS_NOT_NULL");
        if (row.registry && row.registry[0] == '#')
            DriverKey().WriteDword("FORCE_FIELDS_NOT_NULL", std::stoul(row.registry + 1));
        else if (row.registry)
            DriverKey().WriteString("FORCE_FIELDS_NOT_NULL", row.registry);
        // The INI file is removed so a row without one reads no file.
        unlink(IniPath().c_str());
        if (row.ini) WriteIni(std::string("[PGSQL]\nForceFieldsNotNull=") + row.ini + "\n");
        // A null value unsets the variable for this row only.
        ScopedEnv env("FORCE_FIELDS_NOT_NULL", row.env);

        ReadAll();
        EXPECT_EQ(ForceFieldsNotNullFlag, row.flag);
        std::string expected = row.sources;
        size_t at = expected.find("<ini>");
        // "<ini>" is five characters long and is replaced with the real path.
        if (at != std::string::npos) expected.replace(at, 5, IniPath());
        EXPECT_EQ(DescribeSettingSources(g_ConfigSettings), expected);
    }
}

// Sources are named in a fixed order (environment, registry, INI file) whatever the bits. A zero
// mask reads "Driver Defaults".
TEST(SettingSources, DescriptionNamesEverySourceInOrder) {
    struct Row {
        uint32_t mask;
        const char* text;
    };
    const Row rows[] = {
        {0, "Driver Defaults"},
        {kSourceRegistry, "Windows Registry"},
        {kSourceEnvironment | kSourceIniFile, "Environment Variables, INI File (/etc/orvane.ini)"},
        {kSourceRegistry | kSourceEnvironment | kSourceIniFile,
         "Environment Variables, Windows Registry, INI File (/etc/orvane.ini)"},
    };
    for (const Row& row : rows) {
        CSettingsSource source;
        source.sourceMask = row.mask;
        source.iniPath = "/etc/orvane.ini";
        EXPECT_EQ(DescribeSettingSources(source), row.text) << row.mask;
    }
}

TEST_F(Settings, TextSettingsAndTheirLimits) {
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON_CMD", "/reg/commands.txt");
    key.WriteString("PerformanceCounters", std::string(5000, 'p'));  // does not fit: not used
    {
        ScopedEnv env("TRACE_ON_CMD", "/env/commands.txt");
        ReadRegistrySettings();
        EXPECT_EQ(g_ConfigSettings.TRACE_ON_CMD, "/env/commands.txt");
        // The environment hides TRACE_ON_CMD, and the over-long PerformanceCounters is rejected.
        // No registry value is used, so only the environment bit is set.
        EXPECT_EQ(g_ConfigSettings.sourceMask, kSourceEnvironment);
        EXPECT_EQ(g_ConfigSettings.PerformanceCounters, "");
    }
    // SetUp resets only the globals; the registry values written above stay.
    SetUp();
    key.WriteString("PerformanceCounters", "/reg/perf.txt");
    ReadRegistrySettings();
    EXPECT_EQ(g_ConfigSettings.TRACE_ON_CMD, "/reg/commands.txt");
    EXPECT_EQ(g_ConfigSettings.PerformanceCounters, "/reg/perf.txt");
    EXPECT_EQ(g_ConfigSettings.sourceMask, kSourceRegistry);

    // The INI file then overrides both text settings taken from the registry.
    WriteIni("[PGSQL]\nPerformanceCounters=/ini/perf.txt\nTRACE_ON_CMD=/ini/commands.txt\n");
    ReadIniFileSettings();
    EXPECT_EQ(g_ConfigSettings.PerformanceCounters, "/ini/perf.txt");
    EXPECT_EQ(g_ConfigSettings.TRACE_ON_CMD, "/ini/commands.txt");

    // ReadSetting takes at most 511 characters; a longer value is not cut.
    std::string value;
    key.WriteString("LOCAL_TD_PATH", std::string(511, 'd'));
    EXPECT_TRUE(ReadSetting("LOCAL_TD_PATH", &value, nullptr));
    EXPECT_EQ(value.size(), 511u);
    key.WriteString("LOCAL_TD_PATH", std::string(512, 'd'));
    EXPECT_FALSE(ReadSetting("LOCAL_TD_PATH", &value, nullptr));
    // A 600-character environment value also fails.
    ScopedEnv env("LOCAL_TD_PATH", std::string(600, 'e').c_str());
    EXPECT_FALSE(ReadSetting("LOCAL_TD_PATH", &value, nullptr));
}

TEST_F(Settings, TraceSettingsFromTheRegistry) {
    RegistryKey key = DriverKey();
    std::string target = "unchanged", level = "unchanged";
    bool icf = true, flush = true, dumpXml = true;
    // When values are absent, only icf is written (set off); the other outputs keep what they
    // held.
    ReadTraceSettings(&target, &level, &icf, &flush, &dumpXml);
    // Absent values: target, level, flush and dumpXml stay, icf turns off.
    EXPECT_EQ(target, "unchanged");
    EXPECT_EQ(level, "unchanged");
    EXPECT_FALSE(icf);
    EXPECT_TRUE(flush);
    EXPECT_TRUE(dumpXml);

    key.WriteString("TRACE_ON", "/tmp/t.txt");
    // A DWORD level is returned as its decimal text, and string flags count "1" as on and "0" as
    // off.
    key.WriteDword("TRACE_LEVEL", 2);
    key.WriteString("TRACE_ICF", "1");
    key.WriteString("TRACE_FLUSH", "0");
    key.WriteDword("TRACE_DUMP_FILE_AS_XML", 0);
    ReadTraceSettings(&target, &level, &icf, &flush, &dumpXml);
    EXPECT_EQ(target, "/tmp/t.txt");
    EXPECT_EQ(level, "2");
    EXPECT_TRUE(icf);
    EXPECT_FALSE(flush);
    EXPECT_FALSE(dumpXml);

    // A target that does not fit the tracer's 255 characters is not used.
    target.clear();
    // The slash plus 255 characters make 256, one over the limit, so the target keeps its cleared
    // value.
    key.WriteString("TRACE_ON", "/" + std::string(255, 'x'));
    ReadTraceSettings(&target, &level, &icf, &flush, &dumpXml);
    EXPECT_EQ(target, "");
}

TEST_F(Settings, IniOnlySettingsReachTheDriverSettings) {
    DriverState state{};
    // The table definition mode is stored through the function table's state. The pointer is reset
    // after reading because state lives on this stack frame.
    g_DriverFuncTable.state = &state;
    WriteIni(
        "[PGSQL]\n"
        "IcfCheckPoint=10\nIcfColumnLife=-1\nIcfEnabled=NO\nAutoReconnect=NO\n"
        "ConnectionTimeout=30\nLazyOpenMode=YES\nFixedFileRecordsUsed=0\n"
        "TableDefinition=TdFile\nTableCasing=KeepCase\nSqlMaxCursors=20\nSuppressPopups=YES\n");
    ReadAll();
    g_DriverFuncTable.state = nullptr;

    EXPECT_EQ(g_DriverSettings.m_IcfCheckPoint, 10);
    EXPECT_EQ(g_DriverSettings.m_IcfColumnLife, 50);  // -1 counts as not given
    EXPECT_FALSE(g_DriverSettings.m_IcfEnabled);
    EXPECT_FALSE(g_DriverSettings.m_AutoReconnect);
    EXPECT_EQ(g_DriverSettings.m_ConnectionTimeout, 30);
    EXPECT_TRUE(g_DriverSettings.m_LazyOpenMode);
    EXPECT_EQ(g_DriverSettings.m_FixedFileRecordsUsed, 0);
    EXPECT_TRUE(g_DriverSettings.m_SuppressPopups);
    // TdFile is stored as table definition mode 1, and KeepCase as casing 2.
    EXPECT_EQ(state.tableDefinitionMode, 1u);
    EXPECT_EQ(g_ConfigSettings.TableCasing, 2);
    EXPECT_EQ(g_ConfigSettings.SqlMaxCursors, 20);
    EXPECT_EQ(g_ConfigSettings.iniPath, IniPath());
}

TEST_F(Settings, DefaultsWithoutAnySource) {
    ReadAll();
    EXPECT_EQ(g_DriverSettings.m_DefaultDatabase, "template1");
    EXPECT_EQ(g_DriverSettings.m_DefaultSchema, "public");
    EXPECT_EQ(g_DriverSettings.m_Port, 5432);
    EXPECT_TRUE(g_DriverSettings.m_AutoReconnect);
    EXPECT_TRUE(g_DriverSettings.m_IcfEnabled);
    EXPECT_EQ(g_DriverSettings.m_IcfCheckPoint, 50);
    EXPECT_EQ(g_DriverSettings.m_IcfColumnLife, 50);
    EXPECT_EQ(g_DriverSettings.m_FixedFileRecordsUsed, -1);
    EXPECT_FALSE(g_DriverSettings.m_UnixSocket.has_value());
    EXPECT_EQ(g_ConfigSettings.TableCasing, -1);
    EXPECT_EQ(DescribeSettingSources(g_ConfigSettings), "Driver Defaults");
}

TEST_F(Settings, IniFileOfAKorvexMachineIsNotRead) {
    WriteIni("[PGSQL]\nIcfCheckPoint=10\n");
    // The INI file is not read when the first host path ends in lowercase "korvex.exe". The old
    // path is saved and put back so later tests see the original host.
    SharedLoadBlock* block = GetSharedLoadBlock();
    std::string saved(block->firstHostPath);
    std::strcpy(block->firstHostPath, "/opt/korvex/bin/korvex.exe");
    ReadIniFileSettings();
    EXPECT_EQ(g_ConfigSettings.IcfCheckPoint, 50);
    EXPECT_EQ(g_ConfigSettings.sourceMask & kSourceIniFile, 0u);

    std::strcpy(block->firstHostPath, "/opt/korvex/bin/KORVEX.EXE");  // the test is case-sensitive
    ReadIniFileSettings();
    EXPECT_EQ(g_ConfigSettings.IcfCheckPoint, 10);
    std::strcpy(block->firstHostPath, saved.c_str());
}

TEST_F(Settings, ApplyTakesTheActiveConnectionAndServiceMode) {
    // Service mode turns popups off in the driver settings even though SuppressPopups is false.
    g_ConfigSettings.ServiceMode = true;
    g_ConfigSettings.SuppressPopups = false;
    ActiveConnectionSettings active;
    // Trailing blanks are dropped and leading blanks kept, so "  sales   " becomes "  sales".
    active.defaultOwner = "  sales   ";
    active.port = 5433;
    active.unixPort = "/run/postgresql";
    ApplySettings(active);
    EXPECT_STREQ(DefaultOwnerName, "  sales");
    EXPECT_EQ(g_DriverSettings.m_Port, 5433);
    EXPECT_EQ(g_DriverSettings.m_UnixSocket.value_or(""), "/run/postgresql");
    EXPECT_TRUE(g_DriverSettings.m_SuppressPopups);

    // A 300-character owner is cut to 255 characters.
    active.defaultOwner = std::string(300, 'o');
    ApplySettings(active);
    EXPECT_EQ(std::strlen(DefaultOwnerName), 255u);
    // ApplySettings with no active connection empties the owner name.
    ApplySettings();
    EXPECT_STREQ(DefaultOwnerName, "");
}

}  // namespace
