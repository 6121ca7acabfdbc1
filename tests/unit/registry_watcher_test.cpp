// The registry watcher: registry changes reach the running trace, stopping
// is immediate, and trace writers never meet a sink being replaced.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kvx/driver_entries.h"
#include "platform/registry.h"
#include "runtime/driver_state.h"
#include "runtime/ini_file.h"
#include "runtime/registry_watcher.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedCurrentFolder;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
using Clock = std::chrono::steady_clock;

// Waits until condition holds; the limit only ends a test that failed.
bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = ReadFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

bool WatcherThreadExists() {
    for (const std::string& name : ThreadNames())
        if (name == "kvx_regwatch") return true;
    return false;
}

// Tracer state read the way the watcher writes it: under the trace lock.
struct TraceView {
    bool on;
    int32_t level;
    std::string name;
};
TraceView CurrentTrace() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    return {g_Tracer.m_On, g_Tracer.m_Level, g_Tracer.m_Name};
}

std::string FlushedText(const std::string& path) {
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        if (g_Tracer.m_MainSink) g_Tracer.m_MainSink->Flush();
    }
    return ReadFile(path);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        (void)runtime_test::kLoadBlockName;
        ASSERT_EQ(GetDriverState(), nullptr);
        g_ConfigSettings = CConfigSettings{};
        ClearIniFileCache();
    }
    void TearDown() override {
        DBDK_Deinitialize();
        g_ConfigSettings = CConfigSettings{};
        TraceFlush = TraceIcf = TraceDumpFileAsXml = false;
    }
    RegistryKey DriverKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &key), RegStatus::Ok);
        return key;
    }

    TempDir dir_;
    ScopedEnv root_{"KVX_REGISTRY_ROOT", (dir_.Path() + "/registry").c_str()};
    ScopedCurrentFolder cwd_{dir_.Path()};  // no INI file here
    ScopedEnv traceOn_{"TRACE_ON", nullptr};
    ScopedEnv traceLevel_{"TRACE_LEVEL", nullptr};
    ScopedEnv traceFlush_{"TRACE_FLUSH", nullptr};
    ScopedEnv traceIcf_{"TRACE_ICF", nullptr};
    ScopedEnv commandTrace_{"TRACE_ON_CMD", nullptr};
};

TEST_F(Watcher, LevelChangeRemovalAndImmediateStop) {
    const std::string trace = dir_.File("trace.txt");
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON", trace);
    key.WriteString("TRACE_LEVEL", "1");
    ASSERT_EQ(InitializeDriver(), 0);
    ASSERT_TRUE(CurrentTrace().on);
    EXPECT_EQ(CurrentTrace().level, 1);
    EXPECT_TRUE(WatcherThreadExists());

    // A new level reaches the open trace without reopening it.
    TraceLine(1, "", "before the change");
    key.WriteString("TRACE_LEVEL", "3");
    ASSERT_TRUE(WaitFor([] { return CurrentTrace().level == 3; }));
    std::string text = FlushedText(trace);
    EXPECT_EQ(Count(text, "KVX_PG "), 1u);
    EXPECT_LT(text.find("before the change"), text.find("> Trace Level: 3\n"));

    // Removing TRACE_ON closes the trace; setting it again reopens and truncates.
    key.DeleteValue("TRACE_ON");
    ASSERT_TRUE(WaitFor([] { return !CurrentTrace().on; }));
    key.WriteString("TRACE_ON", trace);
    ASSERT_TRUE(WaitFor([] { return CurrentTrace().on; }));
    EXPECT_EQ(FlushedText(trace).find("before the change"), std::string::npos);

    // The thread sees the stop in its wait, which has no time-out, and is
    // joined: gone when the de-initialisation returns.
    DBDK_Deinitialize();
    EXPECT_FALSE(RegistryWatcherRunning());
    EXPECT_FALSE(WatcherThreadExists());
}

TEST_F(Watcher, MissingIcfTurnsOffMissingFlushStays) {
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON", dir_.File("trace.txt"));
    key.WriteString("TRACE_ICF", "1");
    key.WriteString("TRACE_FLUSH", "1");
    ASSERT_EQ(InitializeDriver(), 0);
    EXPECT_TRUE(TraceIcf);
    EXPECT_TRUE(TraceFlush);

    key.DeleteValue("TRACE_ICF");
    key.DeleteValue("TRACE_FLUSH");
    key.WriteString("TRACE_LEVEL", "2");  // the last change: once seen, all were
    ASSERT_TRUE(WaitFor([] { return CurrentTrace().level == 2; }));
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    EXPECT_FALSE(TraceIcf);
    EXPECT_TRUE(TraceFlush);
}

TEST_F(Watcher, KeyRemovedAndMadeAgain) {
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON", dir_.File("a.txt"));
    ASSERT_EQ(InitializeDriver(), 0);
    ASSERT_TRUE(CurrentTrace().on);

    std::filesystem::remove_all(key.Folder());
    ASSERT_TRUE(WaitFor([] { return !CurrentTrace().on; }));

    // The watcher watches the new key.
    key = DriverKey();
    key.WriteString("TRACE_ON", dir_.File("b.txt"));
    key.WriteString("TRACE_LEVEL", "2");
    ASSERT_TRUE(WaitFor([&] {
        TraceView view = CurrentTrace();
        return view.on && view.level == 2 && view.name == dir_.File("b.txt");
    }));
}

TEST_F(Watcher, TraceFromTheEnvironmentOrIniFileIsLeftAlone) {
    ScopedEnv target("TRACE_ON", dir_.File("env.txt").c_str());
    ASSERT_EQ(InitializeDriver(), 0);
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_LEVEL", "3");
    ReloadTraceSettings();  // what the watcher does on that change
    EXPECT_TRUE(CurrentTrace().on);
    EXPECT_EQ(CurrentTrace().name, dir_.File("env.txt"));
    EXPECT_EQ(CurrentTrace().level, 0);

    key.WriteString("TRACE_ON", dir_.File("reg.txt"));
    ReloadTraceSettings();
    EXPECT_EQ(CurrentTrace().name, dir_.File("env.txt"));
}

TEST_F(Watcher, TraceWritersNeverMeetAReplacedSink) {
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON", dir_.File("a.txt"));
    ASSERT_EQ(InitializeDriver(), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w, &stop] {
            std::string text = "writer " + std::to_string(w) + " " + std::string(40, 'x');
            while (!stop) {
                TraceLine(0, "LINE ", text.c_str());
                WriteSeparator();
            }
        });
    }
    for (int flip = 0; flip < 20; ++flip) {
        std::string next = dir_.File(flip % 2 ? "a.txt" : "b.txt");
        key.WriteString("TRACE_ON", next);
        if (!WaitFor([&] { return CurrentTrace().name == next; })) {
            ADD_FAILURE() << "flip " << flip << " did not arrive";
            break;  // the writers must still be joined
        }
    }
    stop = true;
    for (std::thread& writer : writers) writer.join();

    // Every line of both files is whole: a header line or a writer's line.
    const std::regex whole(
        R"( \d\d:\d\d:\d\d\.\d\d\d> (LINE writer \d x{40}|KVX_PG .*|ModuleName : .*|DriverName : .*|)"
        R"(WindowsClientCodePage : \d+|Trace Level: \d|Date: .*|Global settings.*|Saved connection.*|)"
        R"(Service mode is o(n|ff)))");
    for (const char* name : {"a.txt", "b.txt"}) {
        for (const std::string& line : runtime_test::SplitLines(FlushedText(dir_.File(name))))
            ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
    }
}

// A value that becomes a FIFO while the program runs is no value: the
// watcher reads past it (it waited there for a writer for ever, and the
// de-initialisation with it) and the changes after it still arrive.
TEST_F(Watcher, AFifoAsAValueHoldsNothingUp) {
    RegistryKey key = DriverKey();
    key.WriteString("TRACE_ON", dir_.File("trace.txt"));
    key.WriteString("TRACE_LEVEL", "1");
    ASSERT_EQ(InitializeDriver(), 0);
    const std::string fifo = key.Folder() + "/.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(rename(fifo.c_str(), (key.Folder() + "/TRACE_ICF").c_str()), 0);
    key.WriteString("TRACE_LEVEL", "2");
    EXPECT_TRUE(WaitFor([] { return CurrentTrace().level == 2; }));
    DBDK_Deinitialize();
    EXPECT_FALSE(WatcherThreadExists());
}

}  // namespace
