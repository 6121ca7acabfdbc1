// The load block two programs of one user share: the second sees the load
// count 2 and the path of the first.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"

extern char** environ;

namespace {

// The other program: a copy of this one that only loads the driver, started
// with KVX_LOAD_DRIVER_ONLY set (checked before any test runs).
const int kLoadOnly = [] {
    if (std::getenv("KVX_LOAD_DRIVER_ONLY")) {
        bool loaded = dlopen(KVX_PG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL) != nullptr;
        _exit(loaded ? 0 : 3);
    }
    return 0;
}();

// The block as the driver lays it out.
struct LoadBlock {
    uint32_t loadCount;
    char firstHostPath[256];
};

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvx_startup_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

int RunProgram(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartupLoadBlock, TwoProgramsShareIt) {
    (void)kLoadOnly;
    const std::string name = "/kvx_startup_" + std::to_string(getpid());
    shm_unlink(name.c_str());
    setenv("KVX_SHM_NAME", name.c_str(), 1);

    TempFolder dir;
    setenv("KVX_REGISTRY_ROOT", (dir.Path() + "/registry").c_str(), 1);
    const std::string first = dir.Path() + "/first_program";
    std::filesystem::copy_file("/proc/self/exe", first);
    std::filesystem::permissions(first, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    setenv("KVX_LOAD_DRIVER_ONLY", "1", 1);
    int status = RunProgram(first);
    unsetenv("KVX_LOAD_DRIVER_ONLY");
    ASSERT_EQ(status, 0);

    // This program is the second one; its trace carries the load count.
    {
        kvxhost::Session session(KVX_PG_MODULE_PATH);
        session.EnableTrace(0);
        session.Initialize();
        EXPECT_EQ(session.TracePath().substr(session.TracePath().size() - 10), "trace.txt2");
    }

    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the block is the user's own";
    EXPECT_EQ(info.st_uid, getuid());
    void* mapped = mmap(nullptr, sizeof(LoadBlock), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* block = static_cast<const LoadBlock*>(mapped);
    EXPECT_EQ(block->loadCount, 2u);
    EXPECT_EQ(std::string(block->firstHostPath), std::filesystem::canonical(first).string());
    munmap(mapped, sizeof(LoadBlock));
    shm_unlink(name.c_str());
}

}  // namespace
