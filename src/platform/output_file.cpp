#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/private_file.h"

namespace {

bool FolderOthersCanWrite(const char* path) {
    std::string folder = path;
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return true;  // the open fails or is checked
    return (info.st_mode & S_IWOTH) != 0 || (info.st_uid != geteuid() && info.st_uid != 0);
}

}  // namespace

FILE* OpenOutputFile(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = FolderOthersCanWrite(path)
                 ? OpenOwnFile(path, O_WRONLY | O_TRUNC, 0666)
                 : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}
