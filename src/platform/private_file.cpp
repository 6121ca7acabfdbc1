#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int Refuse(int fd, int error) {
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

int OpenOwnFile(const char* path, int flags, unsigned createMode) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // Not emptied by the open: whose file it is is known only once it is open.
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd = open(path, (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  static_cast<mode_t>(createMode));
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0) return Refuse(fd, errno);
    // Devices belong to root and are shared by design (/dev/null, a
    // terminal); any other file must be the caller's own.
    if (!S_ISCHR(info.st_mode) && info.st_uid != geteuid()) return Refuse(fd, EPERM);
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) return Refuse(fd, EMLINK);
    if (int status = fcntl(fd, F_GETFL); status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return Refuse(fd, errno);
    if (truncate && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) return Refuse(fd, errno);
    return fd;
}

int OpenPrivateFileDescriptor(const char* path, PrivateFileMode mode) {
    const bool truncate = mode == PrivateFileMode::Truncate;
    int fd = OpenOwnFile(path, truncate ? O_RDWR | O_TRUNC : O_WRONLY | O_APPEND, 0600);
    struct stat info {};
    if (fd >= 0 && truncate && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
        (void)fchmod(fd, info.st_mode & 07700);  // at worst the old rights stay
    return fd;
}

FILE* OpenPrivateFile(const char* path, PrivateFileMode mode) {
    int fd = OpenPrivateFileDescriptor(path, mode);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode == PrivateFileMode::Truncate ? "w+" : "a");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

const char* PrivateFileFailureText(int error) {
    switch (error) {
        case ELOOP: return "the name is a symbolic link";
        case EPERM: return "the file belongs to another user";
        case EMLINK: return "the file has more than one name";
        default: return std::strerror(error);
    }
}
