// Failures the tests cannot make with a real file system here, injected
// into the program (tests/fail_shim.cpp), and the runs after them: the
// target is deployed or left as it was, no stray file stays, and what
// happened is said.
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "copy_tree.hpp"
#include "support.hpp"

using namespace kvxtest;

namespace {

// A run with the shim loaded and the failures `env` names.
Result runFailing(const Install& inst, const std::string& target, std::map<std::string, std::string> env) {
    RunOptions opts;
    opts.env = std::move(env);
    opts.env["LD_PRELOAD"] = KVXDEPLOY_FAIL_SHIM;
    return inst.run({"-edition", "unicode", "-target", target}, opts);
}

size_t entries(const std::string& log) {
    size_t n = 0;
    for (size_t p = log.find("NEW DEPLOY"); p != std::string::npos; p = log.find("NEW DEPLOY", p + 1)) ++n;
    return n;
}

// Folders that cannot be locked (flock on the lock files in them answers
// ENOLCK, as an NFS mount whose lock manager is away does; the client
// locks the folders themselves on its own): deployed with a warning that
// says so, again and again, and a run that fails there leaves the target
// as it was; none leaves its lock file, and a normal run afterwards finds
// nothing in its way.
TEST(InjectedFailures, FoldersThatCannotBeLocked) {
    Install inst;
    TempDir target;
    writeFile(inst.source() + "/lib/libpq.so.5", "libpq\n", 0644);
    writeFile(inst.source() + "/z.so", "z v2\n", 0644);
    writeFile(target / "z.so", "z v1\n", 0644);
    const std::string noLocks = std::to_string(ENOLCK) + ":*/.kvxdeploy-*";
    const std::string warning = "WARNING: lock " + target.path() + ", " + (target / "lib") +
                                ": no locks available; deployed without a lock\n";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " without locks");
        Result r = runFailing(inst, target.path(), {{"KVXTEST_FAIL_FLOCK", noLocks}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(readFile(target / "z.so"), "z v2\n");
        EXPECT_EQ(readFile(target / "lib/libpq.so.5"), "libpq\n");
        EXPECT_EQ(temporaries(target.path()), std::vector<std::string>{});
        EXPECT_EQ(entries(readFile(inst.logPath())), static_cast<size_t>(run + 1));
    }

    {
        SCOPED_TRACE("without locks, the disk full");
        writeFile(target / "z.so", "z v1\n", 0644);
        auto before = snapshot(target.path());
        Result r = runFailing(inst, target.path(),
                              {{"KVXTEST_FAIL_FLOCK", noLocks},
                               {"KVXTEST_FAIL_COPY", std::to_string(ENOSPC) + ":" + target.path() + "/.kvxdeploy-*"}});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "ERROR: copy " + (target / "kvx_pg.so") + ": no space left on device\n");
        EXPECT_EQ(snapshot(target.path()), before);
    }

    Result r = inst.run({"-edition", "unicode", "-target", target.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(target / "z.so"), "z v2\n");
    EXPECT_EQ(temporaries(target.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(readFile(inst.logPath())), 3u);

    // A file system without second names (vfat): the target's lock is made
    // in place, with and without locks.
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "no second names" : "no second names, no locks");
        std::map<std::string, std::string> env{{"KVXTEST_FAIL_LINK", std::to_string(EPERM)}};
        if (!locks) env["KVXTEST_FAIL_FLOCK"] = noLocks;
        writeFile(target / "z.so", "z v1\n", 0644);
        r = runFailing(inst, target.path(), env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(target / "z.so"), "z v2\n");
        EXPECT_EQ(temporaries(target.path()), std::vector<std::string>{});
    }
}

// A lock record as the program writes it, of the process `pid` started at
// `start`, on `host` (this host when empty).
std::string record(const std::string& host, pid_t pid, const std::string& start) {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string boot, ns(64, '\0');
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    ssize_t n = readlink("/proc/self/ns/pid", ns.data(), ns.size() - 1);
    ns.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "host=" + (host.empty() ? std::string(name) : host) + " boot=" + boot + " pidns=" + ns +
           " pid=" + std::to_string(pid) + " start=" + start + "\n";
}

// This process's start, as the program reads it.
std::string ownStart() {
    std::string text;
    std::getline(std::ifstream("/proc/self/stat"), text);
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

// The target folder itself cannot be locked (flock answers ENOLCK there):
// a run into a folder around or inside it is not kept out, and the run
// says so.
TEST(InjectedFailures, TargetFolderThatCannotBeLocked) {
    Install inst;
    TempDir target;
    Result r = runFailing(inst, target.path(), {{"KVXTEST_FAIL_FLOCK", std::to_string(ENOLCK) + ":" + target.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: lock " + target.path() +
                         ": no locks available; deployed without a lock against deployments into folders around or "
                         "inside the target\n");
    EXPECT_EQ(readFile(target / "kvx_pg.so"), "driver\n");
    EXPECT_EQ(temporaries(target.path()), std::vector<std::string>{});
}

// Runs killed in the middle (SIGKILL at the renames) on a file system
// without locks leave their temporaries, their folders' locks and the
// target's lock: the next run there tells from the records that those
// runs are gone and removes what they left, and goes on; what a live run
// of this host or a run of another host left stays. A target whose lock
// a live run holds is refused after the wait.
TEST(InjectedFailures, KilledRunsWithoutLocksAreCleanedUp) {
    Install inst;
    TempDir target;
    writeFile(inst.source() + "/lib/libpq.so.5", "libpq\n", 0644);
    writeFile(inst.source() + "/z.so", "z v2\n", 0644);
    const std::map<std::string, std::string> noLocks{{"KVXTEST_FAIL_FLOCK", std::to_string(ENOLCK)}};
    for (int kill = 0; kill < 2; ++kill) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kvxdeploy::copyStepHook = [](kvxdeploy::CopyStep step, const std::string& rel) {
                if (step == kvxdeploy::CopyStep::Place && rel == "z.so") raise(SIGKILL);
            };
            (void)kvxdeploy::copyTree(inst.source(), target.path());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_GE(temporaries(target.path()).size(), 6u);
    EXPECT_TRUE(exists(target / ".kvxdeploy-target-lock"));
    // Left by a live run of this host, by a run of another host, by a run
    // killed before it wrote its record.
    const std::vector<std::string> kept = {".kvxdeploy-00000000000000a1-1", ".kvxdeploy-00000000000000a1-lock",
                                           ".kvxdeploy-00000000000000b2-1", ".kvxdeploy-00000000000000b2-lock",
                                           ".kvxdeploy-00000000000000c3-1", ".kvxdeploy-00000000000000c3-lock"};
    writeFile(target / kept[0], "half\n", 0600);
    writeFile(target / kept[1], record("", getpid(), ownStart()), 0600);
    writeFile(target / kept[2], "half\n", 0600);
    writeFile(target / kept[3], record("elsewhere", 1, "1"), 0600);
    writeFile(target / kept[4], "half\n", 0600);
    writeFile(target / kept[5], "", 0600);

    Result r = runFailing(inst, target.path(), noLocks);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(target / "z.so"), "z v2\n");
    EXPECT_EQ(temporaries(target.path()), kept);

    // The target held by a live run of this host, without locks.
    const std::string lock = target / ".kvxdeploy-target-lock";
    writeFile(lock, record("", getpid(), ownStart()), 0600);
    writeFile(target / "z.so", "z v1\n", 0644);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    r = runFailing(inst, target.path(), noLocks);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "ERROR: another deployment into the target is running: " + target.path() + " (process " +
                         std::to_string(getpid()) + " on " + host + "); if none runs, remove " + lock + "\n");
    EXPECT_EQ(readFile(target / "z.so"), "z v1\n");
    EXPECT_TRUE(exists(lock));
}

}  // namespace
