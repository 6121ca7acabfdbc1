// The copy never destroys: the tool's own files, files outside the target
// and half-replaced targets, whatever the target already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <set>
#include <thread>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy_tree.hpp"
#include "globals.hpp"
#include "support.hpp"

using namespace kvxtest;

namespace {

// A tool whose files hold a read-only driver file and a folder of
// libraries, and a folder outside every target with a file of the user's.
struct Scene {
    Install inst;
    TempDir target, outside;
    User user;

    explicit Scene(const User& u) : user(u) {
        writeFile(inst.source() + "/" + kDriverFile, "driver\n", 0444);
        writeFile(inst.source() + "/lib/libpq.so.5", "libpq\n", 0444);
        writeFile(outside / "victim", "the user's own\n", 0600);
        makeDirs(outside / "dir");
        writeFile(outside / "dir/keep", "kept\n", 0640);
    }
    // Hands target and outside folder to the user the program runs as, and
    // the kit's folder, which holds the deployment log.
    void handOver() {
        giveTo(target.path(), user);
        giveTo(outside.path(), user);
        if (user.uid != geteuid()) lchown(inst.root().c_str(), user.uid, user.gid);
    }
    Result deploy(const std::string& to) const {
        RunOptions opts;
        opts.prefix = user.prefix;
        return inst.run({"-edition", "unicode", "-target", to}, opts);
    }
};

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

unsigned modeOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The target holds exactly the tool's files, as regular files and folders.
void expectDeployed(const Scene& s) {
    EXPECT_FALSE(isLink(s.target / kDriverFile));
    EXPECT_EQ(readFile(s.target / kDriverFile), "driver\n");
    EXPECT_EQ(modeOf(s.target / kDriverFile), 0444u);
    EXPECT_FALSE(isLink(s.target / "lib"));
    EXPECT_EQ(readFile(s.target / "lib/libpq.so.5"), "libpq\n");
}

struct HazardCase {
    const char* name;
    // Prepares the scene; gives the target to deploy into.
    std::function<std::string(Scene&)> setUp;
    int status;
    std::string errPart;  // a part of standard error; "" for none at all
    std::function<void(const Scene&)> check;
};

TEST(CopyHazards, Table) {
    // Run as a user without root's rights where possible: then the second
    // deployment over read-only files is part of every case that succeeds.
    std::optional<User> user = unprivilegedUser();
    User self{{}, geteuid(), getegid()};
    const std::string inside = "target path lies inside the tool's driver files";
    const std::vector<HazardCase> cases = {
        {"the driver files themselves", [](Scene& s) { return s.inst.source(); }, 2, inside, nullptr},
        {"a folder inside them", [](Scene& s) { return s.inst.source() + "/lib"; }, 2, inside,
         [](const Scene& s) { EXPECT_FALSE(exists(s.inst.source() + "/lib/lib")); }},
        {"a link leading to them",
         [](Scene& s) {
             symlink(s.inst.source().c_str(), (s.outside / "app").c_str());
             return s.outside / "app";
         },
         2, inside, nullptr},
        {"the same folder by another path",
         [](Scene& s) { return s.inst.root() + "/files/x64/../x64/unicode/"; }, 2, inside, nullptr},
        {"a link to a file outside",
         [](Scene& s) {
             symlink((s.outside / "victim").c_str(), (s.target / kDriverFile).c_str());
             return s.target.path();
         },
         0, "", expectDeployed},
        {"a dangling link",
         [](Scene& s) {
             symlink((s.outside / "ghost").c_str(), (s.target / kDriverFile).c_str());
             return s.target.path();
         },
         0, "",
         [](const Scene& s) {
             expectDeployed(s);
             EXPECT_FALSE(exists(s.outside / "ghost"));
         }},
        {"a link to a folder outside",
         [](Scene& s) {
             symlink((s.outside / "dir").c_str(), (s.target / "lib").c_str());
             return s.target.path();
         },
         0, "", expectDeployed},
        {"a hard link to the driver file",
         [](Scene& s) {
             link((s.inst.source() + "/" + kDriverFile).c_str(), (s.target / kDriverFile).c_str());
             return s.target.path();
         },
         0, "", expectDeployed},
        {"inside them through a linked edition folder",
         [](Scene& s) {
             // The edition folder is a link to the real files elsewhere.
             rename(s.inst.source().c_str(), (s.outside / "unicode").c_str());
             symlink((s.outside / "unicode").c_str(), s.inst.source().c_str());
             return s.outside / "unicode/lib";
         },
         2, inside, nullptr},
        {"a file where a folder goes",
         [](Scene& s) {
             writeFile(s.target / "lib", "mine\n", 0644);
             writeFile(s.target / kDriverFile, "old driver\n", 0644);
             return s.target.path();
         },
         3, "lib: not a folder",
         [](const Scene& s) {
             // Refused before anything was replaced.
             EXPECT_EQ(readFile(s.target / kDriverFile), "old driver\n");
             EXPECT_EQ(readFile(s.target / "lib"), "mine\n");
         }},
    };
    for (const HazardCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.status == 0 && user ? *user : self);
        std::string to = c.setUp(s);
        s.handOver();
        auto kit = snapshot(s.inst.root() + "/files");
        auto outside = snapshot(s.outside.path());
        auto before = snapshot(s.target.path());
        // The second run replaces what the first one wrote.
        for (int run = 0; run < (c.status == 0 ? 2 : 1); ++run) {
            Result r = s.deploy(to);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.errPart.empty()) EXPECT_EQ(r.err, "");
            else EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        }
        EXPECT_EQ(snapshot(s.inst.root() + "/files"), kit);
        EXPECT_EQ(snapshot(s.outside.path()), outside);
        if (c.status != 0) {
            EXPECT_EQ(snapshot(s.target.path()), before);
        }
        if (c.check) c.check(s);
    }
}

// A user deploys twice from a tool whose files are read-only, and a folder
// the user cannot write stops the copy before anything was replaced.
TEST(CopyHazards, UnprivilegedUser) {
    std::optional<User> user = unprivilegedUser();
    if (!user) GTEST_SKIP() << "cannot run as a user without root's rights here";
    Scene s(*user);
    chmod((s.inst.source() + "/lib").c_str(), 0555);
    s.handOver();
    for (int run = 0; run < 2; ++run) {
        Result r = s.deploy(s.target.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Deployment Ready\n");
    }
    expectDeployed(s);
    EXPECT_EQ(modeOf(s.target / "lib"), 0555u);

    if (user->uid == 0 || geteuid() != 0) return;  // only root can hand out a folder the user cannot write
    TempDir other;
    writeFile(other / kDriverFile, "old driver\n", 0644);
    makeDirs(other / "lib", 0755);
    giveTo(other.path(), *user);
    lchown((other / "lib").c_str(), 0, 0);  // root's own folder inside the user's
    auto before = snapshot(other.path());
    Result r = s.deploy(other.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ERROR: write " + (other / "lib") + ": permission denied\n");
    EXPECT_EQ(snapshot(other.path()), before);
}

// A folder of root's in the user's target that the user may write (its
// group's right): a kit folder of the same mode is deployed into it and the
// folder left alone; one of another mode is refused before the first change,
// since only its owner may change its mode. The same for uid 0 of a user
// namespace, to which root's folder belongs to an unmapped owner.
TEST(CopyHazards, FolderOfAnotherOwner) {
    std::optional<User> nobody = unprivilegedUser();
    if (geteuid() != 0 || !nobody || nobody->uid == 0)
        GTEST_SKIP() << "needs root to give the user a folder of root's";
    User inNamespace = *nobody;
    inNamespace.prefix.insert(inNamespace.prefix.end(), {"unshare", "--user", "--map-root-user", "--"});
    std::vector<std::pair<std::string, User>> users = {{"nobody", *nobody}};
    RunOptions probe;
    probe.prefix = inNamespace.prefix;
    if (runProcess({"true"}, probe).status == 0) users.push_back({"uid 0 of a user namespace", inNamespace});
    else std::cout << "skipped (user namespace): unshare --user is refused here\n";
    for (const auto& [who, user] : users) {
        for (unsigned kitMode : {0775u, 0755u}) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", kitMode);
            SCOPED_TRACE(who + ", kit folder " + mode);
            Scene s(user);
            chmod((s.inst.source() + "/lib").c_str(), kitMode);
            lchown(s.inst.root().c_str(), user.uid, user.gid);  // the log beside the program
            writeFile(s.target / "lib/libpq.so.5", "old libpq\n", 0644);
            s.handOver();
            lchown((s.target / "lib").c_str(), 0, user.gid);
            chmod((s.target / "lib").c_str(), 0775);
            auto before = snapshot(s.target.path());
            Result r = s.deploy(s.target.path());
            struct stat lib{};
            lstat((s.target / "lib").c_str(), &lib);
            EXPECT_EQ(lib.st_uid, 0u);
            EXPECT_EQ(lib.st_mode & 07777, 0775u);
            if (kitMode == 0775) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                expectDeployed(s);
                EXPECT_NE(readFile(s.inst.logPath()).find("NEW DEPLOY"), std::string::npos);
            } else {
                EXPECT_EQ(r.status, 3);
                EXPECT_EQ(r.err, "ERROR: chmod " + (s.target / "lib") + ": operation not permitted\n");
                EXPECT_EQ(snapshot(s.target.path()), before);
                EXPECT_FALSE(exists(s.inst.logPath()));
            }
        }
    }
}

// A set-group-id folder of the user's in a group the user is not in: any
// change of its mode by the user clears that bit. A refused run leaves it
// as it was; one that deploys leaves its mode as well and says so.
TEST(CopyHazards, SetGroupIdFolderOutsideTheUsersGroups) {
    std::optional<User> nobody = unprivilegedUser();
    struct group* daemon = getgrnam("daemon");
    if (geteuid() != 0 || !nobody || nobody->uid == 0 || !daemon || daemon->gr_gid == nobody->gid)
        GTEST_SKIP() << "needs root to give the user a folder of a group it is not in";
    Scene s(*nobody);
    writeFile(s.target / "lib/libpq.so.5/mine", "in the way\n", 0644);  // a folder where the kit has a file
    s.handOver();
    lchown((s.target / "lib").c_str(), nobody->uid, daemon->gr_gid);
    chmod((s.target / "lib").c_str(), 02775);  // the kit's lib/ is 0755

    Result r = s.deploy(s.target.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ERROR: " + (s.target / "lib/libpq.so.5") + ": is a folder\n");
    EXPECT_EQ(modeOf(s.target / "lib"), 02775u);

    std::filesystem::remove_all(s.target / "lib/libpq.so.5");
    r = s.deploy(s.target.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: chmod " + (s.target / "lib") +
                         ": left at 2775, since a change would clear its set-group-id bit\n");
    expectDeployed(s);
    EXPECT_EQ(modeOf(s.target / "lib"), 02775u);
}

// Files beside the driver file, so that an old file late in name order
// comes after new files and a new folder.
void addFiles(Scene& s) {
    writeFile(s.inst.source() + "/a.so", "a v2\n", 0644);
    writeFile(s.inst.source() + "/b.so", "b v2\n", 0644);
    writeFile(s.inst.source() + "/z.so", "z v2\n", 0644);
}

// An old file that cannot be replaced is found before the first change:
// the target stays as it was.
TEST(CopyHazards, OldFileThatCannotBeReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: an immutable file, a file of another user";
    std::optional<User> nobody = unprivilegedUser();
    User self{{}, geteuid(), getegid()};
    struct Case {
        const char* name;
        bool asNobody;
        std::function<bool(Scene&)> setUp;  // false: not possible here
    };
    const std::vector<Case> cases = {
        {"an immutable old file", false,
         [](Scene& s) {
             writeFile(s.target / "a.so", "a v1\n", 0644);
             writeFile(s.target / "z.so", "z v1\n", 0644);
             return setImmutable(s.target / "z.so", true);
         }},
        {"a file of another user in a sticky folder", true,
         [](Scene& s) {
             writeFile(s.target / "a.so", "a v1\n", 0644);
             writeFile(s.target / "z.so", "z v1\n", 0644);  // root's
             lchown((s.target / "a.so").c_str(), s.user.uid, s.user.gid);
             chmod(s.target.path().c_str(), 01777);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !nobody) {
            std::cout << "skipped (" << c.name << "): cannot run as nobody here\n";
            continue;
        }
        Scene s(c.asNobody ? *nobody : self);
        addFiles(s);
        if (!c.setUp(s)) {
            std::cout << "skipped (" << c.name << "): the file system has no immutable files\n";
            continue;
        }
        auto kit = snapshot(s.inst.root() + "/files");
        auto outside = snapshot(s.outside.path());
        auto before = snapshot(s.target.path());
        Result r = s.deploy(s.target.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "ERROR: rename " + (s.target / "z.so") + ": operation not permitted\n");
        EXPECT_EQ(snapshot(s.target.path()), before);
        EXPECT_EQ(snapshot(s.outside.path()), outside);
        EXPECT_EQ(snapshot(s.inst.root() + "/files"), kit);
        setImmutable(s.target / "z.so", false);
    }
}

// An append-only folder takes new names but gives none up: no rename over
// an old file, no temporary removed again. Found before the first change:
// the target stays as it was, with no temporaries.
TEST(CopyHazards, AppendOnlyFolderFoundFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder append-only";
    for (const std::string folder : {"", "lib"}) {
        SCOPED_TRACE("append-only: the target's " + (folder.empty() ? std::string("own folder") : folder));
        Scene s(User{{}, geteuid(), getegid()});
        addFiles(s);
        writeFile(s.target / "a.so", "a v1\n", 0644);
        writeFile(s.target / "lib/libpq.so.5", "old libpq\n", 0644);
        std::string path = folder.empty() ? s.target.path() : s.target / folder;
        if (!setFlag(path, FS_APPEND_FL, true)) GTEST_SKIP() << "the file system has no append-only folders";
        auto before = snapshot(s.target.path());
        Result r = s.deploy(s.target.path());
        setFlag(path, FS_APPEND_FL, false);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "ERROR: write " + path + ": operation not permitted\n");
        EXPECT_EQ(snapshot(s.target.path()), before);
        EXPECT_FALSE(exists(s.inst.logPath()));
    }
}

// The copy run in this process, with the seam set for it.
kvxdeploy::Error copyWithHook(const Scene& s, std::function<void(kvxdeploy::CopyStep, const std::string&)> hook) {
    kvxdeploy::copyStepHook = std::move(hook);
    kvxdeploy::Error e = kvxdeploy::copyTree(s.inst.source(), s.target.path());
    kvxdeploy::copyStepHook = nullptr;
    return e;
}

// A rename that fails after others were done takes them back: old files
// return, new folders go.
TEST(CopyHazards, FailedRenameTakesBackTheOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a file made immutable during the copy";
    Scene s(User{{}, geteuid(), getegid()});
    addFiles(s);
    writeFile(s.target / "a.so", "a v1\n", 0600);
    writeFile(s.target / kDriverFile, "driver v1\n", 0644);
    writeFile(s.target / "z.so", "z v1\n", 0644);
    if (!setImmutable(s.target / "z.so", false)) GTEST_SKIP() << "the file system has no immutable files";
    auto outside = snapshot(s.outside.path());
    auto before = snapshot(s.target.path());
    bool made = false;
    kvxdeploy::Error e = copyWithHook(s, [&](kvxdeploy::CopyStep step, const std::string& rel) {
        if (step == kvxdeploy::CopyStep::Place && rel == "z.so") made = setImmutable(s.target / "z.so", true);
    });
    setImmutable(s.target / "z.so", false);
    ASSERT_TRUE(made);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, "rename " + (s.target / "z.so") + ": operation not permitted");
    EXPECT_EQ(snapshot(s.target.path()), before);
    EXPECT_EQ(snapshot(s.outside.path()), outside);
}

// A take-back that fails in turn is reported whole: every step it could
// not undo and what the target holds then. The next run completes the
// deployment and removes what this one left.
TEST(CopyHazards, FailedTakeBackIsReported) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder append-only during the copy";
    Scene s(User{{}, geteuid(), getegid()});
    addFiles(s);
    writeFile(s.target / "a.so", "a v1\n", 0644);
    writeFile(s.target / "z.so", "z v1\n", 0644);
    bool made = false;
    kvxdeploy::Error e = copyWithHook(s, [&](kvxdeploy::CopyStep step, const std::string& rel) {
        if (step == kvxdeploy::CopyStep::Place && rel == "z.so") made = setFlag(s.target.path(), FS_APPEND_FL, true);
    });
    setFlag(s.target.path(), FS_APPEND_FL, false);
    if (!made) GTEST_SKIP() << "the file system has no append-only folders";
    ASSERT_TRUE(e.has_value());
    const std::string denied = ": operation not permitted";
    EXPECT_EQ(e->rfind("rename " + (s.target / "z.so") + denied + "; not taken back: ", 0), 0u) << *e;
    for (const std::string& step : {"rename " + (s.target / "a.so"), "remove " + (s.target / "b.so"),
                                    "remove " + (s.target / kDriverFile), "remove " + (s.target / "lib")})
        EXPECT_NE(e->find(step + denied), std::string::npos) << step << "\n" << *e;
    EXPECT_NE(e->find("remove " + s.target.path() + "/.kvxdeploy-"), std::string::npos) << *e;
    EXPECT_EQ(e->substr(e->size() - 34), "; the target is part new, part old") << *e;
    // As the message says: new files in place, the old ones aside.
    EXPECT_EQ(readFile(s.target / "a.so"), "a v2\n");
    EXPECT_EQ(readFile(s.target / "z.so"), "z v1\n");
    EXPECT_FALSE(temporaries(s.target.path()).empty());

    Result r = s.deploy(s.target.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expectDeployed(s);
    EXPECT_EQ(readFile(s.target / "z.so"), "z v2\n");
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
}

// A folder that can no longer take its mode once the files are in place
// (made immutable meanwhile): the message says the deployment stands, and
// it does.
TEST(CopyHazards, FolderModeFailingAfterTheFilesAreInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable during the copy";
    Scene s(User{{}, geteuid(), getegid()});
    addFiles(s);
    chmod((s.inst.source() + "/lib").c_str(), 0555);
    writeFile(s.target / "lib/libpq.so.5", "old libpq\n", 0644);
    bool made = false;
    // The whole deployment in this process, its log beside the kit.
    kvxdeploy::EXPATH = s.inst.root();
    kvxdeploy::Deployer job;
    job.setPlatform("x64");
    job.setVersion("17");
    ASSERT_FALSE(job.setEdition("unicode"));
    ASSERT_FALSE(job.setTargetPath(s.target.path()));
    kvxdeploy::Warnings warnings;
    kvxdeploy::copyStepHook = [&](kvxdeploy::CopyStep step, const std::string& rel) {
        if (step == kvxdeploy::CopyStep::Place && rel == "z.so") made = setImmutable(s.target / "lib", true);
    };
    kvxdeploy::Error e = job.run(warnings);
    kvxdeploy::copyStepHook = nullptr;
    setImmutable(s.target / "lib", false);
    if (!made) GTEST_SKIP() << "the file system has no immutable folders";
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, "the new files are in place, but chmod " + (s.target / "lib") + ": operation not permitted");
    EXPECT_EQ(warnings, kvxdeploy::Warnings{});
    // The files are new: the deployment is logged, with what it left unfinished.
    EXPECT_NE(readFile(s.inst.logPath())
                  .find("\n NEW DEPLOY -- Version: 17 | Edition: unicode | Platform: x64 | Target Path: " +
                        s.target.path() + " | Unfinished: " + *e + "\n"),
              std::string::npos)
        << readFile(s.inst.logPath());
    expectDeployed(s);
    EXPECT_EQ(readFile(s.target / "z.so"), "z v2\n");
    Result r = s.deploy(s.target.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(s.target / "lib"), 0555u);
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
}

// A folder of the target swapped for a link to a folder only root may
// write, before and after the copy opened it: nothing reaches that folder.
TEST(CopyHazards, FolderSwappedForALinkDuringTheCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link leads to a folder only root may write";
    for (const std::string when : {"lib", "lib/libpq.so.5"}) {
        SCOPED_TRACE("swapped before writing " + when);
        Scene s(User{{}, geteuid(), getegid()});
        writeFile(s.target / "lib/libpq.so.5", "old libpq\n", 0644);
        makeDirs(s.outside / "rootonly", 0700);
        writeFile(s.outside / "rootonly/secret", "root's\n", 0600);
        auto outside = snapshot(s.outside.path());
        bool swapped = false;
        (void)copyWithHook(s, [&](kvxdeploy::CopyStep step, const std::string& rel) {
            if (swapped || step != kvxdeploy::CopyStep::Write || rel != when) return;
            swapped = rename((s.target / "lib").c_str(), (s.target / "lib.old").c_str()) == 0 &&
                      symlink((s.outside / "rootonly").c_str(), (s.target / "lib").c_str()) == 0;
        });
        ASSERT_TRUE(swapped);
        EXPECT_EQ(snapshot(s.outside.path()), outside);
        EXPECT_EQ(modeOf(s.outside / "rootonly"), 0700u);
        EXPECT_TRUE(isLink(s.target / "lib"));
        EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
    }
}

// A run killed while it writes its files aside, or while it renames them,
// and the next run: that one leaves the new deployment whole, with the
// folders' modes, and none of the killed run's temporaries; a temporary
// whose run still holds its lock is left alone, and nothing outside changes.
TEST(CopyHazards, KilledRunThenANewOne) {
    struct Kill {
        kvxdeploy::CopyStep step;
        const char* rel;
    };
    for (const Kill& k : {Kill{kvxdeploy::CopyStep::Write, "z.so"}, Kill{kvxdeploy::CopyStep::Place, "lib/libpq.so.5"}}) {
        SCOPED_TRACE(std::string(k.step == kvxdeploy::CopyStep::Write ? "killed writing " : "killed placing ") + k.rel);
        Scene s(User{{}, geteuid(), getegid()});
        addFiles(s);
        chmod((s.inst.source() + "/lib").c_str(), 0555);
        writeFile(s.target / "a.so", "a v1\n", 0600);
        writeFile(s.target / "keep.me", "the user's own\n", 0600);
        auto outside = snapshot(s.outside.path());
        auto expected = snapshot(s.inst.source());
        expected["keep.me"] = snapshot(s.target.path())["keep.me"];

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kvxdeploy::copyStepHook = [&](kvxdeploy::CopyStep step, const std::string& rel) {
                if (step == k.step && rel == k.rel) raise(SIGKILL);
            };
            (void)kvxdeploy::copyTree(s.inst.source(), s.target.path());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_FALSE(temporaries(s.target.path()).empty());
        // Named as earlier versions of the tool named them, without the start.
        writeFile(s.target / (".kvxdeploy-" + std::to_string(pid) + "-7"), "left by an older tool\n", 0600);
        // One of a run still going: its lock is held (here by this process).
        const std::string live = ".kvxdeploy-0123456789abcdef-1", liveLock = ".kvxdeploy-0123456789abcdef-lock";
        writeFile(s.target / live, "being written\n", 0600);
        writeFile(s.target / liveLock, "", 0600);
        int held = open((s.target / liveLock).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        // And one of a run that ended, its lock left behind.
        writeFile(s.target / ".kvxdeploy-fedcba9876543210-3", "left\n", 0600);
        writeFile(s.target / ".kvxdeploy-fedcba9876543210-lock", "", 0600);
        auto now = snapshot(s.target.path());
        expected[live] = now[live];
        expected[liveLock] = now[liveLock];

        Result r = s.deploy(s.target.path());
        close(held);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(s.target.path()), expected);
        EXPECT_EQ(modeOf(s.target / "lib"), 0555u);
        EXPECT_EQ(snapshot(s.outside.path()), outside);
        chmod((s.target / "lib").c_str(), 0755);
    }
}

// A run in a container of its own (another pid namespace with its own
// /proc, as a second host over NFS would be) paused with all its files
// written aside, and a run of the tool meanwhile into a folder of its
// target: that run waits for the paused one, whatever its process id says
// here, and is refused at the end of the wait; the paused run's temporaries
// stay; resumed, it completes.
TEST(CopyHazards, ConcurrentRunInAnotherPidNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
    Scene s(User{{}, geteuid(), getegid()});
    addFiles(s);
    writeFile(s.target / "a.so", "a v1\n", 0644);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
        pid_t inner = fork();
        if (inner < 0) _exit(91);
        if (inner == 0) {
            // Process 1 of the new namespace, with a /proc that shows it.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(92);
            kvxdeploy::copyStepHook = [&](kvxdeploy::CopyStep step, const std::string& rel) {
                if (step != kvxdeploy::CopyStep::Place || rel != "a.so") return;
                char c = 'r';
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(93);
            };
            _exit(kvxdeploy::copyTree(s.inst.source(), s.target.path()) ? 1 : 0);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 94);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    bool paused = read(ready[0], &c, 1) == 1;
    std::vector<std::string> itsTemporaries = temporaries(s.target.path());
    // A target inside the one the paused run holds: the folder lib, where
    // the paused run has its temporaries.
    Result r;
    if (paused) r = s.deploy(s.target / "lib");
    std::vector<std::string> after = temporaries(s.target.path());
    c = 'g';
    EXPECT_EQ(write(go[1], &c, 1), 1);
    close(go[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 92)
        GTEST_SKIP() << "no pid namespace with its own /proc here";
    ASSERT_TRUE(paused);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.err, "ERROR: another deployment into the target is running: " + (s.target / "lib") +
                         " (into a folder around or inside it)\n");
    EXPECT_FALSE(itsTemporaries.empty());
    for (const std::string& t : itsTemporaries)
        EXPECT_NE(std::find(after.begin(), after.end(), t), after.end()) << t << " removed while its run was alive";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectDeployed(s);
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
}

// Thirty files f00.so to f29.so in each of two kits' folders, each kit's
// with its own text; their names.
std::vector<std::string> addKitFiles(const std::string& one, const std::string& oneText, const std::string& two,
                                     const std::string& twoText) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.so", i);
        names.push_back(name);
        writeFile(one + "/" + name, oneText, 0644);
        writeFile(two + "/" + name, twoText, 0644);
    }
    return names;
}

// Two deployments into one target at once: the second waits for the first
// to end and then deploys, so that the target holds one kit whole, never
// a mix of both; one that the target stays held against for the whole
// wait is refused (status 5) and changes nothing; the lock does not stay.
TEST(CopyHazards, OneDeploymentAtATimePerTarget) {
    Scene s(User{{}, geteuid(), getegid()});
    Install other;
    writeFile(other.source() + "/" + kDriverFile, "driver B\n", 0644);
    const std::vector<std::string> names = addKitFiles(s.inst.source(), "kit A\n", other.source(), "kit B\n");
    auto kitOf = [&] {
        std::set<std::string> kits;
        for (const std::string& name : names) kits.insert(readFile(s.target / name));
        return kits;
    };
    auto deployOther = [&] { return other.run({"-edition", "unicode", "-target", s.target.path()}); };

    // Kit B started while kit A is half in place (and held there a moment).
    std::thread second;
    Result r;
    kvxdeploy::Error e = copyWithHook(s, [&](kvxdeploy::CopyStep step, const std::string& rel) {
        if (step != kvxdeploy::CopyStep::Place || rel != "f15.so" || second.joinable()) return;
        second = std::thread([&] { r = deployOther(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    ASSERT_TRUE(second.joinable());
    second.join();
    EXPECT_FALSE(e) << *e;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kitOf(), std::set<std::string>{"kit B\n"});
    EXPECT_EQ(readFile(s.target / kDriverFile), "driver B\n");
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});

    // A target held all the wait.
    const std::string lock = s.target / ".kvxdeploy-target-lock";
    int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto before = snapshot(s.target.path());
    const std::string log = readFile(s.inst.logPath());
    r = s.deploy(s.target.path());
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "ERROR: another deployment into the target is running: " + s.target.path() +
                         "; if none runs, remove " + lock + "\n");
    EXPECT_EQ(snapshot(s.target.path()), before);
    EXPECT_EQ(readFile(s.inst.logPath()), log);

    // Released during the wait: the run goes on.
    std::thread waiting([&] { r = s.deploy(s.target.path()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(held);
    waiting.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kitOf(), std::set<std::string>{"kit A\n"});
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
}


// Deployments into nested targets at once: kit N into the target's folder
// lib started while kit A into the target is half in place, and the other
// way round. The second waits for the first to end, as a second run into
// the same target does, so that lib holds one kit whole (the later one's),
// never a mix. A run into a folder beside the held one does not wait.
TEST(CopyHazards, NestedTargetsDeployOneAtATime) {
    Scene s(User{{}, geteuid(), getegid()});
    Install inner;
    writeFile(inner.source() + "/" + kDriverFile, "driver N\n", 0644);
    const std::vector<std::string> names = addKitFiles(s.inst.source() + "/lib", "kit A\n", inner.source(), "kit N\n");
    makeDirs(s.target / "lib");
    makeDirs(s.target / "beside");
    auto kitOf = [&] {
        std::set<std::string> kits;
        for (const std::string& name : names) kits.insert(readFile(s.target / "lib/" + name));
        return kits;
    };
    auto copyPausing = [&](const std::string& from, const std::string& to, const std::string& at,
                           const std::function<void()>& meanwhile) {
        bool started = false;
        kvxdeploy::copyStepHook = [&](kvxdeploy::CopyStep step, const std::string& rel) {
            if (step != kvxdeploy::CopyStep::Place || rel != at || started) return;
            started = true;
            meanwhile();
        };
        kvxdeploy::Error e = kvxdeploy::copyTree(from, to);
        kvxdeploy::copyStepHook = nullptr;
        EXPECT_TRUE(started);
        return e;
    };

    for (const bool outerFirst : {true, false}) {
        SCOPED_TRACE(outerFirst ? "kit A first, N into lib meanwhile" : "kit N into lib first, A meanwhile");
        std::thread second;
        Result r, beside;
        auto startSecond = [&] {
            second = std::thread([&] {
                r = outerFirst ? inner.run({"-edition", "unicode", "-target", s.target / "lib"})
                               : s.deploy(s.target.path());
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!outerFirst) beside = inner.run({"-edition", "unicode", "-target", s.target / "beside"});
        };
        kvxdeploy::Error e = outerFirst ? copyPausing(s.inst.source(), s.target.path(), "lib/f15.so", startSecond)
                                        : copyPausing(inner.source(), s.target / "lib", "f15.so", startSecond);
        ASSERT_TRUE(second.joinable());
        second.join();
        EXPECT_FALSE(e) << *e;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kitOf(), std::set<std::string>{outerFirst ? "kit N\n" : "kit A\n"});
        if (!outerFirst) {
            EXPECT_EQ(beside.status, 0) << beside.err;
            EXPECT_EQ(readFile(s.target / "beside/f00.so"), "kit N\n");
        }
        EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
        std::filesystem::remove_all(s.target / "lib");
        makeDirs(s.target / "lib");
    }

    // A folder around the target held all the wait (as a run into it holds
    // it): refused, nothing changed.
    int held = open(s.target.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto before = snapshot(s.target.path());
    Result r = inner.run({"-edition", "unicode", "-target", s.target / "lib"});
    close(held);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "ERROR: another deployment into the target is running: " + (s.target / "lib") +
                         " (into a folder around or inside it)\n");
    EXPECT_EQ(snapshot(s.target.path()), before);
}

// A target inside a folder its user may pass through but not read (0711,
// another user's): that folder cannot be locked, so a run into it meanwhile
// is not kept out. The run deploys and says so, as where a file system has
// no locks.
TEST(CopyHazards, NestedTargetBelowAFolderTheUserCannotRead) {
    std::optional<User> nobody = unprivilegedUser();
    if (geteuid() != 0 || !nobody || nobody->uid == 0) GTEST_SKIP() << "needs root and another user";
    Scene s(*nobody);
    makeDirs(s.target / "lib");
    s.handOver();
    lchown(s.target.path().c_str(), 0, 0);
    chmod(s.target.path().c_str(), 0711);
    Result r = s.deploy(s.target / "lib");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: lock " + s.target.path() +
                         ": permission denied; deployed without a lock against deployments into folders around "
                         "or inside the target\n");
    EXPECT_EQ(readFile(s.target / "lib/" + kDriverFile), "driver\n");
    EXPECT_EQ(temporaries(s.target.path()), std::vector<std::string>{});
}

}  // namespace
