// The program's LOB_CMD_ARG record, read and written at fixed offsets.
#include "commands/lob_commands.h"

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
