// Failures the tests cannot make with a real file system here, injected
// into the program (tests/fail_shim.cpp), and the runs after them: the
// target is deployed or left as it was, no stray file stays, and what
// happened is said.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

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

// Folders that cannot be locked (flock answers ENOLCK, as an NFS mount
// whose lock manager is away does): deployed with a warning that says so,
// again and again, and a run that fails there leaves the target as it was;
// none leaves its lock file, and a normal run afterwards finds nothing
// in its way.
TEST(InjectedFailures, FoldersThatCannotBeLocked) {
    Install inst;
    TempDir target;
    writeFile(inst.source() + "/lib/libpq.so.5", "libpq\n", 0644);
    writeFile(inst.source() + "/z.so", "z v2\n", 0644);
    writeFile(target / "z.so", "z v1\n", 0644);
    const std::string noLocks = std::to_string(ENOLCK);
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
}

}  // namespace
