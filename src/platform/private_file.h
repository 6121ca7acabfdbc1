// Files the driver writes about its work (traces, reports): they can hold
// field values and statements, so only their owner may read them.
#pragma once
#include <cstdio>

enum class PrivateFileMode {
    Truncate,  // read and write, emptied
    Append,    // write at the end
};

// Opens the file as fopen would ("w+" or "a", close-on-exec); a new file
// gets mode 0600 whatever the umask. A regular file that is emptied loses
// any group and other rights too: what it held before is gone, so nothing
// the owner chose is lost. Devices (a terminal, /dev/null) keep their mode.
// Null when the file cannot be opened (errno tells why).
FILE* OpenPrivateFile(const char* path, PrivateFileMode mode);
