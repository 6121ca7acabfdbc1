// The CALL_DRIVER entry point and its dispatcher: the command trace, the
// choice of the connection a command works on, the ids without work, and
// the hand-over to the command groups.
#include "commands/call_driver.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "commands/driver_command_esql.h"
#include "dbdk/dynamic_structure_change.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "runtime/command_values.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kApplicationTraceLine = 17;
constexpr int32_t kStatementFamily = 22;
constexpr int32_t kDynamicStructureChange = 101;
constexpr int32_t kAlwaysZero = 1000;
constexpr int32_t kHighestId = 120;

bool IsBlanks(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p != ' ') return false;
    return true;
}

// One command-trace line per text: its contents as they came, or a repeat()
// of blanks for a text a program sized with blanks. For VarStr1 only a
// single blank takes that form.
void TraceVariable(const char* text, const char* name, bool anyBlanks) {
    if (!text) {
        CommandTrace("move \"\" to %s\n", name);
    } else if (IsBlanks(text) && (anyBlanks || std::strlen(text) == 1)) {
        CommandTrace("move (repeat(\" \", %d)) to %s\n", static_cast<int>(std::strlen(text)), name);
    } else {
        CommandTrace("move \"%s\" to %s\n", text, name);
    }
}

void TraceCommandLines(int32_t handle, const char* driver, const char* string1, const char* string2,
                       int64_t number, int32_t function) {
    if (!HasCommandSink()) return;
    TraceVariable(string1, "VarStr1", false);
    TraceVariable(string2, "VarStr2", true);
    CommandTrace("call_driver %ld '%s' Function %ld Callback 0 Passing VarStr1 VarStr2 %ld Result VarInt\n",
                 static_cast<long>(handle), driver ? driver : "", static_cast<long>(function),
                 static_cast<long>(number));
}

// "CALL_DRIVER Function ID=..." at level 2: the texts between braces.
[[gnu::noinline]] void WriteCallLine(const char* string1, const char* string2, int64_t number, int32_t function) {
    std::string line = std::to_string(function) + " Long=" + std::to_string(static_cast<int32_t>(number)) +
                       " String1={" + (string1 ? string1 : "") + "} String2={" +
                       (string1 && string2 ? string2 : "") + "}";
    TraceLine(2, "CALL_DRIVER Function ID=", line.c_str());
}
inline void TraceCallLine(const char* string1, const char* string2, int64_t number, int32_t function) {
    if (IsTraceLevel(2) && function != kApplicationTraceLine) WriteCallLine(string1, string2, number, function);
}

// The ids below the highest that no command serves, one bit each: the test
// runs on every call.
constexpr int32_t kUnassigned[] = {10, 25, 27, 29, 31, 48, 49, 59, 64, 74, 75,
                                   76, 78, 80, 81, 82, 83, 84, 111, 113, 116, 117};
constexpr uint64_t UnassignedBits(int32_t word) {
    uint64_t bits = 0;
    for (int32_t id : kUnassigned)
        if (id / 64 == word) bits |= uint64_t{1} << (id % 64);
    return bits;
}
constexpr uint64_t kUnassignedBits[] = {UnassignedBits(0), UnassignedBits(1)};
static_assert(kHighestId < 128);

bool IsUnassigned(int32_t function) {
    return function >= 0 && function <= kHighestId && ((kUnassignedBits[function / 64] >> (function % 64)) & 1) != 0;
}

// Commands that work without a connection when none is at hand.
bool RunsWithoutConnection(int32_t function) {
    switch (function) {
        case 9: case 14: case 15: case 17: case 45: case 115: case kAlwaysZero:
            return true;
        default:
            return false;
    }
}

// This driver's record of the handle, none for a free handle or one that
// another driver holds (its record is not a CDriverFile).
[[gnu::noinline]] CDriverFile* OwnTableOfHandle(int32_t handle, bool complete) {
    if (!HostGetFileData(handle)) return nullptr;
    char driver[32] = {};
    HostAttributeGetString(handle, DF_FILE_DRIVER, driver, sizeof driver);
    driver[sizeof driver - 1] = '\0';
    if (strcasecmp(driver, "KVX_PG") != 0) return nullptr;
    return GetDriverTable(handle, complete);
}
// Most commands name no table (handle 0): that test is inline.
inline CDriverFile* OwnTable(int32_t handle, bool complete) {
    return handle <= 0 ? nullptr : OwnTableOfHandle(handle, complete);
}

// Step 6: the table's login, else the embedded-SQL server's, else the newest.
// False when the command must end with -1 (no login could be had).
[[gnu::always_inline]] inline bool ChooseConnection(DriverCommand& c) {
    if (c.file) {
        c.login = c.file->login;
        c.dbms = c.file->dbms;
        return true;
    }
    c.login = EsqlServerName.empty() ? FirstServerLogin() : FindServerLogin(EsqlServerName.c_str());
    if (c.login && c.login->dbms) {
        c.dbms = c.login->dbms;
        return true;
    }
    if (RunsWithoutConnection(c.function)) return true;
    if (EnsureServerLoggedIn("") == kDriverFailed) return false;
    c.login = FirstServerLogin();
    if (!c.login) return false;
    c.dbms = c.login->dbms;
    return true;
}

// CALL_DRIVER 101: Long 0 begins a dynamic structure change of the file,
// any other value ends it. The record is taken without completing a lazy
// open.
bool RunDynamicChangeCommand(DriverCommand& c, CommandAnswer* answer) {
    if (c.function != kDynamicStructureChange) return false;
    if (!c.file) {
        HostReportError(kHostErrorBadArgument, "A dynamic structure change needs a table of this driver open");
        *answer = Result(-1);
        return true;
    }
    *answer = Result(c.number == 0 ? BeginDynamicStructureChange(c.file) : EndDynamicStructureChange(c.file));
    return true;
}

CommandAnswer RunCommand(DriverCommand& c) {
    CommandAnswer answer;
    if (RunDynamicChangeCommand(c, &answer)) return answer;
    // No two groups serve the same id; embedded SQL, called once per value a
    // program reads, is asked first.
    if (RunEsqlCommand(c, &answer) || RunSettingCommand(c, &answer) || RunServerCommand(c, &answer) ||
        RunTableCommand(c, &answer) || RunTraceCommand(c, &answer) || RunLobCommand(c, &answer) ||
        RunAutomationCommand(c, &answer) || RunExportCommand(c, &answer) ||
        RunIntFileCommand(c, &answer) || RunDataCopyCommand(c, &answer))
        return answer;
    // Restructure and migration
    // plug in here as they are built; until then
    // their ids answer as unassigned.
    return Result(-1);
}

int32_t ReportEscapedFault(int32_t number, const char* text) {
    HostReportError(number, text);
    return -1;
}

}  // namespace

bool WriteCutAnswer(char* target, size_t room, std::string_view text) {
    if (!target || room == 0) {
        if (!text.empty()) HostReportError(kHostErrorTextDoesNotFit, nullptr);
        return text.empty();
    }
    size_t length = text.size() < room ? text.size() : room - 1;
    std::memmove(target, text.data(), length);
    target[length] = '\0';
    if (length == text.size()) return true;
    HostReportError(kHostErrorTextDoesNotFit, nullptr);
    return false;
}

CommandAnswer Refuse(int32_t error, CommandAnswer answer) {
    HostReportError(error, error == kHostErrorBadArgument ? kBadArgumentText : nullptr);
    return answer;
}

bool RefuseWithoutConnection(CommandAnswer* refusal) {
    HostReportError(kHostErrorNoConnection, nullptr);
    *refusal = Direct(-1);
    return false;
}

bool HasTable(DriverCommand& c) {
    if (c.file) return true;
    HostReportError(kHostErrorNoOpenFile, nullptr);
    return false;
}

bool HasText(const char* text, int32_t error) {
    if (text) return true;
    HostReportError(error, error == kHostErrorBadArgument ? kBadArgumentText : nullptr);
    return false;
}

CServerLogin* RequireLogin(DriverCommand& c) {
    CServerLogin* login = c.string1 && *c.string1 ? FindServerLogin(c.string1) : c.login;
    if (!login) HostReportError(kHostErrorNotLoggedIn, nullptr);
    return login;
}

namespace {

// The range rule of AddressFromLong, without the probe of the memory.
bool InsideUserSpace(int64_t number, uint64_t size, size_t alignment) {
    // In unsigned arithmetic: the range's end cannot overflow, as both the
    // start and the size are checked against the top first.
    const uint64_t start = static_cast<uint64_t>(number);
    return number >= 65536 && start <= kHighestUserAddress &&
           (size == 0 || size - 1 <= kHighestUserAddress - start) && (alignment <= 1 || start % alignment == 0);
}

const void* AsAddress(int64_t number) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(static_cast<uint64_t>(number)));
}

// Longest text read at an address: far beyond any name, and it bounds the
// copy of a text whose terminator is missing.
constexpr size_t kLongestTextAtAddress = 65536;

// The refusal of an address: refused by the kernel, else (the kernel could
// not be asked) why it was not checked, as the address may well be good.
void RefuseAddress(const char* refused) {
    HostReportError(kHostErrorBadArgument,
                    MemoryCheckUnanswered()
                        ? "The address given could not be checked: no file descriptor is free in the program"
                        : refused);
}

}  // namespace

bool AddressFromLong(int64_t number, const void** address, uint64_t size, size_t alignment) {
    *address = nullptr;
    if (number == 0) return true;
    // A number inside the user space may still name memory the process
    // cannot read (unmapped, or without access): asked of the kernel first,
    // as touching it would end the process.
    if (!InsideUserSpace(number, size, alignment)) {
        HostReportError(kHostErrorBadArgument, "The address given is not readable memory of the program");
        return false;
    }
    if (!IsReadableMemory(AsAddress(number), static_cast<size_t>(size))) {
        RefuseAddress("The address given is not readable memory of the program");
        return false;
    }
    *address = AsAddress(number);
    return true;
}

bool WritableAt(const void* address, uint64_t size) {
    if (IsWritableMemory(const_cast<void*>(address), static_cast<size_t>(size))) return true;
    RefuseAddress("The address given is not writable memory of the program");
    return false;
}

bool TextFromLong(int64_t number, std::string* text) {
    text->clear();
    if (number == 0) return true;
    constexpr const char* kNoText = "The address given is not a text in readable memory of the program";
    if (!InsideUserSpace(number, 1, 1)) {
        HostReportError(kHostErrorBadArgument, kNoText);
        return false;
    }
    if (!CopyReadableText(AsAddress(number), kLongestTextAtAddress, text)) {
        text->clear();
        RefuseAddress(kNoText);
        return false;
    }
    return true;
}

int32_t CallDriverResult(int32_t result) {
    if (result != 0 && IsTraceLevel(0)) TraceLine(0, "ERROR: CALL_DRIVER returning ", std::to_string(result).c_str());
    return result;
}

namespace {

// The statement family, called once per value a program reads: the steps of
// CallDriver below for its id, in a frame of their own, and straight to its
// commands (it passes every test of the other ids: an id served by one
// command group, and not 101).
[[gnu::noinline]] int32_t CallStatementFamily(int32_t handle, const char* driver, char* string1, char* string2,
                                              int64_t number, ProgressCallback callback) {
    DriverCommand c(handle, driver, string1, string2, number, callback, kStatementFamily);
    if (!EntryInitialize()) return -1;
    c.file = OwnTable(handle, true);
    TraceCallLine(string1, string2, number, kStatementFamily);
    if (!ChooseConnection(c)) return CallDriverResult(-1);
    const CommandAnswer answer = RunStatementFamily(c);
    return answer.direct || answer.value == 0 ? answer.value : CallDriverResult(answer.value);
}

}  // namespace

int32_t CallDriver(int32_t handle, const char* driver, char* string1, char* string2, int64_t number,
                   ProgressCallback callback, int32_t function) {
    if (function == kStatementFamily) return CallStatementFamily(handle, driver, string1, string2, number, callback);
    DriverCommand c(handle, driver, string1, string2, number, callback, function);

    if (function != 0 && !EntryInitialize()) return -1;
    c.file = OwnTable(handle, function != kDynamicStructureChange);
    TraceCallLine(string1, string2, number, function);

    if (function != 0 && !ChooseConnection(c)) return CallDriverResult(-1);
    if (function == kAlwaysZero) return 0;
    if (function < 0 || function > kHighestId || IsUnassigned(function)) return CallDriverResult(-1);
    if (function == 8) {
        HostReportError(kHostErrorBadArgument, "CALL_DRIVER function 8 is not served by this driver");
        return CallDriverResult(-1);
    }
    if (function == 38 || function == 44 || function == 109) return CallDriverResult(0);

    CommandAnswer answer = RunCommand(c);
    return answer.direct || answer.value == 0 ? answer.value : CallDriverResult(answer.value);
}

extern "C" {

int32_t DBDK_Driver(int32_t handle, const char* driver, char* string1, char* string2, int64_t number,
                    ProgressCallback callback, int32_t function) {
    EntryLock entry;
    if (function != kApplicationTraceLine && IsTraceLevel(1)) WriteSeparator();
    TraceCommandLines(handle, driver, string1, string2, number, function);
    // Nothing may leave for the runtime: whatever a command throws becomes
    // the program's error and the result -1.
    try {
        if (function == kStatementFamily)
            return CallStatementFamily(handle, driver, string1, string2, number, callback);
        return CallDriver(handle, driver, string1, string2, number, callback, function);
    } catch (const CDBMSException& error) {
        return ReportEscapedFault(kHostErrorServer, error.description[0] ? error.description : error.message);
    } catch (const std::bad_alloc&) {
        return ReportEscapedFault(kHostErrorOutOfMemory, nullptr);
    } catch (const std::exception& error) {
        return ReportEscapedFault(kHostErrorOutOfMemory, error.what());
    } catch (...) {
        // A type the driver does not know carries no text to pass on.
        std::string text = "Unexpected failure in CALL_DRIVER function " + std::to_string(function);
        return ReportEscapedFault(kHostErrorServer, text.c_str());
    }
}

}  // extern "C"

KVX_PGSQL_ALIAS(Driver);
