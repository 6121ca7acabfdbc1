// Table-definition files (".td"): one CTableDefinition in binary form, so
// that a table can be opened without reading the server catalogue.
//
// A file holds one entry from offset 0 (little-endian): a header with the
// table options, then the column, server-index, field-definition and
// DataFlex-index records. What the entry cannot hold (identity and
// server-generated marks, computed columns, the server's names of column
// types, the no-lock flag, tablespaces, server-index key flags) follows it
// as an extension block when there is
// any, so that a definition read back behaves like the one written.
//
// The reader trusts nothing in the file: every length, count and position is
// checked against the bytes there are and the lists it indexes, and a bad
// file is refused with code 56 (header) or 57 (records). The writer builds
// the entry in memory, checks that it reads back, writes it to a temporary
// file in the target's folder and renames that over the target, so a failed
// write leaves the old file alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/table_options.h"
#include "runtime/errors.h"

class CErrorRecord;
class CTableDefinition;
class CColumnDefinition;
namespace td_format {
class ByteReader;
class ByteWriter;
}  // namespace td_format

// Base of driver objects that are deleted through a base pointer.
class CObjectBase {
public:
    virtual ~CObjectBase() = default;
};

// The header words of one entry.
struct TdFileHeader {
    uint32_t entryLength = 0;     // bytes from the entry's first to its last
    uint32_t entryOffset = 0;     // file position of the entry's first byte
    uint32_t version = 0;
    uint32_t reserved = 0;
    int32_t tableKind = 0;        // 1 table, 2 view, 0 other
    CTableOptions options;
    int32_t primaryKeyIndex = -1;
    int32_t sequenceColumn = -1;  // the auto-number column
    uint32_t columnCount = 0;
    uint32_t serverIndexCount = 0;
    uint32_t fieldCount = 0;
    uint32_t dfIndexCount = 0;
};

class CTDFile : public CObjectBase {
public:
    CTDFile() = default;
    CTDFile(const CTDFile&) = delete;
    CTDFile& operator=(const CTDFile&) = delete;
    ~CTDFile() override;  // closes the file (a write not finished is discarded)

    // Nothing without a path. For reading opens the file; for writing
    // creates a new temporary file beside it, which WriteTableDefinition
    // puts in the file's place. Failure: kind 3, code 57 with the system's
    // text (53 when it has none), 54 when the path cannot be copied.
    // Refused with code 57 and a text saying why: a link another user made
    // in a folder others can write on the way (ELOOP), a folder that other
    // users can write (EACCES), and for reading a file of another user than
    // the caller and root, or one its group or others may write (EPERM).
    // A file written is made 0644, whatever the umask.
    void Open(const char* path, bool forReading);
    // Releases the path, closes the file (removing an unfinished temporary
    // file) and clears the header.
    void Close();
    // Reads one entry from the current position into target (52 without a
    // file, 56 or 57 for a file that is not a valid entry; target then holds
    // what was read so far).
    void ReadTableDefinition(CTableDefinition& target);
    // Writes the entry of source and puts the file in place of the target
    // (52 without a file, 57 when it cannot be written).
    void WriteTableDefinition(const CTableDefinition& source);

    bool IsOpen() const { return m_Stream != nullptr; }
    const char* Path() const { return m_Path; }
    const TdFileHeader& Header() const { return m_Header; }
    // The error of the last failed operation, kept after the exception was
    // caught; and the system error (errno) of the last failed file operation.
    const std::optional<CDBMSException>& LastError() const { return m_LastError; }
    int LastSystemError() const { return m_LastSystemError; }

    // The entry's bytes (which must start at file position entryOffset)
    // into target: the reader without a file.
    void ReadEntry(const uint8_t* data, size_t size, size_t entryOffset, CTableDefinition& target);
    // The bytes of source's entry, checked to read back.
    std::vector<uint8_t> WriteEntry(const CTableDefinition& source);

private:
    void ReadHeader(td_format::ByteReader& in);
    void ReadColumns(td_format::ByteReader& in, CTableDefinition& target);
    void ReadServerIndexes(td_format::ByteReader& in, CTableDefinition& target);
    void ReadFieldDefinitions(td_format::ByteReader& in, CTableDefinition& target);
    void ReadDataFlexIndexes(td_format::ByteReader& in, CTableDefinition& target);
    void CheckReferences(td_format::ByteReader& in, const CTableDefinition& target) const;
    void ReadExtension(td_format::ByteReader& in, CTableDefinition& target);

    void WriteHeader(td_format::ByteWriter& out, const CTableDefinition& source);
    void WriteColumns(td_format::ByteWriter& out, const CTableDefinition& source);
    void WriteServerIndexes(td_format::ByteWriter& out, const CTableDefinition& source);
    void WriteFieldDefinitions(td_format::ByteWriter& out, const CTableDefinition& source);
    void WriteDataFlexIndexes(td_format::ByteWriter& out, const CTableDefinition& source);
    void WriteExtension(td_format::ByteWriter& out, const CTableDefinition& source);

    [[noreturn]] void Fail(int32_t code, const char* text = nullptr);
    [[noreturn]] void Fail(const CDBMSException& error);
    void ReadRestOfFile(std::vector<uint8_t>& bytes, size_t* start);
    void DiscardTemporary();

    FILE* m_Stream = nullptr;
    char* m_Path = nullptr;         // owned (malloc)
    int m_Folder = -1;              // the file's folder while it is open (O_PATH)
    std::string m_Leaf;             // the file's name in m_Folder, when writing
    std::string m_TemporaryPath;    // the file being written (a name in m_Folder), until it is renamed
    bool m_Writing = false;
    TdFileHeader m_Header;
    std::string m_SchemaName;       // name buffers of the header, released after each entry
    std::string m_TableName;
    std::optional<CDBMSException> m_LastError;
    int m_LastSystemError = 0;
};

// The one definition of the ".td" file at path, made with ownerContext;
// none when it cannot be read (the error in errors, the file's system error
// in errno).
std::unique_ptr<CTableDefinition> ReadTdFileDefinition(const char* path, CErrorRecord& errors,
                                                       void* ownerContext = nullptr);
