// Byte-level parts of the ".td" format shared by its reader and writer:
// the fixed layout, the limits a file must keep to, and little-endian
// cursors that refuse to step outside their bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/errors.h"

namespace td_format {

// Version 9: a domain column is stored as its base type, a type the driver
// keeps as text as its own type or as -2, and the extension carries the
// server's type names. A file of version 8 means other types by the same
// codes (a domain's own type, none kept as text): each driver refuses the
// other's files by their version and reads the catalogue instead.
constexpr uint32_t kVersion = 9;
// Header: length, offset, version, reserved, table kind, options block,
// primary-key index, sequence column, four counts, schema name length.
constexpr size_t kOptionsOffset = 20;
constexpr size_t kFixedHeaderSize = 2664;

// Error codes of the format.
constexpr int32_t kNoFile = 52;
constexpr int32_t kCannotOpen = 53;
constexpr int32_t kNoMemory = 54;
constexpr int32_t kBadHeader = 56;
constexpr int32_t kBadRecord = 57;

// Limits. The writer never produces more; a file beyond them is refused
// before anything is allocated for it.
constexpr uint32_t kMaxColumns = 4096;              // PostgreSQL allows 1600
constexpr uint32_t kMaxServerIndexes = 4096;
constexpr uint32_t kMaxIndexKeyColumns = 64;        // PostgreSQL allows 32
constexpr uint32_t kMaxFields = 4096;
constexpr uint32_t kMaxDataFlexIndexes = 4096;
constexpr uint32_t kMaxIndexSegments = 64;          // per list of one DataFlex index
constexpr uint32_t kMaxTotalSegments = 4096;        // every segment holds a 16 KB key
constexpr uint32_t kMaxColumnLength = 16u << 20;    // varchar allows 10485760
constexpr uint32_t kMaxBufferLength = 64u << 20;
constexpr uint32_t kMaxRows = 1000000;
constexpr size_t kMaxFileSize = 64u << 20;

// Widths of the name fields the texts fill (the terminator included).
constexpr size_t kNameWidth = 256;
constexpr size_t kDefaultWidth = 255;
constexpr size_t kTableNameWidth = 512;
constexpr size_t kOptionNameWidth = 512;

// What the entry cannot hold of a definition follows it, when there is
// any, as an extension block: "KVXE", version, length of the rest, then the
// body. Readers of the bare format stop at the entry's end and never see it.
constexpr uint8_t kExtensionMagic[4] = {'K', 'V', 'X', 'E'};
constexpr uint32_t kExtensionVersion = 2;

[[noreturn]] inline void Fail(int32_t code) { throw CDBMSException(3, code, nullptr); }

// Reads numbers and texts from a byte range; any step past its end, and any
// text that does not fit the field it fills, throws the cursor's code.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size, int32_t failCode) : data_(data), size_(size), failCode_(failCode) {}

    void SetFailCode(int32_t code) { failCode_ = code; }
    int32_t FailCode() const { return failCode_; }
    [[noreturn]] void Refuse() const { Fail(failCode_); }
    void Check(bool condition) const {
        if (!condition) Refuse();
    }

    size_t Position() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }
    // Limits the readable bytes to the first end bytes.
    void Limit(size_t end) {
        Check(end >= pos_ && end <= size_);
        size_ = end;
    }

    void Bytes(void* out, size_t n) {
        Check(n <= Remaining());
        if (n == 0) return;
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
    }
    void Skip(size_t n) {
        Check(n <= Remaining());
        pos_ += n;
    }
    uint8_t U8() {
        uint8_t value;
        Bytes(&value, 1);
        return value;
    }
    uint32_t U32() {
        uint8_t b[4];
        Bytes(b, 4);
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    // A number that indexes a list of count entries, or -1 where allowed.
    int32_t Position32(uint32_t count, bool allowNone) {
        int32_t value = I32();
        Check((allowNone && value == -1) || (value >= 0 && static_cast<uint32_t>(value) < count));
        return value;
    }
    // A length word and that many bytes into a zero-filled field of width
    // bytes: the text must leave room for its terminator and hold no zero.
    void Text(char* out, size_t width) {
        uint32_t length = U32();
        Check(length < width && length <= Remaining());
        std::memset(out, 0, width);
        Bytes(out, length);
        Check(std::memchr(out, '\0', length) == nullptr);
    }
    // A count of records of at least minimumSize bytes each.
    uint32_t Count(uint32_t limit, size_t minimumSize) {
        uint32_t count = U32();
        Check(count <= limit && count <= Remaining() / minimumSize);
        return count;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    int32_t failCode_;
};

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    size_t Position() const { return out_.size(); }
    void Bytes(const void* data, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + n);
    }
    void U8(uint8_t value) { out_.push_back(value); }
    void U32(uint32_t value) {
        uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)};
        Bytes(b, 4);
    }
    void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
    void PatchU32(size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    // The text up to its terminator, which must lie inside the field.
    void Text(const char* text, size_t width) {
        size_t length = strnlen(text, width);
        if (length >= width) Fail(kBadRecord);
        U32(static_cast<uint32_t>(length));
        Bytes(text, length);
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace td_format
