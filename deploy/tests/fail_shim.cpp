// Loaded into the program (LD_PRELOAD) by the tests to make a system call
// fail as a file system the tests cannot set up here would make it fail:
// flock answering ENOLCK as an NFS mount whose lock manager is away does,
// a disk that is full. Set by the environment; without it every call goes
// through unchanged:
//   KVXTEST_FAIL_FLOCK=<errno>[:<pattern>]            flock
//   KVXTEST_FAIL_COPY=<errno>[:<pattern>]             copy_file_range, by the file written
//   KVXTEST_FAIL_WRITE=<errno>[:<pattern>]            write
//   KVXTEST_FAIL_LINK=<errno>[:<pattern>]             linkat, by the folder of the new name
// where the pattern (fnmatch) is matched against the path the descriptor
// names; without one every call fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fnmatch.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The path an open descriptor names.
std::string pathOf(int fd) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// True (errno set) when the variable asks a call on `fd` to fail.
bool failing(const char* variable, int fd) {
    const char* spec = std::getenv(variable);
    if (!spec) return false;
    const char* colon = std::strchr(spec, ':');
    if (colon && ::fnmatch(colon + 1, pathOf(fd).c_str(), 0) != 0) return false;
    errno = std::atoi(spec);
    return true;
}

}  // namespace

// The shim's own names are seen by the program (the project hides others).
extern "C" __attribute__((visibility("default"))) int flock(int fd, int op) {
    static auto real = next<int (*)(int, int)>("flock");
    return failing("KVXTEST_FAIL_FLOCK", fd) ? -1 : real(fd, op);
}

extern "C" __attribute__((visibility("default"))) ssize_t copy_file_range(int in, off_t* inOff, int out,
                                                                         off_t* outOff, size_t n, unsigned flags) {
    static auto real = next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    return failing("KVXTEST_FAIL_COPY", out) ? -1 : real(in, inOff, out, outOff, n, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return failing("KVXTEST_FAIL_WRITE", fd) ? -1 : real(fd, buf, n);
}

extern "C" __attribute__((visibility("default"))) int linkat(int oldDir, const char* oldPath, int newDir,
                                                            const char* newPath, int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return failing("KVXTEST_FAIL_LINK", newDir) ? -1 : real(oldDir, oldPath, newDir, newPath, flags);
}
