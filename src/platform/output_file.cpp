#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/folder_walk.h"
#include "platform/private_file.h"

namespace {

int OpenOutputDescriptor(const char* path) {
    std::string leaf;
    // A link the program made in its own folders is followed, the last name
    // too; one another user made in a folder they can write is not.
    const int folder = OpenFolderOfPath(path, true, &leaf);
    if (folder < 0) return -1;
    struct stat info {};
    int fd = -1;
    if (fstat(folder, &info) != 0)
        fd = -1;
    else if (OthersCanWriteFolder(info))
        fd = OpenOwnFileAt(folder, leaf.c_str(), O_WRONLY | O_TRUNC, 0666);
    else
        fd = openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    const int error = errno;
    close(folder);
    errno = error;
    return fd;
}

}  // namespace

FILE* OpenOutputFile(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = OpenOutputDescriptor(path);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}
