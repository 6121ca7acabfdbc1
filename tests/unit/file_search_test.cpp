// Finding files along the open path, the current folder and PATH; beside the
// driver; and the folder of the table-definition files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvx/loader_globals.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "runtime/trace.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ScopedCurrentFolder;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// A runtime whose open path the test sets; it raises 4101 when the text does
// not fit the driver's buffer, as the real one does.
class OpenPathRuntime {
public:
    // The lambdas capture nothing, so the state they share lives in the static members, reset at
    // the end of construction; g_LoaderGlobals points at this table for the object's lifetime.
    OpenPathRuntime() {
        table_.AttributeGetString = [](int32_t, int32_t, int32_t, int32_t id, char* buffer, int32_t size) {
            // Every buffer size asked for is kept, so a test can see whether the open path was
            // read again with a bigger buffer.
            sizes_.push_back(size);
            if (id != DF_OPEN_PATH) return;
            // The text needs its size plus a closing zero: a 9000-character path does not fit
            // 8192, so 4101 is left pending and the buffer is untouched.
            if (openPath_.size() + 1 > static_cast<size_t>(size)) {
                pending_ = 4101;
                return;
            }
            std::memcpy(buffer, openPath_.c_str(), openPath_.size() + 1);
        };
        // GetLastError reports the pending number until ClearError sets it back to 0.
        table_.GetLastError = [] { return pending_; };
        table_.ClearError = [] { pending_ = 0; };
        g_LoaderGlobals = &table_;
        g_DriverFuncTable.state = &state_;  // the open path is read only once DriverState exists
        sizes_.clear();
        pending_ = 0;
    }
    // The globals are cleared so no later test calls into a table that is gone.
    ~OpenPathRuntime() {
        g_LoaderGlobals = nullptr;
        g_DriverFuncTable.state = nullptr;
    }
    void SetOpenPath(const std::string& path) { openPath_ = path; }
    const std::vector<int32_t>& Sizes() const { return sizes_; }

private:
    static inline std::string openPath_;
    static inline std::vector<int32_t> sizes_;
    static inline uint16_t pending_ = 0;
    LoaderGlobals table_{};
    DriverState state_{};
};

class FileSearch : public ::testing::Test {
protected:
    std::string Folder(const std::string& name) {
        std::string path = dir_.File(name);
        fs::create_directories(path);
        return path;
    }
    std::string Touch(const std::string& folder, const std::string& name = "FILE.INT") {
        std::string path = folder + "/" + name;
        std::ofstream(path) << "x";
        return path;
    }
    // The result text is returned whatever the status, so a failed search can be checked for its
    // "./name" fallback.
    std::string Search(const char* name, int32_t mode, uint16_t* status = nullptr) {
        char result[4096];
        uint16_t answer = GetCompleteFileName(name, result, sizeof result, mode);
        if (status) *status = answer;
        return result;
    }

    TempDir dir_;
    // Declared after dir_, since Folder writes into it.
    ScopedCurrentFolder cwd_{Folder("current")};
    OpenPathRuntime runtime_;
};

// Mode 2 searches the open path, then the current folder, then PATH; mode 1 the open path only;
// mode 0 nothing, answering "./name". b wins here though the current folder and y also hold the
// file.
TEST_F(FileSearch, ModeDecidesTheFoldersAndTheirOrder) {
    std::string a = Folder("a"), b = Folder("b"), x = Folder("x"), y = Folder("y");
    runtime_.SetOpenPath(a + ";" + b);
    ScopedEnv path("PATH", (x + ":" + y).c_str());
    Touch(b);
    std::string inCurrent = Touch(dir_.File("current"));
    Touch(y);

    uint16_t status = 0;
    EXPECT_EQ(Search("FILE.INT", 2, &status), b + "/FILE.INT");
    EXPECT_EQ(status, kFileFound);
    EXPECT_EQ(Search("FILE.INT", 0, &status), "./FILE.INT");  // nothing is searched
    EXPECT_EQ(status, kFileNotFound);

    fs::remove(b + "/FILE.INT");
    EXPECT_EQ(Search("FILE.INT", 2), dir_.File("current") + "/FILE.INT");
    EXPECT_EQ(Search("FILE.INT", 1, &status), "./FILE.INT");  // the open path only
    EXPECT_EQ(status, kFileNotFound);

    fs::remove(inCurrent);
    // x comes first in PATH but is empty, so y holds the first match.
    EXPECT_EQ(Search("FILE.INT", 2), y + "/FILE.INT");

    // A folder of that name counts as found.
    fs::create_directories(a + "/FILE.INT");
    EXPECT_EQ(Search("FILE.INT", 1), a + "/FILE.INT");
}

TEST_F(FileSearch, EmptyEntriesAreNeverTheRootFolder) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 3);
    runtime_.SetOpenPath(";;");
    ScopedEnv path("PATH", "::");
    uint16_t status = 0;
    // "tmp" exists in "/": an empty entry taken as "" + "/" would find it.
    EXPECT_EQ(Search("tmp", 2, &status), "./tmp");
    EXPECT_EQ(status, kFileNotFound);
    // At level 3 each folder tried is traced; only the current folder appears, so none of the
    // empty entries was tried.
    EXPECT_EQ(trace.Body(), (Lines{"GetCompleteFileName of tmp", "Next: " + dir_.File("current") + "/",
                                   "tmp not found on path"}));
}

// Each of the 100 missing entries is over 80 characters, so the open path passes 8192: the first
// read at 8192 fails and the second, at twice that size, fits.
TEST_F(FileSearch, LongOpenPathIsReadWithABiggerBuffer) {
    std::string target = Folder("far away");
    Touch(target);
    std::string openPath;
    for (int i = 0; i < 100; ++i) openPath += dir_.File("missing" + std::to_string(i) + std::string(80, 'm')) + ";";
    openPath += target;
    ASSERT_GT(openPath.size(), 8192u);
    runtime_.SetOpenPath(openPath);
    EXPECT_EQ(Search("FILE.INT", 1), target + "/FILE.INT");
    EXPECT_EQ(runtime_.Sizes(), (std::vector<int32_t>{8192, 16384}));
}

TEST_F(FileSearch, ResultMustFitItsBuffer) {
    std::string folder = Folder("a");
    runtime_.SetOpenPath(folder);
    std::string found = Touch(folder);

    char exact[4096];
    ASSERT_LT(found.size(), sizeof exact);
    // found.size() + 1 leaves room for the closing zero and is the smallest buffer that succeeds.
    EXPECT_EQ(GetCompleteFileName("FILE.INT", exact, found.size() + 1, 1), kFileFound);
    EXPECT_EQ(exact, found);
    char small[4096];
    EXPECT_EQ(GetCompleteFileName("FILE.INT", small, found.size(), 1), kFileNotFound);
    EXPECT_STREQ(small, "./FILE.INT");  // never a cut path
    // 5 bytes cannot hold "./FILE.INT" (11 with its zero) either, so the buffer gets an empty
    // text.
    EXPECT_EQ(GetCompleteFileName("FILE.INT", small, 5, 1), kFileNotFound);
    EXPECT_STREQ(small, "");

    // The name may be the result buffer itself.
    char both[4096] = "FILE.INT";
    EXPECT_EQ(GetCompleteFileName(both, both, sizeof both, 1), kFileFound);
    EXPECT_EQ(both, found);
}

// The order tried: a folder named after the module without its extension, the module's own folder,
// the current folder, then the open path. Removing each match exposes the next.
TEST_F(FileSearch, DriverFilesBesideTheDriverFirst) {
    std::string drivers = Folder("drivers");
    std::string module = drivers + "/kvx_pg.so";
    std::string sub = Folder("drivers/kvx_pg");
    Touch(sub, "orvane.ini");
    Touch(drivers, "orvane.ini");
    std::string current = Touch(dir_.File("current"), "orvane.ini");
    std::string onPath = Touch(Folder("a"), "orvane.ini");
    runtime_.SetOpenPath(dir_.File("a"));

    char result[4096];
    const std::vector<std::string> order = {sub + "/orvane.ini", drivers + "/orvane.ini", current, onPath};
    for (const std::string& expected : order) {
        ASSERT_TRUE(FindDriverFileBeside(module, "orvane.ini", result, sizeof result));
        EXPECT_EQ(result, expected);
        fs::remove(expected);
    }
    EXPECT_FALSE(FindDriverFileBeside(module, "orvane.ini", result, sizeof result));
    // When every place fails, the answer is false and the result is the "./name" fallback.
    EXPECT_STREQ(result, "./orvane.ini");
}

// Trailing spaces are trimmed and one slash is added unless present; null, empty and all-space
// input leave no path and trace <Empty>. Each call replaces the path set by the one before.
TEST(LocalTdPath, FolderWithOneSlashOrNothing) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    struct Row {
        const char* input;
        const char* stored;  // null: none
    };
    const Row rows[] = {
        {"/data/td  ", "/data/td/"}, {"/data/td/", "/data/td/"}, {"relative", "relative/"},
        {nullptr, nullptr},          {"", nullptr},              {"   ", nullptr},
    };
    Lines expected;
    for (const Row& row : rows) {
        Local_TD_Path(row.input);
        if (row.stored) {
            ASSERT_NE(LocalTdPath, nullptr) << row.input;
            EXPECT_STREQ(LocalTdPath, row.stored);
            expected.push_back(std::string("Local_TD_Path : ") + row.stored);
        } else {
            EXPECT_EQ(LocalTdPath, nullptr) << (row.input ? row.input : "null");
            expected.push_back("Local_TD_Path : <Empty>");
        }
    }
    EXPECT_EQ(trace.Body(), expected);
    ReleaseLocalTdPath();
    EXPECT_EQ(LocalTdPath, nullptr);
}

}  // namespace
