// The first-call initialisation of the loaded driver: the trace it writes,
// service mode, the dependency libraries (and a library that lacks a
// function), the retry after a failure, the watcher thread and the crash
// filter.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include "lib/session.h"
#include "lib/trace_files.h"

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kIcu = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }

private:
    std::string name_, old_;
    bool had_ = false;
};

// The process's threads: the driver's only own thread is the watcher.
int ThreadCount() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) (void)entry, ++count;
    return count;
}

std::string LoadedPath(const char* name) {
    void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return "";
    link_map* map = nullptr;
    std::string path = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
    dlclose(handle);
    return path;
}

// Lines that start with a prefix, the prefix removed.
Lines After(const Lines& lines, const std::string& prefix) {
    Lines found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

size_t IndexOf(const Lines& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every test runs in a folder of its own (no orvane.ini unless it writes
// one) with a key store of its own.
class StartupInit : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvx_startup_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        root_.emplace("KVX_REGISTRY_ROOT", (dir_ + "/registry").c_str());
        // A load block of this process's own (the driver maps it when it
        // loads): the trace keeps its name, whatever other programs run.
        block_ = "/kvx_startup_" + std::to_string(getpid());
        shm_unlink(block_.c_str());
        blockName_.emplace("KVX_SHM_NAME", block_.c_str());
    }
    void TearDown() override {
        (void)!chdir(oldCwd_.c_str());
        shm_unlink(block_.c_str());
        blockName_.reset();
        root_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_, oldCwd_, block_;
    std::optional<ScopedEnv> root_, blockName_;
    ScopedEnv dependencyDir_{"KVX_DEPENDENCY_DIR", nullptr};
};

TEST_F(StartupInit, TraceHeaderSourcesAndLibrariesInOrder) {
    ScopedEnv service("QZT_DRVR_SVC_MODE", "y");
    kvxhost::Session session(KVX_PG_MODULE_PATH);
    session.EnableTrace(0);
    session.Initialize();
    ASSERT_TRUE(session.module().IsInitialized());
    EXPECT_EQ(session.LastError(), 0);

    Lines lines = session.TraceLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "KVX_PG 17.2.10434.0");
    EXPECT_EQ(lines[1].rfind("ModuleName : ", 0), 0u);
    EXPECT_EQ(lines[2], "DriverName : " + fs::canonical(KVX_PG_MODULE_PATH).string());
    EXPECT_EQ(lines[3], "WindowsClientCodePage : 1252");
    EXPECT_EQ(lines[4], "Trace Level: 0");
    EXPECT_EQ(lines[5].rfind("Date: ", 0), 0u);

    size_t saved = IndexOf(lines, "Saved connection information was initialized from the following sources: ");
    size_t global = IndexOf(lines, "Global settings were initialized from the following sources: ");
    size_t service_ = IndexOf(lines, "Service mode is ");
    ASSERT_LT(service_, lines.size());
    EXPECT_LT(saved, global);
    EXPECT_EQ(global + 1, service_);
    EXPECT_EQ(lines[saved], "Saved connection information was initialized from the following sources: Driver Defaults");
    EXPECT_EQ(lines[service_], "Service mode is on");

    Lines loaded = After(lines, "Loading the dependency DLL: ");
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_TRUE(EndsWith(loaded[0], "/" + kIcu)) << loaded[0];
    EXPECT_TRUE(EndsWith(loaded[1], "/libpq.so.5")) << loaded[1];
    EXPECT_TRUE(EndsWith(loaded[2], "/libpgtypes.so.3")) << loaded[2];
    EXPECT_GT(IndexOf(lines, "Loading the dependency DLL: "), service_);

    Lines commands = session.CommandTraceLines();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "string VarStr 255 VarStr1 255 VarStr2 255");
    EXPECT_EQ(commands[1], "integer VarInt hFile hIndex");
    EXPECT_EQ(commands[2], "number VarNum");

    // Initialised again: service mode decided anew, the libraries stay loaded.
    session.Deinitialize();
    ScopedEnv notService("QZT_DRVR_SVC_MODE", "0");
    ScopedEnv display("DISPLAY", ":99");
    session.EnableTrace(0);
    session.Initialize();
    lines = session.TraceLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Service mode is off"), lines.end());
    EXPECT_TRUE(After(lines, "Loading the dependency DLL: ").empty());
}

TEST_F(StartupInit, ALibraryLackingAFunctionFailsAndARetryWorks) {
    // A file that is no library is passed over; a dependency folder whose
    // libpgtypes is a link to another library (libpq, loaded already) ends
    // the initialisation, and nothing of it runs on: not the watcher either.
    const std::string deps = dir_ + "/deps";
    fs::create_directory(deps);
    std::ofstream(deps + "/libpq.so.5") << "not a library\n";
    kvxhost::Session session(KVX_PG_MODULE_PATH);  // loads libpq with the driver
    const std::string libpq = LoadedPath("libpq.so.5");
    ASSERT_FALSE(libpq.empty());
    fs::create_symlink(libpq, deps + "/libpgtypes.so.3");
    ScopedEnv stubs("KVX_DEPENDENCY_DIR", deps.c_str());

    const int threads = ThreadCount();
    session.EnableTrace(0);
    session.Initialize();
    EXPECT_FALSE(session.module().IsInitialized());
    EXPECT_EQ(session.LastError(), 4255);
    EXPECT_EQ(session.LastErrorText(), "Error loading the dependancy DLL libpgtypes.so.3");

    Lines lines = session.TraceLines();
    Lines loaded = After(lines, "Loading the dependency DLL: ");
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1], libpq);
    EXPECT_EQ(loaded[2], libpq) << "the library found under the name";
    EXPECT_EQ(After(lines, "FATAL: Failed to get the function "), Lines{"PGTYPEStimestamp_from_asc"});
    EXPECT_EQ(ThreadCount(), threads) << "the watcher stops with the failed start";

    // The next call tries again: the libraries found before stay, and the
    // watcher starts with the first start that succeeds.
    unsetenv("KVX_DEPENDENCY_DIR");
    session.Initialize();
    EXPECT_TRUE(session.module().IsInitialized());
    EXPECT_EQ(session.LastError(), 0);
    loaded = After(session.TraceLines(), "Loading the dependency DLL: ");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], LoadedPath("libpgtypes.so.3"));
    EXPECT_EQ(ThreadCount(), threads + 1);

    session.Deinitialize();
    EXPECT_EQ(ThreadCount(), threads) << "de-initialisation joins the watcher";
    session.Initialize();
    EXPECT_EQ(ThreadCount(), threads + 1);
}

// The module unloaded after a start that failed, without DBDK_Deinitialize:
// no thread of it runs on in code that is gone (a later registry change
// would crash the program there).
TEST_F(StartupInit, UnloadAfterAFailedStartLeavesNoThread) {
    const std::string deps = dir_ + "/deps";
    fs::create_directory(deps);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const int threads = ThreadCount();
        {
            kvxhost::Runtime runtime;
            kvxhost::DriverModule module(KVX_PG_MODULE_PATH, kvxhost::Runtime::Table(),
                                         kvxhost::CallRoute::FunctionTable, kvxhost::Unload::OnClose);
            const std::string libpq = LoadedPath("libpq.so.5");
            if (libpq.empty() || symlink(libpq.c_str(), (deps + "/libpgtypes.so.3").c_str()) != 0) _exit(2);
            setenv("KVX_DEPENDENCY_DIR", deps.c_str(), 1);
            module.Calls().AttributeSetNumeric(0, 0, 0, 1148, 1, 0);
            if (module.IsInitialized()) _exit(3);
        }
        if (dlopen(KVX_PG_MODULE_PATH, RTLD_LAZY | RTLD_NOLOAD)) _exit(4);  // not unloaded: nothing shown
        _exit(ThreadCount() == threads ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The libraries the driver calls are those linked with it: a library of
// the same name elsewhere is never loaded (its constructors never run in the
// program), and a folder that anyone may write is passed over with a word.
TEST_F(StartupInit, OnlyTheLibrariesTheDriverCallsAreNamed) {
    const std::string deps = dir_ + "/deps";
    fs::create_directory(deps);
    kvxhost::Session session(KVX_PG_MODULE_PATH);
    const std::string libpq = LoadedPath("libpq.so.5");
    ASSERT_FALSE(libpq.empty());
    fs::copy_file(libpq, deps + "/libpq.so.5");  // a library, but not the driver's
    ScopedEnv stubs("KVX_DEPENDENCY_DIR", deps.c_str());
    session.EnableTrace(0);
    session.Initialize();
    ASSERT_TRUE(session.module().IsInitialized());
    Lines loaded = After(session.TraceLines(), "Loading the dependency DLL: ");
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], LoadedPath(kIcu.c_str()));
    EXPECT_EQ(loaded[1], libpq);
    EXPECT_EQ(loaded[2], LoadedPath("libpgtypes.so.3"));
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find(deps), std::string::npos) << "the copy was loaded";

}

TEST_F(StartupInit, ADependencyFolderAnyoneMayWriteIsPassedOver) {
    const std::string deps = dir_ + "/deps";
    fs::create_directory(deps);
    ASSERT_EQ(chmod(deps.c_str(), 01777), 0);
    ScopedEnv stubs("KVX_DEPENDENCY_DIR", deps.c_str());
    kvxhost::Session session(KVX_PG_MODULE_PATH);
    session.EnableTrace(0);
    session.Initialize();
    ASSERT_TRUE(session.module().IsInitialized());
    EXPECT_EQ(After(session.TraceLines(), "WARNING: The dependency folder of " + deps + "/"),
              (Lines{kIcu + " can be changed by other users and is not used",
                     "libpq.so.5 can be changed by other users and is not used",
                     "libpgtypes.so.3 can be changed by other users and is not used"}));
}

TEST_F(StartupInit, DeinitializeAppendsThePerformanceReport) {
    const std::string report = dir_ + "/perf.txt";
    std::ofstream(dir_ + "/orvane.ini") << "[PGSQL]\nPerformanceCounters=" << report << "\n";
    kvxhost::Session session(KVX_PG_MODULE_PATH);
    auto titles = [](const Lines& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind(" ------ Performance report ", 0) == 0;
        });
    };
    for (int round = 1; round <= 2; ++round) {
        session.EnableTrace(0);
        session.Initialize();
        ASSERT_TRUE(session.module().IsInitialized());
        session.Deinitialize();
        EXPECT_EQ(titles(kvxhost::ReadTraceLines(report)), round) << "appended";
        EXPECT_EQ(titles(session.TraceLines()), 1) << "and traced";
    }
}

TEST_F(StartupInit, ExportsAreReachable) {
    kvxhost::Session session(KVX_PG_MODULE_PATH);
    auto count = reinterpret_cast<int32_t (*)()>(session.module().Symbol("connectionInfo_numSavedConnections"));
    auto getInfo = reinterpret_cast<int32_t (*)(const char*, char*, int32_t*, char*, char*, int32_t*, int32_t*,
                                                char*, char*, char*, char*)>(
        session.module().Symbol("connectionInfo_getInfo"));
    auto install = reinterpret_cast<int32_t (*)(int32_t, const wchar_t*)>(session.module().Symbol("DllInstall"));
    for (const char* name : {"connectionInfo_getConnectionName", "connectionInfo_activateEntry",
                             "connectionInfo_setInfo", "connectionInfo_saveConnectionList"})
        EXPECT_NE(session.module().Symbol(name), nullptr) << name;
    ASSERT_TRUE(count && getInfo && install);
    EXPECT_EQ(count(), 0);
    ScopedEnv noToken("KVX_CONNINFO_TOKEN", nullptr);
    char text[256] = "untouched";
    int32_t number = -1;
    EXPECT_EQ(getInfo("0123456789abcdef", text, &number, text, text, &number, &number, text, text, text, text),
              4149);
    EXPECT_STREQ(text, "untouched");

    EXPECT_EQ(install(1, nullptr), 0);
    EXPECT_TRUE(fs::exists(dir_ + "/registry/HKLM/SYSTEM/CurrentControlSet/Services/EventLog/Application"));
    EXPECT_EQ(install(0, nullptr), 0);
}

// The crash filter, in a child process that faults.
std::string CrashTrace(const std::string& dir, bool filterOn) {
    const std::string trace = dir + (filterOn ? "/on.txt" : "/off.txt");
    // A load block of its own: the child is the first program, and its
    // trace keeps its name.
    const std::string block = "/kvx_crash_" + std::to_string(getpid());
    pid_t child = fork();
    if (child == 0) {
        setenv("KVX_SHM_NAME", block.c_str(), 1);
        std::ofstream(dir + "/orvane.ini", std::ios::trunc)
            << "[PGSQL]\nDisableExceptionHandler=" << (filterOn ? "YES" : "NO") << "\n";
        setenv("TRACE_ON", trace.c_str(), 1);
        setenv("TRACE_LEVEL", "0", 1);
        setenv("TRACE_FLUSH", "1", 1);
        try {
            kvxhost::Session session(KVX_PG_MODULE_PATH);
            session.Initialize();
            // A real fault that nobody handles (a page without access).
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        } catch (...) {
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    shm_unlink(block.c_str());
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fault ends the process";
    Lines lines = kvxhost::ReadTraceLines(trace);
    return lines.empty() ? "" : lines.back();
}

TEST_F(StartupInit, CrashFilterWritesItsLineWhenAsked) {
    EXPECT_TRUE(std::regex_match(CrashTrace(dir_, true),
                                 std::regex(R"(Unhandled exception\. Driver crashing\. Code: 5 address: -?\d+)")));
    EXPECT_EQ(CrashTrace(dir_, false).find("Unhandled exception"), std::string::npos);
}

}  // namespace
