// The copy never destroys: the tool's own files, files outside the target
// and half-replaced targets, whatever the target already holds.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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
    // Hands target and outside folder to the user the program runs as.
    void handOver() {
        giveTo(target.path(), user);
        giveTo(outside.path(), user);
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

}  // namespace
