// Files the driver writes about its work (traces, reports, the event-log
// file): they can hold field values and statements, so only their owner may
// read them, and a name that another user prepared must not lead the driver
// into writing somewhere else.
#pragma once
#include <cstddef>
#include <cstdio>

enum class PrivateFileMode {
    Truncate,  // read and write, emptied
    Append,    // write at the end
};

// Whether a file's first bytes (at most kOwnKindHeadSize of them) show it to
// be of the kind the caller writes (a trace): only such a file, or a new
// one, is emptied.
constexpr size_t kOwnKindHeadSize = 64;
using OwnKindTest = bool (*)(const char* head, size_t size);

// Opens the file as fopen would ("w+" or "a", close-on-exec); a new file
// gets mode 0600 whatever the umask. A regular file that is emptied loses
// any group and other rights too: what it held before is gone, so nothing
// the owner chose is lost. Only a regular file (or a new one), the kernel's
// null device and the program's own output named by the system's links to
// it (/dev/stderr, /proc/self/fd/2) are written.
// Refused, before anything is written or emptied: a symbolic link as the
// last part of the name (ELOOP, also one that points nowhere, so no file is
// made where it points), any other device, a named pipe or a socket
// (ENODEV, before it is opened), a file that belongs to another user
// (EPERM) and a regular file with a second name (EMLINK: a hard link to a
// file elsewhere).
// Truncate empties only a new file or one whose first bytes ownKind
// accepts (none without it): any other regular file that is there already
// is left as it was (ENOTEMPTY), for a name the program gave can name any
// file the process may write, every system file for root.
// Null when the file cannot be opened (errno tells why).
FILE* OpenPrivateFile(const char* path, PrivateFileMode mode, OwnKindTest ownKind = nullptr);

// The same checks on a descriptor opened without following links, for
// callers that write through the descriptor itself; -1 with errno set.
int OpenPrivateFileDescriptor(const char* path, PrivateFileMode mode, OwnKindTest ownKind = nullptr);

// The open both use: `flags` are open's access flags (O_TRUNC empties the
// file only once it is known to be the caller's), `createMode` the mode of
// a new file before the umask. -1 with errno set, as above. The folder part
// is reached without following a link another user made in a folder others
// can write (ELOOP, the reason naming the link); the system's links to the
// program's own descriptors (/dev/stdout, /dev/stderr, /proc/self/fd/N)
// give that descriptor, duplicated.
int OpenOwnFile(const char* path, int flags, unsigned createMode);
// The same for a name in a folder already opened (O_PATH is enough).
int OpenOwnFileAt(int folder, const char* leaf, int flags, unsigned createMode);

// Why OpenPrivateFile refused or failed, for the line that says so (the
// refused link of the folder part when the last open of this thread met one).
const char* PrivateFileFailureText(int error);
