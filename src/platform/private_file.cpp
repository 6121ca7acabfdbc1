#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FILE* OpenPrivateFile(const char* path, PrivateFileMode mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    const bool truncate = mode == PrivateFileMode::Truncate;
    int flags = O_CREAT | O_CLOEXEC | (truncate ? O_RDWR | O_TRUNC : O_WRONLY | O_APPEND);
    int fd = open(path, flags, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (truncate && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
        info.st_uid == geteuid())
        (void)fchmod(fd, info.st_mode & 07700);  // at worst the old rights stay
    FILE* file = fdopen(fd, truncate ? "w+" : "a");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}
