// kvxdeploy run as a subprocess: command line, copy, logs and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

using namespace kvxtest;

namespace {

// Exit status and stderr of the road to the screen when no terminal is there.
constexpr int kNoScreenStatus = 4;

std::string usage(const std::string& exe) {
    return "Usage of " + exe +
           ":\n  -D\tuse for debugging\n  -edition value\n    \tclassic or unicode\n"
           "  -target value\n    \tvalid target path\n";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

unsigned modeOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "{T}" stands for an existing target folder
    std::string out;                // exact standard output
    std::string errFirstLine;       // exact first line of standard error ("" = none)
    bool usageFollows;              // the usage after the error line
    int status;
    bool logGrew;
};

TEST(CommandLine, Table) {
    const std::string incomplete = "\nPRESS ENTER TO CONTINUE";
    const std::vector<CliCase> cases = {
        {"no arguments", {}, "Edition was not set" + incomplete, "*", false, kNoScreenStatus, false},
        {"complete", {"-edition", "unicode", "-target", "{T}"}, "Deployment Ready\n", "", false, 0, true},
        {"two dashes and equals", {"--edition=unicode", "--target={T}"}, "Deployment Ready\n", "", false, 0, true},
        {"single dash equals", {"-edition=unicode", "-target", "{T}"}, "Deployment Ready\n", "", false, 0, true},
        {"edition only", {"-edition", "unicode"}, "Target path was not set" + incomplete, "*", false,
         kNoScreenStatus, false},
        {"stops at first non-flag", {"-edition", "unicode", "stray", "-target", "{T}"},
         "Target path was not set" + incomplete, "*", false, kNoScreenStatus, false},
        {"classic", {"-edition", "classic", "-target", "{T}"}, "",
         "invalid value \"classic\" for flag -edition: classic edition only available from x86 deployment tool",
         true, 2, false},
        {"Unicode", {"-edition", "Unicode"}, "",
         "invalid value \"Unicode\" for flag -edition: edition must be classic or unicode", true, 2, false},
        {"uni", {"-edition=uni"}, "", "invalid value \"uni\" for flag -edition: edition must be classic or unicode",
         true, 2, false},
        {"missing target", {"-target", "{T}/nope", "-edition", "unicode"}, "",
         "invalid value \"{T}/nope\" for flag -target: target path does not exist", true, 2, false},
        // A name is shown escaped: a backslash as "\\", a line break as "\n".
        {"odd target", {"-target", "{T}/lit\\nback\nx"}, "",
         "invalid value \"{T}/lit\\\\nback\\nx\" for flag -target: target path does not exist", true, 2, false},
        {"empty target", {"-edition", "unicode", "-target", ""}, "",
         "invalid value \"\" for flag -target: target path does not exist", true, 2, false},
        {"value taken as typed", {"-edition", "-D"}, "",
         "invalid value \"-D\" for flag -edition: edition must be classic or unicode", true, 2, false},
        {"unknown flag", {"-edition", "unicode", "-x", "-target", "{T}"}, "", "flag provided but not defined: -x",
         true, 2, false},
        {"handlers in order", {"-edition", "uni", "-x"}, "",
         "invalid value \"uni\" for flag -edition: edition must be classic or unicode", true, 2, false},
        {"unknown before refused", {"--x", "-edition", "uni"}, "", "flag provided but not defined: -x", true, 2,
         false},
        {"no value", {"-target", "{T}", "-edition"}, "", "flag needs an argument: -edition", true, 2, false},
        {"bad syntax", {"---edition=unicode"}, "", "bad flag syntax: ---edition=unicode", true, 2, false},
        {"help", {"-h"}, "", "", true, 0, false},
        {"help long", {"--help", "-edition", "uni"}, "", "", true, 0, false},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        Install inst;
        TempDir target;
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(replaceAll(a, "{T}", target.path()));
        Result r = inst.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        std::string errLine = replaceAll(c.errFirstLine, "{T}", target.path());
        std::string expectedErr;
        // Without a terminal the screen refuses to start.
        if (errLine == "*") errLine = "unable to start the screen";
        if (!errLine.empty()) expectedErr = errLine + "\n";
        if (c.usageFollows) expectedErr += usage(inst.exe());
        EXPECT_EQ(r.err, expectedErr);
        EXPECT_EQ(exists(inst.logPath()), c.logGrew);
        EXPECT_EQ(exists(target / "kvx_pg.so"), c.logGrew);
    }
}

TEST(CommandLine, DriverFileMissing) {
    Install inst(false);
    TempDir target;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-edition", "unicode", "-target", target.path()}}) {
        Result r = inst.run(args);  // standard input at end of file: no waiting
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "DEPLOYMENT TOOL HAS BEEN CORRUPTED. PLEASE RUN INSTALLER AGAIN!\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(inst.logPath()));
    EXPECT_FALSE(exists(target / "kvx_pg.so"));
}

TEST(Copy, MergesOverwritesKeepsAndRecreates) {
    Install inst;
    const std::string src = inst.source();
    writeFile(src + "/kvx_pg.so", "driver v2\n", 0640);
    writeFile(src + "/bin/tool", "#!/bin/sh\n", 0750);
    writeFile(src + "/sub/nested/a.txt", "new\n", 0644);
    chmod((src + "/bin").c_str(), 0750);
    ASSERT_EQ(symlink("kvx_pg.so", (src + "/current").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);

    TempDir target;
    writeFile(target / "sub/nested/a.txt", "an older and longer text\n", 0600);
    writeFile(target / "sub/extra.txt", "mine\n", 0600);
    writeFile(target / "keep.me", "mine\n", 0600);
    chmod(target.path().c_str(), 0711);
    chmod((target / "sub").c_str(), 02700);  // the user's set-group-id folder

    // A trailing separator names the same folder.
    Result r = inst.run({"-edition", "unicode", "-target", target.path() + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Deployment Ready\n");

    EXPECT_EQ(readFile(target / "kvx_pg.so"), "driver v2\n");
    EXPECT_EQ(modeOf(target / "kvx_pg.so"), 0640u);
    EXPECT_EQ(modeOf(target / "bin"), 0750u);
    EXPECT_EQ(modeOf(target / "bin/tool"), 0750u);
    EXPECT_EQ(readFile(target / "sub/nested/a.txt"), "new\n");  // truncated, not just overwritten
    EXPECT_EQ(modeOf(target / "sub/nested/a.txt"), 0644u);
    EXPECT_EQ(modeOf(target / "sub"), 02755u);  // the source's mode, the folder's set-group-id bit
    EXPECT_EQ(readFile(target / "sub/extra.txt"), "mine\n");
    EXPECT_EQ(readFile(target / "keep.me"), "mine\n");
    EXPECT_EQ(modeOf(target.path()), 0711u);  // the user's folder keeps its mode
    char link[64] = {};
    ASSERT_GT(readlink((target / "current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "kvx_pg.so");
    EXPECT_FALSE(exists(target / "pipe"));

    // Again, without the separator: the link is replaced, a second entry logged.
    r = inst.run({"-edition", "unicode", "-target", target.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stamp = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] \\d\\d:\\d\\d:\\d\\d";
    const std::string entry = "NEW DEPLOY -- Version: 17 \\| Edition: unicode \\| Platform: x64 \\| Target Path: ";
    std::regex twoEntries(stamp + "\n " + entry + std::regex_replace(target.path(), std::regex("[.+]"), "\\$&") +
                          "/\n" + stamp + "\n " + entry + "[^\n]*[^/]\n");
    std::string logText = readFile(inst.logPath());
    EXPECT_TRUE(std::regex_match(logText, twoEntries)) << logText;
    EXPECT_EQ(modeOf(inst.logPath()), 0600u);
}

// Names in the errors and warnings on stderr show escaped: a backslash
// followed by n reads otherwise than a line break.
TEST(Copy, NamesOnStderrShowEscaped) {
    Install inst;
    writeFile(inst.source() + "/sub/b.txt", "b\n", 0644);
    TempDir base;
    const std::string name = "lit\\nback\nx\xff";
    writeFile(base / name + "/sub", "mine\n", 0644);  // a file where the kit has a folder
    Result r = inst.run({"-edition", "unicode", "-target", base / name});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ERROR: " + base.path() + "/lit\\\\nback\\nx\\xff/sub: not a folder\n");
}

TEST(Copy, TargetNamingAFileFails) {
    Install inst;
    TempDir dir;
    writeFile(dir / "file", "x", 0644);
    Result r = inst.run({"-edition", "unicode", "-target", dir / "file"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Deployment Ready\n");
    EXPECT_EQ(r.err, "ERROR: target path is not a folder\n");
    EXPECT_FALSE(exists(inst.logPath()));
}

TEST(Copy, UnwritableTargetFailsWithStatus3) {
    Install inst;
    writeFile(inst.source() + "/sub/b.txt", "b\n", 0644);
    TempDir target;
    chmod(target.path().c_str(), 0555);
    RunOptions opts;
    // Root writes anywhere: run as an unprivileged user instead.
    if (geteuid() == 0) opts.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    Result r = inst.run({"-edition", "unicode", "-target", target.path()}, opts);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "Deployment Ready\n");
    EXPECT_EQ(r.err, "ERROR: write " + target.path() + ": permission denied\n");
    EXPECT_FALSE(exists(target / "kvx_pg.so"));
    EXPECT_FALSE(exists(inst.logPath()));
    chmod(target.path().c_str(), 0755);
}

// A target path as long as a path may be: the copy's temporaries are
// longer names than the final ones and must not hit the limit first.
TEST(Copy, LongTargetPath) {
    Install inst;
    writeFile(inst.source() + "/lib/libpq.so.5", "libpq\n", 0644);
    TempDir base;
    for (size_t room : {size_t{4074}, size_t{4080}, size_t{4085}}) {
        SCOPED_TRACE(room);
        // The target plus "/kvx_pg.so" stays within the limit; lib/libpq.so.5
        // goes beyond it and is reached through its folder only.
        std::string target = base.path();
        size_t rest = room - target.size();
        for (size_t parts = (rest + 199) / 200; parts > 0; --parts) {
            size_t len = rest / parts;
            target += "/" + std::string(len - 1, 'd');
            rest -= len;
        }
        ASSERT_EQ(target.size(), room);
        makeDirs(target);
        Result r = inst.run({"-edition", "unicode", "-target", target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(target + "/kvx_pg.so"), "driver\n");
        // Paths beyond the limit: rm works through folder descriptors.
        runProcess({"rm", "-rf", target.substr(0, target.find('/', base.path().size() + 1))});
    }
}

TEST(Logs, ControlCharactersInTheTargetAreEscaped) {
    Install inst;
    TempDir base;
    // A line break followed by what looks like a second entry.
    // Then C1 controls, a lone one too, a backslash, line and direction
    // changes, a Latin-1 letter (no UTF-8): each shows escaped as on the
    // screen.
    const std::string name = "app\nJan  1 00:00:00\n NEW DEPLOY -- Version: 99\t\x1b[2J\xc2\x9b\\"
                             "\x9b\xe2\x80\xa8\xe2\x80\xae\xe9";
    makeDirs(base / name);
    Result r = inst.run({"-edition", "unicode", "-target", base / name});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string logText = readFile(inst.logPath());
    EXPECT_EQ(std::count(logText.begin(), logText.end(), '\n'), 2) << logText;
    EXPECT_NE(logText.find("Target Path: " + base.path() +
                           "/app\\nJan  1 00:00:00\\n NEW DEPLOY -- Version: 99\\t\\x1b[2J\\u009b\\\\"
                           "\\x9b\\u2028\\u202e\\xe9\n"),
              std::string::npos)
        << logText;
}

TEST(Logs, DebugLogInCurrentFolderAndEnglishStamps) {
    Install inst;
    TempDir elsewhere, target;
    RunOptions opts;
    opts.cwd = elsewhere.path();
    // Whatever the locale says, the stamps stay English.
    opts.env = {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}, {"LC_TIME", "fr_FR.UTF-8"}};
    Result r = inst.run({"-D", "-edition", "unicode", "-target", target.path()}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(inst.root() + "/kvx_debug.log"));
    const std::string stamp = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] \\d\\d:\\d\\d:\\d\\d";
    std::string debugText = readFile(elsewhere / "kvx_debug.log");
    EXPECT_TRUE(std::regex_match(debugText, std::regex(stamp + "\\| Driver: pg\n" + stamp + "\\| Platform: x64\n")))
        << debugText;
    EXPECT_EQ(modeOf(elsewhere / "kvx_debug.log"), 0600u);

    // This month's English abbreviation, not a translated one.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    EXPECT_EQ(readFile(inst.logPath()).substr(0, 3), months[tm.tm_mon]);

    // Without -D nothing is written there.
    TempDir quiet;
    opts.cwd = quiet.path();
    r = inst.run({"-edition", "unicode", "-target", target.path()}, opts);
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(exists(quiet / "kvx_debug.log"));
}

// Neither log is written through a link that stands in its place (root
// running -D in a folder others may write, say), nor waits on a named pipe;
// the deployment goes on and its result stays.
TEST(Logs, NoLogWrittenThroughALink) {
    struct Case {
        const char* name;
        std::function<void(const std::string& log, const std::string& victim)> plant;
    };
    const std::vector<Case> cases = {
        {"a link", [](const std::string& log, const std::string& victim) { symlink(victim.c_str(), log.c_str()); }},
        {"a dangling link",
         [](const std::string& log, const std::string& victim) { symlink((victim + ".new").c_str(), log.c_str()); }},
        {"a hard link", [](const std::string& log, const std::string& victim) { link(victim.c_str(), log.c_str()); }},
        {"a named pipe", [](const std::string& log, const std::string&) { mkfifo(log.c_str(), 0666); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install inst;
        TempDir cwd, target, elsewhere;
        writeFile(elsewhere / "victim", "root's own\n", 0600);
        writeFile(elsewhere / "kit.log", "", 0600);
        c.plant(cwd / "kvx_debug.log", elsewhere / "victim");
        // The deployment log's own cases: EveryDeploymentIsLoggedOrSaysWhyNot.
        c.plant(inst.logPath(), elsewhere / "kit.log");
        auto planted = snapshot(cwd.path());
        RunOptions opts;
        opts.cwd = cwd.path();
        opts.timeoutSeconds = 10;
        Result r = inst.run({"-D", "-edition", "unicode", "-target", target.path()}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Deployment Ready\n");
        EXPECT_EQ(readFile(target / "kvx_pg.so"), "driver\n");
        EXPECT_EQ(readFile(elsewhere / "victim"), "root's own\n");
        EXPECT_FALSE(exists(elsewhere / "victim.new"));
        EXPECT_EQ(snapshot(cwd.path()), planted);
    }
}

// A deployment log that cannot be written keeps the deployment, and the
// user is told that it was not logged and why; one with a second name (a
// backup that hard-links unchanged files) takes the entry: only who may
// write the kit's folder can give it one there, unless that folder is
// sticky, where others may put names too.
TEST(Logs, EveryDeploymentIsLoggedOrSaysWhyNot) {
    struct Case {
        const char* name;
        // Prepares the log; false: not possible here.
        std::function<bool(const Install&, const std::string& elsewhere)> plant;
        std::string why;  // "" when the entry is written
        std::map<std::string, std::string> env;
    };
    const std::string log = "{L}";
    const std::vector<Case> cases = {
        {"a second name", [](const Install& inst, const std::string& elsewhere) {
             writeFile(elsewhere + "/backup.log", "Jan  1 00:00:00\n an entry before\n", 0600);
             return link((elsewhere + "/backup.log").c_str(), inst.logPath().c_str()) == 0;
         }, "", {}},
        {"a second name in a sticky kit folder", [](const Install& inst, const std::string& elsewhere) {
             writeFile(elsewhere + "/backup.log", "", 0600);
             chmod(inst.root().c_str(), 01777);
             return link((elsewhere + "/backup.log").c_str(), inst.logPath().c_str()) == 0;
         }, "open {L}: the file has another name, in a folder others may write", {}},
        {"a link", [](const Install& inst, const std::string& elsewhere) {
             writeFile(elsewhere + "/other", "", 0600);
             return symlink((elsewhere + "/other").c_str(), inst.logPath().c_str()) == 0;
         }, "open {L}: a link, not followed", {}},
        {"a named pipe", [](const Install& inst, const std::string&) {
             return mkfifo(inst.logPath().c_str(), 0600) == 0;
         }, "open {L}: not a regular file", {}},
        {"a folder", [](const Install& inst, const std::string&) {
             makeDirs(inst.logPath());
             return true;
         }, "open {L}: is a directory", {}},
        {"an immutable file", [](const Install& inst, const std::string&) {
             writeFile(inst.logPath(), "", 0600);
             return geteuid() == 0 && setImmutable(inst.logPath(), true);
         }, "open {L}: operation not permitted", {}},
        {"a full disk", [](const Install&, const std::string&) { return true; },
         "write {L}: no space left on device",
         {{"KVXTEST_FAIL_WRITE", std::to_string(ENOSPC) + ":*/kvx_deployment.log"},
          {"LD_PRELOAD", KVXDEPLOY_FAIL_SHIM}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install inst;
        TempDir target, elsewhere;
        if (!c.plant(inst, elsewhere.path())) {
            std::cout << "skipped (" << c.name << "): not possible here\n";
            continue;
        }
        auto beside = snapshot(elsewhere.path());
        RunOptions opts;
        opts.env = c.env;
        opts.timeoutSeconds = 10;
        Result r = inst.run({"-edition", "unicode", "-target", target.path()}, opts);
        setImmutable(inst.logPath(), false);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Deployment Ready\n");
        EXPECT_EQ(readFile(target / "kvx_pg.so"), "driver\n");
        if (c.why.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(readFile(inst.logPath()).find("an entry before\n"), std::string::npos);
            EXPECT_NE(readFile(inst.logPath()).find("NEW DEPLOY"), std::string::npos);
        } else {
            EXPECT_EQ(r.err,
                      "WARNING: the deployment was not logged: " + replaceAll(c.why, log, inst.logPath()) + "\n");
            EXPECT_EQ(snapshot(elsewhere.path()), beside);
        }
    }
}

// In a sticky folder others may write, -D appends to no other user's
// kvx_debug.log, as the kernel's protected_regular would refuse it; its own
// it goes on appending to.
TEST(Logs, DebugLogOfAnotherUserInAStickyFolder) {
    std::optional<User> nobody = unprivilegedUser();
    if (geteuid() != 0 || !nobody || nobody->uid == 0) GTEST_SKIP() << "needs root and another user";
    Install inst;
    TempDir shared, target;
    chmod(shared.path().c_str(), 01777);
    writeFile(shared / "kvx_debug.log", "nobody's own\n", 0666);
    lchown((shared / "kvx_debug.log").c_str(), nobody->uid, nobody->gid);
    RunOptions opts;
    opts.cwd = shared.path();
    Result r = inst.run({"-D", "-edition", "unicode", "-target", target.path()}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(shared / "kvx_debug.log"), "nobody's own\n");

    lchown((shared / "kvx_debug.log").c_str(), 0, 0);
    r = inst.run({"-D", "-edition", "unicode", "-target", target.path()}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile(shared / "kvx_debug.log").find("| Driver: pg\n"), std::string::npos);
}

TEST(Logs, UnwritableDeploymentLogKeepsTheResult) {
    Install inst;
    TempDir target;
    // A folder in place of the log file: every write to it fails.
    makeDirs(inst.logPath());
    Result r = inst.run({"-edition", "unicode", "-target", target.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Deployment Ready\n");
    EXPECT_EQ(readFile(target / "kvx_pg.so"), "driver\n");
}

}  // namespace
