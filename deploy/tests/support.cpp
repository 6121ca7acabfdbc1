/*
 * Test helpers that run the deploy program as a child process and inspect the folders it works on.
 * runProcess forks and execs a command with optional prefix, input, working folder, environment
 * and time limit, and collects its standard output, standard error and exit status. TempDir owns a
 * fresh folder that it removes on destruction. Install uses one to hold a copy of the program
 * beside a files/x64/unicode source folder, and runs it through runProcess. snapshot and
 * temporaries describe a tree for before-and-after checks, and unprivilegedUser with giveTo let a
 * root test run the program as nobody on a tree that user owns.
 */
#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvxtest {

namespace fs = std::filesystem;

Result runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    // The prefix goes first, so with a setpriv prefix execvp starts setpriv, which gets the tool's
    // own argv as its tail.
    std::vector<std::string> full = opts.prefix;
    full.insert(full.end(), argv.begin(), argv.end());
    int in[2], out[2], err[2];
    // The pipes are close-on-exec, and dup2 gives descriptors 0, 1 and 2 without that flag, so
    // exec keeps only those three and closes every original pipe end; no stray write end in the
    // child can keep the parent's reads from reaching end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Exit code 126 marks a failed chdir and 127 a failed exec; the parent reports both like
        // any other exit status.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        // The variables are overwritten or added only in the child's environment, after the fork,
        // so the test process keeps its own.
        for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // SIGPIPE is ignored for the whole test process, so writing input to a child that has already
    // exited or closed its standard input fails with an error instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    if (!opts.input.empty() && write(in[1], opts.input.data(), opts.input.size()) < 0) {
    }
    // Closing the write end gives the child end of file on standard input once it has read the
    // input.
    close(in[1]);

    Result r;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    // time() counts whole seconds, so the limit holds to within a second; with 30 seconds the
    // first poll waits at most 30000 ms and later polls wait for what is left.
    time_t deadline = time(nullptr) + opts.timeoutSeconds;
    int open = 2;
    bool killed = false;
    while (open > 0) {
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A poll that times out returns 0 with no revents set, and the loop goes back to the
        // deadline check; only an error other than EINTR ends the loop early.
        if (poll(fds, 2, left * 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and
            // retires the stream; a retired entry has fd -1, which poll also skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // Both end of file (0) and a read error (-1) close the stream and count it off, so
                // the loop ends when both streams are done.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a kill or a poll failure, the read ends still open are closed here.
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // waitpid blocks until the child ends, which after SIGKILL is prompt, and reaps it so no
    // zombie stays.
    waitpid(pid, &status, 0);
    // A killed run or one ended by a signal gives -1; otherwise the exit code, including 126 and
    // 127 from the child's setup.
    r.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template lives in a writable
    // std::string.
    std::string tmpl = (fs::temp_directory_path() / "kvxdeploy-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Readable by all: some tests run the program as another user.
    chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
    // Missing parent folders are created first, with default modes.
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        // The stream state covers both a failed open and a failed write.
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    // The mode is set after the stream is closed, so a newly created file can be given a read-only
    // mode and still be written, and the mode does not depend on the umask.
    chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives the stream no characters, so the result is empty.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path, unsigned mode) {
    fs::create_directories(path);
    // Only the last folder gets the mode; any parents created on the way keep the default mode.
    chmod(path.c_str(), mode);
}

Install::Install(bool withDriverFile) {
    // The constructor body runs after dir_ has made the fresh folder, so the copy never finds a
    // file already there.
    fs::copy_file(KVXDEPLOY_PATH, exe());
    chmod(exe().c_str(), 0755);
    makeDirs(source());
    // makeDirs sets the mode only on the unicode folder, so the two folders above it get 0755
    // here.
    chmod((root() + "/files").c_str(), 0755);
    chmod((root() + "/files/x64").c_str(), 0755);
    if (withDriverFile) writeFile(source() + "/" + kDriverFile, "driver\n", 0644);
}

Result Install::run(const std::vector<std::string>& args, const RunOptions& opts) const {
    std::vector<std::string> argv{exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, opts);
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into symlinked folders, so a link is recorded as the link
    // itself.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        struct stat st;
        // An entry that vanished between listing and lstat is left out.
        if (lstat(path.c_str(), &st) != 0) continue;
        // st_mode holds both type and permission bits, so a change to either alters the
        // description.
        std::string desc = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) desc += readFile(path);
        else if (S_ISLNK(st.st_mode)) desc += fs::read_symlink(path).string();
        // Keys are relative to root, so snapshots of one tree taken at two moments compare equal
        // only if every entry matches.
        out[fs::relative(path, root).string()] = desc;
    }
    return out;
}

// O_NOFOLLOW makes a symlink fail to open, so a link gives false.
bool setFlag(const std::string& path, int flag, bool on) {
    // Never waiting on a named pipe in the place.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // When reading the flags fails, the && skips the set call and the result is false.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // With on, the bit is ORed in; otherwise it is masked out; the other flags are written back
    // unchanged.
    flags = on ? flags | flag : flags & ~flag;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

bool setImmutable(const std::string& path, bool on) { return setFlag(path, FS_IMMUTABLE_FL, on); }

std::vector<std::string> temporaries(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& [rel, desc] : snapshot(root)) {
        auto slash = rel.rfind('/');
        // Only the last path component is checked for the 11-character prefix, so
        // "a/b/.kvxdeploy-lock" matches and "a/.kvxdeploy-dir/x" adds only its folder.
        if (rel.compare(slash == std::string::npos ? 0 : slash + 1, 11, ".kvxdeploy-") == 0) out.push_back(rel);
    }
    return out;
}

std::optional<User> unprivilegedUser() {
    // A user that is not root needs no prefix and owns what the test creates.
    if (geteuid() != 0) return User{{}, geteuid(), getegid()};
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    if (!pw || !gr) return std::nullopt;
    // setpriv switches both real and effective ids to nobody and nogroup and drops the
    // supplementary groups before running the command.
    User nobody{{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"}, pw->pw_uid, gr->gr_gid};
    RunOptions opts;
    opts.prefix = nobody.prefix;
    // A trial run of true shows that setpriv exists and that dropping rights works here; otherwise
    // there is no user to offer.
    if (runProcess({"true"}, opts).status != 0) return std::nullopt;
    return nobody;
}

void giveTo(const std::string& path, const User& user) {
    // The current user already owns the tree, so nothing changes.
    if (user.uid == geteuid()) return;
    if (lchown(path.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown " + path);
    // symlink_status keeps a link to a folder from being descended; lchown changes a link's own
    // owner, never its target's.
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& e : fs::recursive_directory_iterator(path))
        if (lchown(e.path().c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown " + e.path().string());
}

}  // namespace kvxtest
