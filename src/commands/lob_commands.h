// Large-object commands of CALL_DRIVER: the immediate ones that act on the
// server at once, and the staging buffer (CLobBuffer) whose queued changes
// the record save carries out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// The record at Long: false (4099 raised) for 0 or a number that is no
// address of the record's 22 bytes.
bool LobArgumentAt(int64_t number, const void** record);
// The program's buffer the record names, of its length in bytes: null for
// none; false (4099 raised) when the number is no address of that range.
bool LobArgumentData(const LobCommandArgument& a, uint8_t** data);
LobCommandArgument ReadLobArgument(const void* record);
void WriteLobArgumentLength(void* record, uint32_t length);

// Makes the cursor of the table's last find the login's current result set
// again. False when it is gone (evicted from the pool or reused).
bool MakeCursorCurrent(CDriverFile* file);

// The save's hook: carries out the staged change of field f on the current
// row of the login's current result set (the row the save wrote, re-read
// by the save); false when it failed (the error raised, the change kept).
bool TransactFieldLob(CDriverFile* file, int32_t f);
