// Start-up pieces on their own: where the dependency libraries are looked
// for, the crash line, the studio rule and the event-source registration.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "runtime/crash_filter.h"
#include "runtime/dependencies.h"
#include "runtime/event_log.h"
#include "runtime/studio.h"
#include <unicode/uvernum.h>
#include "support/runtime_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

// Candidates come in this order: the KVX_DEPENDENCY_DIR folder when that variable is set, then a
// folder named after the module file without ".so", then the module's own folder, then the bare
// library name. An empty module path leaves only the bare name.
TEST(StartupDependencies, SearchOrder) {
    // Unset so that a value in the runner's environment cannot add a candidate and shift the
    // expected list.
    ScopedEnv none("KVX_DEPENDENCY_DIR", nullptr);
    EXPECT_EQ(DependencyCandidates("/opt/df/kvx_pg.so", "libpq.so.5"),
              (std::vector<std::string>{"/opt/df/kvx_pg/libpq.so.5", "/opt/df/libpq.so.5", "libpq.so.5"}));
    // Without ".so" (in any case) the whole file name names the folder.
    EXPECT_EQ(DependencyCandidates("/opt/df/drv", "libpq.so.5")[0], "/opt/df/drv/libpq.so.5");
    // The ".so" suffix matches in any case, so "DRV.SO" gives the folder "DRV".
    EXPECT_EQ(DependencyCandidates("/opt/df/DRV.SO", "libpq.so.5")[0], "/opt/df/DRV/libpq.so.5");
    EXPECT_EQ(DependencyCandidates("", "libpq.so.5"), (std::vector<std::string>{"libpq.so.5"}));

    ScopedEnv dir("KVX_DEPENDENCY_DIR", "/stubs");
    EXPECT_EQ(DependencyCandidates("/opt/df/kvx_pg.so", "libpq.so.5").front(), "/stubs/libpq.so.5");
    // Four candidates: the variable's folder added in front of the usual three.
    EXPECT_EQ(DependencyCandidates("/opt/df/kvx_pg.so", "libpq.so.5").size(), 4u);
}

// The expected ICU names are built from the major version in the headers the test is compiled
// against, so the test follows that ICU.
TEST(StartupDependencies, NamesAndFunctions) {
    EXPECT_EQ(std::string(DependencyName(Dependency::IcuCommon)), "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM));
    EXPECT_STREQ(DependencyName(Dependency::Pq), "libpq.so.5");
    EXPECT_STREQ(DependencyName(Dependency::PgTypes), "libpgtypes.so.3");
    // ICU's exported names carry its version.
    EXPECT_EQ(DependencyFunctions(Dependency::IcuCommon).front(),
              "ucasemap_open_" + std::to_string(U_ICU_VERSION_MAJOR_NUM));
}

// Each signal and code maps to a fixed number in the line. The address keeps only its low 32 bits,
// read as signed: 0x7f0012345678 gives 0x12345678, which is 305419896, and 0x7f00ffffffff gives
// -1.
TEST(StartupCrashFilter, LineFormat) {
    struct Case {
        int signal, code;
        uintptr_t address;
        const char* line;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x7f0012345678, "Unhandled exception. Driver crashing. Code: 5 address: 305419896\n"},
        {SIGSEGV, 0, 0x7f00ffffffff, "Unhandled exception. Driver crashing. Code: 5 address: -1\n"},
        {SIGFPE, FPE_INTDIV, 16, "Unhandled exception. Driver crashing. Code: 148 address: 16\n"},
        {SIGILL, 0, 0, "Unhandled exception. Driver crashing. Code: 29 address: 0\n"},
    };
    for (const Case& c : cases) {
        char line[128];
        size_t length = FormatCrashLine(c.signal, c.code, c.address, line, sizeof line);
        EXPECT_EQ(std::string(line, length), c.line);
    }
    // A 10-byte buffer takes nine characters and a terminator. The return value is the count
    // actually written (9), not the full line's length.
    char tiny[10];
    EXPECT_EQ(FormatCrashLine(SIGSEGV, 0, 1, tiny, sizeof tiny), 9u);
    EXPECT_STREQ(tiny, "Unhandled");
}

// The file name must be studio.exe in any case, with either slash style. The company must carry
// "Data Access Worldwide" in any case; "Data Access" alone fails. The test process itself is not
// counted as running under Studio.
TEST(StartupStudio, Rule) {
    const std::string company = "Data Access Worldwide (DAW)";
    EXPECT_TRUE(IsStudioHost("C:\\DataFlex 24.0\\Bin64\\Studio.exe", company));
    EXPECT_TRUE(IsStudioHost("/opt/df/bin/STUDIO.EXE", "data access worldwide"));
    EXPECT_FALSE(IsStudioHost("/opt/df/bin/studio.exe", "Data Access"));
    EXPECT_FALSE(IsStudioHost("/opt/df/bin/dfrun.exe", company));
    EXPECT_FALSE(IsRunningUnderStudio());
}

// KVX_REGISTRY_ROOT points the registry at a temporary folder. DllInstall(1) creates the
// event-source key under LocalMachine, and DllInstall(0) removes it; removing a source that does
// not exist still returns 0.
TEST(StartupDllInstall, RegistersAndRemovesTheEventSource) {
    TempDir dir;
    ScopedEnv root("KVX_REGISTRY_ROOT", dir.Path().c_str());
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEventSourceName;
    EXPECT_EQ(DllInstall(0, nullptr), 0) << "removing a missing source succeeds";
    ASSERT_EQ(DllInstall(1, nullptr), 0);
    RegistryKey source;
    ASSERT_EQ(RegistryKey::Open(RegHive::LocalMachine, key, &source), RegStatus::Ok);
    RegValue value;
    ASSERT_EQ(source.Read("EventMessageFile", &value), RegStatus::Ok);
    EXPECT_EQ(value.type, kRegSz);
    EXPECT_EQ(value.data, DriverModulePath());
    ASSERT_EQ(source.Read("TypesSupported", &value), RegStatus::Ok);
    EXPECT_EQ(value.type, kRegDword);
    EXPECT_EQ(value.dword, 7u);
    // The key is stored as a folder whose path contains "/HKLM/" for the LocalMachine hive.
    EXPECT_NE(source.Folder().find("/HKLM/"), std::string::npos);

    EXPECT_EQ(DllInstall(0, nullptr), 0);
    EXPECT_EQ(RegistryKey::Open(RegHive::LocalMachine, key, &source), RegStatus::NotFound);

    // A key that cannot be removed (it has a subkey) is a failure.
    ASSERT_EQ(DllInstall(1, nullptr), 0);
    RegistryKey child;
    ASSERT_EQ(RegistryKey::Create(RegHive::LocalMachine, key + "\\child", &child), RegStatus::Ok);
    // A failed removal returns 0x80004005, seen here as a signed 32-bit value.
    EXPECT_EQ(DllInstall(0, nullptr), static_cast<int32_t>(0x80004005u));
}

}  // namespace
