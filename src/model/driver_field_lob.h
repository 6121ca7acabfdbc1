// The staging buffer of one large-object field: the change queued for the
// field's large object until the record is saved, or the bytes of a chunked
// read. The record is plain data so that it can live in the malloc'd field
// array; the large-object commands add its operations.
#pragma once
#include <cstdint>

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
};

// A zeroed buffer (mode 0), or none when memory runs out (DataFlex error 10
// raised).
CLobBuffer* NewLobBuffer();
// Releases the buffer and its data; none does nothing.
void FreeLobBuffer(CLobBuffer* buffer);
