// The driver's folder decides whether the libraries beside it are loaded:
// from a folder no other user can write they are (a kit lays them out so);
// from one that others can write (everyone's, sticky or not, or its group's)
// none is, not even before any driver code runs, and the driver loads with
// the system's libraries. A library another user planted there under the
// name of one the driver needs would otherwise run its constructor in the
// program.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

struct FolderCase {
    const char* name;
    mode_t mode;
    bool plantedByOther;  // the library beside the driver is another user's
    bool plantedLoaded;   // its constructor runs (else: a word on stderr why)
};

class ModuleFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "planting another user's library needs root";
        folder_ = fs::path(::testing::TempDir()) / ("kvx_folder_" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    // The driver's files, as the build made them, beside each other.
    void CopyDriver() {
        const fs::path module(KVX_PG_MODULE_PATH);
        for (const char* name : {"kvx_pg.so", "kvx_pg_driver.so", "libkvx_automation.so"}) {
            const fs::path from = module.parent_path() / name;
            if (fs::exists(from)) fs::copy_file(from, folder_ / name);
        }
    }
    // Loads the copied module in a child: its exit status is 0 when the
    // driver answers as the driver, 1 when nothing loaded, 2 otherwise.
    int LoadInChild(const fs::path& mark, const fs::path& errors) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("KVX_PLANTED_MARK", mark.c_str(), 1);
            const int said = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (said < 0 || dup2(said, STDERR_FILENO) != STDERR_FILENO) _exit(3);
            void* module = dlopen((folder_ / "kvx_pg.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module) {
                std::fprintf(stderr, "%s\n", dlerror());
                std::fflush(stderr);
                _exit(1);
            }
            auto type = reinterpret_cast<int32_t (*)()>(dlsym(module, "dfDLLGetModuleType"));
            const bool driver = type && type() == 2;
            std::fflush(stderr);
            _exit(driver ? 0 : 2);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    fs::path folder_;
};

TEST_P(ModuleFolder, LoadsLibrariesBesideTheDriverOnlyFromAFolderNoOneElseWrites) {
    const FolderCase& c = GetParam();
    CopyDriver();
    const fs::path planted = folder_ / "libpgtypes.so.3";
    fs::copy_file(KVX_PLANTED_LIBRARY_PATH, planted);
    if (c.plantedByOther) ASSERT_EQ(chown(planted.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(folder_.c_str(), c.mode), 0);
    const fs::path mark = fs::path(::testing::TempDir()) / ("kvx_mark_" + std::to_string(getpid()));
    const fs::path errors = fs::path(::testing::TempDir()) / ("kvx_errors_" + std::to_string(getpid()));
    fs::remove(mark);
    const int status = LoadInChild(mark, errors);
    std::stringstream said;
    said << std::ifstream(errors).rdbuf();
    fs::remove(errors);
    EXPECT_EQ(fs::exists(mark), c.plantedLoaded) << said.str();
    fs::remove(mark);
    EXPECT_EQ(status, 0) << said.str();
    EXPECT_EQ(said.str().find("can be changed by other users") != std::string::npos, !c.plantedLoaded)
        << said.str();
}

INSTANTIATE_TEST_SUITE_P(Folders, ModuleFolder,
                         ::testing::Values(FolderCase{"Sticky", 01777, true, false},
                                           FolderCase{"Everyones", 0777, true, false},
                                           FolderCase{"Groups", 0775, true, false},
                                           // The owner's own library in the
                                           // owner's folder: a kit's.
                                           FolderCase{"Own", 0755, false, true}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

}  // namespace
