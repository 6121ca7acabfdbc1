// The load block that programs of one user running at once share: the
// second sees the load count 2 and the path of the first; once none has the
// driver loaded, the next starts afresh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"

extern char** environ;

namespace {

// The other programs: copies of this one (another executable each) that
// load the driver, run its first call with the trace of TRACE_ON and, when
// KVX_HOLD_READY names a file, create it and keep the driver loaded until
// their standard input closes. Checked before any test runs.
const int kChildProgram = [] {
    if (!std::getenv("KVX_TRACE_CHILD")) return 0;
    int status = 0;
    {
        kvxhost::Session session(KVX_PG_MODULE_PATH);
        session.Initialize();
        if (const char* ready = std::getenv("KVX_HOLD_READY")) {
            std::FILE* file = std::fopen(ready, "w");
            status = file && std::fclose(file) == 0 ? 0 : 4;
            char byte;
            while (read(STDIN_FILENO, &byte, 1) > 0) {
            }
        }
    }
    std::exit(status);  // the module's unload runs as at any end of a program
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

// A traced program: started with TRACE_ON=target; with hold, it stays
// loaded (answered with its pid and the write end of its standard input)
// until that end closes.
struct Started {
    pid_t pid = -1;
    int input = -1;
};

Started StartTraced(const std::string& program, const std::string& target, const std::string& ready) {
    std::vector<std::string> variables = {"KVX_TRACE_CHILD=1", "TRACE_ON=" + target};
    if (!ready.empty()) variables.push_back("KVX_HOLD_READY=" + ready);
    std::vector<char*> env;
    for (std::string& v : variables) env.push_back(v.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    Started started;
    if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    started.input = pipeEnds[1];
    return started;
}

int Wait(Started& started) {
    if (started.input >= 0) close(started.input);
    started.input = -1;
    int status = 0;
    if (started.pid < 0 || waitpid(started.pid, &status, 0) != started.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunTraced(const std::string& program, const std::string& target) {
    Started started = StartTraced(program, target, "");
    return Wait(started);
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(path)) return true;
        usleep(10000);
    }
    return false;
}

TEST(StartupLoadBlock, OnlyProgramsRunningAtOnceShareIt) {
    (void)kChildProgram;
    const std::string name = "/kvx_startup_" + std::to_string(getpid());
    shm_unlink(name.c_str());
    setenv("KVX_SHM_NAME", name.c_str(), 1);
    TempFolder dir;
    setenv("KVX_REGISTRY_ROOT", (dir.Path() + "/registry").c_str(), 1);
    const std::string first = dir.Path() + "/first_program";
    const std::string second = dir.Path() + "/second_program";
    for (const std::string& copy : {first, second}) {
        std::filesystem::copy_file("/proc/self/exe", copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
    auto exists = [&](const std::string& file) { return std::filesystem::exists(dir.Path() + "/" + file); };

    // One after the other: each writes its trace as named.
    ASSERT_EQ(RunTraced(first, dir.Path() + "/a.txt"), 0);
    ASSERT_EQ(RunTraced(second, dir.Path() + "/b.txt"), 0);
    EXPECT_TRUE(exists("a.txt"));
    EXPECT_TRUE(exists("b.txt"));
    EXPECT_FALSE(exists("b.txt2"));

    // At once: the second program gets the numbered name.
    Started holder = StartTraced(first, dir.Path() + "/c.txt", dir.Path() + "/ready1");
    ASSERT_TRUE(WaitForFile(dir.Path() + "/ready1"));
    {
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
        EXPECT_EQ(block->loadCount, 1u);
        EXPECT_EQ(std::string(block->firstHostPath), std::filesystem::canonical(first).string());
        munmap(mapped, sizeof(LoadBlock));
    }
    EXPECT_EQ(RunTraced(second, dir.Path() + "/d.txt"), 0);
    EXPECT_EQ(Wait(holder), 0);
    EXPECT_TRUE(exists("c.txt"));
    EXPECT_TRUE(exists("d.txt2"));
    EXPECT_FALSE(exists("d.txt"));

    // A program that died with the driver loaded is not counted.
    Started killed = StartTraced(first, dir.Path() + "/e.txt", dir.Path() + "/ready2");
    ASSERT_TRUE(WaitForFile(dir.Path() + "/ready2"));
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(Wait(killed), 128 + SIGKILL);
    EXPECT_EQ(RunTraced(second, dir.Path() + "/f.txt"), 0);
    EXPECT_TRUE(exists("f.txt"));
    EXPECT_FALSE(exists("f.txt2"));

    // The last program to end removes the block: nothing stays behind.
    errno = 0;
    EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(errno, ENOENT);
    shm_unlink(name.c_str());
    unsetenv("KVX_SHM_NAME");
    unsetenv("KVX_REGISTRY_ROOT");
}

}  // namespace
