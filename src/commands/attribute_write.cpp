// DBDK_AttributeSetNumeric and DBDK_AttributeSetString: the frame that finds
// the record a setter changes (the open record, or with the structure-edit
// flag the working copy of the open edit), and the file, index and segment
// setters. Field definitions are in field_definition_write.cpp. Ids not
// built here take the unsupported-attribute path.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/attribute_names.h"
#include "commands/attribute_read.h"
#include "commands/attribute_write_internal.h"
#include "commands/existing_table_warning.h"
#include "commands/driver_attributes.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "model/attribute_sets.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/working_structure.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Attribute ids matched by name in this file; other ids are compared as bare numbers in the
// switches and range tests.
constexpr int32_t kSilentLogin = 1148;          // DF_DRIVER_SILENT_LOGIN
constexpr int32_t kCachePath = 1113;            // DF_DRIVER_CACHE_PATH
constexpr int32_t kApplicationFormat = 1117;    // DF_DRIVER_APPLICATION_CHARACTER_FORMAT
constexpr int32_t kPrimaryIndex = 1402;         // DF_FILE_PRIMARY_INDEX
constexpr int32_t kRecordIdentity = 135;        // DF_FILE_RECORD_IDENTITY
constexpr int32_t kFieldName = 207;             // DF_FIELD_NAME
constexpr int32_t kPhysicalName = 120;          // DF_FILE_PHYSICAL_NAME
constexpr int32_t kOwner = 128;                 // DF_FILE_OWNER
constexpr int32_t kIndexUnique = 311;           // DF_INDEX_UNIQUE
constexpr int32_t kIndexTablespace = 319;       // DF_INDEX_TABLESPACE_NAME
// The cap on an index's segment count in SetIndexSegments and on a segment number in SetSegment.
constexpr int32_t kMaxSegments = 32;
// The longest table name the ".int" and the server's identifiers take.
constexpr size_t kTableNameMax = 64;

// Both ends are inclusive, so InRange(699, 601, 699) is true.
bool InRange(int32_t id, int32_t low, int32_t high) { return id >= low && id <= high; }
// Raises the bad-attribute-value error with no text; every caller stops right after, leaving the
// record unchanged.
void Refuse() { HostReportError(kHostErrorBadAttributeValue, nullptr); }
bool ZeroOrOne(int32_t value) { return value == 0 || value == 1; }

// Field definitions change only in a structure edit (the working copy or a
// new table) or a dynamic structure change: 4110 otherwise.
bool DefinitionEditOpen(const AttributeSetCall& call) {
    // A negative handle passes as readily as structure-edit flag 1, and so does a file marked for
    // a dynamic structure change.
    if (call.structureEdit == 1 || call.handle < 0 || call.file->dynamicStructureChange) return true;
    HostReportError(kHostErrorNoStructureEdit, nullptr);
    return false;
}

// The record the setter changes: none with the error raised.
bool FindRecord(int32_t handle, int32_t id, int32_t structureEdit, bool complete, AttributeSetCall* call) {
    *call = {nullptr, handle, 0, structureEdit};
    // Ids 500 and 1000 to 1400 need no record: the call returns true with file left null, and the
    // entry points deal with that.
    if (id == 500 || InRange(id, 1000, 1400)) return true;
    if (handle == 0) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return false;
    }
    // A negative handle always asks for the complete table; a positive one passes the caller's
    // flag, which is id >= 200 for numbers and always true for strings.
    CDriverFile* file = GetDriverTable(handle, handle < 0 ? true : complete);
    if (file && handle > 0) {
        // The field count is taken from the open record before any switch to the working copy.
        call->fieldsBefore = file->numFields;
        // With flag 1 and no active edit the file becomes null, so this case raises the same
        // no-structure-edit error as a failed lookup.
        if (structureEdit == 1) file = file->structureEditActive ? file->workingStructure : nullptr;
    }
    if (!file) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return false;
    }
    call->file = file;
    return true;
}

// Builds the line only when IsTraceLevel(1) holds. For item 3, sub 0 and value 7 it reads
// "SetAttribute <name> of <table> (3,0) = 7"; a null file prints NULL and an id without a name
// leaves the name out.
void TraceResult(const CDriverFile* file, int32_t id, int32_t item, int32_t sub, const std::string& value) {
    if (!IsTraceLevel(1)) return;
    std::string line = "SetAttribute ";
    const char* name = AttributeName(id);
    if (name && *name) line += name;
    line += std::string(" of ") + (file ? file->tableName : "NULL") + " (" + std::to_string(item) + "," +
            std::to_string(sub) + ") = " + value;
    TraceLine(1, "", line.c_str());
}

// Items 0 through numFields pass. With 5 fields, items 6 and -1 raise the bad-field-number error,
// as does any item on a file with no field array.
bool FieldInRange(const CDriverFile* file, int32_t item) {
    if (file->fields && item >= 0 && item <= file->numFields) return true;
    HostReportError(kHostErrorBadFieldNumber, nullptr);
    return false;
}

// Grows the index array to reach number (new entries without a server index).
bool GrowIndexes(CDriverFile* file, int32_t number) {
    // Enough slots already: nothing changes, and numIndexes never shrinks here.
    if (file->indexes && number <= file->numIndexes) return true;
    // Allocated slots: indexEntries once recorded, otherwise numIndexes + 1 for an existing array
    // (slot 0 plus 1..numIndexes), otherwise none.
    const int32_t entries = file->indexEntries > 0 ? file->indexEntries : (file->indexes ? file->numIndexes + 1 : 0);
    // Example: numIndexes 2 with no indexEntries gives 3 slots; number 4 reallocates to 5 and
    // zeroes slots 3 and 4.
    if (number + 1 > entries) {
        auto* grown = static_cast<CDriverIndex*>(
            std::realloc(file->indexes, static_cast<size_t>(number + 1) * sizeof(CDriverIndex)));
        // On failure realloc leaves the old array in place, so the file stays as it was.
        if (!grown) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            return false;
        }
        for (int32_t k = entries; k <= number; ++k) {
            std::memset(&grown[k], 0, sizeof grown[k]);
            // -1 marks an index with no server index behind it.
            grown[k].nativeIndex = -1;
        }
        file->indexes = grown;
        file->indexEntries = number + 1;
    }
    // The count is raised to number even when spare slots made a reallocation unnecessary.
    file->numIndexes = number;
    return true;
}

// Never shrinks: a count the array already covers returns true untouched.
bool GrowSegments(CDriverIndex& index, int32_t count) {
    if (count <= index.numIndexSegments && index.indexSegments) return true;
    auto* grown = static_cast<CDriverSegment*>(
        std::realloc(index.indexSegments, static_cast<size_t>(count) * sizeof(CDriverSegment)));
    if (!grown) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    // Without an array no old entries survive, so every entry is zeroed.
    const int32_t had = index.indexSegments ? index.numIndexSegments : 0;
    for (int32_t k = had; k < count; ++k) std::memset(&grown[k], 0, sizeof grown[k]);
    index.indexSegments = grown;
    index.numIndexSegments = count;
    return true;
}

// Writes the marker text "|-1" over changeMarks. Both a new segment count and any changed segment
// value do this.
void MarkIndexNew(CDriverIndex& index) { std::strcpy(index.changeMarks, "|-1"); }

void SetIndexSegments(CDriverFile* file, int32_t item, int32_t value) {
    // Counts run from 1 to kMaxSegments and items from 0. A smaller count only lowers
    // numIndexSegments at the next line but one, and the segment array keeps its size.
    if (value < 1 || value > kMaxSegments || item < 0) return Refuse();
    if (!GrowIndexes(file, item)) return;
    CDriverIndex& index = file->indexes[item];
    if (!GrowSegments(index, value)) return;
    index.numIndexSegments = value;
    MarkIndexNew(index);
}

void SetSegment(CDriverFile* file, int32_t id, int32_t item, int32_t sub, int32_t value) {
    // Index 0 and segment numbers outside 1..kMaxSegments get this explicit message, not the plain
    // refusal.
    if (item < 1 || sub < 1 || sub > kMaxSegments) {
        HostReportError(kHostErrorBadArgument, ("A segment attribute needs an index number of 1 or more and a segment "
                                                "number of 1 to " + std::to_string(kMaxSegments)).c_str());
        return;
    }
    // Unlike id 301, this never grows the index array, so the index must already exist.
    if (!file->indexes || item > file->numIndexes) return Refuse();
    CDriverIndex& index = file->indexes[item];
    // A segment number past the count grows the array and raises the count to that number.
    if (sub > index.numIndexSegments && !GrowSegments(index, sub)) return;
    // Segment numbers start at 1; the array starts at 0.
    CDriverSegment& segment = index.indexSegments[sub - 1];
    int32_t* target = nullptr;
    switch (id) {
    case 401:
        if (!ZeroOrOne(value)) return Refuse();
        target = &segment.segmentDirection;
        break;
    case 402: {
        if (!ZeroOrOne(value)) return Refuse();
        const int32_t field = segment.segmentField;
        // Value 1 is accepted only when the segment's current field is ASCII or the file is in a
        // dynamic structure change, so the segment's field (403) has to be set before 402; value 0
        // is always accepted.
        const bool ascii = file->fields && field >= 0 && field <= file->numFields &&
                           file->fields[field].dataType == kDfAscii;
        if (value == 1 && !ascii && !file->dynamicStructureChange) return Refuse();
        target = &segment.segmentCase;
        break;
    }
    default: {
        // Ids 401 and 402 are handled above, so this branch serves 403 and takes a field number
        // from 0 to numFields.
        if (value < 0 || value > file->numFields) return Refuse();
        target = &segment.segmentField;
        if (value > 0 && file->fields) {
            CDriverField& f = file->fields[value];
            // A field keeps the first index that names it; a non-zero fieldIndex is left as it is.
            if (f.fieldIndex == 0) f.fieldIndex = item;
            // An overlap passes the index on to each real field it spans that has none. An overlap
            // over fields 2 to 4 in index 3 gives fields 2, 3 and 4 fieldIndex 3 if they had 0.
            if (f.dataType == kDfOverlap)
                for (int32_t k = f.startOverlap; k >= 1 && k <= f.endOverlap && k <= file->numFields; ++k)
                    if (file->fields[k].dataType != kDfOverlap && file->fields[k].fieldIndex == 0)
                        file->fields[k].fieldIndex = item;
        }
    }
    }
    // Only a real change marks the index, so writing the same value leaves changeMarks alone.
    if (*target != value) MarkIndexNew(index);
    *target = value;
}

void SetPrimaryIndex(const AttributeSetCall& call, int32_t value) {
    CDriverFile* file = call.file;
    // The current value returns before any check is made.
    if (value == file->primaryIndex) return;
    // The target index must exist and have at least one segment; index 0 qualifies if its entry
    // has segments.
    if (value < 0 || value > file->numIndexes || !file->indexes || file->indexes[value].numIndexSegments < 1)
        return Refuse();
    file->primaryIndex = value;
}

void SetFileNumeric(const AttributeSetCall& call, int32_t id, int32_t value) {
    CDriverFile* file = call.file;
    switch (id) {
    // Ids 106, 107, 127 and 109 only have their values checked and store nothing; 117 and 124 are
    // accepted and ignored.
    case 103: file->maxRecords = value; return;
    case 106:
    case 107:
    case 127:
        if (!ZeroOrOne(value)) Refuse();
        return;
    case 109:
        if (value < 0 || value > 3) Refuse();
        return;
    case 111:
        // The field count may be set only while the file is lazily opened.
        if (!file->lazyOpen) return Refuse();
        file->numFields = value;
        return;
    case 117:
    case 124: return;
    case 129:
        if (!ZeroOrOne(value)) return Refuse();
        file->systemFile = value;
        return;
    case kRecordIdentity: return SetPrimaryIndex(call, value);
    case 162:
        if (!ZeroOrOne(value)) return Refuse();
        file->retrieveRecnum = value;
        return;
    case 172:
        if (!ZeroOrOne(value)) return Refuse();
        file->allowNull = value;
        return;
    case 184:
        // Allowed only on a file whose hasRecnum is 1.
        if (!ZeroOrOne(value) || file->hasRecnum != 1) return Refuse();
        file->insertKeepsRecnum = value;
        return;
    case 196:
        if (value < 0) return Refuse();
        file->oemToAnsi = value;
        return;
    default: ReportUnsupportedAttribute(id, true);
    }
}

void SetIndexNumeric(const AttributeSetCall& call, int32_t id, int32_t item, int32_t value) {
    CDriverFile* file = call.file;
    switch (id) {
    case 301: return SetIndexSegments(file, item, value);
    case 302:
    case 310:
    case 313:
    case 315: return;
    case 303:
        if (!ZeroOrOne(value)) Refuse();
        return;
    case kIndexUnique:
    case 802:
        // Uniqueness changes only inside a structure edit; both ids store the inverse in
        // nonUnique, so value 1 gives nonUnique 0.
        if (call.structureEdit != 1) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return;
        }
        if (!ZeroOrOne(value)) return Refuse();
        if (item < 0 || item > file->numIndexes || !file->indexes) return Refuse();
        file->indexes[item].nonUnique = value == 0 ? 1 : 0;
        return;
    default: ReportUnsupportedAttribute(id, true);
    }
}

// DF_FILE_PHYSICAL_NAME: the path of the table's ".int" without extension,
// and the table name it gives.
void SetPhysicalName(const AttributeSetCall& call, const char* text) {
    CDriverFile* file = call.file;
    // An open file needs flag 1; new tables (negative handle) pass without it.
    if (call.structureEdit != 1 && call.handle > 0) {
        HostReportError(4120, nullptr);
        return;
    }
    constexpr const char* kNoName = "The table name is empty";
    if (!text || !*text) return HostReportError(kHostErrorBadAttributeValue, kNoName);
    std::string path = text;
    const size_t dot = path.rfind('.');
    // The extension goes only when no slash follows the last dot, so a dot inside a directory name
    // stays. "C:\data\Orders.int" becomes "C:\data\Orders" and table "Orders".
    if (dot != std::string::npos && path.find_first_of("\\/", dot) == std::string::npos) path.erase(dot);
    const size_t colon = path.find(':');
    // A colon at position 2 or later drops everything up to it, so "db:dir/Orders" keeps
    // "dir/Orders"; the colon of "C:" sits at 1 and is kept.
    if (colon != std::string::npos && colon >= 2) path.erase(0, colon + 1);
    const size_t slash = path.find_last_of("\\/");
    const std::string table = slash == std::string::npos ? path : path.substr(slash + 1);
    if (table.empty()) return HostReportError(kHostErrorBadAttributeValue, kNoName);
    if (table.size() > kTableNameMax && !ServerNameFits(table, "table")) return;
    const std::string cased = ApplyCasing(LetterCasing(file), table);
    if (!ServerNameFits(cased, "table")) return;
    // Copied before the old name is freed, so an allocation failure leaves the file unchanged.
    char* copy = strdup(path.c_str());
    if (!copy) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return;
    }
    std::free(file->physicalName);
    file->physicalName = copy;
    std::snprintf(file->tableName, sizeof file->tableName, "%s", cased.c_str());
    // Scripting mode or a file without a server object skips the existence check.
    if (g_DriverSettings.m_ScriptingMode || !file->dbms) return;
    const char* schema = file->namespaceName[0] ? file->namespaceName : g_DriverSettings.m_DefaultSchema.c_str();
    // The warning is reported, but the new names stay set. It is skipped while any
    // ExistingTableWarningHeld object lives on this thread.
    if (!ExistingTableWarningIsHeld() && file->dbms->TableExists(schema, file->tableName)) {
        std::string warning = std::string("Warning ! Table \"") + schema + "\".\"" + file->tableName + "\" already Exists";
        ReportDriverError(kHostErrorServer, warning.c_str());
    }
}

void SetFileString(const AttributeSetCall& call, int32_t id, int32_t item, const char* text) {
    CDriverFile* file = call.file;
    switch (id) {
    case kPhysicalName: return SetPhysicalName(call, text);
    case kOwner:
        // A longer owner is refused rather than cut to name another schema.
        if (!text || !*text || std::strlen(text) >= sizeof file->ownerName) return Refuse();
        std::snprintf(file->ownerName, sizeof file->ownerName, "%s", text);
        return;
    case kIndexUnique:
    case kIndexTablespace:
        if (call.structureEdit != 1) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return;
        }
        if (!file->indexes || item < 0 || item > file->numIndexes) return Refuse();
        if (id == kIndexUnique) {
            // Only the exact text "U" makes the index unique; any other text, or none, sets
            // nonUnique to 1.
            file->indexes[item].nonUnique = text && std::strcmp(text, "U") == 0 ? 0 : 1;
        } else {
            if (text && !ServerNameFits(text, "tablespace")) return;
            // A null text stores an empty tablespace name.
            char* copy = strdup(text ? text : "");
            if (!copy) return HostReportError(kHostErrorOutOfMemory, nullptr);
            std::free(file->indexes[item].tablespaceName);
            file->indexes[item].tablespaceName = copy;
        }
        return;
    case 312: return;
    case kPrimaryIndex: {
        char* end = nullptr;
        // Parsed as decimal: "2abc" gives 2, while "" and "abc" are refused. Unlike the numeric
        // path, it neither checks segments nor returns early on the same value.
        const long value = std::strtol(text ? text : "", &end, 10);
        if (!text || end == text || value < 0 || value > file->numIndexes) return Refuse();
        file->primaryIndex = static_cast<int32_t>(value);
        return;
    }
    default: ReportUnsupportedAttribute(id, true);
    }
}

}  // namespace

extern "C" void DBDK_AttributeSetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value,
                                         int32_t structureEdit) {
    // The lock is held until the entry returns; a failed initialization returns without an error.
    EntryLock entry;
    if (!EntryInitialize()) return;
    CommandTrace("set_attribute %s of %ld %ld %ld to %ld\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), static_cast<long>(value));
    EntryFrame frame("SetNumericAttribute", false);
    AttributeSetCall call;
    // Ids below 200 ask for the record without the complete flag.
    if (!FindRecord(handle, id, structureEdit, id >= 200, &call)) return;
    // Traced only after the record was found.
    TraceResult(call.file, id, item, sub, std::to_string(value));
    // Id 712 is handled as 224, and 1401 as 1430, from here on.
    if (id == 712) id = 224;
    // Served by the driver-specific setter of the table's RECNUM state.
    if (id == 1401) id = 1430;
    // Silent login needs no record, since its id lies in the range FindRecord lets through with a
    // null file.
    if (id == kSilentLogin) {
        if (!ZeroOrOne(value)) return Refuse();
        g_DriverSettings.m_SuppressPopups = value == 1;
        return;
    }
    // Ids from 1201 up, except 1402, go to the driver-specific setter with the caller's own
    // arguments.
    if (id >= 1201 && id != kPrimaryIndex)
        return kvx_attributes_set_numeric(handle, item, sub, id, value, structureEdit);
    // A null file here means id 500 or an id from 1000 to 1200.
    if (!call.file || (InRange(id, 1000, 1400) && id != kPrimaryIndex)) {
        ReportUnsupportedAttribute(id, true);
        return;
    }
    // Ids 601 to 699 try a reconnect first; a connection that stays lost ends the call.
    if (InRange(id, 601, 699) && call.file->dbms && !call.file->dbms->IsConnected() &&
        !call.file->dbms->ReconnectDatabase()) {
        ReportDriverError(kHostErrorConnectionLost, "Connection has been lost");
        return;
    }
    // Table setters run first and return false for ids they don't serve, so 101 and 102 are
    // handled there, while other 101..199 ids fall through to SetFileNumeric.
    if ((InRange(id, 101, 199) || InRange(id, 601, 699)) && SetTableNumeric(call, id, value)) return;
    // Ids 701 to 799 that SetFieldSqlNumeric does not serve reach the unsupported report at the
    // end.
    if (InRange(id, 701, 799) && SetFieldSqlNumeric(call, id, item, value)) return;
    if (InRange(id, 101, 199)) return SetFileNumeric(call, id, value);
    if (id == kPrimaryIndex) return SetPrimaryIndex(call, value);
    if (InRange(id, 201, 299)) {
        if (!FieldInRange(call.file, item)) return;
        // Ids 202 to 224, except 207, need an open definition edit; 207 and the rest of 201..299
        // are unsupported in numeric form.
        if (InRange(id, 202, 224) && id != kFieldName) {
            if (!DefinitionEditOpen(call)) return;
            return SetFieldDefinitionNumeric(call, item, id, value);
        }
        return ReportUnsupportedAttribute(id, true);
    }
    if (InRange(id, 301, 399) || InRange(id, 801, 899)) return SetIndexNumeric(call, id, item, value);
    if (InRange(id, 401, 403)) return SetSegment(call.file, id, item, sub, value);
    ReportUnsupportedAttribute(id, true);
}

extern "C" void DBDK_AttributeSetString(int32_t handle, int32_t item, int32_t sub, int32_t id, const char* text,
                                        int32_t structureEdit) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    CommandTrace("set_attribute %s of %ld %ld %ld to \"%s\"\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), text ? text : "");
    EntryFrame frame("SetStringAttribute", false);
    // These two ids act on the attribute set of the current server's login and need no record.
    if (id == kCachePath || id == kApplicationFormat) {
        CServerLogin* login = FindServerLogin(CurrentServerName);
        CDriverAttributeSet* set = login && login->dbms ? login->dbms->GetDriverAttributeSet() : nullptr;
        if (!set) {
            HostReportError(kHostErrorNoAttributeSet, nullptr);
            return;
        }
        if (id == kCachePath)
            set->SetCachePath(text);
        else
            set->SetApplicationCharacterFormat(text);
        return;
    }
    AttributeSetCall call;
    // String setters always ask for the complete table.
    if (!FindRecord(handle, id, structureEdit, true, &call)) return;
    TraceResult(call.file, id, item, sub, std::string("\"") + (text ? text : "") + "\"");
    if (id >= 1201 && id != kPrimaryIndex) return kvx_attributes_set_string(handle, item, sub, id, text, structureEdit);
    if (!call.file) return ReportUnsupportedAttribute(id, true);
    // Served by the driver-specific setters: the table's SQL name and the
    // column's override value (701 leaves the override filter as it is).
    if (id == 609) id = 1413;
    if (id == 701) id = 1507;
    if (InRange(id, 201, 299)) {
        if (!FieldInRange(call.file, item)) return;
        // The column name is checked against the server's limit even outside an edit, but it is
        // stored only when an edit is open.
        if (id == kFieldName) {
            if (text && !ServerNameFits(text, "column")) return;
            if (DefinitionEditOpen(call)) SetFieldName(call, item, text);
            return;
        }
        return ReportUnsupportedAttribute(id, true);
    }
    // Table string setters run first; SetFileString serves the rest or reports them unsupported.
    if (SetTableString(call, id, item, text)) return;
    SetFileString(call, id, item, text);
}

KVX_PGSQL_ALIAS(AttributeSetNumeric);
KVX_PGSQL_ALIAS(AttributeSetString);

namespace {
// Per-thread count of live ExistingTableWarningHeld objects; nested holders simply add to it.
thread_local int g_ExistingTableWarningHeld = 0;
}  // namespace

// A scoped holder raises the count for its lifetime, which keeps SetPhysicalName's existing-table
// check off.
ExistingTableWarningHeld::ExistingTableWarningHeld() { ++g_ExistingTableWarningHeld; }
ExistingTableWarningHeld::~ExistingTableWarningHeld() { --g_ExistingTableWarningHeld; }
bool ExistingTableWarningIsHeld() { return g_ExistingTableWarningHeld > 0; }
