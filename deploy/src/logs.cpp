#include "logs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "globals.hpp"
#include "utf8.hpp"

namespace kvxdeploy {

std::string timeStamp(std::time_t when) {
    // Built by hand rather than with strftime: the screen switches the
    // process to the user's locale, and the logs stay English.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Opens a log as a regular file: never through a link that another user
// put in its place (the debug log's folder may be anyone's), never waiting
// on a named pipe. A file of several names is taken only where
// `secondName` allows it and the folder is not sticky: there others may
// put names as well. In a sticky folder, a file that is neither the user's
// nor the folder owner's is refused, as the kernel's protected_regular
// refuses it: another user could have put it there for this one to write.
static int openLog(const std::string& path, int flags, bool secondName, std::string& err) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // What stands there, where the error number does not say it.
        int openErr = errno;
        struct stat st;
        bool there = ::lstat(path.c_str(), &st) == 0;
        if (there && S_ISLNK(st.st_mode)) err = "open " + path + ": a link, not followed";
        else if (there && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) err = "open " + path + ": not a regular file";
        else err = "open " + path + ": " + errnoText(openErr);
        return -1;
    }
    auto slash = path.rfind('/');
    std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st, folder;
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0 || ::stat(folderPath.c_str(), &folder) != 0) refusal = "cannot be examined";
    else if (!S_ISREG(st.st_mode)) refusal = "not a regular file";
    else if ((folder.st_mode & S_ISVTX) && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid)
        refusal = "another user's file in a sticky folder";
    else if (st.st_nlink > 1 && !secondName) refusal = "the file has another name";
    else if (st.st_nlink > 1 && (folder.st_mode & S_ISVTX))
        refusal = "the file has another name, in a folder others may write";
    if (refusal) {
        ::close(fd);
        err = "open " + path + ": " + refusal;
        return -1;
    }
    return fd;
}

Error appendFile(const std::string& path, const std::string& text, bool secondName) {
    std::string openErr;
    int fd = openLog(path, O_WRONLY | O_CREAT | O_APPEND, secondName, openErr);
    if (fd < 0) return openErr;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return "write " + path + ": " + errnoText(err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return "close " + path + ": " + errnoText(errno);
    return std::nullopt;
}

void Debugger::log(const std::string& message) const {
    if (!active) return;
    // A debug log that cannot be written is not worth stopping for.
    (void)appendFile(kDebugLogName, timeStamp(std::time(nullptr)) + "| " + visibleText(message) + "\n", false);
}

void Debugger::err(const std::string& message) const {
    if (!active) return;
    std::string upper = message;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    (void)appendFile(kDebugLogName, timeStamp(std::time(nullptr)) + "| ERROR: " + visibleText(upper) + "\n", false);
}

std::string deploymentLogPath() { return EXPATH + "/" + kDeploymentLogName; }

Error log(const std::string& message) {
    // Only who may write the kit's folder can give the log a second name
    // there (a backup that hard-links unchanged files does): it is
    // appended to all the same.
    return appendFile(deploymentLogPath(), timeStamp(std::time(nullptr)) + "\n " + visibleText(message) + "\n",
                      true);
}

std::pair<LogTail, Error> readLogTail(size_t limit) {
    std::string path = deploymentLogPath();
    std::string openErr;
    int fd = openLog(path, O_RDONLY, true, openErr);
    if (fd < 0) return {{}, openErr};
    LogTail tail;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return {{}, "stat " + path + ": " + errnoText(err)};
    }
    if (static_cast<size_t>(st.st_size) > limit) tail.skipped = static_cast<size_t>(st.st_size) - limit;
    // Read up to the end as it is now: a log that grows meanwhile adds no
    // more than the limit allows.
    size_t want = static_cast<size_t>(st.st_size) - tail.skipped;
    tail.text.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, tail.text.data() + got, want - got, static_cast<off_t>(tail.skipped + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return {{}, "read " + path + ": " + errnoText(err)};
        }
        if (n == 0) break;  // cut short meanwhile
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    tail.text.resize(got);
    if (tail.skipped > 0) {
        // From the first entry that starts inside: its time at the start of
        // a line (the message lines start with a blank).
        size_t from = 0;
        for (size_t nl = tail.text.find('\n'); nl != std::string::npos; nl = tail.text.find('\n', nl + 1)) {
            if (from == 0) from = nl + 1;
            if (nl + 1 < tail.text.size() && tail.text[nl + 1] != ' ' && tail.text[nl + 1] != '\n') {
                from = nl + 1;
                break;
            }
        }
        tail.text.erase(0, from);
        tail.skipped += from;
    }
    return {tail, std::nullopt};
}

std::pair<std::string, Error> readLog() {
    auto [tail, err] = readLogTail(std::numeric_limits<size_t>::max());
    return {std::move(tail.text), err};
}

}  // namespace kvxdeploy
