// Opening a file the program asked the driver to write (the text export):
// the program chose the name, so a link it made in its own folders is
// followed, but in a folder other users can write a link or a file of theirs
// may have been planted there to lead the write elsewhere.
#pragma once
#include <cstdio>

// The file opened for writing and emptied ("wb", close-on-exec), or null
// with errno set. A folder of the path, or the last name, that is a link
// another user made in a folder others can write is not followed (ELOOP).
// In a folder that others can write (write rights for all or for the
// group, or owned by another user than the caller and root) the rules of
// OpenPrivateFile apply (no link followed, no other user's file, no second
// name, no FIFO without a reader), apart from the mode: a new file is made
// 0666 less the umask.
FILE* OpenOutputFile(const char* path);
