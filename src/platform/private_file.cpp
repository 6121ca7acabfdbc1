#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/folder_walk.h"

namespace {

int Refuse(int fd, int error) {
    close(fd);
    errno = error;
    return -1;
}

// The program's own output named by the system's links to it (/dev/stdout,
// /dev/stderr, /proc/self/fd/1): the descriptor itself, as the program
// holds it: not reopened, emptied or given other rights.
int OwnDescriptor(const std::string& leaf) {
    char* end = nullptr;
    const long number = std::strtol(leaf.c_str(), &end, 10);
    if (leaf.empty() || *end != '\0' || number < 0 || number > INT32_MAX) {
        errno = ENOENT;
        return -1;
    }
    return fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 3);
}

// The folder and name a system link to the program's own descriptors
// leads to (/dev/stdout -> /proc/self/fd/1): a link root made, with an
// absolute target, in a folder no other user can write. -1 for any other name.
int SystemDescriptorLink(int folder, std::string* leaf) {
    struct stat link {}, holder {};
    if (fstatat(folder, leaf->c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        link.st_uid != 0 || fstat(folder, &holder) != 0 || OthersCanWriteFolder(holder))
        return -1;
    char target[64];
    const ssize_t size = readlinkat(folder, leaf->c_str(), target, sizeof target - 1);
    if (size <= 0 || target[0] != '/') return -1;
    target[size] = '\0';
    std::string name;
    const int own = OpenFolderOfPath(target, false, &name);
    if (own < 0) return -1;
    if (!IsOwnDescriptorFolder(own)) {
        close(own);
        return -1;
    }
    *leaf = name;
    return own;
}

int OpenOwnCore(int folder, const char* leaf, int flags, unsigned createMode, bool checkKind, OwnKindTest ownKind,
                bool regularOnly);

int OpenOwn(const char* path, int flags, unsigned createMode, bool* ownDescriptor, OwnKindTest ownKind = nullptr,
            bool checkKind = false, bool regularOnly = false) {
    *ownDescriptor = false;
    std::string leaf;
    int folder = OpenFolderOfPath(path, false, &leaf);
    if (folder < 0) return -1;
    if (const int own = SystemDescriptorLink(folder, &leaf); own >= 0) {
        close(folder);
        folder = own;
    }
    int fd;
    if (IsOwnDescriptorFolder(folder)) {
        fd = OwnDescriptor(leaf);
        *ownDescriptor = fd >= 0;
    } else {
        fd = OpenOwnCore(folder, leaf.c_str(), flags, createMode, checkKind, ownKind, regularOnly);
    }
    const int error = errno;
    close(folder);
    errno = error;
    return fd;
}

}  // namespace

namespace {

// Whether the driver's own files (traces, logs, reports) may be written
// to a file of this kind: a regular file, or the kernel's null device,
// which takes nothing (a trace named at it is a trace thrown away). Any
// other device, a named pipe or a socket is refused before it is opened:
// opening some devices already acts (a watchdog, a tape), and writing a
// trace over a disk's first bytes destroys what it holds. The program's
// own output has names of its own (/dev/stderr), taken before this.
bool TakesOwnFile(const struct stat& info) {
    return S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3));
}

// The open of OpenOwnFileAt; with checkKind, an existing regular file is
// emptied only when ownKind accepts its first bytes (a new one always is);
// with regularOnly, a file TakesOwnFile refuses is neither opened nor
// written (ENODEV).
int OpenOwnCore(int folder, const char* leaf, int flags, unsigned createMode, bool checkKind,
                OwnKindTest ownKind, bool regularOnly) {
    // A link is refused before the open: in a sticky folder the kernel's own
    // link protection would answer a planted link with "Permission denied".
    struct stat named {};
    const bool exists = fstatat(folder, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(named.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (exists && regularOnly && !TakesOwnFile(named)) {
        errno = ENODEV;
        return -1;
    }
    // Not emptied by the open: whose file it is is known only once it is open.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int how = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Whether the open made the file is known only from an exclusive create;
    // a name another program removes or makes meanwhile is tried again.
    bool created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!checkKind) {
            fd = openat(folder, leaf, how | O_CREAT, static_cast<mode_t>(createMode));
            break;
        }
        fd = openat(folder, leaf, how | O_CREAT | O_EXCL, static_cast<mode_t>(createMode));
        if (fd >= 0) {
            created = true;
            break;
        }
        if (errno != EEXIST) break;
        fd = openat(folder, leaf, how);
        if (fd >= 0 || errno != ENOENT) break;
    }
    if (fd < 0) {
        const int error = errno;
        errno = fstatat(folder, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode) ? ELOOP : error;
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return Refuse(fd, errno);
    // Made meanwhile under the name (the look above saw none or another).
    if (regularOnly && !TakesOwnFile(info)) return Refuse(fd, ENODEV);
    // Devices belong to root and are shared by design (/dev/null, a
    // terminal); any other file must be the caller's own.
    if (!S_ISCHR(info.st_mode) && info.st_uid != geteuid()) return Refuse(fd, EPERM);
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) return Refuse(fd, EMLINK);
    if (truncate && checkKind && S_ISREG(info.st_mode) && !created) {
        char head[kOwnKindHeadSize];
        const ssize_t size = pread(fd, head, sizeof head, 0);
        if (size < 0) return Refuse(fd, errno);
        // An empty file loses nothing by being taken.
        if (size > 0 && (!ownKind || !ownKind(head, static_cast<size_t>(size)))) return Refuse(fd, ENOTEMPTY);
    }
    if (int status = fcntl(fd, F_GETFL); status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return Refuse(fd, errno);
    if (truncate && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) return Refuse(fd, errno);
    return fd;
}

}  // namespace

int OpenOwnFileAt(int folder, const char* leaf, int flags, unsigned createMode) {
    return OpenOwnCore(folder, leaf, flags, createMode, false, nullptr, false);
}

int OpenOwnFile(const char* path, int flags, unsigned createMode) {
    bool ownDescriptor = false;
    return OpenOwn(path, flags, createMode, &ownDescriptor);
}

int OpenPrivateFileDescriptor(const char* path, PrivateFileMode mode, OwnKindTest ownKind) {
    const bool truncate = mode == PrivateFileMode::Truncate;
    bool ownDescriptor = false;
    int fd = OpenOwn(path, truncate ? O_RDWR | O_TRUNC : O_WRONLY | O_APPEND, 0600, &ownDescriptor, ownKind, truncate,
                     true);
    struct stat info {};
    if (fd >= 0 && !ownDescriptor && truncate && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 077) != 0)
        (void)fchmod(fd, info.st_mode & 07700);  // at worst the old rights stay
    return fd;
}

FILE* OpenPrivateFile(const char* path, PrivateFileMode mode, OwnKindTest ownKind) {
    int fd = OpenPrivateFileDescriptor(path, mode, ownKind);
    if (fd < 0) return nullptr;
    // The program's own descriptor keeps its flags: opened for writing only,
    // and written where it stands rather than made to append.
    const int flags = fcntl(fd, F_GETFL);
    const bool readable = (flags & O_ACCMODE) == O_RDWR;
    const char* how = mode == PrivateFileMode::Truncate ? (readable ? "w+" : "w") : (flags & O_APPEND) ? "a" : "w";
    FILE* file = fdopen(fd, how);
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

const char* PrivateFileFailureText(int error) {
    switch (error) {
        case ELOOP: return LastFolderRefusal().empty() ? "the name is a symbolic link" : LastFolderRefusal().c_str();
        case EPERM: return "the file belongs to another user";
        case EMLINK: return "the file has more than one name";
        case ENOTEMPTY: return "the file is there already and is not a trace: it was left as it was";
        case ENODEV: return "the file is not a regular file (a device, a named pipe or a socket): nothing was written to it";
        default: return std::strerror(error);
    }
}
