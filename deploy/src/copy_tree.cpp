#include "copy_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kvxdeploy {

namespace {

Error fail(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + errnoText(err);
}

using FileId = std::pair<dev_t, ino_t>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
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

// One entry of the source, with the state of its destination.
struct Entry {
    std::string rel;  // path below the source folder
    mode_t type = 0;
    mode_t perm = 0;
    std::string linkTarget;
    // Destination: nothing below it exists yet (a folder to create, or one
    // whose place a link held); a link there to take away first; an existing
    // folder of the user's whose owner write right is lent for the copy.
    bool fresh = false;
    bool replacesLink = false;
    bool lendWrite = false;
    mode_t oldMode = 0;
};

// Lists the source below `root` (folders before their contents, names in
// order), links not followed; folders are noted by device and inode.
Error listTree(const std::string& root, const std::string& rel, std::vector<Entry>& out,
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
        out.push_back(e);
        if (S_ISDIR(st.st_mode)) {
            folders.insert({st.st_dev, st.st_ino});
            if (Error err2 = listTree(root, e.rel, out, folders)) return err2;
        }
    }
    return std::nullopt;
}

std::string parentOf(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// A folder the copy writes into: the user's right to do so, or lent by the
// copy when the folder is the user's own (it gets the source's mode anyway).
Error checkWritable(const std::string& path, const struct stat& st, Entry* lendTo) {
    if (::access(path.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    int err = errno;
    if (lendTo && (err == EACCES || err == EPERM) && st.st_uid == ::geteuid()) {
        lendTo->lendWrite = true;
        lendTo->oldMode = st.st_mode & 07777;
        return std::nullopt;
    }
    return fail("write", path, err);
}

// Looks at every destination before anything is changed.
Error checkTarget(const std::string& to, std::vector<Entry>& entries, const std::set<FileId>& sourceFolders) {
    struct stat st;
    if (::stat(to.c_str(), &st) != 0) return fail("stat", to, errno);
    if (!S_ISDIR(st.st_mode)) return std::string("target path is not a folder");
    if (sourceFolders.count({st.st_dev, st.st_ino})) return std::string(kInsideToolFiles);
    if (entries.empty()) return std::nullopt;
    if (Error e = checkWritable(to, st, nullptr)) return e;
    std::set<std::string> freshFolders;
    for (Entry& e : entries) {
        std::string parent = parentOf(e.rel);
        if (freshFolders.count(parent)) {
            // Below a folder the copy makes: nothing there yet to look at,
            // and a look through a link it replaces would leave the target.
            e.fresh = true;
            if (S_ISDIR(e.type)) freshFolders.insert(e.rel);
            continue;
        }
        std::string dst = to + "/" + e.rel;
        struct stat dt;
        if (::lstat(dst.c_str(), &dt) != 0) {
            if (errno != ENOENT) return fail("stat", dst, errno);
            e.fresh = true;
            if (S_ISDIR(e.type)) freshFolders.insert(e.rel);
            continue;
        }
        if (!S_ISDIR(e.type)) {
            if (S_ISDIR(dt.st_mode)) return dst + ": is a folder";
            continue;  // replaced by a rename, whatever it is
        }
        if (S_ISLNK(dt.st_mode)) {
            e.fresh = true;
            e.replacesLink = true;
            freshFolders.insert(e.rel);
        } else if (!S_ISDIR(dt.st_mode)) {
            return dst + ": not a folder";
        } else if (sourceFolders.count({dt.st_dev, dt.st_ino})) {
            return std::string(kInsideToolFiles);
        } else if (Error err = checkWritable(dst, dt, &e)) {
            return err;
        } else if ((dt.st_mode & 0777) != e.perm && dt.st_uid != ::geteuid() && ::geteuid() != 0) {
            return fail("chmod", dst, EPERM);  // the folder could not take the source's mode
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

// What the copy has changed so far, to be placed or taken back.
class Journal {
public:
    explicit Journal(std::string to) : to_(std::move(to)) {}
    ~Journal() { rollBack(); }

    // A new name in the destination's folder for the copy's own use.
    std::string tempName(const std::string& rel) {
        std::string parent = parentOf(rel);
        return to_ + "/" + (parent.empty() ? "" : parent + "/") + ".kvxdeploy-" + std::to_string(::getpid()) +
               "-" + std::to_string(++counter_);
    }

    Error makeFolder(Entry& e) {
        std::string dst = to_ + "/" + e.rel;
        if (e.replacesLink) {
            std::vector<char> buf(PATH_MAX);
            ssize_t n = ::readlink(dst.c_str(), buf.data(), buf.size() - 1);
            if (n < 0) return fail("readlink", dst, errno);
            if (::unlink(dst.c_str()) != 0) return fail("remove", dst, errno);
            removedLinks_.push_back({dst, std::string(buf.data(), static_cast<size_t>(n))});
        }
        if (e.fresh) {
            // Owner rights while filling it; the source's mode afterwards.
            if (::mkdir(dst.c_str(), 0700) != 0) return fail("mkdir", dst, errno);
            made_.push_back(dst);
        } else if (e.lendWrite) {
            if (::chmod(dst.c_str(), e.oldMode | 0700) != 0) return fail("chmod", dst, errno);
            lent_.push_back({dst, e.oldMode});
        }
        return std::nullopt;
    }

    Error writeFile(const std::string& from, const Entry& e) {
        std::string src = from + "/" + e.rel;
        Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0) return fail("open", src, errno);
        std::string tmp;
        int fd;
        do {
            tmp = tempName(e.rel);
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EEXIST);
        std::string dst = to_ + "/" + e.rel;
        if (fd < 0) return fail("open", dst, errno);
        Fd out(fd);
        temps_.push_back({tmp, dst});
        if (Error err = copyData(in.get(), out.get(), src, dst)) return err;
        if (::fchmod(out.get(), e.perm) != 0) return fail("chmod", dst, errno);
        if (::close(out.release()) != 0) return fail("close", dst, errno);
        return std::nullopt;
    }

    Error writeLink(const Entry& e) {
        std::string tmp;
        int rc;
        do {
            tmp = tempName(e.rel);
            rc = ::symlink(e.linkTarget.c_str(), tmp.c_str());
        } while (rc != 0 && errno == EEXIST);
        std::string dst = to_ + "/" + e.rel;
        if (rc != 0) return fail("symlink", dst, errno);
        temps_.push_back({tmp, dst});
        return std::nullopt;
    }

    // Puts every new file in place; from here on nothing is taken back.
    Error place(const std::vector<Entry>& entries) {
        for (size_t i = 0; i < temps_.size(); ++i) {
            if (::rename(temps_[i].first.c_str(), temps_[i].second.c_str()) != 0) {
                int err = errno;
                temps_.erase(temps_.begin(), temps_.begin() + static_cast<long>(i));
                return fail("rename", temps_.front().second, err);
            }
        }
        temps_.clear();
        made_.clear();
        removedLinks_.clear();
        lent_.clear();
        // Folders last, deepest first: a read-only one has been filled.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!S_ISDIR(it->type)) continue;
            std::string dst = to_ + "/" + it->rel;
            if (::chmod(dst.c_str(), it->perm) != 0) return fail("chmod", dst, errno);
        }
        return std::nullopt;
    }

private:
    void rollBack() {
        for (auto it = temps_.rbegin(); it != temps_.rend(); ++it) ::unlink(it->first.c_str());
        for (auto it = lent_.rbegin(); it != lent_.rend(); ++it) ::chmod(it->first.c_str(), it->second);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
        for (auto it = removedLinks_.rbegin(); it != removedLinks_.rend(); ++it)
            (void)::symlink(it->second.c_str(), it->first.c_str());
    }

    std::string to_;
    unsigned long counter_ = 0;
    std::vector<std::pair<std::string, std::string>> temps_;  // temporary name, final name
    std::vector<std::string> made_;
    std::vector<std::pair<std::string, std::string>> removedLinks_;  // path, link target
    std::vector<std::pair<std::string, mode_t>> lent_;
};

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

Error copyTree(const std::string& from, const std::string& to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return fail("stat", from, errno);
    if (!S_ISDIR(st.st_mode)) return fail("open", from, ENOTDIR);
    if (liesInside(to, from)) return std::string(kInsideToolFiles);
    // The whole source is known before the target is touched: a target
    // inside it could otherwise grow while it is copied.
    std::vector<Entry> entries;
    std::set<FileId> sourceFolders{{st.st_dev, st.st_ino}};
    if (Error e = listTree(from, "", entries, sourceFolders)) return e;
    if (Error e = checkTarget(to, entries, sourceFolders)) return e;

    Journal journal(to);
    for (Entry& e : entries) {
        Error err;
        if (S_ISDIR(e.type)) err = journal.makeFolder(e);
        else if (S_ISREG(e.type)) err = journal.writeFile(from, e);
        else err = journal.writeLink(e);
        if (err) return err;
    }
    // The destination folder itself belongs to the user: its mode stays.
    return journal.place(entries);
}

}  // namespace kvxdeploy
