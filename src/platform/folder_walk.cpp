/*
 * Walks a path one name at a time from "/" or the current folder, opening each step with O_PATH
 * and without following links, so each folder is checked before the next. Symbolic links met on
 * the way are read and their parts spliced in front of the names still to walk, subject to
 * MayFollow and a count limit. The caller gets the descriptor of the folder holding the last name
 * plus that name, and after a refused link a per-thread reason that LastFolderRefusal returns.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

thread_local std::string t_Refusal;

// Empty parts and "." are dropped and ".." is kept; the new parts go in front of the queue in
// their own order, so a link "c/d" met before "e" leaves c, d, e.
void AddParts(std::string_view path, std::deque<std::string>* parts) {
    std::deque<std::string> added;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") added.emplace_back(part);
        start = end + 1;
    }
    parts->insert(parts->begin(), added.begin(), added.end());
}

bool MayFollow(const struct stat& folder, const struct stat& link) {
    if (link.st_uid == geteuid() || link.st_uid == 0) return true;
    return !OthersCanWriteFolder(folder);
}

// errno is set after closing so the close calls cannot overwrite the error being reported.
int Fail(int folder, int other, int error) {
    if (folder >= 0) close(folder);
    if (other >= 0) close(other);
    errno = error;
    return -1;
}

}  // namespace

// Counts as closed to others only when owned by the caller or root and without group or world
// write bits.
bool OthersCanWriteFolder(const struct stat& folder) {
    if (folder.st_mode & (S_IWOTH | S_IWGRP)) return true;
    return folder.st_uid != geteuid() && folder.st_uid != 0;
}

int OpenFolderOfPath(const char* path, bool followLeaf, std::string* leaf) {
    std::string* why = &t_Refusal;
    why->clear();
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    std::deque<std::string> rest;
    AddParts(path, &rest);
    std::string shown = path[0] == '/' ? "" : ".";  // the folder reached, for the reason
    int folder = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        // A trailing ".." is never the leaf: it is walked into, and the loop then ends with
        // EISDIR.
        const bool last = rest.empty() && name != "..";
        int next = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (last && errno == ENOENT) {  // a file still to be made
                *leaf = name;
                return folder;
            }
            return Fail(folder, -1, errno);
        }
        struct stat info {}, holder {};
        if (fstat(next, &info) != 0 || fstat(folder, &holder) != 0) return Fail(folder, next, errno);
        if (S_ISLNK(info.st_mode)) {
            if (last && (!followLeaf || OthersCanWriteFolder(holder))) {
                close(next);
                *leaf = name;
                return folder;
            }
            if (!MayFollow(holder, info)) {
                *why = shown + "/" + name +
                       " is a symbolic link of another user in a folder other users can write";
                return Fail(folder, next, ELOOP);
            }
            if (++links > kMaxLinks) return Fail(folder, next, ELOOP);
            char target[PATH_MAX];
            // An empty name makes readlinkat read the link the O_PATH descriptor itself refers to.
            const ssize_t size = readlinkat(next, "", target, sizeof target);
            if (size <= 0 || static_cast<size_t>(size) >= sizeof target)
                return Fail(folder, next, size < 0 ? errno : ENAMETOOLONG);
            close(next);
            const std::string_view text(target, static_cast<size_t>(size));
            AddParts(text, &rest);
            // A relative target continues from the folder holding the link; an absolute one
            // restarts at "/".
            if (text[0] == '/') {
                close(folder);
                folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (folder < 0) return -1;
                shown.clear();
            }
            continue;
        }
        if (last) {
            close(next);
            *leaf = name;
            return folder;
        }
        if (!S_ISDIR(info.st_mode)) return Fail(folder, next, ENOTDIR);
        close(folder);
        folder = next;
        shown = shown + "/" + name;
    }
    // The path names a folder ("/", "dir/.."): nothing to open in it.
    return Fail(folder, -1, EISDIR);
}

const std::string& LastFolderRefusal() {
    return t_Refusal;
}

bool IsOwnDescriptorFolder(int folder) {
    struct stat opened {};
    if (fstat(folder, &opened) != 0) return false;
    // Compares device and inode, so the folder matches however it was reached.
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat info {};
        if (stat(own, &info) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino) return true;
    }
    return false;
}
