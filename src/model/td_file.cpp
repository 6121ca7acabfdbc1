// The ".td" file itself: opening, closing, and moving one entry between the
// file and memory. The entry's layout is in td_file_read.cpp and
// td_file_write.cpp.
#include "model/td_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "model/table_definition.h"
#include "model/td_file_format.h"
#include "platform/folder_walk.h"
#include "platform/regular_file.h"

using namespace td_format;

namespace {

// Every ".td" file: the caller's to write, readable by all (a definition
// root wrote serves every user).
constexpr mode_t kTdFileMode = 0644;

// The folder that holds the ".td" file at path, opened without following a
// link another user made on the way (a definition read from or written
// into a folder they chose would be theirs), and only when no other user
// can write it: there they could put their own definition in the file's
// place or take the name away between a check and a use. -1 with *error
// and *why set otherwise. With followLeaf a link at the last name that
// the caller made in a folder of its own is followed (a read); else the
// name itself is the file (a write renames over it).
int OpenTdFolder(const char* path, bool followLeaf, std::string* leaf, int* error, std::string* why) {
    const int folder = OpenFolderOfPath(path, followLeaf, leaf);
    if (folder < 0) {
        *error = errno;
        if (*error == ELOOP && !LastFolderRefusal().empty()) *why = LastFolderRefusal();
        return -1;
    }
    struct stat holder {};
    if (::fstat(folder, &holder) != 0) {
        *error = errno;
    } else if (OthersCanWriteFolder(holder)) {
        *error = EACCES;
        *why = "the folder of " + std::string(path) + " can be written by other users";
    } else {
        return folder;
    }
    ::close(folder);
    return -1;
}

// Whether a file opened for reading may be taken as a definition: the
// caller's own or root's, which no other user can write. A definition of
// another user's would open the table as they describe it.
bool MayRead(FILE* stream, int* error, std::string* why) {
    struct stat info {};
    if (::fstat(fileno(stream), &info) != 0) {
        *error = errno;
        return false;
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        *error = EPERM;
        *why = "the file belongs to another user";
        return false;
    }
    // The group counts as others, as it does for the folder.
    if (info.st_mode & (S_IWOTH | S_IWGRP)) {
        *error = EPERM;
        *why = "the file can be written by other users";
        return false;
    }
    return true;
}

// A name for the temporary file beside path that no other writer uses.
std::string TemporaryName(const char* path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".%ld.%u.%x.tmp", static_cast<long>(getpid()), counter++ + attempt,
                  salt);
    return std::string(path) + suffix;
}

}  // namespace

CTDFile::~CTDFile() { Close(); }

void CTDFile::Fail(int32_t code, const char* text) { Fail(CDBMSException(3, code, text)); }

void CTDFile::Fail(const CDBMSException& error) {
    m_LastError = error;
    throw error;
}

void CTDFile::Open(const char* path, bool forReading) {
    if (!path) return;
    Close();
    m_LastError.reset();
    m_LastSystemError = 0;
    size_t length = std::strlen(path);
    m_Path = static_cast<char*>(std::malloc(length + 1));
    if (!m_Path) Fail(kNoMemory);
    std::memcpy(m_Path, path, length + 1);

    int error = 0;
    std::string why;
    std::string leaf;
    m_Folder = OpenTdFolder(path, forReading, &leaf, &error, &why);
    if (m_Folder < 0) {
        // refused or not found: handled below
    } else if (forReading) {
        m_Stream = OpenRegularFileForReadingAt(m_Folder, leaf.c_str());
        if (!m_Stream) {
            error = errno;
            if (error == ELOOP) why = "the name is a symbolic link in a folder other users can write";
        } else if (!MayRead(m_Stream, &error, &why)) {
            std::fclose(m_Stream);
            m_Stream = nullptr;
        }
    } else {
        m_Leaf = leaf;
        // O_EXCL: never write through a file or link that someone else put
        // there under the temporary name.
        for (unsigned attempt = 0; attempt < 16 && !m_Stream; ++attempt) {
            try {
                m_TemporaryPath = TemporaryName(leaf.c_str(), attempt);
            } catch (const std::bad_alloc&) {
                error = ENOMEM;
                break;
            }
            int fd = ::openat(m_Folder, m_TemporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kTdFileMode);
            if (fd < 0) {
                error = errno;
                m_TemporaryPath.clear();
                if (error == EEXIST) continue;
                break;
            }
            // Set whatever the umask or a default ACL of the folder made of
            // it: the reader refuses a file its group or others may write.
            if (::fchmod(fd, kTdFileMode) != 0) {
                error = errno;
                ::close(fd);
                ::unlinkat(m_Folder, m_TemporaryPath.c_str(), 0);
                m_TemporaryPath.clear();
                break;
            }
            m_Stream = fdopen(fd, "w+b");
            if (!m_Stream) {
                error = errno;
                ::close(fd);
                ::unlinkat(m_Folder, m_TemporaryPath.c_str(), 0);
                m_TemporaryPath.clear();
                break;
            }
        }
        m_Writing = m_Stream != nullptr;
    }
    if (!m_Stream) {
        std::free(m_Path);
        m_Path = nullptr;
        if (m_Folder >= 0) ::close(m_Folder);
        m_Folder = -1;
        m_Leaf.clear();
        m_LastSystemError = error ? error : EEXIST;
        if (!why.empty()) Fail(kBadRecord, why.c_str());
        const char* text = error ? std::strerror(error) : nullptr;
        if (text && *text) Fail(kBadRecord, text);
        Fail(kCannotOpen);
    }
}

void CTDFile::DiscardTemporary() {
    if (m_TemporaryPath.empty()) return;
    if (m_Folder >= 0) ::unlinkat(m_Folder, m_TemporaryPath.c_str(), 0);
    m_TemporaryPath.clear();
}

void CTDFile::Close() {
    std::free(m_Path);
    m_Path = nullptr;
    if (m_Stream) {
        std::fclose(m_Stream);
        m_Stream = nullptr;
    }
    DiscardTemporary();
    if (m_Folder >= 0) ::close(m_Folder);
    m_Folder = -1;
    m_Leaf.clear();
    m_Writing = false;
    m_Header = TdFileHeader();
    m_SchemaName.clear();
    m_TableName.clear();
}

void CTDFile::ReadRestOfFile(std::vector<uint8_t>& bytes, size_t* start) {
    long position = std::ftell(m_Stream);
    if (position < 0) {
        m_LastSystemError = errno;
        Fail(kBadHeader);
    }
    *start = static_cast<size_t>(position);
    uint8_t block[65536];
    for (;;) {
        size_t got = std::fread(block, 1, sizeof(block), m_Stream);
        if (got > 0) {
            if (bytes.size() + got > kMaxFileSize) Fail(kBadHeader);
            bytes.insert(bytes.end(), block, block + got);
        }
        if (got < sizeof(block)) break;
    }
    if (std::ferror(m_Stream)) {
        m_LastSystemError = errno;
        Fail(kBadHeader);
    }
}

void CTDFile::ReadTableDefinition(CTableDefinition& target) {
    m_LastError.reset();
    if (!m_Stream || m_Writing) Fail(kNoFile);
    try {
        std::vector<uint8_t> bytes;
        size_t start = 0;
        ReadRestOfFile(bytes, &start);
        ReadEntry(bytes.data(), bytes.size(), start, target);
    } catch (const CDBMSException& error) {
        Fail(error);
    } catch (const std::bad_alloc&) {
        Fail(kBadRecord);
    }
}

void CTDFile::WriteTableDefinition(const CTableDefinition& source) {
    m_LastError.reset();
    if (!m_Stream || !m_Writing || m_TemporaryPath.empty()) Fail(kNoFile);
    try {
        std::vector<uint8_t> bytes = WriteEntry(source);
        bool written = std::fwrite(bytes.data(), 1, bytes.size(), m_Stream) == bytes.size() &&
                       std::fflush(m_Stream) == 0 && fsync(fileno(m_Stream)) == 0;
        if (!written) {
            m_LastSystemError = errno;
            Fail(kBadRecord);
        }
        // In the folder opened at Open: the path may lead elsewhere by now.
        if (::renameat(m_Folder, m_TemporaryPath.c_str(), m_Folder, m_Leaf.c_str()) != 0) {
            m_LastSystemError = errno;
            Fail(kBadRecord);
        }
        m_TemporaryPath.clear();
        std::fseek(m_Stream, 0, SEEK_END);
    } catch (const CDBMSException& error) {
        Fail(error);
    } catch (const std::bad_alloc&) {
        Fail(kBadRecord);
    }
}
