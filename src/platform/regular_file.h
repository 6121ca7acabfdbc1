// Opening files that the driver reads whole (".int" and ".td" files) only
// when they are regular files: a link to a device that never ends or a FIFO
// without a writer would hold the caller for ever.
#pragma once
#include <cstdio>

// The file opened for reading (binary and text are the same here), or null
// with errno set: from the open, EISDIR for a folder, EINVAL for anything
// else that is not a regular file. The open itself cannot block: a FIFO is
// opened without waiting for a writer, then refused.
FILE* OpenRegularFileForReading(const char* path);

// The same for a name in an open folder, without following a link there
// (ELOOP).
FILE* OpenRegularFileForReadingAt(int folder, const char* leaf);
