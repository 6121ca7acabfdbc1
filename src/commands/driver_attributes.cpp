// The frame of the driver's own attributes, the server selector of the
// connection attributes, and the driver-wide attributes (1201-1299).
#include "commands/driver_attributes.h"

#include <cstring>
#include <string>

#include "commands/attribute_names.h"
#include "commands/attribute_read.h"
#include "commands/driver_attributes_internal.h"
#include "dbdk/entry_frame.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/td_retrieval.h"
#include "platform/caller_text.h"
#include "runtime/charset.h"
#include "runtime/command_values.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Joined with a blank and KVX_VERSION_TEXT to form the answer of id 1207.
constexpr const char* kDriverId = "KVX_PG";
// The string getter leaves the value of this id out of its trace line (it traces ""), although the
// value is still copied into the caller's buffer.
constexpr int32_t kPasswordAttribute = 1303;
// The process-wide names the driver keeps in 256-byte fields.
constexpr size_t kNameField = 256;

// Both ends are inclusive, so 1299 routes to the driver-wide family, while 1300 falls into no
// family and is answered as unsupported.
bool InRange(int32_t id, int32_t low, int32_t high) { return id >= low && id <= high; }

// Ids that describe a file and need its record.
bool NeedsRecord(int32_t id) { return id >= 1401; }

// The record of the call: false with 4110 when structure edit 1 finds no
// working copy.
bool FindRecord(KvxAttributeCall& call) {
    // Cleared first so that every early return leaves the call with no record rather than a stale
    // one.
    call.file = nullptr;
    // Handle 0 means no table: the lookup succeeds with no record, which serves the driver-wide
    // and connection ids, while file-level ids then fail in HasNeededRecord.
    if (call.handle == 0) return true;
    CDriverFile* file = GetDriverTable(call.handle, true);
    // For a positive handle in structure edit 1, the record is replaced by its working copy, and
    // only while an edit is active; in every other case the table's own record is used, which may
    // be null.
    if (call.handle > 0 && call.structureEdit == 1) {
        file = file && file->structureEditActive ? file->workingStructure : nullptr;
        if (!file) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return false;
        }
    }
    call.file = file;
    return true;
}

// Needs a record for a file-level id: false with 4099.
bool HasNeededRecord(const KvxAttributeCall& call) {
    // Passes when the id is below 1401 and needs no record, or when FindRecord found one.
    if (!NeedsRecord(call.id) || call.file) return true;
    HostReportError(kHostErrorBadArgument,
                    (std::string(AttributeName(call.id)) + " needs the handle of an open table").c_str());
    return false;
}

// Only at trace level 1; a line reads like "GetAttribute <name> of <table> (3,0) = 5", with NULL
// in place of the table when there is no record.
void TraceResultLine(const char* kind, const KvxAttributeCall& call, const std::string& value) {
    if (!IsTraceLevel(1)) return;
    std::string line = std::string(kind) + AttributeName(call.id) + " of " +
                       (call.file ? call.file->tableName : "NULL") + " (" + std::to_string(call.item) + "," +
                       std::to_string(call.sub) + ") = " + value;
    TraceLine(1, "", line.c_str());
}

// Each family answers none for an id it does not serve, and ids outside 1201-1699 (or in gaps such
// as 1300) get none here; the entry points report none as unsupported.
KvxNumber RouteNumber(const KvxAttributeCall& call) {
    if (InRange(call.id, 1201, 1299)) return DriverWideNumber(call);
    if (InRange(call.id, 1301, 1399)) return ConnectionNumber(call);
    if (InRange(call.id, 1401, 1499)) return TableNumber(call);
    if (InRange(call.id, 1501, 1599)) return ColumnNumber(call);
    if (InRange(call.id, 1601, 1699)) return IndexNumberAttribute(call);
    return std::nullopt;
}

// Of the text families, only the connection one receives the caller's buffer size.
KvxText RouteText(const KvxAttributeCall& call, int32_t size) {
    if (InRange(call.id, 1201, 1299)) return DriverWideText(call);
    if (InRange(call.id, 1301, 1399)) return ConnectionText(call, size);
    if (InRange(call.id, 1401, 1499)) return TableText(call);
    if (InRange(call.id, 1501, 1599)) return ColumnText(call);
    if (InRange(call.id, 1601, 1699)) return IndexTextAttribute(call);
    return std::nullopt;
}

// False means the id is not served; a served id returns true even when its value was refused with
// a reported error.
bool RouteSetNumber(const KvxAttributeCall& call, int32_t value) {
    if (InRange(call.id, 1201, 1299)) return SetDriverWideNumber(call, value);
    if (InRange(call.id, 1301, 1399)) return SetConnectionNumber(call, value);
    if (InRange(call.id, 1401, 1499)) return SetTableNumber(call, value);
    if (InRange(call.id, 1501, 1599)) return SetColumnNumber(call, value);
    if (InRange(call.id, 1601, 1699)) return SetIndexNumberAttribute(call, value);
    return false;
}

bool RouteSetText(const KvxAttributeCall& call, const char* text) {
    if (InRange(call.id, 1201, 1299)) return SetDriverWideText(call, text);
    if (InRange(call.id, 1301, 1399)) return SetConnectionText(call, text);
    if (InRange(call.id, 1401, 1499)) return SetTableText(call, text);
    if (InRange(call.id, 1501, 1599)) return SetColumnText(call, text);
    if (InRange(call.id, 1601, 1699)) return SetIndexTextAttribute(call, text);
    return false;
}

// A text answer: written only when it fits with its terminator, else 4101
// and the empty text.
void CopyAnswer(const std::string& text, char* buffer, int32_t size) {
    // The size counts the terminator: with size 5, "abcd" fits (4 < 5) but "abcde" does not. On
    // refusal the buffer keeps the empty text the getter wrote first.
    if (text.size() >= static_cast<size_t>(size)) {
        HostReportError(kHostErrorTextDoesNotFit, nullptr);
        return;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

// Copies a name into one of the process-wide 256-byte fields; a longer one
// is refused (4097) rather than cut into another name.
bool StoreName(char (&target)[kNameField], const std::string& text) {
    // FitsWidth requires fewer than 256 bytes, so size()+1 copies the terminator as well and stays
    // inside the field; on refusal the old name is kept.
    if (!FitsWidth(text, kNameField)) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

// Null becomes the empty text, and only spaces are cut: "ab  " gives end 1 and becomes "ab", while
// "   " gives npos and becomes empty.
std::string CutTrailingBlanks(const char* text) {
    std::string value = text ? text : "";
    const size_t end = value.find_last_not_of(' ');
    value.erase(end == std::string::npos ? 0 : end + 1);
    return value;
}

// With no embedded-SQL server name set, the first login is taken; otherwise it is the login of
// that name, which may be null.
CServerLogin* FirstLoginForEsql() {
    if (EsqlServerName.empty()) return FirstServerLogin();
    return FindServerLogin(EsqlServerName.c_str());
}

}  // namespace

void RefuseMissingText(int32_t id) {
    HostReportError(kHostErrorBadArgument, (std::string(AttributeName(id)) + " needs a text").c_str());
}

void RefuseValue(const char* text) { HostReportError(kHostErrorBadAttributeValue, text); }

// The capacity counts the terminator: with 256, a 255-byte text fits and a 256-byte text is
// refused through RefuseValue.
bool FitsWidth(const std::string& text, size_t capacity) {
    if (text.size() < capacity) return true;
    RefuseValue();
    return false;
}

// Selector 0 picks the embedded-SQL login, a value at or above kFirstCallerTextToken is resolved
// to a server name, and any other value (negative, or positive below the token range) is refused.
// Quiet silences only the not-logged-in report; a login with no DBMS is always reported.
CServerLogin* SelectServerLogin(int32_t item, bool quiet) {
    CServerLogin* login = nullptr;
    if (item == 0) {
        login = FirstLoginForEsql();
    } else if (item >= kFirstCallerTextToken) {
        std::string name;
        // When the token cannot be resolved, login stays null and takes the not-logged-in path.
        if (ResolveCallerText(item, &name)) login = FindServerLogin(name.c_str());
    } else {
        HostReportError(kHostErrorBadArgument,
                        "The server selector must be 0 (the embedded-SQL server) or the address of a server name");
        return nullptr;
    }
    if (!login) {
        if (!quiet) HostReportError(kHostErrorNotLoggedIn, nullptr);
        return nullptr;
    }
    // Refused here because callers such as id 1213 read login->dbms without checking it.
    if (!login->dbms) {
        HostReportError(kHostErrorNoConnection, nullptr);
        return nullptr;
    }
    return login;
}

// Shared by the getter and the setter of 1232, which both refuse while 1234 is on.
constexpr const char* kNullSwitchesHeldText =
    "kvx_type_force_nulls is held while kvx_type_override_nulls is on: switch that off first";

KvxNumber DriverWideNumber(const KvxAttributeCall& call) {
    switch (call.id) {
        case 1201: return 23;
        // A stored -1 is answered as 2; the setter itself accepts only 0-2.
        case 1204: return g_DriverSettings.m_LetterCasing == -1 ? 2 : g_DriverSettings.m_LetterCasing;
        case 1206: return 17;
        case 1208: return 2;
        case 1212: return g_DriverSettings.m_LazyOpenMode ? 1 : 0;
        // Stored inverted: a shown warning reads as 0. The setter of 1222 inverts it back.
        case 1222: return RestructureWarningShown ? 0 : 1;
        case 1226: return g_DriverSettings.m_FixedFileRecordsUsed;
        case 1228: return g_DriverSettings.m_ScriptingMode ? 1 : 0;
        case 1230: return g_DriverSettings.m_Port;
        case 1232:
            // While 1234 is on, the read answers -1 after the report; otherwise item selects one
            // of three entries, and an item outside 0-2 reads 0.
            if (ForceFieldsNotNullFlag) {
                HostReportError(kHostErrorBadArgument, kNullSwitchesHeldText);
                return -1;
            }
            return call.item >= 0 && call.item <= 2 ? ForceNullByType[call.item] : 0;
        case 1234: return ForceFieldsNotNullFlag;
        default: return std::nullopt;
    }
}

KvxText DriverWideText(const KvxAttributeCall& call) {
    switch (call.id) {
        case 1203: return g_DriverSettings.m_DefaultIndexTablespace;
        case 1205: return g_DriverSettings.m_DefaultTablespace;
        case 1207: return std::string(kDriverId) + " " + KVX_VERSION_TEXT;
        // Falls back to the current server name while no embedded-SQL server name is set.
        case 1209: return EsqlServerName.empty() ? std::string(CurrentServerName) : EsqlServerName;
        case 1213: {
            // Not quiet, so a missing login has already been reported when the empty text is
            // returned.
            CServerLogin* login = SelectServerLogin(0);
            if (!login) return std::string();
            const char* text = login->dbms->m_LastErrorText;
            DriverState* state = GetDriverState();
            // The DBMS's own error text comes first; the driver state's text is used only when
            // that one is empty.
            if (!*text && state) text = state->lastErrorText;
            return std::string(text);
        }
        case 1223: return std::string(DefaultOwnerName);
        case 1225: return std::string(CurrentServerName);
        // A stored default namespace wins; an empty one falls back to the settings' default
        // schema.
        case 1281: return DefaultNamespace[0] ? std::string(DefaultNamespace) : g_DriverSettings.m_DefaultSchema;
        case 1283:
            return g_DriverSettings.m_ToolsSchema.empty() ? g_DriverSettings.m_DefaultSchema
                                                          : g_DriverSettings.m_ToolsSchema;
        default: return std::nullopt;
    }
}

bool SetDriverWideNumber(const KvxAttributeCall& call, int32_t value) {
    switch (call.id) {
        case 1204:
            // An out-of-range value is reported and the stored casing is left as it was, yet the
            // id still counts as served.
            if (value < 0 || value > 2) {
                RefuseValue();
            } else {
                g_DriverSettings.m_LetterCasing = value;
            }
            return true;
        case 1212: g_DriverSettings.m_LazyOpenMode = value != 0; return true;
        // Setting 1 stores 0, which reads back as 1 through the getter.
        case 1222: RestructureWarningShown = value == 0 ? 1 : 0; return true;
        case 1226: g_DriverSettings.m_FixedFileRecordsUsed = value; return true;
        case 1228:
            // Only exactly 1 turns scripting on, and it empties both scripts before doing so; any
            // other value turns it off and leaves the scripts in place.
            if (value == 1) {
                g_DriverSettings.m_StructureScript.clear();
                g_DriverSettings.m_IntFileScript.clear();
                g_DriverSettings.m_ScriptingMode = true;
            } else {
                g_DriverSettings.m_ScriptingMode = false;
            }
            return true;
        case 1230: g_DriverSettings.m_Port = value; return true;
        case 1232:
            // Refused while 1234 is on; an item outside 0-2 is ignored without any report.
            if (ForceFieldsNotNullFlag) {
                HostReportError(kHostErrorBadArgument, kNullSwitchesHeldText);
            } else if (call.item >= 0 && call.item <= 2) {
                ForceNullByType[call.item] = value != 0 ? 1 : 0;
            }
            return true;
        // Any nonzero value is stored as 1, which then blocks both the reading and the setting of
        // 1232.
        case 1234: ForceFieldsNotNullFlag = value != 0 ? 1 : 0; return true;
        default: return false;
    }
}

bool SetDriverWideText(const KvxAttributeCall& call, const char* text) {
    switch (call.id) {
        case 1203:
        case 1205:
            // A null text is refused here through RefuseMissingText, while 1209, 1223, 1281 and
            // 1283 report the missing-setter-text error and 1225 reports the missing-text error.
            if (!text) {
                RefuseMissingText(call.id);
                return true;
            }
            // Nothing is stored when ServerNameFits turns the text down.
            if (!ServerNameFits(text, "tablespace")) return true;
            (call.id == 1203 ? g_DriverSettings.m_DefaultIndexTablespace : g_DriverSettings.m_DefaultTablespace) = text;
            return true;
        case 1209:
            if (!text) {
                HostReportError(kHostErrorMissingSetterText, nullptr);
                return true;
            }
            // Stored as given, with no width check; an empty text sends FirstLoginForEsql back to
            // the first login.
            EsqlServerName = text;
            return true;
        case 1223: {
            if (!text) {
                HostReportError(kHostErrorMissingSetterText, nullptr);
                return true;
            }
            // Trailing blanks are cut before the upper-casing, so "sales  " is stored as "SALES";
            // leading blanks are kept.
            const std::string name = CutTrailingBlanks(text);
            StoreName(DefaultOwnerName, Utf8ToUpper(name.c_str(), name.size()));
            return true;
        }
        case 1225:
            if (!text) {
                HostReportError(kHostErrorMissingText, nullptr);
                return true;
            }
            // Stored untrimmed, unlike the owner and namespace names.
            StoreName(CurrentServerName, text);
            return true;
        case 1281:
            if (!text) {
                HostReportError(kHostErrorMissingSetterText, nullptr);
                return true;
            }
            // Both the check and the stored name use the trimmed text; an all-blank text stores an
            // empty namespace, so reads of 1281 fall back to the default schema.
            if (!ServerNameFits(CutTrailingBlanks(text), "schema")) return true;
            StoreName(DefaultNamespace, CutTrailingBlanks(text));
            return true;
        case 1283:
            if (!text) {
                HostReportError(kHostErrorMissingSetterText, nullptr);
                return true;
            }
            if (!ServerNameFits(text, "schema")) return true;
            // An empty text is stored, which makes reads of 1283 fall back to the default schema.
            g_DriverSettings.m_ToolsSchema = text;
            return true;
        default: return false;
    }
}

// The answer is -1 when the working copy is missing, and 0 when a file-level id has no record or
// the id is unserved.
int32_t kvx_attributes_get_numeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t structureEdit) {
    CommandTrace("get_attribute %s of %ld %ld %ld to VarInt\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub));
    TraceLine(3, "kvx_attributes_get_numeric", " - Begin");
    KvxAttributeCall call{handle, item, sub, id, structureEdit, nullptr};
    int32_t answer = 0;
    if (!FindRecord(call)) {
        answer = -1;
    } else if (HasNeededRecord(call)) {
        KvxNumber served;
        try {
            // An allocation failure is reported as out of memory and answered as 0; since 0 is a
            // value rather than none, it is not reported as unsupported as well.
            served = RouteNumber(call);
        } catch (const std::bad_alloc&) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            served = 0;
        }
        if (!served) ReportUnsupportedAttribute(id, false);
        answer = served.value_or(0);
    }
    TraceResultLine("GetAttribute ", call, std::to_string(answer));
    TraceLine(3, "kvx_attributes_get_numeric", " - End");
    return answer;
}

void kvx_attributes_get_string(int32_t handle, int32_t item, int32_t sub, int32_t id, char* buffer, int32_t size,
                               int32_t structureEdit) {
    CommandTrace("get_attribute %s of %ld %ld %ld to VarStr\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub));
    TraceLine(3, "kvx_attributes_get_string", " - Begin");
    // With no usable buffer, nothing is written and no result line is traced.
    if (!buffer || size <= 0) {
        HostReportError(kHostErrorMissingText, nullptr);
        return;
    }
    // Written before any lookup so that every failing path hands back the empty text.
    buffer[0] = '\0';
    KvxAttributeCall call{handle, item, sub, id, structureEdit, nullptr};
    if (FindRecord(call) && HasNeededRecord(call)) {
        KvxText served;
        try {
            served = RouteText(call, size);
        } catch (const std::bad_alloc&) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            served = std::string();
        }
        if (!served)
            ReportUnsupportedAttribute(id, false);
        else
            CopyAnswer(*served, buffer, size);
    }
    // The traced value is what the buffer holds after the copy, so a refused answer traces as "".
    TraceResultLine("GetAttribute ", call, "\"" + std::string(id == kPasswordAttribute ? "" : buffer) + "\"");
    TraceLine(3, "kvx_attributes_get_string", " - End");
}

void kvx_attributes_set_numeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value,
                                int32_t structureEdit) {
    CommandTrace("set_attribute %s of %ld %ld %ld to %ld\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), static_cast<long>(value));
    TraceLine(3, "kvx_attributes_set_numeric", " - Begin");
    KvxAttributeCall call{handle, item, sub, id, structureEdit, nullptr};
    if (FindRecord(call)) {
        // Traced before the record check, so an attempt that is refused for a missing record is
        // still logged.
        TraceResultLine("SetAttribute ", call, std::to_string(value));
        if (HasNeededRecord(call)) {
            try {
                if (!RouteSetNumber(call, value)) ReportUnsupportedAttribute(id, true);
            } catch (const std::bad_alloc&) {
                HostReportError(kHostErrorOutOfMemory, nullptr);
            }
        }
    }
    TraceLine(3, "kvx_attributes_set_numeric", " - End");
}

void kvx_attributes_set_string(int32_t handle, int32_t item, int32_t sub, int32_t id, const char* text,
                               int32_t structureEdit) {
    CommandTrace("set_attribute %s of %ld %ld %ld to \"%s\"\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), text ? text : "");
    TraceLine(3, "kvx_attributes_set_string", " - Begin");
    KvxAttributeCall call{handle, item, sub, id, structureEdit, nullptr};
    if (FindRecord(call)) {
        TraceResultLine("SetAttribute ", call, std::string("\"") + (text ? text : "") + "\"");
        if (HasNeededRecord(call)) {
            try {
                if (!RouteSetText(call, text)) ReportUnsupportedAttribute(id, true);
            } catch (const std::bad_alloc&) {
                HostReportError(kHostErrorOutOfMemory, nullptr);
            }
        }
    }
    TraceLine(3, "kvx_attributes_set_string", " - End");
}
