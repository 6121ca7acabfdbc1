/*
 * Opens a file for reading only when what was opened is a regular file, so a whole-file read never
 * blocks on a FIFO or device. Both entry points open without blocking and hand the descriptor to
 * ReadOpened, which checks it with fstat, clears O_NONBLOCK, wraps it in a stream, and on any
 * failure closes it.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

FILE* ReadOpened(int fd) {
    if (fd < 0) return nullptr;
    // Decided on what was opened, not on the name: the name may change
    // between a check and the open.
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    FILE* stream = error ? nullptr : ::fdopen(fd, "r");
    if (!stream) {
        // fdopen supplies errno only when no check failed first.
        if (!error) error = errno;
        ::close(fd);
        // close may change errno, so the first error is put back.
        errno = error;
    }
    return stream;
}

}  // namespace

FILE* OpenRegularFileForReading(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    return ReadOpened(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

FILE* OpenRegularFileForReadingAt(int folder, const char* leaf) {
    return ReadOpened(::openat(folder, leaf, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
}
