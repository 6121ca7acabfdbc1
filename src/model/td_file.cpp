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
#include "platform/regular_file.h"

using namespace td_format;

namespace {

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
    if (forReading) {
        m_Stream = OpenRegularFileForReading(path);
        if (!m_Stream) error = errno;
    } else {
        // O_EXCL: never write through a file or link that someone else put
        // there under the temporary name.
        for (unsigned attempt = 0; attempt < 16 && !m_Stream; ++attempt) {
            try {
                m_TemporaryPath = TemporaryName(path, attempt);
            } catch (const std::bad_alloc&) {
                error = ENOMEM;
                break;
            }
            int fd = ::open(m_TemporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                error = errno;
                m_TemporaryPath.clear();
                if (error == EEXIST) continue;
                break;
            }
            m_Stream = fdopen(fd, "w+b");
            if (!m_Stream) {
                error = errno;
                ::close(fd);
                ::unlink(m_TemporaryPath.c_str());
                m_TemporaryPath.clear();
                break;
            }
        }
        m_Writing = m_Stream != nullptr;
    }
    if (!m_Stream) {
        std::free(m_Path);
        m_Path = nullptr;
        m_LastSystemError = error ? error : EEXIST;
        const char* text = error ? std::strerror(error) : nullptr;
        if (text && *text) Fail(kBadRecord, text);
        Fail(kCannotOpen);
    }
}

void CTDFile::DiscardTemporary() {
    if (m_TemporaryPath.empty()) return;
    ::unlink(m_TemporaryPath.c_str());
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
        if (std::rename(m_TemporaryPath.c_str(), m_Path) != 0) {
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
