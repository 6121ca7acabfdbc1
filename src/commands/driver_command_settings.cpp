// Driver commands that read and change driver-wide values: driver
// information, names and schemas, switches, the script texts and the
// escaping of a text for SQL.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/call_driver.h"
#include "dbdk/field_read.h"
#include "dbdk/file_open.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"
#include "runtime/charset.h"
#include "runtime/command_values.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/file_search.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"

namespace {

// Joined with KVX_VERSION_TEXT and a space, this is the text that item 0 of id 0 writes into
// String2.
constexpr const char* kDriverId = "KVX_PG";
// The names the driver keeps in 256-byte fields.
constexpr size_t kNameMax = 255;

// Used wherever an item or mode lies outside what a command accepts: it passes the bad-argument
// code and a Result of -1 to Refuse, and the command returns what Refuse gives back.
CommandAnswer BadArgument() { return Refuse(kHostErrorBadArgument, Result(-1)); }

// A required text; the refusal goes straight back to the program.
bool Need(const char* text, int32_t error, CommandAnswer* answer) {
    // On success *answer is left as it was. On a missing text the caller returns the Direct(-1)
    // stored here unchanged, not wrapped in a Result.
    if (HasText(text, error)) return true;
    *answer = Direct(-1);
    return false;
}

// A switch value from a text: 0 or 1, anything else refused with 4099.
bool ReadSwitch(const char* text, int32_t* value) {
    *value = std::atoi(text);
    // atoi gives 0 for text that is not a number, so "abc" is taken as 0 and "1x" as 1, while "2"
    // or "-1" are refused.
    if (*value == 0 || *value == 1) return true;
    HostReportError(kHostErrorBadArgument, kBadArgumentText);
    return false;
}

// A name that fits the driver's 256-byte field; a longer one is refused
// rather than cut into another name.
bool FitsName(std::string_view text) {
    // 255 leaves one byte of the 256-byte field for the terminator. A 255-byte name passes and a
    // 256-byte one is refused.
    if (text.size() <= kNameMax) return true;
    HostReportError(kHostErrorBadArgument, kBadArgumentText);
    return false;
}

// A null text gives an empty view. Only spaces are cut: "ab  " gives "ab", and "   " gives an
// empty view.
std::string_view CutAllTrailingBlanks(const char* text) {
    std::string_view view(text ? text : "");
    // find_last_not_of answers npos when the text is empty or holds only spaces, so both cases
    // give the empty view.
    size_t end = view.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : view.substr(0, end + 1);
}

bool EnsureOemTables() {
    // The tables are loaded only while their state is still unset. Once set, or when
    // OemToAnsiFile(true) answers anything but kDriverFailed, the call succeeds. Otherwise a
    // server error is reported.
    if (OemTablesState() != kOemTablesUnset || OemToAnsiFile(true) != kDriverFailed) return true;
    ReportDriverError(kHostErrorServer, "Error during Initialization of OEM functions");
    return false;
}

// Id 0: driver information and small driver settings; Long is the item.
CommandAnswer DriverInformation(DriverCommand& c) {
    CommandAnswer refusal;
    // String2 is required for every item, including items that only read String1.
    if (!Need(c.string2, kHostErrorBadArgument, &refusal)) return refusal;
    int64_t item = c.number;
    // Accepted items are 0–10, 12–15 and 19–23. Items with no case below (1–3, 5, 13–15 and 23)
    // fall to default and only answer 0.
    if (item < 0 || item > 23 || item == 11 || (item >= 16 && item <= 18)) return BadArgument();
    bool takesString1 = (item >= 6 && item <= 10) || item == 12 || (item >= 19 && item <= 22);
    // Items that read or write String1 are checked before any setting changes, so a missing
    // String1 leaves all settings as they were.
    if (takesString1 && !Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
    int32_t value = 0;
    switch (item) {
        case 0:
            WriteString2(c, std::string(kDriverId) + " " + KVX_VERSION_TEXT);
            break;
        case 4:
            WriteString2(c, "17");
            break;
        case 6:
            if (!ReadSwitch(c.string1, &value)) return Result(-1);
            break;
        case 7:
        case 8:
            // Items 7 and 8 need the driver initialized before the port is touched. Item 7 sets
            // the port with atoi, so non-numeric text stores 0. Item 8 writes the port back as
            // decimal text.
            if (!EnsureDriverInitialized()) return Result(-1);
            if (item == 7)
                g_DriverSettings.m_Port = std::atoi(c.string1);
            else
                WriteString1(c, std::to_string(g_DriverSettings.m_Port));
            break;
        case 9:
            // The path from item 9 is what item 10 returns. Item 10 writes the literal path only
            // while m_UnixSocket holds no value.
            g_DriverSettings.m_UnixSocket = std::string(c.string1);
            break;
        case 10:
            WriteString1(c, g_DriverSettings.m_UnixSocket ? *g_DriverSettings.m_UnixSocket : "/tmp/mysql.sock");
            break;
        case 12:
            if (!ReadSwitch(c.string1, &value)) return Result(-1);
            // ReadSwitch allows only 0 or 1 here, so 1 turns the ANSI format on and 0 turns it
            // off.
            g_DriverSettings.m_AnsiFormat = value == 1;
            break;
        case 19:
            WriteString1(c, "64");
            break;
        case 20:
            if (!ReadSwitch(c.string1, &value)) return Result(-1);
            // As with item 12, 1 turns lazy open on and 0 turns it off. Any other value has
            // already been refused.
            g_DriverSettings.m_LazyOpenMode = value == 1;
            break;
        case 21: {
            // Item 21 stores one pair of the OEM tables, so the tables must exist first. String1
            // holds the code and String2 holds "oemToAnsi,ansiToOem". For example, String1 "65"
            // with String2 "196,142" stores 196 and 142 for code 65.
            if (!EnsureOemTables()) return Result(0);
            int32_t code = std::atoi(c.string1);
            const char* comma = std::strchr(c.string2, ',');
            // The code must lie in 0–255 and String2 must contain a comma. Each half is later cast
            // to uint8_t, so a half of 300 is stored as 44.
            if (code < 0 || code > 255 || !comma) return BadArgument();
            SetOemTablePair(code, static_cast<uint8_t>(std::atoi(c.string2)), static_cast<uint8_t>(std::atoi(comma + 1)));
            break;
        }
        case 22: {
            if (!EnsureOemTables()) return Result(0);
            int32_t code = std::atoi(c.string1);
            uint8_t oemToAnsi = 0, ansiToOem = 0;
            // Item 22 reads a pair back. A code outside 0–255, or a pair that GetOemTablePair does
            // not give, answers bad argument. String1 receives oemToAnsi and String2 receives
            // ansiToOem, each as decimal text.
            if (code < 0 || code > 255 || !GetOemTablePair(code, &oemToAnsi, &ansiToOem)) return BadArgument();
            WriteString1(c, std::to_string(oemToAnsi));
            WriteString2(c, std::to_string(ansiToOem));
            break;
        }
        default:
            break;
    }
    return Result(0);
}

// Ids 6 and 19: the server name of the database attributes.
CommandAnswer DatabaseAttributeServer(DriverCommand& c) {
    if (!c.string1) {
        // Both ids answer Direct(-1) without String1, but only id 19 reports the bad-argument
        // error.
        if (c.function == 19) HostReportError(kHostErrorBadArgument, kBadArgumentText);
        return Direct(-1);
    }
    // Long 0 sets the server name, which is limited to 255 bytes. Any other Long writes the
    // current name into String1.
    if (c.number == 0) {
        if (!FitsName(c.string1)) return Result(-1);
        SetLoginText(CurrentServerName, c.string1);
    } else {
        WriteString1(c, CurrentServerName);
    }
    return Result(0);
}

// Id 9: the database name override and the embedded-SQL database name.
CommandAnswer DatabaseNames(DriverCommand& c) {
    CommandAnswer refusal;
    switch (c.number) {
        case 0: {
            // Long 0 stores the override after cutting trailing blanks. It must pass both
            // ServerNameFits for database names and the 255-byte field limit.
            if (!Need(c.string1, kHostErrorMissingText, &refusal)) return refusal;
            std::string_view name = CutTrailingBlanks(c.string1);
            if (!ServerNameFits(name, "database") || !FitsName(name)) return Result(-1);
            // The view is not terminated, so a std::string copy supplies the terminated text that
            // SetLoginText receives.
            SetLoginText(DatabaseNameOverride, std::string(name).c_str());
            return Result(0);
        }
        case 1:
            if (!Need(c.string1, kHostErrorMissingText, &refusal)) return refusal;
            // Long 1 returns the override while it is set. Only an empty override asks the
            // connection for its current database, and a null name is written as an empty text.
            if (DatabaseNameOverride[0]) {
                WriteString1(c, DatabaseNameOverride);
            } else {
                // The refusal from HasConnection is dropped here, and the answer is Result(-1)
                // instead.
                if (!HasConnection(c, &refusal)) return Result(-1);
                const char* current = c.dbms->GetCurrentDatabaseName();
                WriteString1(c, current ? current : "");
            }
            return Result(0);
        case 2: {
            // Long 2 sets the embedded-SQL database name with the same trimming and limits as Long
            // 0. The name is kept in the driver settings, not in the login texts.
            if (!Need(c.string1, kHostErrorMissingSetterText, &refusal)) return refusal;
            std::string_view name = CutTrailingBlanks(c.string1);
            if (!ServerNameFits(name, "database") || !FitsName(name)) return Result(-1);
            g_DriverSettings.m_EsqlDatabase = std::string(name);
            return Result(0);
        }
        case 3:
            if (!Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
            WriteString1(c, g_DriverSettings.m_EsqlDatabase);
            return Result(0);
        default:
            return BadArgument();
    }
}

// Id 79: the FORCE_FIELDS_NOT_NULL switch.
CommandAnswer ForceNotNull(DriverCommand& c) {
    CommandAnswer refusal;
    // Long 0 returns the flag itself as the direct answer. Long 1 sets it on only when String1
    // starts with '1', so "0", "yes" and "" all turn it off.
    if (c.number == 0) return Direct(ForceFieldsNotNullFlag);
    if (c.number != 1) return BadArgument();
    if (!Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
    ForceFieldsNotNullFlag = c.string1[0] == '1' ? 1 : 0;
    return Result(0);
}

// Id 90: the force-null switches by type, locked while FORCE_FIELDS_NOT_NULL is on.
CommandAnswer ForceNullByTypeCommand(DriverCommand& c) {
    // While FORCE_FIELDS_NOT_NULL is on, every call is refused, reads included.
    if (ForceFieldsNotNullFlag) return BadArgument();
    if (c.number != 0 && c.number != 1) return BadArgument();
    if (!c.string1 || (c.number == 1 && !c.string2)) return BadArgument();
    // String1 selects a type from 0 to 2. A type outside that range answers Result(0) on a read
    // and is ignored on a set, with no error. For example, "5" never reaches ForceNullByType.
    int32_t n = std::atoi(c.string1);
    bool known = n >= 0 && n <= 2;
    if (c.number == 0) return known ? Direct(ForceNullByType[n]) : Result(0);
    // The switch is set on only when String2 starts with '1'; any other text sets it off.
    if (known) ForceNullByType[n] = c.string2[0] == '1' ? 1 : 0;
    return Result(0);
}

// Ids 93 and 115: the PostgreSQL schema and the tools schema.
CommandAnswer Schema(DriverCommand& c) {
    CommandAnswer refusal;
    bool tools = c.function == 115;
    // Both schemas fall back to m_DefaultSchema on a read while they are unset: an empty
    // m_ToolsSchema for id 115, or an empty first byte of DefaultNamespace for id 93.
    const std::string& fallback = g_DriverSettings.m_DefaultSchema;
    if (c.number == 0) {
        // Long 0 reads the schema into String1, so String1 must be present to receive it.
        if (!Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
        if (tools)
            WriteString1(c, g_DriverSettings.m_ToolsSchema.empty() ? fallback : g_DriverSettings.m_ToolsSchema);
        else
            WriteString1(c, DefaultNamespace[0] ? std::string(DefaultNamespace) : fallback);
        return Result(0);
    }
    if (c.number != 1) return BadArgument();
    if (!Need(c.string1, kHostErrorMissingSetterText, &refusal)) return refusal;
    // The tools schema is stored untrimmed and checked only by ServerNameFits. The PostgreSQL
    // schema is trimmed and also held to 255 bytes, because it is copied into DefaultNamespace.
    if (tools) {
        if (!ServerNameFits(c.string1, "schema")) return Result(-1);
        g_DriverSettings.m_ToolsSchema = c.string1;
        return Result(0);
    }
    std::string_view name = CutAllTrailingBlanks(c.string1);
    if (!ServerNameFits(name, "schema") || !FitsName(name)) return Result(-1);
    // FitsName keeps name.size() at or below 255, so the terminator written next lands at most at
    // index 255.
    name.copy(DefaultNamespace, name.size());
    DefaultNamespace[name.size()] = '\0';
    return Result(0);
}

// Id 96: the default letter casing (-1 reads as 2, keep the case).
CommandAnswer LetterCasing(DriverCommand& c) {
    int32_t& casing = g_DriverSettings.m_LetterCasing;
    // -1 marks a casing never set and reads as 2. A stored value is returned as the direct answer
    // as it is.
    if (c.number == 0) return Direct(casing == -1 ? 2 : casing);
    // A set needs Long 1 and a non-empty String1. atoi turns "x" into 0, which is accepted, while
    // values outside 0–2 get the bad-attribute-value error with no text.
    if (c.number != 1 || !c.string1 || !*c.string1) return BadArgument();
    int32_t value = std::atoi(c.string1);
    if (value < 0 || value > 2) {
        HostReportError(kHostErrorBadAttributeValue, nullptr);
        return Result(-1);
    }
    casing = value;
    return Result(0);
}

// Id 97: the default tablespaces.
CommandAnswer Tablespaces(DriverCommand& c) {
    CommandAnswer refusal;
    if (!Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
    // Only the setters (Long 0 for tables, Long 2 for indexes) check the server name limit.
    // Readers 1 and 3 write into String1, and any other Long does nothing and answers 0.
    if ((c.number == 0 || c.number == 2) && !ServerNameFits(c.string1, "tablespace")) return Result(-1);
    switch (c.number) {
        case 0: g_DriverSettings.m_DefaultTablespace = c.string1; break;
        case 1: WriteString1(c, g_DriverSettings.m_DefaultTablespace); break;
        case 2: g_DriverSettings.m_DefaultIndexTablespace = c.string1; break;
        case 3: WriteString1(c, g_DriverSettings.m_DefaultIndexTablespace); break;
        default: break;
    }
    return Result(0);
}

// Id 58: the folder of the table-definition files.
CommandAnswer TableDefinitionFolder(DriverCommand& c) {
    CommandAnswer refusal;
    if (!Need(c.string1, kHostErrorBadArgument, &refusal)) return refusal;
    // Long 0 hands String1 to Local_TD_Path, and Long 1 writes the folder or an empty text. Any
    // other Long answers -1 without reporting an error.
    if (c.number == 0) {
        Local_TD_Path(c.string1);
        return Result(0);
    }
    if (c.number == 1) {
        WriteString1(c, LocalTdPath ? LocalTdPath : "");
        return Result(0);
    }
    return Result(-1);
}

// Ids 118 and 119: a script text through the two-call record. The record
// holds the buffer's address at byte 2 and its length at byte 10; the
// buffer takes the length and a terminator.
CommandAnswer ScriptText(DriverCommand& c) {
    const void* address = nullptr;
    // The Long carries the record's address. AddressFromLong must accept it for kTwoCallRecordSize
    // bytes, and a zero address is refused separately.
    if (!AddressFromLong(c.number, &address, kTwoCallRecordSize)) return Direct(-1);
    if (!address) {
        HostReportError(kHostErrorBadArgument, kBadArgumentText);
        return Direct(-1);
    }
    auto* record = static_cast<unsigned char*>(const_cast<void*>(address));
    // Id 118 reads the structure script and id 119 the int-file script. Both are emptied when id
    // 98 starts scripting.
    const std::string& text = c.function == 118 ? g_DriverSettings.m_StructureScript : g_DriverSettings.m_IntFileScript;
    uint32_t length = 0;
    // memcpy reads the length without relying on the record's alignment.
    std::memcpy(&length, record + 10, sizeof length);
    // A length of 0 makes this the first call: the text's size is written at byte 10. For example,
    // with a 120-byte script the first call stores 120. The second call, with 120 at byte 10,
    // reads the buffer address at byte 2 and needs 121 writable bytes.
    if (length == 0) {
        if (!WritableAt(record + 10, sizeof length)) return Direct(-1);
        uint32_t needed = static_cast<uint32_t>(text.size());
        std::memcpy(record + 10, &needed, sizeof needed);
        return Result(0);
    }
    uint64_t bufferAddress = 0;
    std::memcpy(&bufferAddress, record + 2, sizeof bufferAddress);
    // One byte more than the length leaves room for the terminator.
    const uint64_t room = static_cast<uint64_t>(length) + 1;
    const void* buffer = nullptr;
    if (!AddressFromLong(static_cast<int64_t>(bufferAddress), &buffer, room)) return Direct(-1);
    if (!buffer) {
        HostReportError(kHostErrorBadArgument, kBadArgumentText);
        return Direct(-1);
    }
    if (!WritableAt(buffer, room)) return Direct(-1);
    WriteAnswer(static_cast<char*>(const_cast<void*>(buffer)), static_cast<size_t>(room), text);
    return Result(0);
}

// Id 60: String1 escaped for an SQL literal into String2; the bytes written
// return directly. A single quote is doubled, which every literal form
// reads as one quote whatever standard_conforming_strings says.
CommandAnswer EscapeText(DriverCommand& c) {
    // Both texts are required, since String2 receives the result.
    if (!c.string1 || !c.string2) {
        HostReportError(kHostErrorBadArgument, kBadArgumentText);
        return Direct(-1);
    }
    std::string escaped;
    // Each input byte maps to one or two output bytes. For example, "it's" followed by a newline
    // (5 bytes) becomes "it''s" followed by backslash-n (7 bytes), so the answer is 7.
    for (const char* p = c.string1; *p; ++p) {
        switch (*p) {
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\x1a': escaped += "\\Z"; break;
            case '\\': escaped += "\\\\"; break;
            case '\'': escaped += "''"; break;
            default: escaped += *p; break;
        }
    }
    // The result plus its terminator must fit in room2. A room2 of 7 refuses a 7-byte result,
    // while 8 takes it.
    if (c.room2 == 0 || escaped.size() >= c.room2) {
        // A cut escape would leave broken SQL: nothing is written.
        if (c.room2 > 0) c.string2[0] = '\0';
        HostReportError(kHostErrorTextDoesNotFit, nullptr);
        return Direct(-1);
    }
    WriteString2(c, escaped);
    // The direct answer counts the escaped bytes without the terminator.
    return Direct(static_cast<int32_t>(escaped.size()));
}

}  // namespace

// Returns true when c.function belongs to these settings, with *answer set. Otherwise it returns
// false and leaves *answer untouched, so the caller can try another group of commands.
bool RunSettingCommand(DriverCommand& c, CommandAnswer* answer) {
    CommandAnswer refusal;
    switch (c.function) {
        case 0: *answer = DriverInformation(c); return true;
        case 5:
            // Id 5 answers with a flag rather than a Result: Direct(1) once the Long is stored, or
            // Direct(0) after a bad-field-number error when the Long is neither 0 nor 1.
            if (c.number != 0 && c.number != 1) {
                HostReportError(kHostErrorBadFieldNumber, nullptr);
                *answer = Direct(0);
            } else {
                ForceDefinitionReload = static_cast<int32_t>(c.number);
                *answer = Direct(1);
            }
            return true;
        case 6:
        case 19: *answer = DatabaseAttributeServer(c); return true;
        case 9: *answer = DatabaseNames(c); return true;
        // Id 34 turns the switch on for any nonzero Long, while id 35 turns its switch on only for
        // Long 1.
        case 34: RestructureWarningShown = c.number != 0; *answer = Result(0); return true;
        case 35: FieldReadExclusionSwitch = c.number == 1; *answer = Result(0); return true;
        case 42:
            // Only a positive Long sets the first record number. Id 43 sets the last one only when
            // it is positive and not below the first, so with the first at 10, a Long of 5 is
            // ignored and still answers 0.
            if (c.number > 0) TextExportFirstRecnum = static_cast<int32_t>(c.number);
            *answer = Result(0);
            return true;
        case 43:
            if (c.number > 0 && c.number >= TextExportFirstRecnum) TextExportLastRecnum = static_cast<int32_t>(c.number);
            *answer = Result(0);
            return true;
        case 46:
        // Ids 46 and 47 only check that String1 is present.
        case 47: *answer = Need(c.string1, kHostErrorBadArgument, &refusal) ? Result(0) : refusal; return true;
        case 58: *answer = TableDefinitionFolder(c); return true;
        case 60: *answer = EscapeText(c); return true;
        case 79: *answer = ForceNotNull(c); return true;
        case 88: ClearTableDefinitionCache(); *answer = Result(0); return true;
        case 90: *answer = ForceNullByTypeCommand(c); return true;
        case 93:
        case 115: *answer = Schema(c); return true;
        case 96: *answer = LetterCasing(c); return true;
        case 97: *answer = Tablespaces(c); return true;
        case 98:
            // Long 0 starts scripting with both script texts emptied. Long 1 stops it but keeps
            // the texts, so ids 118 and 119 can still read them. Any other Long changes nothing.
            if (c.number == 0) {
                g_DriverSettings.m_StructureScript.clear();
                g_DriverSettings.m_IntFileScript.clear();
                g_DriverSettings.m_ScriptingMode = true;
            } else if (c.number == 1) {
                g_DriverSettings.m_ScriptingMode = false;
            }
            *answer = Result(0);
            return true;
        case 99:
            if (!Need(c.string1, kHostErrorMissingText, &refusal)) {
                *answer = refusal;
            } else {
                // Long 0 sets the embedded-SQL server name, and any other Long writes it into
                // String1.
                if (c.number == 0)
                    EsqlServerName = c.string1;
                else
                    WriteString1(c, EsqlServerName);
                *answer = Result(0);
            }
            return true;
        // Id 102 stores the Long cut to 32 bits, and id 103 returns the stored value as the direct
        // answer.
        case 102: RecordCountState = static_cast<int32_t>(c.number); *answer = Result(0); return true;
        case 103: *answer = Direct(RecordCountState); return true;
        case 118:
        case 119: *answer = ScriptText(c); return true;
        default: return false;
    }
}
