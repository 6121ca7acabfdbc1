// The staging buffer of a large-object field: its mode table and the chunked
// reads it serves.
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/driver_field_lob.h"
#include "runtime/trace.h"

namespace {

// Names a mode for the refusal message. Any mode not listed here, including the read modes, is
// reported as "Empty".
const char* ModeWord(int32_t mode) {
    switch (mode) {
        case kLobWrite: return "Write";
        case kLobAppend: return "Append";
        case kLobTruncate: return "Truncate";
        case kLobNullify: return "Nullify";
        default: return "Empty";
    }
}

// Throws a LobRefusal that names the operation and the buffer's current mode, for example "LOB
// Write: Incompatible modes.  LOB is in Append mode".
[[noreturn]] void Refuse(const char* operation, int32_t mode) {
    throw LobRefusal(std::string("LOB ") + operation + ": Incompatible modes.  LOB is in " + ModeWord(mode) +
                     " mode");
}

}  // namespace

// Gets a zero-filled block one byte longer than size, so the bytes stay NUL-terminated. The old
// block is freed only once the new one exists, so a failed allocation leaves the buffer untouched.
// The mode is left as it was.
void CLobBuffer::Alloc(uint32_t size) {
    if (IsTraceLevel(3)) TraceLine(3, "", ("CLobBuffer::Alloc - size=" + std::to_string(size)).c_str());
    auto* bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (!bytes) throw LobRefusal("out of memory");
    std::free(data);
    data = bytes;
    capacity = size;
    held = start = position = 0;
}

// Only ever grows the block. It keeps the first held bytes and zeroes everything after them,
// terminator byte included.
void CLobBuffer::Realloc(uint32_t size) {
    if (data && capacity >= size) return;
    if (IsTraceLevel(3)) TraceLine(3, "", ("CLobBuffer::Realloc - size=" + std::to_string(size)).c_str());
    auto* bytes = static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(size) + 1));
    if (!bytes) throw LobRefusal("out of memory");
    std::memset(bytes + held, 0, static_cast<size_t>(size) + 1 - held);
    data = bytes;
    capacity = size;
}

// Empties the buffer but keeps its storage for reuse.
void CLobBuffer::Clear() {
    held = start = position = 0;
    if (data) std::memset(data, 0, static_cast<size_t>(capacity) + 1);
}

// The buffer holds exactly the chunk read at offset: a chunked read never
// keeps what earlier chunks brought.
uint32_t CLobBuffer::ReadChunkInto(uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source) {
    // Grows the block to n first, so the source can write the chunk straight into data.
    Realloc(n);
    const int32_t k = source.ReadChunk(offset, n, data);
    if (k < 0) throw LobRefusal("Error reading from the LOB");
    const uint32_t got = static_cast<uint32_t>(k);
    held = got;
    start = offset;
    position = offset + got;
    // A short chunk marks the end of the LOB. For example, asking for 4096 bytes at offset 8192
    // and getting 1000 leaves start 8192, held 1000, position 9192 and kLobReadEnd, so the next
    // sequential Read returns 0 without calling the source.
    mode = got < n ? kLobReadEnd : kLobRead;
    if (dest && got) std::memcpy(dest, data, got);
    return got;
}

// Frees the storage and returns to kLobEmpty, so the next operation starts with a fresh Alloc.
void CLobBuffer::Reset() {
    std::free(data);
    data = nullptr;
    capacity = held = start = position = 0;
    mode = kLobEmpty;
}

// Replaces the whole content with n bytes starting at offset 0. This is refused after an append,
// truncate or nullify, but allowed from empty, read or write mode.
void CLobBuffer::Write(const uint8_t* bytes, uint32_t n) {
    if (mode == kLobAppend || mode == kLobTruncate || mode == kLobNullify) Refuse("Write", mode);
    if (mode == kLobEmpty || !data) Alloc(n);
    else Clear();
    // After Clear, the reused block may still be smaller than n.
    Realloc(n);
    if (n) std::memcpy(data, bytes, n);
    start = 0;
    held = n;
    position = n;
    mode = kLobWrite;
}

// In Write mode the bytes follow what was written and the mode stays kLobWrite. From a read mode
// the held chunk is dropped and start becomes the LOB's total length. For example, with a
// 5000-byte LOB, appending 10 bytes leaves held 10 and start 5000.
void CLobBuffer::Append(const uint8_t* bytes, uint32_t n, LobSource& source) {
    if (mode == kLobTruncate || mode == kLobNullify) Refuse("Append", mode);
    uint32_t appendAt = start;
    if (mode == kLobRead || mode == kLobReadEnd) {
        const int32_t total = GetTotalLength(source);
        appendAt = total > 0 ? static_cast<uint32_t>(total) : 0;
    }
    if (mode == kLobEmpty || !data) {
        Alloc(n);
    } else if (mode == kLobRead || mode == kLobReadEnd) {
        Clear();
    }
    // Stops held + n from wrapping past 32 bits.
    if (static_cast<uint64_t>(held) + n > UINT32_MAX) throw LobRefusal("out of memory");
    Realloc(held + n);
    if (n) std::memcpy(data + held, bytes, n);
    held += n;
    position += n;
    if (mode == kLobRead || mode == kLobReadEnd) start = appendAt;
    if (mode != kLobWrite) mode = kLobAppend;
}

// Refused for kLobWrite and any mode numbered above it. With n of 0, it reads from offset to the
// end: with total 5000 and offset 1200, n becomes 3800.
uint32_t CLobBuffer::Read(uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source) {
    if (mode >= kLobWrite) Refuse("Read", mode);
    if (offset == kLobContinue) offset = position;
    if (n == 0) {
        const int32_t total = GetTotalLength(source);
        n = total > static_cast<int32_t>(offset) ? static_cast<uint32_t>(total) - offset : 0;
        if (n == 0) return 0;
    }
    if (mode == kLobEmpty) Alloc(n);
    // Sequential read past the end: nothing more, without asking the server.
    if (offset == position && mode == kLobReadEnd) return 0;
    // Bytes already held are served from the buffer.
    if (offset >= start && static_cast<uint64_t>(offset) - start + n <= held && held > 0) {
        if (dest) std::memcpy(dest, data + (offset - start), n);
        // Moving position lets the next kLobContinue read resume right after these bytes.
        position = offset + n;
        return n;
    }
    return ReadChunkInto(dest, n, offset, source);
}

// Drops all held bytes. Afterwards held records the requested length (0 when nullifying), not
// bytes in storage, since data is null.
void CLobBuffer::Truncate(uint32_t length, bool nullify) {
    if (mode == kLobWrite || mode == kLobAppend) Refuse("Truncate", mode);
    std::free(data);
    data = nullptr;
    capacity = start = position = 0;
    mode = nullify ? kLobNullify : kLobTruncate;
    held = nullify ? 0 : length;
}
