#include "copy_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kvxdeploy {

std::function<void(CopyStep, const std::string&)> copyStepHook;

namespace {

void step(CopyStep s, const std::string& rel) {
    if (copyStepHook) copyStepHook(s, rel);
}

Error fail(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + errnoText(err);
}

using FileId = std::pair<dev_t, ino_t>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr const char* kTempStart = ".kvxdeploy-";
constexpr size_t kTempStartLength = 11;
// A run's temporaries are ".kvxdeploy-<id>-<n>" with an id of 16 hex
// digits that no other run has, and in each folder that holds them the run
// holds the lock ".kvxdeploy-<id>-lock" (flock) until it ends.
constexpr size_t kRunIdLength = 16;
constexpr const char* kLockName = "lock";
// The lock a run holds on the target folder for its whole run, so that a
// second deployment into the same target waits for the first to end (at
// most kTargetWait) instead of mixing its files with the first one's.
constexpr const char* kTargetLockName = ".kvxdeploy-target-lock";
constexpr int kTargetWaitMs = 5000;

std::string newRunId() {
    unsigned char bytes[kRunIdLength / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No random source: the time and the process still tell runs apart
        // on one host.
        uint64_t v = static_cast<uint64_t>(std::time(nullptr)) << 32 ^ static_cast<uint64_t>(::getpid()) ^
                     static_cast<uint64_t>(::clock()) << 16;
        std::memcpy(bytes, &v, sizeof bytes);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The run id of a temporary or lock of this tool's naming; none for other names.
std::optional<std::string> runIdOf(const std::string& name) {
    if (name.compare(0, kTempStartLength, kTempStart) != 0) return std::nullopt;
    std::string id = name.substr(kTempStartLength, kRunIdLength);
    size_t dash = kTempStartLength + kRunIdLength;
    if (id.size() != kRunIdLength || name.size() <= dash + 1 || name[dash] != '-') return std::nullopt;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    std::string rest = name.substr(dash + 1);
    if (rest != kLockName && !allDigits(rest)) return std::nullopt;
    return id;
}

// The start of a process in clock ticks after boot, as the /proc mounted
// here tells it; empty when it cannot.
std::string startTimeOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may hold blanks; the fields after it
    // count from the state, the third field.
    auto close = text.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return "";
}

// What a run writes into its lock files: the host, the boot, the process-id
// namespace, the process id and its start, so that where flock answers
// nothing (ENOLCK) a run of this host and namespace can still tell whether
// the run that wrote it is gone. A run elsewhere (another host on the same
// NFS mount, another container) is never judged: what it left stays until
// a run that can lock the folder or see that run's processes comes.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string ownRecord() {
    // Made again in a child of a process that made it (the tests fork).
    static std::string record;
    static pid_t madeBy = 0;
    if (madeBy == ::getpid()) return record;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    char ns[64] = {};
    ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    ns[n > 0 ? n : 0] = '\0';
    std::string pid = std::to_string(::getpid());
    record = "host=" + std::string(host) + " boot=" + firstLine("/proc/sys/kernel/random/boot_id") + " pidns=" + ns +
             " pid=" + pid + " start=" + startTimeOf(pid) + "\n";
    madeBy = ::getpid();
    return record;
}

std::map<std::string, std::string> recordFields(const std::string& record) {
    std::map<std::string, std::string> fields;
    std::istringstream in(record);
    for (std::string word; in >> word;) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

enum class RunState { Live, Gone, Unknown };

// Whether the run that wrote a lock record is gone: only a run of this
// host, boot and process-id namespace is judged, by its process and that
// process's start (a later process may have its id).
RunState runStateOf(const std::string& record) {
    auto theirs = recordFields(record);
    auto mine = recordFields(ownRecord());
    for (const char* key : {"host", "boot", "pidns"})
        if (theirs[key].empty() || theirs[key] != mine[key]) return RunState::Unknown;
    const std::string& pid = theirs["pid"];
    if (!allDigits(pid) || pid.size() > 9 || theirs["start"].empty()) return RunState::Unknown;
    pid_t id = static_cast<pid_t>(std::stol(pid));
    if (id <= 0) return RunState::Unknown;
    if (::kill(id, 0) != 0 && errno == ESRCH) return RunState::Gone;
    std::string start = startTimeOf(pid);
    if (start.empty()) return ::kill(id, 0) != 0 && errno == ESRCH ? RunState::Gone : RunState::Unknown;
    return start == theirs["start"] ? RunState::Live : RunState::Gone;
}

// The record a lock file holds (its first 4 KiB).
std::string readRecord(int fd) {
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool writeRecord(int fd) {
    const std::string& record = ownRecord();
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}

bool sameFile(int fd, int dir, const std::string& name) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True for a temporary named by earlier versions of the tool, which held no
// lock: ".kvxdeploy-<pid>-<start>-<n>" or ".kvxdeploy-<pid>-<n>", where no
// process of that id and start runs here. Those versions are judged as they
// judged each other.
bool leftOverByEndedEarlierRun(const std::string& name) {
    if (name.compare(0, kTempStartLength, kTempStart) != 0) return false;
    std::vector<std::string> parts;
    std::stringstream rest(name.substr(kTempStartLength));
    for (std::string part; std::getline(rest, part, '-');) parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 3 || !std::all_of(parts.begin(), parts.end(), allDigits)) return false;
    if (parts[0].size() > 9) return false;
    pid_t pid = static_cast<pid_t>(std::stol(parts[0]));
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (parts.size() == 2) return false;  // no start time to tell a later process of that id
    std::string start = startTimeOf(parts[0]);
    return !start.empty() && start != parts[1];
}

// Opens a folder below `dirFd` without following a link in its place; a
// folder the user may write but not read is opened for reference only.
int openFolder(int dirFd, const std::string& name) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// chmod of an open folder; a reference-only descriptor goes through /proc,
// which names the same folder.
int setMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

// The path of an open folder as the kernel names it, for messages; the
// fallback where /proc cannot tell.
std::string folderName(int fd, const std::string& fallback) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 && n < static_cast<ssize_t>(sizeof buf) && buf[0] == '/' ? std::string(buf, size_t(n)) : fallback;
}

// True when a chmod of a folder by this process keeps its set-group-id bit:
// the kernel clears it for a caller outside the folder's group that lacks
// CAP_FSETID over it. Only root of the first user namespace is known to
// have that right over every group; other holders of it are taken not to.
bool chmodKeepsSetGid(const struct stat& st) {
    if (!(st.st_mode & S_ISGID) || st.st_gid == ::getegid()) return true;
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n && std::count(groups.begin(), groups.end(), st.st_gid)) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0 || !(caps[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))))
        return false;
    std::ifstream map("/proc/self/gid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    return map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295UL;
}

// One entry of the source, with the state of its destination.
struct Entry {
    std::string rel;   // path below the source folder
    std::string name;  // its last element
    int parent = -1;   // index of the folder that holds it; -1 for the top
    mode_t type = 0;
    mode_t perm = 0;
    std::string linkTarget;
    // Destination: a folder that the copy makes (nothing below it exists
    // yet); a link that the folder takes the place of; an existing folder of
    // the user's whose owner write right is lent for the copy.
    bool fresh = false;
    bool replacesLink = false;
    bool lendWrite = false;
    mode_t oldMode = 0;
    // An existing folder of another mode that keeps its own: a change by
    // this user would clear its set-group-id bit.
    bool keepMode = false;
    Fd dir;  // a folder's destination, once opened or made
};

// Lists the source below `root` (folders before their contents, names in
// order), links not followed; folders are noted by device and inode.
Error listTree(const std::string& root, const std::string& rel, int parent, std::vector<Entry>& out,
               std::set<FileId>& folders) {
    std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return fail("open", dirPath, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail("readdir", dirPath, err);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Entry e;
        e.rel = rel.empty() ? name : rel + "/" + name;
        e.name = name;
        e.parent = parent;
        std::string src = root + "/" + e.rel;
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) return fail("lstat", src, errno);
        e.type = st.st_mode & S_IFMT;
        e.perm = st.st_mode & 0777;
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
            ssize_t n;
            for (;;) {
                n = ::readlink(src.c_str(), buf.data(), buf.size());
                if (n < 0) return fail("readlink", src, errno);
                if (static_cast<size_t>(n) < buf.size()) break;
                buf.resize(buf.size() * 2);
            }
            e.linkTarget.assign(buf.data(), static_cast<size_t>(n));
        } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            continue;  // named pipes, sockets and devices are not files to deploy
        }
        out.push_back(std::move(e));
        if (S_ISDIR(st.st_mode)) {
            folders.insert({st.st_dev, st.st_ino});
            std::string sub = out.back().rel;
            if (Error err2 = listTree(root, sub, static_cast<int>(out.size()) - 1, out, folders)) return err2;
        }
    }
    return std::nullopt;
}

Error copyData(int in, int out, const std::string& from, const std::string& to) {
    // copy_file_range lets the kernel move the data (or share extents);
    // plain read/write covers file systems that refuse it.
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return std::nullopt;
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM) {
                kernelCopy = false;
                continue;
            }
            return fail("copy", to, errno);
        }
        static thread_local std::vector<char> buf(1 << 20);
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read", from, errno);
        }
        if (n == 0) return std::nullopt;
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail("write", to, errno);
            }
            done += static_cast<size_t>(w);
        }
    }
}

// The copy of one source folder into one target folder. Every change in
// the target is made relative to a folder descriptor opened without
// following links, so a folder swapped for a link during the copy never
// leads it elsewhere, and names stay short whatever the target's path.
class Copy {
public:
    Copy(std::string from, std::string to)
        : from_(std::move(from)), to_(std::move(to)), prefix_(kTempStart + newRunId() + "-") {}
    ~Copy() {
        (void)rollBack();
        releaseTarget();
    }

    Error run(CopyReport& report);

private:
    // A new file or link written aside, and what its rename into place did.
    struct Temp {
        size_t entry;
        std::string name;  // the temporary, in the entry's folder
        enum { Written, Placed, Exchanged, SetAside } state = Written;
        std::string aside;  // SetAside: where the old one went
    };
    // This run's lock in a folder it writes temporaries into.
    struct Lock {
        Fd fd;
        std::string folder;  // the folder's path, for messages
    };
    // What a take-back could not undo.
    struct Undone {
        std::vector<std::string> failures;
        bool changed = false;  // the target is not as it was (more than temporaries left)
    };

    std::string dst(const Entry& e) const { return to_ + "/" + e.rel; }
    int folderOf(const Entry& e) const { return e.parent < 0 ? top_.get() : entries_[e.parent].dir.get(); }
    std::string folderPath(const Entry& e) const { return e.parent < 0 ? to_ : dst(entries_[e.parent]); }
    std::string tempName() { return prefix_ + std::to_string(++counter_); }
    std::string lockName() const { return prefix_ + kLockName; }

    Error steps();
    Error checkTarget();
    Error lockTarget();
    Error takeTargetLock(bool* busy);
    bool takeTreeLocks();
    void releaseTarget();
    Error checkWritable(int fd, const std::string& path, Entry* lendTo);
    Error checkReplaceable(const Entry& e, const struct statx& old, const char* op);
    void removeLeftovers(int fd);
    Error lockFolder(const Entry& e);
    Error makeFolder(Entry& e);
    Error writeFile(const Entry& e);
    Error writeLink(const Entry& e);
    Error place(Temp& t);
    Error placeAll();
    void releaseLocks(Undone* undone);
    Undone rollBack();

    std::string from_, to_;
    std::vector<Entry> entries_;
    std::set<FileId> sourceFolders_;
    Fd top_;
    struct stat topStat_{};
    Fd targetLock_;             // held (flock) or, where the target has no locks, ours by its record
    std::string holderRecord_;  // the record of the run that holds the target, while waiting for it
    std::vector<Fd> treeLocks_;  // the target folder (exclusive) and the folders above it (shared), held
    bool nestedBusy_ = false;    // the last wait was for a run into a folder around or inside the target
    std::string prefix_;  // of this run's temporaries
    unsigned long counter_ = 0;
    std::vector<Temp> temps_;
    std::map<int, Lock> locks_;                                 // by the folder's descriptor
    std::vector<std::pair<std::string, int>> unlocked_;         // folders whose lock is not held, and why
    std::vector<std::pair<std::string, int>> untakenTreeLocks_;  // folders of the tree locks not held, and why
    std::vector<std::string> keptModes_;                        // folders that keep their mode, told
    bool placed_ = false;                                       // every new file is in place
    std::vector<size_t> made_;                                  // folders made
    std::vector<size_t> lent_;                                  // folders whose mode was lent
    std::vector<std::pair<size_t, std::string>> removedLinks_;  // entry, link target
};

// A folder the copy writes into: the user's right to do so, or lent by the
// copy when the folder is the user's own (it gets the source's mode anyway).
Error Copy::checkWritable(int fd, const std::string& path, Entry* lendTo) {
    // An append-only folder takes new names but gives none up: neither the
    // renames into place nor the removal of a temporary would go through.
    struct statx sx;
    const uint64_t locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 && (sx.stx_attributes & sx.stx_attributes_mask & locked))
        return fail("write", path, EPERM);
    if (::faccessat(fd, ".", W_OK | X_OK, 0) == 0) return std::nullopt;
    int err = errno;
    struct stat st;
    if (lendTo && (err == EACCES || err == EPERM) && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        // An immutable folder stays unwritable whatever its mode, and one
        // whose set-group-id bit the loan would clear is not lent.
        if (err == EPERM || !chmodKeepsSetGid(st)) return fail("write", path, err);
        lendTo->lendWrite = true;
        lendTo->oldMode = st.st_mode & 07777;
        return std::nullopt;
    }
    return fail("write", path, err);
}

// What stands at a destination and is replaced or removed: the rename or
// removal would be refused for an immutable or append-only entry, or in a
// folder with the sticky bit for an entry that neither the user nor the
// folder's owner owns.
Error Copy::checkReplaceable(const Entry& e, const struct statx& old, const char* op) {
    const uint64_t locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (old.stx_attributes & old.stx_attributes_mask & locked) return fail(op, dst(e), EPERM);
    struct stat folder;
    if (::fstat(folderOf(e), &folder) != 0) return fail("stat", dst(e), errno);
    uid_t me = ::geteuid();
    if ((folder.st_mode & S_ISVTX) && me != 0 && old.stx_uid != me && folder.st_uid != me)
        return fail(op, dst(e), EPERM);
    return std::nullopt;
}

// Looks at every destination before anything is changed, and opens the
// folders that exist.
Error Copy::checkTarget() {
    if (::stat(to_.c_str(), &topStat_) != 0) return fail("stat", to_, errno);
    if (!S_ISDIR(topStat_.st_mode)) return std::string("target path is not a folder");
    // The target as the user named it, links in its path included.
    top_ = Fd(::open(to_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top_.get() < 0 && errno == EACCES) top_ = Fd(::open(to_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top_.get() < 0) return fail("open", to_, errno);
    if (::fstat(top_.get(), &topStat_) != 0) return fail("stat", to_, errno);
    if (sourceFolders_.count({topStat_.st_dev, topStat_.st_ino})) return std::string(kInsideToolFiles);
    if (entries_.empty()) return std::nullopt;
    if (Error e = checkWritable(top_.get(), to_, nullptr)) return e;
    // Held before anything in the target is looked at: what another run
    // changes meanwhile would make the checks below stale.
    if (Error e = lockTarget()) return e;
    for (Entry& e : entries_) {
        if (e.parent >= 0 && entries_[e.parent].fresh) {
            // Below a folder the copy makes: nothing there yet to look at,
            // and a look through a link it replaces would leave the target.
            e.fresh = S_ISDIR(e.type);
            continue;
        }
        struct statx old;
        if (::statx(folderOf(e), e.name.c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &old) != 0) {
            if (errno != ENOENT) return fail("stat", dst(e), errno);
            e.fresh = S_ISDIR(e.type);
            continue;
        }
        if (!S_ISDIR(e.type)) {
            if (S_ISDIR(old.stx_mode)) return dst(e) + ": is a folder";
            if (Error err = checkReplaceable(e, old, "rename")) return err;
            continue;  // replaced by a rename, whatever it is
        }
        if (S_ISLNK(old.stx_mode)) {
            if (Error err = checkReplaceable(e, old, "remove")) return err;
            e.fresh = true;
            e.replacesLink = true;
            continue;
        }
        if (!S_ISDIR(old.stx_mode)) return dst(e) + ": not a folder";
        e.dir = Fd(openFolder(folderOf(e), e.name));
        if (e.dir.get() < 0) return fail("open", dst(e), errno);
        struct stat dt;
        if (::fstat(e.dir.get(), &dt) != 0) return fail("stat", dst(e), errno);
        if (sourceFolders_.count({dt.st_dev, dt.st_ino})) return std::string(kInsideToolFiles);
        if (Error err = checkWritable(e.dir.get(), dst(e), &e)) return err;
        // A folder of another mode takes the source's at the end: asked now
        // with the mode it has, which changes nothing, since who may change
        // it (its owner, root over an owner its namespace maps, a server's
        // rules over NFS) is only told by the system. Where any chmod would
        // clear its set-group-id bit, it keeps its mode and is not asked.
        if ((dt.st_mode & 0777) == e.perm) continue;
        if (!chmodKeepsSetGid(dt)) {
            e.keepMode = true;
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(dt.st_mode & 07777));
            keptModes_.push_back("chmod " + dst(e) + ": left at " + mode +
                                 ", since a change would clear its set-group-id bit");
        } else if (setMode(e.dir.get(), dt.st_mode & 07777) != 0) {
            return fail("chmod", dst(e), errno);
        }
    }
    return std::nullopt;
}

// Removes the temporaries that runs of the tool which ended before their
// end (killed, say) left in a folder: those whose lock no run holds, also
// where its process id names a live process here (another pid namespace,
// another host over NFS has its own). Best effort: what cannot be removed
// or judged stays for a later run and does not stop this one.
void Copy::removeLeftovers(int fd) {
    int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::map<std::string, std::vector<std::string>> byRun;
    std::vector<std::string> earlier;
    while (dirent* ent = ::readdir(dir)) {
        if (ent->d_type == DT_DIR) continue;
        std::string name = ent->d_name;
        if (auto id = runIdOf(name)) byRun[*id].push_back(name);
        else if (leftOverByEndedEarlierRun(name)) earlier.push_back(name);
    }
    ::closedir(dir);
    for (const auto& [id, names] : byRun) {
        std::string lock = kTempStart + id + "-" + kLockName;
        if (lock == lockName()) continue;  // this run's own
        Fd held(::openat(fd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (held.get() < 0 && errno != ENOENT) continue;  // cannot tell
        if (held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            // Held: its run goes on. Where the folder has no locks, the
            // record tells a run of this host that is gone.
            if (errno == EWOULDBLOCK || errno == EINTR) continue;
            if (runStateOf(readRecord(held.get())) != RunState::Gone) continue;
        }
        // Its temporaries first, its lock (held now by this run) last.
        for (const std::string& name : names)
            if (name != lock) (void)::unlinkat(fd, name.c_str(), 0);
        if (held.get() >= 0) (void)::unlinkat(fd, lock.c_str(), 0);
    }
    for (const std::string& name : earlier) (void)::unlinkat(fd, name.c_str(), 0);  // never a folder
}

// Takes this run's lock in an entry's folder before its first temporary
// there. Where the folder's file system has no locks (flock answers ENOLCK
// on an NFS mount whose lock manager is away), the lock file stays unheld
// for the run: another run cannot take it either and so leaves this run's
// temporaries alone, as long as they are there. The lock file is this
// run's by its name: whatever fails, it does not outlive the run.
Error Copy::lockFolder(const Entry& e) {
    int dir = folderOf(e);
    if (locks_.count(dir)) return std::nullopt;
    std::string name = lockName();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            struct timespec pause{0, 10'000'000L * attempt};
            ::nanosleep(&pause, nullptr);
        }
        Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno == EEXIST) {
            (void)::unlinkat(dir, name.c_str(), 0);  // this run's name: left by an attempt before
            continue;
        }
        if (fd.get() < 0) return fail("open", folderPath(e) + "/" + name, errno);
        if (!writeRecord(fd.get())) return fail("write", folderPath(e) + "/" + name, errno);
        int lockErr = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // Another run may have found it before it was held and taken it for
        // a dead run's: that one holds it now and removes it, or has done
        // so; held, it must still bear the name.
        struct stat mine, named;
        if (lockErr != EWOULDBLOCK && ::fstat(fd.get(), &mine) == 0 &&
            ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            if (lockErr != 0) unlocked_.push_back({folderPath(e), lockErr});
            locks_[dir] = Lock{std::move(fd), folderPath(e)};
            return std::nullopt;
        }
        (void)::unlinkat(dir, name.c_str(), 0);
    }
    return fail("lock", folderPath(e) + "/" + name, EBUSY);
}

// One attempt at the target's lock: the lock file is made whole (with this
// run's record, through a second name) or opened, then locked. *busy when
// another run holds it. Where the file system answers flock with ENOLCK,
// the file's being there is the lock, and a file whose run is gone (told
// by its record, on this host) is taken away first.
Error Copy::takeTargetLock(bool* busy) {
    *busy = false;
    const int dir = top_.get();
    const std::string path = to_ + "/" + kTargetLockName;
    const std::string mineName = tempName();
    Fd mine(::openat(dir, mineName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mine.get() < 0) return fail("open", to_ + "/" + mineName, errno);
    const bool written = writeRecord(mine.get());
    const int writeErr = errno;
    bool made = written && ::linkat(dir, mineName.c_str(), dir, kTargetLockName, 0) == 0;
    const int linkErr = errno;
    (void)::unlinkat(dir, mineName.c_str(), 0);
    if (!written) return fail("write", path, writeErr);
    if (!made && linkErr != EEXIST) {
        // A file system without second names (vfat, some SMB mounts): made
        // in place, its record written at once.
        mine = Fd(::openat(dir, kTargetLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (mine.get() < 0 && errno != EEXIST) return fail("open", path, errno);
        made = mine.get() >= 0;
        if (made && !writeRecord(mine.get())) {
            const int err = errno;
            (void)::unlinkat(dir, kTargetLockName, 0);
            return fail("write", path, err);
        }
    }
    Fd fd = made ? std::move(mine)
                 : Fd(::openat(dir, kTargetLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {  // gone meanwhile: try again
            *busy = true;
            return std::nullopt;
        }
        return fail("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return fail("open", path, EINVAL);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // Held; but the run before may have removed it from the folder
        // while this one waited for it.
        if (!sameFile(fd.get(), dir, kTargetLockName)) {
            *busy = true;
            return std::nullopt;
        }
        if (!made && !writeRecord(fd.get())) return fail("write", path, errno);
        targetLock_ = std::move(fd);
        return std::nullopt;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
        holderRecord_ = readRecord(fd.get());
        *busy = true;
        return std::nullopt;
    }
    // No locks here: the file made by this run is its lock; one found is
    // another run's until its record says that run is gone.
    if (made) {
        targetLock_ = std::move(fd);
        return std::nullopt;
    }
    holderRecord_ = readRecord(fd.get());
    *busy = true;
    if (runStateOf(holderRecord_) == RunState::Gone && sameFile(fd.get(), dir, kTargetLockName)) {
        // Moved aside under this run's name and removed only when it is the
        // very file judged; another run's new lock moved by a race goes back.
        const std::string aside = tempName();
        if (::renameat(dir, kTargetLockName, dir, aside.c_str()) == 0) {
            if (sameFile(fd.get(), dir, aside)) (void)::unlinkat(dir, aside.c_str(), 0);
            else (void)::renameat2(dir, aside.c_str(), dir, kTargetLockName, RENAME_NOREPLACE);
        }
    }
    return std::nullopt;
}

// Locks (flock) on the target folder itself, exclusive, and on every folder
// above it up to the root, shared; false when a run into a folder inside
// the target (holding it shared) or around it (holding it exclusive) holds
// one, and then none is kept. Runs into folders side by side share the
// folders above them. The locks are on the folders, not on files in them:
// nothing is written there (the folders above are seldom the user's), and
// nothing outlives the run, killed or not. A folder that cannot be opened
// for reading or locked (no right to read it, a file system without locks
// on folders) is passed over and noted: the run is then not kept apart
// from a run into a folder around or inside the target, and says so.
bool Copy::takeTreeLocks() {
    untakenTreeLocks_.clear();
    Fd at(::openat(top_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int mode = LOCK_EX; at.get() >= 0; mode = LOCK_SH) {
        const std::string path = mode == LOCK_EX ? to_ : folderName(at.get(), "a folder above " + to_);
        Fd folder(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) {
            untakenTreeLocks_.push_back({path, errno});
        } else if (::flock(folder.get(), mode | LOCK_NB) == 0) {
            treeLocks_.push_back(std::move(folder));
        } else if (errno == EWOULDBLOCK) {
            treeLocks_.clear();
            untakenTreeLocks_.clear();
            return false;
        } else {
            untakenTreeLocks_.push_back({path, errno});
        }
        Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat here, above;
        if (up.get() < 0 || ::fstat(at.get(), &here) != 0 || ::fstat(up.get(), &above) != 0 ||
            (here.st_dev == above.st_dev && here.st_ino == above.st_ino))
            break;  // the root
        at = std::move(up);
    }
    return true;
}

// Waits for the target while another run holds it, or a folder around or
// inside it, at most kTargetWaitMs.
Error Copy::lockTarget() {
    for (int waited = 0;; waited += 50) {
        bool busy = false;
        if (Error err = takeTargetLock(&busy)) return err;
        if (!busy) {
            nestedBusy_ = !takeTreeLocks();
            if (!nestedBusy_) return std::nullopt;
            releaseTarget();
        }
        if (waited >= kTargetWaitMs) break;
        struct timespec pause{0, 50'000'000L};
        ::nanosleep(&pause, nullptr);
    }
    // Such a run's locks end with it: there is nothing to remove.
    if (nestedBusy_) return std::string(kTargetBusy) + ": " + to_ + " (into a folder around or inside it)";
    auto holder = recordFields(holderRecord_);
    std::string who;
    if (!holder["pid"].empty()) who = " (process " + holder["pid"] + " on " + (holder["host"].empty() ? "?" : holder["host"]) + ")";
    return std::string(kTargetBusy) + ": " + to_ + who + "; if none runs, remove " + to_ + "/" + kTargetLockName;
}

// Removed while still held, so that a run waiting for it finds it gone
// and makes its own.
void Copy::releaseTarget() {
    treeLocks_.clear();
    if (targetLock_.get() < 0) return;
    if (sameFile(targetLock_.get(), top_.get(), kTargetLockName)) (void)::unlinkat(top_.get(), kTargetLockName, 0);
    targetLock_ = Fd();
}

Error Copy::makeFolder(Entry& e) {
    int parent = folderOf(e);
    if (e.replacesLink) {
        std::vector<char> buf(PATH_MAX);
        ssize_t n = ::readlinkat(parent, e.name.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return fail("readlink", dst(e), errno);
        if (::unlinkat(parent, e.name.c_str(), 0) != 0) return fail("remove", dst(e), errno);
        removedLinks_.push_back({static_cast<size_t>(&e - entries_.data()), std::string(buf.data(), size_t(n))});
    }
    if (e.fresh) {
        // Owner rights while filling it; the source's mode afterwards.
        if (::mkdirat(parent, e.name.c_str(), 0700) != 0) return fail("mkdir", dst(e), errno);
        made_.push_back(static_cast<size_t>(&e - entries_.data()));
        e.dir = Fd(openFolder(parent, e.name));
        if (e.dir.get() < 0) return fail("open", dst(e), errno);
        return std::nullopt;
    }
    if (e.lendWrite) {
        if (setMode(e.dir.get(), e.oldMode | 0700) != 0) return fail("chmod", dst(e), errno);
        lent_.push_back(static_cast<size_t>(&e - entries_.data()));
    }
    removeLeftovers(e.dir.get());
    return std::nullopt;
}

Error Copy::writeFile(const Entry& e) {
    std::string src = from_ + "/" + e.rel;
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return fail("open", src, errno);
    if (Error err = lockFolder(e)) return err;
    std::string tmp;
    int fd;
    do {
        tmp = tempName();
        fd = ::openat(folderOf(e), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return fail("open", dst(e), errno);
    Fd out(fd);
    temps_.push_back({static_cast<size_t>(&e - entries_.data()), tmp, Temp::Written, {}});
    if (Error err = copyData(in.get(), out.get(), src, dst(e))) return err;
    if (::fchmod(out.get(), e.perm) != 0) return fail("chmod", dst(e), errno);
    if (::close(out.release()) != 0) return fail("close", dst(e), errno);
    return std::nullopt;
}

Error Copy::writeLink(const Entry& e) {
    if (Error err = lockFolder(e)) return err;
    std::string tmp;
    int rc;
    do {
        tmp = tempName();
        rc = ::symlinkat(e.linkTarget.c_str(), folderOf(e), tmp.c_str());
    } while (rc != 0 && errno == EEXIST);
    if (rc != 0) return fail("symlink", dst(e), errno);
    temps_.push_back({static_cast<size_t>(&e - entries_.data()), tmp, Temp::Written, {}});
    return std::nullopt;
}

// Puts one new file in place so that it can be taken back: an old one is
// swapped with it (and waits under the temporary name), or, where the file
// system cannot swap, moved aside first.
Error Copy::place(Temp& t) {
    const Entry& e = entries_[t.entry];
    int dir = folderOf(e);
    const char* name = e.name.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat old;
        bool exists = ::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return fail("rename", dst(e), errno);
        if (exists && S_ISDIR(old.st_mode)) return fail("rename", dst(e), EISDIR);
        unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (::renameat2(dir, t.name.c_str(), dir, name, flags) == 0) {
            t.state = exists ? Temp::Exchanged : Temp::Placed;
            return std::nullopt;
        }
        if (errno == ENOENT || errno == EEXIST) continue;  // changed meanwhile: look again
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail("rename", dst(e), errno);
        if (exists) {
            std::string aside = tempName();
            if (::renameat(dir, name, dir, aside.c_str()) != 0) return fail("rename", dst(e), errno);
            t.aside = aside;
            t.state = Temp::SetAside;
        }
        if (::renameat(dir, t.name.c_str(), dir, name) != 0) return fail("rename", dst(e), errno);
        if (t.state == Temp::Written) t.state = Temp::Placed;
        return std::nullopt;
    }
    return fail("rename", dst(e), EBUSY);
}

// Puts every new file in place; once all are, the old ones go and nothing
// is taken back.
Error Copy::placeAll() {
    for (Temp& t : temps_) {
        step(CopyStep::Place, entries_[t.entry].rel);
        if (Error err = place(t)) return err;
    }
    for (Temp& t : temps_) {
        int dir = folderOf(entries_[t.entry]);
        if (t.state == Temp::Exchanged) (void)::unlinkat(dir, t.name.c_str(), 0);
        if (t.state == Temp::SetAside) (void)::unlinkat(dir, t.aside.c_str(), 0);
    }
    temps_.clear();
    made_.clear();
    removedLinks_.clear();
    lent_.clear();
    placed_ = true;
    releaseLocks(nullptr);
    // Folders last, deepest first: a read-only one has been filled. A mode
    // that already matches is left alone (only the owner may even set it
    // again), and a folder keeps its set-group-id and sticky bits.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!S_ISDIR(it->type) || it->keepMode) continue;
        struct stat st;
        int rc = ::fstat(it->dir.get(), &st);
        if (rc == 0 && (st.st_mode & 0777) == it->perm) continue;
        if (rc == 0) rc = setMode(it->dir.get(), (st.st_mode & 07000) | it->perm);
        // Found possible before the first change: failing now, the folder
        // was changed meanwhile, and the deployment stands all the same.
        if (rc != 0) return "the new files are in place, but " + *fail("chmod", dst(*it), errno);
    }
    return std::nullopt;
}

// Removes this run's locks, its temporaries gone; notes a lock that stays
// (a later run removes it).
void Copy::releaseLocks(Undone* undone) {
    for (auto& [dir, lock] : locks_) {
        if (::unlinkat(dir, lockName().c_str(), 0) != 0 && errno != ENOENT && undone)
            undone->failures.push_back(*fail("remove", lock.folder + "/" + lockName(), errno));
    }
    locks_.clear();
}

// Undoes what the copy did so far, in reverse; gives what it could not.
Copy::Undone Copy::rollBack() {
    Undone undone;
    auto failed = [&undone](const char* op, const std::string& path, bool changed) {
        undone.failures.push_back(*fail(op, path, errno));
        undone.changed = undone.changed || changed;
    };
    auto removeTemp = [&](int dir, const Entry& e, const std::string& tmp) {
        if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) failed("remove", folderPath(e) + "/" + tmp, false);
    };
    for (auto it = temps_.rbegin(); it != temps_.rend(); ++it) {
        const Entry& e = entries_[it->entry];
        int dir = folderOf(e);
        const char* name = e.name.c_str();
        const char* tmp = it->name.c_str();
        switch (it->state) {
            case Temp::Exchanged:
                // The old file is under the temporary name until swapped back.
                if (::renameat2(dir, tmp, dir, name, RENAME_EXCHANGE) == 0) removeTemp(dir, e, it->name);
                else failed("rename", dst(e), true);
                break;
            case Temp::SetAside:
                // Over the new file, if it got there.
                if (::renameat(dir, it->aside.c_str(), dir, name) == 0) removeTemp(dir, e, it->name);
                else failed("rename", dst(e), true);
                break;
            case Temp::Placed:
                if (::renameat(dir, name, dir, tmp) == 0) removeTemp(dir, e, it->name);
                else if (::unlinkat(dir, name, 0) != 0) failed("remove", dst(e), true);
                break;
            case Temp::Written:
                removeTemp(dir, e, it->name);
                break;
        }
    }
    temps_.clear();
    // Locks before folders: one of them may lie in a folder the copy made.
    releaseLocks(&undone);
    for (auto it = lent_.rbegin(); it != lent_.rend(); ++it)
        if (setMode(entries_[*it].dir.get(), entries_[*it].oldMode) != 0) failed("chmod", dst(entries_[*it]), true);
    lent_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if (::unlinkat(folderOf(entries_[*it]), entries_[*it].name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            failed("remove", dst(entries_[*it]), true);
    made_.clear();
    for (auto it = removedLinks_.rbegin(); it != removedLinks_.rend(); ++it)
        if (::symlinkat(it->second.c_str(), folderOf(entries_[it->first]), entries_[it->first].name.c_str()) != 0)
            failed("symlink", dst(entries_[it->first]), true);
    removedLinks_.clear();
    return undone;
}

Error Copy::run(CopyReport& report) {
    Error err = steps();
    // Taken back (below) before the target is released.
    struct Release {
        Copy* copy;
        ~Release() { copy->releaseTarget(); }
    } release{this};
    report.placed = placed_;
    if (placed_) {
        // One line for the folders that failed alike (a mount without locks
        // fails in each of them).
        std::vector<std::pair<int, std::string>> byError;
        for (const auto& folderAndErr : unlocked_) {
            int lockErr = folderAndErr.second;
            auto it = std::find_if(byError.begin(), byError.end(), [&](auto& b) { return b.first == lockErr; });
            if (it == byError.end()) byError.push_back({lockErr, "lock " + folderAndErr.first});
            else it->second += ", " + folderAndErr.first;
        }
        for (const auto& [lockErr, folders] : byError)
            report.warnings.push_back(folders + ": " + errnoText(lockErr) + "; deployed without a lock");
        byError.clear();
        for (const auto& folderAndErr : untakenTreeLocks_) {
            const int lockErr = folderAndErr.second;
            auto it = std::find_if(byError.begin(), byError.end(), [&](auto& b) { return b.first == lockErr; });
            if (it == byError.end()) byError.push_back({lockErr, "lock " + folderAndErr.first});
            else it->second += ", " + folderAndErr.first;
        }
        for (const auto& [lockErr, folders] : byError)
            report.warnings.push_back(folders + ": " + errnoText(lockErr) +
                                      "; deployed without a lock against deployments into folders around or inside "
                                      "the target");
        report.warnings.insert(report.warnings.end(), keptModes_.begin(), keptModes_.end());
    }
    if (!err) return std::nullopt;
    // A failed step changes nothing: what was done is taken back, and what
    // cannot be is told, all of it, with what the target holds then.
    Undone undone = rollBack();
    if (undone.failures.empty()) return err;
    std::string text = *err + "; not taken back: ";
    for (size_t i = 0; i < undone.failures.size(); ++i) text += (i ? ", " : "") + undone.failures[i];
    return text + (undone.changed ? "; the target is part new, part old"
                                  : "; the target is as it was but for these temporaries, which the next run removes");
}

Error Copy::steps() {
    struct stat st;
    if (::stat(from_.c_str(), &st) != 0) return fail("stat", from_, errno);
    if (!S_ISDIR(st.st_mode)) return fail("open", from_, ENOTDIR);
    if (liesInside(to_, from_)) return std::string(kInsideToolFiles);
    // The whole source is known before the target is touched: a target
    // inside it could otherwise grow while it is copied.
    sourceFolders_.insert({st.st_dev, st.st_ino});
    if (Error e = listTree(from_, "", -1, entries_, sourceFolders_)) return e;
    if (Error e = checkTarget()) return e;

    if (!entries_.empty()) removeLeftovers(top_.get());
    for (Entry& e : entries_) {
        Error err;
        step(CopyStep::Write, e.rel);
        if (S_ISDIR(e.type)) err = makeFolder(e);
        else if (S_ISREG(e.type)) err = writeFile(e);
        else err = writeLink(e);
        if (err) return err;
    }
    // The destination folder itself belongs to the user: its mode stays.
    return placeAll();
}

}  // namespace

bool liesInside(const std::string& path, const std::string& folder) {
    struct stat fs;
    if (::stat(folder.c_str(), &fs) != 0) return false;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string p = real;
    std::free(real);
    for (;;) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == fs.st_dev && st.st_ino == fs.st_ino) return true;
        if (p == "/") return false;
        auto slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

Error copyTree(const std::string& from, const std::string& to, CopyReport& report) {
    Copy copy(from, to);
    return copy.run(report);
}

Error copyTree(const std::string& from, const std::string& to) {
    CopyReport report;
    return copyTree(from, to, report);
}

}  // namespace kvxdeploy
