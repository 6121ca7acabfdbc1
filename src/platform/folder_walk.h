// Reaching the folder of a path the driver writes (or, as root, reads its
// settings from) without letting another user lead it elsewhere: on a
// system that does not protect links in shared folders, a link another user
// plants in a folder they can write (/tmp/logs -> /etc) would otherwise take
// the driver's file wherever they like.
#pragma once
#include <sys/stat.h>

#include <string>

// Whether a user other than the caller and root can add, remove or rename
// names in the folder: write rights for all or for its group (whose members
// the driver cannot know), or a folder of another user.
bool OthersCanWriteFolder(const struct stat& folder);

// Opens the folder that holds the last name of `path` (O_PATH, close-on-
// exec; a relative path starts at the current folder) and gives that name
// in *leaf. Each folder on the way is opened without following a link; a
// symbolic link on the way is followed only when the caller or root made it
// or no other user can write the folder it lies in. With followLeaf the
// last name, when it is a link in a folder no other user can write, is
// followed too (the caller's own choice); else it is left to the caller.
// -1 with errno set otherwise: ELOOP for a refused link, which
// LastFolderRefusal then names.
int OpenFolderOfPath(const char* path, bool followLeaf, std::string* leaf);

// The link the last OpenFolderOfPath of this thread refused, as a line's
// reason ("" when it refused none).
const std::string& LastFolderRefusal();

// Whether an open folder is the program's own descriptor folder
// (/proc/self/fd, reached also through /dev/fd, /dev/stdout, /dev/stderr).
bool IsOwnDescriptorFolder(int folder);
