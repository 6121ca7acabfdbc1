#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_sink.h"
#include "platform/message_box.h"
#include "platform/output_file.h"
#include "platform/private_file.h"
#include "platform/process_info.h"
#include "platform/shared_load_block.h"
#include "runtime/errors.h"
#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
using Lines = std::vector<std::string>;

const std::string kSeparator = "|" + std::string(89, '-') + "|";

TEST(Trace, HeaderAndStampedLineFormat) {
    TempDir dir;
    FileTrace trace(dir.File("trace.txt"), 2);
    ASSERT_TRUE(g_Tracer.m_On);
    EXPECT_STREQ(g_Tracer.m_Name, dir.File("trace.txt").c_str());
    TraceLine(0, "ERROR: ", "boom");

    Lines raw = runtime_test::SplitLines(trace.Raw());
    ASSERT_EQ(raw.size(), 7u);
    for (const std::string& line : raw)
        EXPECT_TRUE(std::regex_search(line, runtime_test::kStamp)) << line;
    EXPECT_TRUE(std::regex_match(raw[6], std::regex(R"( \d\d:\d\d:\d\d\.\d\d\d> ERROR: boom)")));

    Lines lines = trace.Lines();
    EXPECT_EQ(lines[0], "KVX_PG 17.2.10434.0");
    EXPECT_EQ(lines[1], "ModuleName : " + HostExecutablePath());
    EXPECT_EQ(lines[2], "DriverName : " + DriverModulePath());
    EXPECT_EQ(lines[3], "WindowsClientCodePage : 1252");
    EXPECT_EQ(lines[4], "Trace Level: 2");
    // ctime form, with no empty line after it.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(Date: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
        << lines[5];
}

TEST(Trace, LevelDecidesWhichLinesAreWritten) {
    TempDir dir;
    FileTrace trace(dir.File("trace.txt"), 1);
    for (int32_t level : {-1, 0, 1, 2, 3}) {
        EXPECT_EQ(IsTraceLevel(level), level <= 1) << level;
        TraceLine(level, "L", std::to_string(level).c_str());
    }
    TraceLine(0, "prefix only", nullptr);
    EXPECT_EQ(trace.Body(), (Lines{"L-1", "L0", "L1", "prefix only"}));
}

TEST(Trace, NothingIsWrittenWhileOff) {
    ASSERT_FALSE(g_Tracer.m_On);
    EXPECT_FALSE(IsTraceLevel(-1));
    TraceLine(-1, "x", "y");  // no sink: must not crash
    WriteSeparator();
    TraceBeginLine("x");
    TraceAppendIfOn("y");
    TraceXmlOpenTag("t", 0);
}

TEST(Trace, SeparatorOncePerGapAndOnlyFromLevelOne) {
    TempDir dir;
    {
        FileTrace trace(dir.File("one.txt"), 1);
        WriteSeparator();
        WriteSeparator();  // no trace output in between: shares the first
        TraceLine(1, "Begin ", "DBDK_RecordFind");
        WriteSeparator();
        TraceBeginLine("partial");  // helpers count as output too
        TraceAppend(" line\n");
        WriteSeparator();
        EXPECT_EQ(trace.Body(), (Lines{kSeparator, "Begin DBDK_RecordFind", kSeparator,
                                       "partial line", kSeparator}));
    }
    {
        FileTrace trace(dir.File("zero.txt"), 0);
        WriteSeparator();
        EXPECT_TRUE(trace.Body().empty());
    }
}

TEST(Trace, EnvironmentOverridesAfterHeader) {
    TempDir dir;
    // FileTrace keeps the shell's overrides out; each case reopens the trace
    // with its own.
    struct Case {
        const char* level;
        int32_t expected;
    };
    for (Case c : {Case{"7", 0}, Case{"3", 3}, Case{"-1", -1}, Case{"-2", 0}, Case{"abc", 0}}) {
        SCOPED_TRACE(c.level);
        FileTrace trace(dir.File("trace.txt"), 2);
        {
            ScopedEnv level("TRACE_LEVEL", c.level);
            CloseMainTrace();
            TraceTarget = dir.File("trace.txt");
            TraceLevelSetting = 2;
            OpenTrace();
        }
        EXPECT_EQ(g_Tracer.m_Level, c.expected);
        EXPECT_EQ(TraceLevelSetting, c.expected);
        Lines lines = trace.Lines();
        EXPECT_THAT(lines, ::testing::Contains("Trace Level: " + std::to_string(c.expected)));
    }
    {
        FileTrace trace(dir.File("trace.txt"), 0);
        ScopedEnv flush("TRACE_FLUSH", "1");
        ScopedEnv icf("TRACE_ICF", "0");
        ScopedEnv xml("TRACE_DUMP_FILE_AS_XML", "1x");
        TraceIcf = true;
        CloseMainTrace();
        TraceTarget = dir.File("trace.txt");
        OpenTrace();
        EXPECT_TRUE(TraceFlush);
        EXPECT_FALSE(TraceIcf);
        EXPECT_TRUE(TraceDumpFileAsXml);
    }
}

TEST(Trace, ClampTraceLevel) {
    for (long level : {-1L, 0L, 1L, 2L, 3L}) EXPECT_EQ(ClampTraceLevel(level), level);
    for (long level : {-2L, 4L, 7L, 1L << 40}) EXPECT_EQ(ClampTraceLevel(level), 0) << level;
}

TEST(Trace, UnusableTargetsLeaveTracingOff) {
    TempDir dir;
    const std::string longName = dir.Path() + "/" + std::string(300 - dir.Path().size(), 't');
    for (const std::string& target : {dir.File("missing/folder/trace.txt"), longName}) {
        SCOPED_TRACE(target);
        FileTrace trace(target, 3);
        EXPECT_FALSE(g_Tracer.m_On);
        EXPECT_EQ(g_Tracer.m_MainSink, nullptr);
        TraceLine(-1, "still", " off");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));  // not even a cut name was created
}

// Trace files hold field values at level 3: only their owner may read them,
// whatever the umask, and a file left readable by an earlier run is closed up
// when the trace truncates it. A device named as the target keeps its mode.
TEST(Trace, FilesAreTheOwnersAlone) {
    TempDir dir;
    mode_t saved = umask(0022);
    const std::string stale = dir.File("stale.txt");
    { std::ofstream(stale) << " 09:15:02.123> KVX_PG 17.2.10434.0\n"; }
    chmod(stale.c_str(), 0644);
    for (const std::string& path : {dir.File("trace.txt"), stale}) {
        SCOPED_TRACE(path);
        {
            FileTrace trace(path, 3);
            ASSERT_TRUE(g_Tracer.m_On);
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    {
        std::unique_ptr<CTraceSink> command(MakeTraceSink(dir.File("commands.txt").c_str()));
        ASSERT_NE(command, nullptr);
        struct stat info {};
        ASSERT_EQ(stat(dir.File("commands.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    struct stat before {}, after {};
    ASSERT_EQ(stat("/dev/null", &before), 0);
    { std::unique_ptr<CTraceSink> device(MakeTraceSink("/dev/null")); EXPECT_NE(device, nullptr); }
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    umask(saved);
}

// A trace empties only a file it made: a new one, or one that begins as a
// trace or a command trace does. Any other file the program could write (a
// system file, for a program run as root) is refused, left byte for byte
// and with its mode, and the refusal says why.
TEST(Trace, EmptiesOnlyANewFileOrAnEarlierTrace) {
    TempDir dir;
    const std::string planted = dir.File("passwd");
    const std::string precious = "root:x:0:0:root:/root:/bin/bash\nuser:x:1000:1000::/home/user:/bin/sh\n";
    struct Opener {
        const char* name;
        std::function<bool(const std::string&)> open;  // true when the trace took the file
    };
    const std::vector<Opener> openers = {
        {"trace", [](const std::string& path) {
             FileTrace trace(path, 3);
             const bool on = g_Tracer.m_On;
             TraceLine(0, "field ", "value");
             return on;
         }},
        {"command trace", [](const std::string& path) {
             std::unique_ptr<CTraceSink> sink(MakeTraceSink(path.c_str()));
             if (sink) sink->Write("string VarStr 255 VarStr1 255 VarStr2 255\n");
             return sink != nullptr;
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        for (const std::string& content : {precious, std::string("KVX_PG but no trace\n")}) {
            SCOPED_TRACE(content);
            { std::ofstream(planted, std::ios::binary | std::ios::trunc) << content; }
            ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(opener.open(planted));
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ReadFile(planted), content);
            struct stat info {};
            ASSERT_EQ(stat(planted.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0644u);
            if (std::string(opener.name) == "trace") {
                EXPECT_THAT(said, ::testing::HasSubstr("is not a trace"));
            }
            errno = 0;
            EXPECT_EQ(OpenPrivateFile(planted.c_str(), PrivateFileMode::Truncate), nullptr);
            EXPECT_THAT(PrivateFileFailureText(errno), ::testing::HasSubstr("is not a trace"));
            EXPECT_EQ(ReadFile(planted), content);
        }
    }
    // An empty file has nothing to lose: it is taken.
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        { std::ofstream(planted, std::ios::binary | std::ios::trunc); }
        EXPECT_TRUE(opener.open(planted));
    }
    // Either kind of trace takes a file either kind wrote before.
    for (const Opener& writer : openers) {
        for (const Opener& opener : openers) {
            SCOPED_TRACE(std::string(writer.name) + " then " + opener.name);
            const std::string path = dir.File(std::string("again-") + writer.name + "-" + opener.name);
            ASSERT_TRUE(writer.open(path));
            EXPECT_TRUE(opener.open(path));
            EXPECT_EQ(ReadFile(path).find("precious"), std::string::npos);
        }
    }
}

TEST(Trace, SecondProgramGetsTheLoadCountAppended) {
    SharedLoadBlock block{};
    std::strcpy(block.firstHostPath, "/opt/df/bin/dfrun");
    struct Case {
        uint32_t loadCount;
        std::string host;
        std::string name;
    };
    const std::vector<Case> cases = {
        {1, "/opt/df/bin/dfrun", "/tmp/t.txt"},
        {1, "/opt/other/app", "/tmp/t.txt"},  // first program of all
        {2, "/opt/df/bin/dfrun", "/tmp/t.txt"},
        {2, "/opt/other/app", "/tmp/t.txt2"},
        {12, "/opt/other/app", "/tmp/t.txt12"},
    };
    for (const Case& c : cases) {
        block.loadCount = c.loadCount;
        EXPECT_EQ(TraceFileName("/tmp/t.txt", c.host, block), c.name) << c.loadCount << c.host;
    }
}

TEST(SharedLoadBlock, FirstHostPathStaysAndCountGrows) {
    (void)runtime_test::kLoadBlockName;
    SharedLoadBlock* block = GetSharedLoadBlock();
    *block = {};
    RecordProcessAttach("/opt/df/bin/dfrun");
    RecordProcessAttach("/opt/other/app");
    EXPECT_STREQ(block->firstHostPath, "/opt/df/bin/dfrun");
    EXPECT_EQ(block->loadCount, 2u);

    *block = {};
    std::string longPath = "/" + std::string(400, 'p');
    RecordProcessAttach(longPath.c_str());
    EXPECT_EQ(std::string(block->firstHostPath), longPath.substr(0, 255));
    *block = {};
}

TEST(SharedLoadBlock, StartsAfreshOnceNoProcessHasIt) {
    (void)runtime_test::kLoadBlockName;
    SharedLoadBlock* block = GetSharedLoadBlock();
    RecordProcessAttach("/opt/df/bin/dfrun");
    RecordProcessAttach("/opt/other/app");
    RecordProcessDetach();
    ASSERT_GE(block->loadCount, 2u) << "not counted down at unload";
    const std::string shm = "/dev/shm" + runtime_test::kLoadBlockName;
    EXPECT_FALSE(std::filesystem::exists(shm)) << "the last program leaves nothing behind";
    RecordProcessAttach("/opt/third/app");
    EXPECT_TRUE(std::filesystem::exists(shm));
    block = GetSharedLoadBlock();  // the last program removed it: a new one
    EXPECT_STREQ(block->firstHostPath, "/opt/third/app");
    EXPECT_EQ(block->loadCount, 1u);
    EXPECT_EQ(TraceFileName("/tmp/t.txt", "/opt/third/app", *block), "/tmp/t.txt");
    *block = {};
}

TEST(TraceHelpers, XmlLinesAndLinePieces) {
    TempDir dir;
    FileTrace trace(dir.File("trace.txt"), -1);
    TraceXmlOpenTag("tableAttributes", 0);
    TraceXmlNumber("numFields", 12, 1);
    TraceXmlText("name", "", 2);
    TraceXmlText("owner", "public", 1);
    TraceXmlNumber("deep", -3, 3);
    TraceXmlOpenTag("/tableAttributes", 1);
    TraceBeginLine("Fetch ");
    TraceAppend("rows=");
    TraceAppendNumber(-42);
    TraceAppendIfOn("");
    TraceAppendIfOn("\n");
    EXPECT_EQ(trace.Body(), (Lines{"<tableAttributes>", "  <numFields>12</numFields>",
                                   "    <name></name>", "  <owner>public</owner>",
                                   "      <deep>-3</deep>", "  </tableAttributes>",
                                   "Fetch rows=-42"}));
}

TEST(TraceHelpers, EveryWriterClearsTheSeparatorFlag) {
    // Even with tracing off the flag is cleared, so the next entry point
    // writes its separator.
    SeparatorWritten = true;
    TraceBeginLine("x");
    EXPECT_FALSE(SeparatorWritten);
    SeparatorWritten = true;
    TraceXmlNumber("n", 1, 1);
    EXPECT_FALSE(SeparatorWritten);
}

TEST(Trace, DebugTargetWritesWithoutStamps) {
    testing::internal::CaptureStderr();
    {
        FileTrace trace("debug://", 0);
        ASSERT_TRUE(g_Tracer.m_On);
        TraceLine(0, "ERROR: ", "boom");
    }
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_THAT(output, ::testing::StartsWith("KVX_PG 17.2.10434.0\n"));
    EXPECT_THAT(output, ::testing::EndsWith("\nERROR: boom\n"));
}

TEST(Trace, CommandTraceWritesPlainLines) {
    TempDir dir;
    CommandTrace("never formatted %s\n", "x");  // no command sink: nothing happens
    EXPECT_FALSE(HasCommandSink());
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.m_CommandSink = MakeTraceSink(dir.File("cmd.txt").c_str());
    }
    ASSERT_TRUE(HasCommandSink());
    SeparatorWritten = true;
    CommandTrace("Open \"%s\" as %d\n", "customer", 25);
    CommandTrace("%s\n", std::string(5000, 'v').c_str());
    EXPECT_TRUE(SeparatorWritten);  // the command trace is not main trace output
    g_Tracer.Close();
    EXPECT_EQ(ReadFile(dir.File("cmd.txt")),
              "Open \"customer\" as 25\n" + std::string(5000, 'v') + "\n");
    SeparatorWritten = false;
}

TEST(MessageBoxes, HeadlessDefaultDeclinesAndTraces) {
    TempDir dir;
    FileTrace trace(dir.File("trace.txt"), 0);
    MessageBoxes().ShowError("Error", "Error loading the dependancy DLL LIBPQ.dll");
    EXPECT_EQ(MessageBoxes().AskYesNo("Reconnect", "Connection lost. Reconnect?"),
              MessageBoxAnswer::No);
    Lines body = trace.Body();
    ASSERT_EQ(body.size(), 1u);
    EXPECT_THAT(body[0], ::testing::HasSubstr("not shown"));
    EXPECT_THAT(body[0], ::testing::HasSubstr("Error loading the dependancy DLL LIBPQ.dll"));
}

// Every file the driver writes, each written once to a path.
struct Writer {
    const char* name;
    std::function<void(const std::string&)> write;
};
const std::vector<Writer>& FileWriters() {
    static const std::vector<Writer> writers = {
        {"trace", [](const std::string& path) {
             FileTrace trace(path, 3);
             TraceLine(0, "field ", "value");
         }},
        {"command trace", [](const std::string& path) {
             std::unique_ptr<CTraceSink> sink(MakeTraceSink(path.c_str()));
             if (sink) sink->Write("VarStr");
         }},
        {"performance report", [](const std::string& path) {
             PerformanceCountersOn = 1;
             FlushPerformanceReport(path);
             PerformanceCountersOn = 0;
         }},
        {"event log", [](const std::string& path) {
             ScopedEnv file("KVX_EVENTLOG_FILE", path.c_str());
             WriteSystemEvent(EventType::Error, 1, "kvx test", "record");
         }},
        {"text export", [](const std::string& path) {
             if (FILE* file = OpenOutputFile(path.c_str())) {
                 std::fputs("row", file);
                 std::fclose(file);
             }
         }},
    };
    return writers;
}

// Every file the driver writes, in a folder anyone may write (as /tmp is):
// a link planted there, also one that points nowhere yet, and a file of
// another user are refused before anything is written, emptied or made; the
// caller's own file is written. The text export follows a link only in a
// folder that no one else can write.
TEST(Trace, WritersRefuseLinksAndOtherUsersFiles) {
    const std::optional<runtime_test::OtherUser> other = runtime_test::OtherUserWhenRoot();
    if (!other) std::cout << "another user's file: skipped (needs root to make one)\n";
    TempDir shared, safe;
    ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
    ASSERT_EQ(chmod(safe.Path().c_str(), 0755), 0);
    const std::string victim = safe.File("victim");
    auto plant = [&](const std::string& name, const std::string& target) {
        const std::string path = shared.File(name);
        std::filesystem::remove(path);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        if (other) {
            EXPECT_EQ(lchown(path.c_str(), other->uid, other->gid), 0);
        }
        return path;
    };

    const std::vector<Writer>& writers = FileWriters();
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        { std::ofstream(victim) << "precious"; }
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);

        writer.write(plant("link", victim));
        struct stat info {};
        ASSERT_EQ(stat(victim.c_str(), &info), 0);
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_EQ(info.st_mode & 0777, 0644u);

        writer.write(plant("dangling", safe.File("made")));
        EXPECT_FALSE(std::filesystem::exists(safe.File("made")));

        if (other) {
            const std::string theirs = shared.File("theirs");
            { std::ofstream(theirs) << "theirs"; }
            ASSERT_EQ(chown(theirs.c_str(), other->uid, other->gid), 0);
            ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
            writer.write(theirs);
            ASSERT_EQ(stat(theirs.c_str(), &info), 0);
            EXPECT_EQ(ReadFile(theirs), "theirs");
            EXPECT_EQ(info.st_mode & 0777, 0666u);
            EXPECT_EQ(info.st_uid, other->uid);
            std::filesystem::remove(theirs);
        }

        const std::string mine = shared.File("mine");
        writer.write(mine);
        EXPECT_GT(std::filesystem::file_size(mine), 0u);
        std::filesystem::remove(mine);
    }

    // A link of the caller's own in a folder no one else can write is its
    // choice, for the export file (the driver's private files never follow).
    const std::string own = safe.File("own link");
    ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
    FILE* file = OpenOutputFile(own.c_str());
    ASSERT_NE(file, nullptr);
    std::fputs("export", file);
    std::fclose(file);
    EXPECT_EQ(ReadFile(victim), "export");
}

// A refused report says why in the trace.
TEST(Trace, RefusedReportSaysWhy) {
    TempDir dir;
    FileTrace trace(dir.File("trace.txt"), 0);
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), dir.File("report.txt").c_str()), 0);
    PerformanceCountersOn = 1;
    FlushPerformanceReport(dir.File("report.txt"));
    PerformanceCountersOn = 0;
    EXPECT_THAT(trace.Body(), ::testing::Contains(::testing::HasSubstr(
                                  "report.txt: the name is a symbolic link")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
}

// Links another user planted on the way to a file the driver writes, in
// folders they can write (for all, sticky or not, and a folder of a group
// that holds them), at a folder of the path or at its last name, and their
// files and FIFOs there: nothing is written where they lead, the program
// goes on at once, and the answer says why. Links root or the caller made
// are followed as before.
TEST(Trace, WritersFollowNoOtherUsersLinkOnTheWay) {
    const std::optional<runtime_test::OtherUser> other = runtime_test::OtherUserWhenRoot();
    if (!other) GTEST_SKIP() << "needs root to plant another user's links";
    TempDir safe;
    ASSERT_EQ(chmod(safe.Path().c_str(), 0755), 0);
    const std::string target = safe.File("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const std::string victim = target + "/out.txt";
    auto theirs = [&](const std::string& path) { EXPECT_EQ(lchown(path.c_str(), other->uid, other->gid), 0); };
    auto resetVictim = [&] {
        { std::ofstream(victim) << "precious"; }
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    };
    auto onlyVictimInTarget = [&] {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(target)) {
            EXPECT_EQ(entry.path().string(), victim);
            ++count;
        }
        EXPECT_EQ(count, 1u);
    };

    for (const mode_t mode : {mode_t{01777}, mode_t{0777}, mode_t{02775}}) {
        SCOPED_TRACE("folder mode " + std::to_string(mode));
        TempDir shared;
        ASSERT_EQ(chmod(shared.Path().c_str(), mode), 0);
        if (mode == 02775) {
            ASSERT_EQ(chown(shared.Path().c_str(), 0, other->gid), 0);
        }
        // Their own folder below, and links: one at the folder, one a level
        // down, one at the last name, one that points nowhere yet.
        const std::string folder = shared.File("theirs");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        theirs(folder);
        ASSERT_EQ(symlink(target.c_str(), shared.File("logs").c_str()), 0);
        theirs(shared.File("logs"));
        ASSERT_EQ(symlink(target.c_str(), (folder + "/deep").c_str()), 0);
        theirs(folder + "/deep");
        ASSERT_EQ(symlink(victim.c_str(), shared.File("last").c_str()), 0);
        theirs(shared.File("last"));
        ASSERT_EQ(symlink((target + "/made").c_str(), shared.File("dangling").c_str()), 0);
        theirs(shared.File("dangling"));
        const std::string file = shared.File("file");
        { std::ofstream(file) << "theirs"; }
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        theirs(file);
        const std::string fifo = shared.File("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        theirs(fifo);

        struct Case {
            std::string path;
            const char* reason;
        };
        const std::vector<Case> cases = {
            {shared.File("logs/out.txt"), "/logs is a symbolic link of another user in a folder other users can write"},
            {shared.File("theirs/deep/out.txt"),
             "/theirs/deep is a symbolic link of another user in a folder other users can write"},
            {shared.File("logs/../logs/out.txt"), "/logs is a symbolic link of another user"},
            {shared.File("last"), "the name is a symbolic link"},
            {shared.File("dangling"), "the name is a symbolic link"},
            {file, "the file belongs to another user"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            for (const Writer& writer : FileWriters()) {
                SCOPED_TRACE(writer.name);
                resetVictim();
                writer.write(c.path);
                EXPECT_EQ(ReadFile(victim), "precious");
                onlyVictimInTarget();
                EXPECT_EQ(ReadFile(file), "theirs");
            }
            FILE* opened = OpenOutputFile(c.path.c_str());
            EXPECT_THAT(PrivateFileFailureText(errno), ::testing::HasSubstr(c.reason));
            EXPECT_EQ(opened, nullptr);
            opened = OpenPrivateFile(c.path.c_str(), PrivateFileMode::Append);
            EXPECT_THAT(PrivateFileFailureText(errno), ::testing::HasSubstr(c.reason));
            EXPECT_EQ(opened, nullptr);
        }
        // Their FIFO holds no writer: each goes on (a child, so that a
        // writer that waited would fail the test rather than hold it).
        for (const Writer& writer : FileWriters()) {
            SCOPED_TRACE(writer.name);
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                alarm(10);
                writer.write(fifo);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        // Links root made, in the shared folder and in a folder of root's.
        ASSERT_EQ(symlink(target.c_str(), shared.File("root-link").c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), safe.File("own").c_str()), 0);
        for (const std::string& path : {shared.File("root-link/mine.txt"), safe.File("own/mine.txt")}) {
            SCOPED_TRACE(path);
            FILE* out = OpenOutputFile(path.c_str());
            ASSERT_NE(out, nullptr);
            std::fclose(out);
            FILE* trace = OpenPrivateFile(path.c_str(), PrivateFileMode::Truncate);
            ASSERT_NE(trace, nullptr);
            std::fclose(trace);
            EXPECT_TRUE(std::filesystem::exists(target + "/mine.txt"));
            std::filesystem::remove(target + "/mine.txt");
        }
        std::filesystem::remove(safe.File("own"));
    }
}

// The program's own output, named through the system's links to it, takes
// a trace again: written where the program's output stands, not emptied.
TEST(Trace, TheProgramsOwnOutputTakesATrace) {
    for (const char* name : {"/dev/stderr", "/proc/self/fd/2", "/dev/fd/2", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        const bool out = std::strcmp(name, "/dev/stdout") == 0;
        out ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
        std::fputs("before\n", out ? stdout : stderr);
        std::fflush(out ? stdout : stderr);
        for (PrivateFileMode mode : {PrivateFileMode::Truncate, PrivateFileMode::Append}) {
            FILE* file = OpenPrivateFile(name, mode);
            EXPECT_NE(file, nullptr) << PrivateFileFailureText(errno);
            if (!file) continue;
            std::fputs("traced\n", file);
            std::fclose(file);
        }
        const std::string output =
            out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        EXPECT_EQ(output, "before\ntraced\ntraced\n");
    }
}

// A target that takes nothing (a device, as /dev/full) says so, rather
// than leaving the program without a trace and without a word.
TEST(Trace, ATargetThatTakesNothingSaysWhy) {
    for (const char* name : {"/dev/full"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        {
            FileTrace trace(name, 1);
            EXPECT_FALSE(g_Tracer.m_On);
        }
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr(std::string("the trace file ") + name +
                                         " was not opened: the file is not a regular file"));
    }
}

}  // namespace

namespace {

// Traces, the performance report, the event log and the assertion file go
// only to regular files (or new ones): a named pipe of the program's own
// with a reader, a character node that takes what is written (as
// /dev/zero), a block node. Each is refused before anything is written, and
// the refusal says why; the kernel's null device still takes a trace.
TEST(Trace, WritesNothingToAFileThatIsNotRegular) {
    TempDir dir;
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> targets = {fifo};
    if (geteuid() == 0) {
        // Nodes made here, never the system's: a character node of the
        // zero device and a block node of a device number no driver has.
        ASSERT_EQ(mknod(dir.File("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
        ASSERT_EQ(mknod(dir.File("disk").c_str(), S_IFBLK | 0600, makedev(240, 0)), 0);
        targets.push_back(dir.File("zero"));
        targets.push_back(dir.File("disk"));
    }
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        for (const Writer& writer : FileWriters()) {
            if (std::string(writer.name) == "text export") continue;  // a program's own data, any file it names
            SCOPED_TRACE(writer.name);
            writer.write(target);
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0);  // no writer left: 0, else nothing to read
        }
        {
            ScopedEnv file("KVX_ASSERT_FILE", target.c_str());
            ReportAssert("count > 0", "fieldbuffer", 42);
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0);  // no writer left: 0, else nothing to read
        }
        for (const PrivateFileMode mode : {PrivateFileMode::Truncate, PrivateFileMode::Append}) {
            errno = 0;
            FILE* file = OpenPrivateFile(target.c_str(), mode);
            EXPECT_EQ(file, nullptr);
            if (file) std::fclose(file);
            EXPECT_THAT(PrivateFileFailureText(errno), ::testing::HasSubstr("not a regular file"));
        }
    }
    close(reader);
    for (const PrivateFileMode mode : {PrivateFileMode::Truncate, PrivateFileMode::Append}) {
        FILE* null = OpenPrivateFile("/dev/null", mode);
        EXPECT_NE(null, nullptr) << PrivateFileFailureText(errno);
        if (null) std::fclose(null);
    }
}

}  // namespace
