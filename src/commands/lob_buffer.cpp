// The staging buffer of a large-object field: its mode table, the program's
// LOB_CMD_ARG record, and the chunked reads it serves.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lob_commands.h"
#include "runtime/trace.h"

namespace {

// Mode names for the refusal text; read modes and any other value read as "Empty".
const char* ModeWord(int32_t mode) {
    switch (mode) {
        case kLobWrite: return "Write";
        case kLobAppend: return "Append";
        case kLobTruncate: return "Truncate";
        case kLobNullify: return "Nullify";
        default: return "Empty";
    }
}

// Throws before any state changes, since every caller refuses first.
[[noreturn]] void Refuse(const char* operation, int32_t mode) {
    throw LobRefusal(std::string("LOB ") + operation + ": Incompatible modes.  LOB is in " + ModeWord(mode) +
                     " mode");
}

// A fresh zeroed buffer of size + 1 bytes whose counters start at 0; if the allocation fails, the
// old buffer is kept.
void Alloc(CLobBuffer& b, uint32_t size) {
    if (IsTraceLevel(3)) TraceLine(3, "", ("CLobBuffer::Alloc - size=" + std::to_string(size)).c_str());
    auto* data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (!data) throw LobRefusal("out of memory");
    std::free(b.data);
    b.data = data;
    b.capacity = size;
    b.held = b.start = b.position = 0;
}

// Only grows. Held bytes are kept and everything after them is zeroed: with 5 held and size 10,
// bytes 5 to 10 become zero.
void Realloc(CLobBuffer& b, uint32_t size) {
    if (b.data && b.capacity >= size) return;
    if (IsTraceLevel(3)) TraceLine(3, "", ("CLobBuffer::Realloc - size=" + std::to_string(size)).c_str());
    auto* data = static_cast<uint8_t*>(std::realloc(b.data, static_cast<size_t>(size) + 1));
    if (!data) throw LobRefusal("out of memory");
    std::memset(data + b.held, 0, static_cast<size_t>(size) + 1 - b.held);
    b.data = data;
    b.capacity = size;
}

// Keeps the allocation and zeroes all of it, terminator included.
void Clear(CLobBuffer& b) {
    b.held = b.start = b.position = 0;
    if (b.data) std::memset(b.data, 0, static_cast<size_t>(b.capacity) + 1);
}

// The buffer holds exactly the chunk read at offset: a chunked read never
// keeps what earlier chunks brought.
uint32_t ReadChunkInto(CLobBuffer& b, uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source) {
    Realloc(b, n);
    // Example: 100 bytes asked at offset 200 with 40 returned gives start 200, held 40, position
    // 240 and ReadEnd mode.
    const int32_t k = source.ReadChunk(offset, n, b.data);
    if (k < 0) throw LobRefusal("Error reading from the LOB");
    const uint32_t got = static_cast<uint32_t>(k);
    b.held = got;
    b.start = offset;
    b.position = offset + got;
    b.mode = got < n ? kLobReadEnd : kLobRead;
    if (dest && got) std::memcpy(dest, b.data, got);
    return got;
}

}  // namespace

// Each member is copied from its packed offset, so the record needs no alignment.
LobCommandArgument ReadLobArgument(const void* record) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    LobCommandArgument a;
    std::memcpy(&a.size, bytes, sizeof a.size);
    std::memcpy(&a.field, bytes + kLobArgFieldAt, sizeof a.field);
    std::memcpy(&a.data, bytes + kLobArgDataAt, sizeof a.data);
    std::memcpy(&a.length, bytes + kLobArgLengthAt, sizeof a.length);
    std::memcpy(&a.offset, bytes + kLobArgOffsetAt, sizeof a.offset);
    return a;
}

void WriteLobArgumentLength(void* record, uint32_t length) {
    std::memcpy(static_cast<uint8_t*>(record) + kLobArgLengthAt, &length, sizeof length);
}

// Frees the buffer and returns it to Empty mode, so any staged change is dropped.
void LobBufferReset(CLobBuffer& b) {
    std::free(b.data);
    b.data = nullptr;
    b.capacity = b.held = b.start = b.position = 0;
    b.mode = kLobEmpty;
}

// New contents replacing the whole object from byte 0; whatever a read or earlier write left in
// the buffer is discarded.
void LobBufferWrite(CLobBuffer& b, const uint8_t* bytes, uint32_t n) {
    if (b.mode == kLobAppend || b.mode == kLobTruncate || b.mode == kLobNullify) Refuse("Write", b.mode);
    if (b.mode == kLobEmpty || !b.data) Alloc(b, n);
    else Clear(b);
    Realloc(b, n);
    if (n) std::memcpy(b.data, bytes, n);
    b.start = 0;
    b.held = n;
    b.position = n;
    b.mode = kLobWrite;
}

void LobBufferAppend(CLobBuffer& b, const uint8_t* bytes, uint32_t n, LobSource& source) {
    if (b.mode == kLobTruncate || b.mode == kLobNullify) Refuse("Append", b.mode);
    uint32_t start = b.start;
    // After reads, the appended bytes go after the server's total length (0 when that is not
    // positive), and the buffer is cleared. Example: a total of 1000 and 10 appended give start
    // 1000, held 10 and Append mode.
    if (b.mode == kLobRead || b.mode == kLobReadEnd) {
        const int32_t total = source.TotalLength();
        start = total > 0 ? static_cast<uint32_t>(total) : 0;
    }
    if (b.mode == kLobEmpty || !b.data) {
        Alloc(b, n);
    } else if (b.mode == kLobRead || b.mode == kLobReadEnd) {
        Clear(b);
    }
    // Held plus new bytes must fit in 32 bits.
    if (static_cast<uint64_t>(b.held) + n > UINT32_MAX) throw LobRefusal("out of memory");
    Realloc(b, b.held + n);
    if (n) std::memcpy(b.data + b.held, bytes, n);
    b.held += n;
    b.position += n;
    if (b.mode == kLobRead || b.mode == kLobReadEnd) b.start = start;
    // Appending after a write extends the written bytes and stays in Write mode.
    if (b.mode != kLobWrite) b.mode = kLobAppend;
}

uint32_t LobBufferRead(CLobBuffer& b, uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source) {
    if (b.mode >= kLobWrite) Refuse("Read", b.mode);
    // kLobContinue resumes where the last read stopped; n = 0 asks for the rest, so a total of 500
    // from offset 200 gives 300.
    if (offset == kLobContinue) offset = b.position;
    if (n == 0) {
        const int32_t total = source.TotalLength();
        n = total > static_cast<int32_t>(offset) ? static_cast<uint32_t>(total) - offset : 0;
        if (n == 0) return 0;
    }
    if (b.mode == kLobEmpty) Alloc(b, n);
    // Sequential read past the end: nothing more, without asking the server.
    if (offset == b.position && b.mode == kLobReadEnd) return 0;
    // Bytes already held are served from the buffer.
    if (offset >= b.start && static_cast<uint64_t>(offset) - b.start + n <= b.held && b.held > 0) {
        if (dest) std::memcpy(dest, b.data + (offset - b.start), n);
        b.position = offset + n;
        return n;
    }
    return ReadChunkInto(b, dest, n, offset, source);
}

// Queues a truncation, or with nullify a null value; held carries the new length (0 for nullify)
// and no data is kept. Refused after a write or an append.
void LobBufferSetLength(CLobBuffer& b, uint32_t length, bool nullify) {
    if (b.mode == kLobWrite || b.mode == kLobAppend) Refuse("Truncate", b.mode);
    std::free(b.data);
    b.data = nullptr;
    b.capacity = b.start = b.position = 0;
    b.mode = nullify ? kLobNullify : kLobTruncate;
    b.held = nullify ? 0 : length;
}
