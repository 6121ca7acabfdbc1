// The staging buffer of one large-object field: the change queued for the
// field's large object until the record is saved, or the bytes of a chunked
// read. The record is plain data (calloc'd, no constructor), so its
// operations are plain members; what they need of the server comes through
// a LobSource that the large-object commands hand them.
#pragma once
#include <cstdint>
#include <stdexcept>

class CDBMS;
struct CDriverFile;
struct CDriverField;

// Values of CLobBuffer::mode.
enum LobMode : int32_t {
    kLobEmpty = 0,
    kLobRead = 3,       // read, more may follow
    kLobReadEnd = 4,    // read, the end of the large object was reached
    kLobWrite = 5,      // data holds the whole new value
    kLobAppend = 6,     // data holds bytes to add at the end
    kLobTruncate = 7,   // held is the new length
    kLobNullify = 8,    // the large object becomes null
};

inline constexpr uint32_t kLobContinue = 0xFFFFFFFFu;  // read offset: go on from the current position

// A refused or failed buffer operation; its text is what the command raises.
class LobRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a buffer's reads and its server length come from: the large object
// of the table's current row.
class LobSource {
public:
    virtual ~LobSource() = default;
    virtual int32_t GetTotalLength() = 0;  // throws LobRefusal on failure
    // Up to n bytes from the 0-based offset into dest; count, or -1 failed.
    virtual int32_t ReadChunk(uint32_t offset, uint32_t n, uint8_t* dest) = 0;
};

struct CLobBuffer {
    uint8_t* data;         // owned (malloc): capacity + 1 bytes
    uint32_t capacity;
    uint32_t held;         // bytes held; in Truncate mode the new length
    uint32_t start;        // large-object offset of data's first byte
    uint32_t position;     // offset after the last byte read or staged
    int32_t mode;          // LobMode
    CDBMS* connection;     // not owned
    CDriverFile* table;    // not owned
    CDriverField* field;   // not owned
    int32_t column;        // the field's column in the table's row

    // Each refusal throws LobRefusal and leaves the buffer as it was.
    void Write(const uint8_t* bytes, uint32_t n);
    void Append(const uint8_t* bytes, uint32_t n, LobSource& source);
    // Up to n bytes from offset (kLobContinue: the current position) into
    // dest (none: only the buffer is filled); the count.
    uint32_t Read(uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source);
    // The length of the large object on the server for the table's current
    // row. The buffer sits below the commands that position the record, so
    // the source does the asking; throws LobRefusal on failure.
    int32_t GetTotalLength(LobSource& source) { return source.GetTotalLength(); }
    // A staged new length (id 108) or null (id 110).
    void Truncate(uint32_t length, bool nullify);
    // Empties the buffer (data freed, counters 0, mode 0); the links stay.
    void Reset();

private:
    void Alloc(uint32_t size);
    void Realloc(uint32_t size);
    void Clear();
    uint32_t ReadChunkInto(uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source);
};

// A zeroed buffer (mode 0), or none when memory runs out (DataFlex error 10
// raised).
CLobBuffer* NewLobBuffer();
// Releases the buffer and its data; none does nothing.
void FreeLobBuffer(CLobBuffer* buffer);
