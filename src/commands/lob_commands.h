// Large-object commands of CALL_DRIVER: the immediate ones that act on the
// server at once, and the staging buffer (CLobBuffer) whose queued changes
// the record save carries out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "model/driver_field_lob.h"

struct CDriverFile;

// The program's packed record of the staging commands: 22 bytes, little
// endian, no gaps. It lives in the program's memory at any alignment, so
// it is read and written with memcpy at fixed offsets.
struct LobCommandArgument {
    uint16_t size = 0;
    int32_t field = 0;
    uint64_t data = 0;     // address of the program's buffer
    uint32_t length = 0;
    uint32_t offset = 0;
};
inline constexpr size_t kLobArgSize = 22;
inline constexpr size_t kLobArgFieldAt = 2;
inline constexpr size_t kLobArgDataAt = 6;
inline constexpr size_t kLobArgLengthAt = 14;
inline constexpr size_t kLobArgOffsetAt = 18;
static_assert(kLobArgFieldAt == sizeof(uint16_t) && kLobArgDataAt == kLobArgFieldAt + sizeof(int32_t) &&
                  kLobArgLengthAt == kLobArgDataAt + sizeof(uint64_t) &&
                  kLobArgOffsetAt == kLobArgLengthAt + sizeof(uint32_t) &&
                  kLobArgSize == kLobArgOffsetAt + sizeof(uint32_t),
              "LOB_CMD_ARG is 22 packed bytes");
inline constexpr uint32_t kLobContinue = 0xFFFFFFFFu;  // offset: go on from the current position

LobCommandArgument ReadLobArgument(const void* record);
void WriteLobArgumentLength(void* record, uint32_t length);

// A refused or failed buffer operation; its text is what the command raises.
class LobRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a buffer's reads and its server length come from.
class LobSource {
public:
    virtual ~LobSource() = default;
    virtual int32_t TotalLength() = 0;  // throws LobRefusal on failure
    // Up to n bytes from the 0-based offset into dest; count, or -1 failed.
    virtual int32_t ReadChunk(uint32_t offset, uint32_t n, uint8_t* dest) = 0;
};

// The buffer operations; each refusal throws LobRefusal and leaves the
// buffer as it was.
void LobBufferWrite(CLobBuffer& buffer, const uint8_t* bytes, uint32_t n);
void LobBufferAppend(CLobBuffer& buffer, const uint8_t* bytes, uint32_t n, LobSource& source);
uint32_t LobBufferRead(CLobBuffer& buffer, uint8_t* dest, uint32_t n, uint32_t offset, LobSource& source);
// A staged new length (id 108) or null (id 110).
void LobBufferSetLength(CLobBuffer& buffer, uint32_t length, bool nullify);
// Empties the buffer (data freed, counters 0, mode 0); the links stay.
void LobBufferReset(CLobBuffer& buffer);

// Makes the cursor of the table's last find the login's current result set
// again. False when it is gone (evicted from the pool or reused).
bool MakeCursorCurrent(CDriverFile* file);

// The save's hook: carries out the staged change of field f; false when it
// failed (the error raised, the change kept).
bool TransactFieldLob(CDriverFile* file, int32_t f);
