#include "deployer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "globals.hpp"
#include "logs.hpp"

namespace kvxdeploy {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

bool pathMissing(const std::string& path) {
    struct stat st;
    if (path.empty()) return true;
    if (::stat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back("..");
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string sourceFolder(const std::string& platform, const std::string& edition) {
    return cleanPath(EXPATH + "/files/" + platform + "/" + edition + "/");
}

std::string driverFilePath() {
    return cleanPath(EXPATH + "/files/" + kPlatform + "/unicode/kvx_" + kDriverCode + ".dll");
}

Error Deployer::setEdition(const std::string& text) {
    if (text.size() != 7 || (text != "classic" && text != "unicode"))
        return "edition must be classic or unicode";
    if (text == "classic" && platform == "x64") {
        edition.clear();
        return "classic edition only available from x86 deployment tool";
    }
    edition = text;
    return std::nullopt;
}

Error Deployer::setTargetPath(const std::string& path) {
    // Only a path that is plainly absent is refused; one that exists but
    // cannot be examined is kept as given.
    if (pathMissing(path)) return "target path does not exist";
    targetPath = path;
    return std::nullopt;
}

std::pair<bool, std::string> Deployer::isReady() const {
    if (version.empty()) return {false, "Version was not set"};
    if (edition != "classic" && edition != "unicode") return {false, "Edition was not set"};
    if (platform != "x86" && platform != "x64") return {false, "Platform was not set"};
    if (pathMissing(targetPath)) return {false, "Target path was not set"};
    return {true, "Deployment Ready"};
}

std::string Deployer::String() const {
    return "\nPlatform: " + platform + "\nVersion: " + version + "\nEdition: " + edition +
           "\nTarget Path: " + targetPath + "\n";
}

Error Deployer::run() const {
    std::string from = sourceFolder(platform, edition);
    std::string to = cleanPath(targetPath + "/");
    if (Error e = copyTree(from, to)) return e;
    // The copy has succeeded; a log that cannot be written does not undo it.
    if (Error e = log("NEW DEPLOY -- Version: " + version + " | Edition: " + edition +
                      " | Platform: " + platform + " | Target Path: " + targetPath))
        (void)e;
    return std::nullopt;
}

// ---- the copy ------------------------------------------------------------

namespace {

Error fail(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + errnoText(err);
}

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

Error copyFile(const std::string& from, const std::string& to, mode_t perm) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail("open", from, errno);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (out.get() < 0) return fail("open", to, errno);
    if (Error e = copyData(in.get(), out.get(), from, to)) return e;
    // An existing file keeps its old mode through open(); set the source's.
    if (::fchmod(out.get(), perm) != 0) return fail("chmod", to, errno);
    if (::close(out.release()) != 0) return fail("close", to, errno);
    return std::nullopt;
}

Error copyLink(const std::string& from, const std::string& to) {
    std::vector<char> buf(4096);
    ssize_t n;
    for (;;) {
        n = ::readlink(from.c_str(), buf.data(), buf.size());
        if (n < 0) return fail("readlink", from, errno);
        if (static_cast<size_t>(n) < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    // A link left by an earlier deployment is replaced, so that running the
    // same deployment again succeeds.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(to.c_str()) != 0)
        return fail("remove", to, errno);
    if (::symlink(target.c_str(), to.c_str()) != 0) return fail("symlink", to, errno);
    return std::nullopt;
}

Error copyEntries(const std::string& from, const std::string& to);

Error copyDir(const std::string& from, const std::string& to, mode_t perm, bool setMode) {
    struct stat st;
    if (::stat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail("stat", to, errno);
        // Owner rights while filling it; the source's mode afterwards, so a
        // read-only source folder can still be copied.
        if (::mkdir(to.c_str(), 0700) != 0) return fail("mkdir", to, errno);
    } else if (!S_ISDIR(st.st_mode)) {
        return fail("mkdir", to, EEXIST);
    }
    if (Error e = copyEntries(from, to)) return e;
    if (setMode && ::chmod(to.c_str(), perm) != 0) return fail("chmod", to, errno);
    return std::nullopt;
}

Error copyEntries(const std::string& from, const std::string& to) {
    DIR* dir = ::opendir(from.c_str());
    if (!dir) return fail("open", from, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail("readdir", from, err);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) return fail("lstat", src, errno);
        mode_t perm = st.st_mode & 0777;
        Error e;
        if (S_ISDIR(st.st_mode)) e = copyDir(src, dst, perm, true);
        else if (S_ISREG(st.st_mode)) e = copyFile(src, dst, perm);
        else if (S_ISLNK(st.st_mode)) e = copyLink(src, dst);
        // Named pipes, sockets and devices are not files to deploy.
        if (e) return e;
    }
    return std::nullopt;
}

}  // namespace

Error copyTree(const std::string& from, const std::string& to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return fail("stat", from, errno);
    if (!S_ISDIR(st.st_mode)) return fail("open", from, ENOTDIR);
    // The destination folder itself belongs to the user: its mode stays.
    return copyDir(from, to, 0, false);
}

}  // namespace kvxdeploy
