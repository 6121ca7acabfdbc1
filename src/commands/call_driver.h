// CALL_DRIVER: the dispatcher behind DBDK_Driver and what every driver
// command shares (its arguments, the connection it works on, the shared
// refusals and the one writer of answers into the program's texts).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvx/host_types.h"
#include "model/dbms.h"
#include "platform/readable_memory.h"

struct CDriverFile;
struct CServerLogin;

// One call as the dispatcher prepared it.
struct DriverCommand {
    DriverCommand() = default;
    // A call's arguments, the rooms of its texts measured: each member set
    // once (every value a program reads makes one).
    DriverCommand(int32_t handle, const char* driver, char* string1, char* string2, int64_t number,
                  ProgressCallback callback, int32_t function)
        : handle(handle),
          driver(driver),
          string1(string1),
          string2(string2),
          room1(string1 ? std::strlen(string1) + 1 : 0),
          room2(string2 ? std::strlen(string2) + 1 : 0),
          number(number),
          callback(callback),
          function(function) {}

    int32_t handle = 0;
    const char* driver = nullptr;
    char* string1 = nullptr;
    char* string2 = nullptr;
    // Bytes the program's texts hold, terminator included. The runtime never
    // tells the driver its buffer sizes, and a program sizes its strings with
    // blanks before the call, so the text's length at entry (plus one) is the
    // room it gave; answers never write past it.
    size_t room1 = 0;
    size_t room2 = 0;
    int64_t number = 0;
    ProgressCallback callback = nullptr;
    int32_t function = 0;
    CDriverFile* file = nullptr;   // this driver's record of the handle, none otherwise
    CServerLogin* login = nullptr;
    CDBMS* dbms = nullptr;         // the login's connection, none when the command runs without one
};

// What a command gives back: through CallDriverResult (its trace line for a
// nonzero value), or directly to the program.
struct CommandAnswer {
    int32_t value = 0;
    bool direct = false;
};
inline CommandAnswer Result(int32_t value) { return {value, false}; }
inline CommandAnswer Direct(int32_t value) { return {value, true}; }

int32_t CallDriver(int32_t handle, const char* driver, char* string1, char* string2, int64_t number,
                   ProgressCallback callback, int32_t function);
int32_t CallDriverResult(int32_t result);

// Copies text into a program's text of room bytes: at most room - 1 bytes and
// the terminator. A text that had to be cut raises 4101; false then.
// Inline where the text fits: every value a program reads is written here.
bool WriteCutAnswer(char* target, size_t room, std::string_view text);
inline bool WriteAnswer(char* target, size_t room, std::string_view text) {
    if (!target || text.size() >= room) return WriteCutAnswer(target, room, text);
    std::memmove(target, text.data(), text.size());
    target[text.size()] = '\0';
    return true;
}
inline bool WriteString1(DriverCommand& c, std::string_view text) { return WriteAnswer(c.string1, c.room1, text); }
inline bool WriteString2(DriverCommand& c, std::string_view text) { return WriteAnswer(c.string2, c.room2, text); }

// Raises error and answers answer.
// Said with 4099 (kHostErrorBadArgument) where no more particular text applies.
inline constexpr const char* kBadArgumentText = "A missing or invalid argument was passed to the driver command";

CommandAnswer Refuse(int32_t error, CommandAnswer answer);

// The shared refusals. Each raises its error and answers false.
// A connection: 4121 without one (-1 directly); a lost connection that
// cannot be restored raises 4245 and leaves the result to the command.
bool RefuseWithoutConnection(CommandAnswer* refusal);
inline bool HasConnection(DriverCommand& c, CommandAnswer* refusal) {
    return c.dbms || RefuseWithoutConnection(refusal);
}
inline bool ConnectionAlive(DriverCommand& c) { return EnsureLoginConnection(c.dbms); }
// A table of this driver: 72.
bool HasTable(DriverCommand& c);
// A text: the given error number when it is null.
bool HasText(const char* text, int32_t error);
// The login named in String1 (not empty), else the command's login; 4206 when none.
CServerLogin* RequireLogin(DriverCommand& c);

// A number (Long, or an address inside the program's record) that the
// program passed as the address of size bytes: 0 for none. A nonzero value
// below 65536, a negative one, a range that leaves the user address space
// (kHighestUserAddress) or that the process cannot read, or an address not
// on the alignment the pointee needs cannot be one (4099 raised, false).
// Every command that takes an address from a number goes through here or
// TextFromLong.
bool AddressFromLong(int64_t number, const void** address, uint64_t size = 1, size_t alignment = 1);
// The size bytes at address (one AddressFromLong gave) that a command is
// about to write its answer into: false (4099 raised) when the process may
// only read them (a program's constant), where the write would end it.
bool WritableAt(const void* address, uint64_t size);
// The NUL-terminated text at the address Long names, copied: false (4099
// raised) as AddressFromLong refuses, or when the text runs into memory the
// process cannot read before its terminator.
bool TextFromLong(int64_t number, std::string* text);

// The two-call record of ids 63, 118 and 119: 2 bytes, the buffer's address
// at byte 2 and its length at byte 10, packed.
inline constexpr uint64_t kTwoCallRecordSize = 14;

// Trailing blanks cut; a text of blanks only keeps one blank. Inline, as
// TextNumber: a program's scan reads each value through both.
inline std::string_view CutTrailingBlanks(const char* text) {
    std::string_view view(text ? text : "");
    size_t end = view.size();
    while (end > 0 && view[end - 1] == ' ') --end;
    return view.substr(0, end == 0 && !view.empty() ? 1 : end);
}

// std::atoi of a program's text (a column or field number), without the
// library's locale work when the text starts with a few digits.
inline int32_t TextNumber(const char* text) {
    int32_t value = 0;
    for (int digits = 0; digits < 9; ++digits) {
        const unsigned digit = static_cast<unsigned char>(text[digits]) - unsigned{'0'};
        if (digit > 9) return digits > 0 ? value : std::atoi(text);
        value = value * 10 + static_cast<int32_t>(digit);
    }
    return std::atoi(text);
}

// The command groups; each answers the ids it serves and leaves the rest.
bool RunSettingCommand(DriverCommand& c, CommandAnswer* answer);
bool RunServerCommand(DriverCommand& c, CommandAnswer* answer);
bool RunTableCommand(DriverCommand& c, CommandAnswer* answer);
bool RunTraceCommand(DriverCommand& c, CommandAnswer* answer);
// Id 16: the table's ".int" file written.
bool RunIntFileCommand(DriverCommand& c, CommandAnswer* answer);
bool RunLobCommand(DriverCommand& c, CommandAnswer* answer);
bool RunEsqlCommand(DriverCommand& c, CommandAnswer* answer);
bool RunAutomationCommand(DriverCommand& c, CommandAnswer* answer);
bool RunExportCommand(DriverCommand& c, CommandAnswer* answer);
bool RunDataCopyCommand(DriverCommand& c, CommandAnswer* answer);
