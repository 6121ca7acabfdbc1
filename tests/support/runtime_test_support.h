// Helpers for the runtime tests: temporary folders, a file trace opened the
// way the driver opens it, and a private load block.
#pragma once
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "support/test_env.h"

namespace runtime_test {

// The trace file name depends on the machine-wide load block, which other
// programs (the binding tests among them) also count in. The test process
// gets a block of its own, named before any test runs.
inline const std::string kLoadBlockName = [] {
    std::string name = "/kvx_unit_" + std::to_string(getpid());
    setenv("KVX_SHM_NAME", name.c_str(), 1);
    std::atexit([] { shm_unlink(("/kvx_unit_" + std::to_string(getpid())).c_str()); });
    return name;
}();

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvx_rt_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The time stamp a file trace line starts with.
inline const std::regex kStamp(R"(^ \d\d:\d\d:\d\d\.\d\d\d> )");

using kvx_test::ScopedEnv;

// Makes a folder the current one for one scope.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::string& folder) {
        char buffer[4096];
        old_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~ScopedCurrentFolder() { (void)!chdir(old_.c_str()); }

private:
    std::string old_;
};

// The main trace opened on a file through the driver's own OpenTrace, closed
// and reset again at the end of the scope. Environment overrides of the
// developer's shell are kept out.
class FileTrace {
public:
    FileTrace(const std::string& path, int32_t level) : path_(path) {
        (void)kLoadBlockName;
        {
            std::lock_guard<std::recursive_mutex> lock(TraceLock());
            TraceTarget = path;
            TraceLevelSetting = level;
            TraceFlush = false;
            SeparatorWritten = false;
        }
        OpenTrace();
    }
    ~FileTrace() {
        CloseMainTrace();
        TraceFlush = TraceIcf = TraceDumpFileAsXml = false;
        SeparatorWritten = false;
    }

    // All lines with their time stamps removed.
    std::vector<std::string> Lines() const {
        if (g_Tracer.m_MainSink) g_Tracer.m_MainSink->Flush();
        std::vector<std::string> lines = SplitLines(ReadFile(path_));
        for (std::string& line : lines) line = std::regex_replace(line, kStamp, "");
        return lines;
    }
    // The lines after the header (which ends with the "Date: " line).
    std::vector<std::string> Body() const {
        std::vector<std::string> lines = Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("Date: ", 0) == 0)
                return std::vector<std::string>(lines.begin() + i + 1, lines.end());
        return {};
    }
    std::string Raw() const {
        if (g_Tracer.m_MainSink) g_Tracer.m_MainSink->Flush();
        return ReadFile(path_);
    }

private:
    ScopedEnv level_{"TRACE_LEVEL", nullptr};
    ScopedEnv flush_{"TRACE_FLUSH", nullptr};
    ScopedEnv icf_{"TRACE_ICF", nullptr};
    ScopedEnv xml_{"TRACE_DUMP_FILE_AS_XML", nullptr};
    std::string path_;
};

// Another user's ids for files a test plants as that user would: nobody,
// where the test runs as root (as CI does); no value elsewhere, and the test
// says it skipped.
struct OtherUser {
    uid_t uid;
    gid_t gid;
};
inline std::optional<OtherUser> OtherUserWhenRoot() {
    if (geteuid() != 0) return std::nullopt;
    struct passwd* pw = getpwnam("nobody");
    return OtherUser{pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534};
}

}  // namespace runtime_test
