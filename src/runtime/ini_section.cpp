// The section reader: one section of an INI file as a list of lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/folder_walk.h"
#include "platform/regular_file.h"
#include "runtime/event_log.h"
#include "runtime/ini_file.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimTrailing(std::string_view text) {
    while (!text.empty() && (IsBlankOrTab(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
        if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// One fragment of a line: up to kIniLineBufferSize - 1 characters or the line
// end, whichever comes first (as a 500-byte fgets buffer reads it).
struct LineFragment {
    std::string text;     // up to the line end or the first zero byte
    bool lineEnd = false;  // the fragment ends its line
    bool zero = false;     // the fragment holds a zero byte
};

bool ReadFragment(FILE* file, LineFragment* fragment) {
    fragment->text.clear();
    fragment->lineEnd = false;
    fragment->zero = false;
    bool any = false;
    bool& zeroSeen = fragment->zero;
    for (size_t count = 0; count < kIniLineBufferSize - 1; ++count) {
        int c = std::getc(file);
        if (c == EOF) {
            fragment->lineEnd = true;
            return any;
        }
        any = true;
        if (c == '\n') {
            fragment->lineEnd = true;
            return true;
        }
        if (c == '\0') zeroSeen = true;  // a C string ends here
        if (!zeroSeen) fragment->text += static_cast<char>(c);
    }
    // The buffer is full: the line goes on unless its end comes next.
    int next = std::getc(file);
    if (next == '\n' || next == EOF)
        fragment->lineEnd = true;
    else
        std::ungetc(next, file);
    return true;
}

// The INI file names files the driver creates and truncates (trace targets),
// so one that other users could have written is not read: a file anyone may
// write to, or a file of another user in a folder anyone may write to (such
// as /tmp, where anybody can leave an orvane.ini for the next program that
// starts there).
bool OtherUsersCanChange(FILE* file, const char* path) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return true;
    if (info.st_mode & S_IWOTH) return true;
    if (info.st_uid == geteuid()) return false;
    std::string folder = ParentDirectory(path);
    if (folder.empty()) folder = path[0] == '/' ? "/" : ".";
    struct stat parent {};
    return stat(folder.c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH);
}

constexpr const char* kChangeable = "can be changed by other users";

// A root program takes its settings only from a file no other user could
// have written or put there: root's own file, not writable by group or
// others, in a folder where no other user can replace it, reached through
// no link another user made. Null with *refusal saying why, or with errno.
FILE* OpenRootSettingsFile(const char* path, std::string* refusal) {
    std::string leaf;
    const int folder = OpenFolderOfPath(path, true, &leaf);
    if (folder < 0) {
        if (errno == ELOOP) *refusal = LastFolderRefusal();
        return nullptr;
    }
    FILE* file = OpenRegularFileForReadingAt(folder, leaf.c_str());
    const int error = errno;
    struct stat info {}, holder {};
    if (!file) {
        if (error == ELOOP) *refusal = "it is a symbolic link in a folder other users can write";
    } else if (fstat(fileno(file), &info) != 0 || fstat(folder, &holder) != 0) {
        *refusal = std::strerror(errno);
    } else if (info.st_uid != 0) {
        *refusal = "it belongs to another user";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *refusal = kChangeable;
    } else if (OthersCanWriteFolder(holder) && !((holder.st_mode & S_ISVTX) && holder.st_uid == 0)) {
        *refusal = "other users can replace it in its folder";
    }
    if (file && !refusal->empty()) {
        std::fclose(file);
        file = nullptr;
    }
    close(folder);
    errno = error;
    return file;
}

}  // namespace

uint16_t ReadIniSectionFrom(FILE* file, const char* section, char* list,
                            std::vector<bool>* cutLines) {
    uint16_t status = kIniSectionNotFound;
    bool inside = false;
    size_t used = 0;  // listed lines with their zeros
    list[0] = '\0';
    if (cutLines) cutLines->clear();

    // Editors on Windows start a UTF-8 file with a byte-order mark, which is
    // not part of the first line.
    static constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
    int first = std::getc(file);
    if (first == kByteOrderMark[0]) {
        int second = std::getc(file);
        int third = second == kByteOrderMark[1] ? std::getc(file) : EOF;
        if (second != kByteOrderMark[1] || third != kByteOrderMark[2]) std::rewind(file);
    } else if (first != EOF) {
        std::ungetc(first, file);
    }

    LineFragment fragment;
    bool continuing = false;  // the previous fragment did not end its line
    bool skipping = false;    // the rest of the line is not read
    size_t lineStart = 0;     // where the line's entries begin in the list
    size_t lineStartCount = 0;
    while (ReadFragment(file, &fragment)) {
        bool cut = continuing || !fragment.lineEnd;
        const bool first = !continuing;
        if (first) {
            skipping = false;
            lineStart = used;
            lineStartCount = cutLines ? cutLines->size() : 0;
        }
        continuing = !fragment.lineEnd;
        if (skipping) continue;
        // A value holding a zero byte would name something else to every
        // reader that takes it as a C string (a trace file cut short): the
        // line is not read, also its pieces listed already.
        if (fragment.zero) {
            skipping = true;
            if (inside) {
                used = lineStart;
                list[used] = '\0';
                if (cutLines) cutLines->resize(lineStartCount);
                std::string text = "A line of INI section " + std::string(section) + " holds a zero byte and is not read";
                TraceLine(-1, "WARNING: ", text.c_str());
            }
            continue;
        }

        std::string_view line = fragment.text;
        while (!line.empty() && IsBlankOrTab(line.front())) line.remove_prefix(1);
        if (line.empty()) continue;
        if (line.front() == ';') {
            skipping = first;  // a comment goes on to its line end, however long
            continue;
        }

        if (line.front() == '[') {
            if (inside) return kIniSectionFound;
            std::string_view header = TrimTrailing(line);
            if (header.size() < 2 || header.back() != ']') {
                std::string text = "Improperly formatted section header: " + std::string(header);
                ReportToEventLog(text.c_str(), true);
                TraceLine(-1, "WARNING: ", text.c_str());
                continue;
            }
            // The whole name, not a prefix of it: "[P]" or "[]" is not [PGSQL].
            if (EqualNoCase(header.substr(1, header.size() - 2), section)) {
                inside = true;
                status = kIniSectionFound;
            }
            continue;
        }
        if (!inside) continue;

        std::string_view entry = TrimTrailing(line);
        if (entry.empty()) continue;  // an empty line would end the list early
        if (used + entry.size() + 1 + 1 > kIniSectionBufferSize) {
            std::string text = "INI Section " + std::string(section) + " is too large for buffer";
            TraceLine(-1, "ERROR: ", text.c_str());
            return kIniSectionTooLarge;
        }
        std::memcpy(list + used, entry.data(), entry.size());
        used += entry.size();
        list[used++] = '\0';
        list[used] = '\0';
        if (cutLines) cutLines->push_back(cut);
    }
    return status;
}

uint16_t ReadIniSection(const char* section, char* list, const char* path,
                        std::vector<bool>* cutLines) {
    // A FIFO or a device named as the INI file would hold the first driver
    // call for ever: only a regular file is read.
    std::string refusal;
    FILE* file = geteuid() == 0 ? OpenRootSettingsFile(path, &refusal) : OpenRegularFileForReading(path);
    if (!file && !refusal.empty()) {
        std::string text = refusal == kChangeable ? std::string("INI file ") + path + " " + kChangeable + " and is not read"
                                                  : std::string("INI file ") + path + " is not read: " + refusal;
        ReportToEventLog(text.c_str(), true);
        TraceLine(0, "WARNING: ", text.c_str());
        return kIniFileNotOpened;
    }
    if (!file) {
        // A missing file is the usual case; one that is there but cannot be
        // read would lose its settings without a word.
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) {
            std::string text = std::string("INI file ") + path + " is not read: " +
                               (error == EINVAL ? "it is not a regular file" : std::strerror(error));
            TraceLine(0, "WARNING: ", text.c_str());
        }
        return kIniFileNotOpened;
    }
    if (OtherUsersCanChange(file, path)) {
        std::string text = std::string("INI file ") + path + " " + kChangeable + " and is not read";
        ReportToEventLog(text.c_str(), true);
        TraceLine(0, "WARNING: ", text.c_str());
        std::fclose(file);
        return kIniFileNotOpened;
    }
    TraceLine(0, "Reading ", path);
    uint16_t status = ReadIniSectionFrom(file, section, list, cutLines);
    std::fclose(file);
    return status;
}

uint16_t ReadIniSection(const char* section, char* list, const char* path) {
    return ReadIniSection(section, list, path, nullptr);
}
