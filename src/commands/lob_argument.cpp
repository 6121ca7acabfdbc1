// The program's LOB_CMD_ARG record, read and written at fixed offsets.
#include "commands/lob_commands.h"

#include "commands/call_driver.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

// A failure of AddressFromLong returns as it is; a null address gets the message that names
// LOB_CMD_ARG.
bool LobArgumentAt(int64_t number, const void** record) {
    if (!AddressFromLong(number, record, kLobArgSize)) return false;
    if (*record) return true;
    HostReportError(kHostErrorBadArgument, "The command needs the address of a LOB_CMD_ARG record in Long");
    return false;
}

// data is cleared first, so any failure leaves it null.
bool LobArgumentData(const LobCommandArgument& a, uint8_t** data) {
    const void* address = nullptr;
    *data = nullptr;
    // The field is unsigned: a value past the signed range is negative here and refused.
    if (!AddressFromLong(static_cast<int64_t>(a.data), &address, a.length)) return false;
    *data = static_cast<uint8_t*>(const_cast<void*>(address));
    return true;
}

// Each member is copied from its packed offset, so the record's alignment in the program's memory
// does not matter.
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

// Only the length member is written back; the rest of the record is untouched.
void WriteLobArgumentLength(void* record, uint32_t length) {
    std::memcpy(static_cast<uint8_t*>(record) + kLobArgLengthAt, &length, sizeof length);
}
