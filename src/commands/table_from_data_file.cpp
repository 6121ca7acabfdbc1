// CALL_DRIVER 30 and 32: a table of this driver with the structure of a
// data file, made through the driver's own structure edit, and the
// conversion that also copies the records (by COPY) before the indexes, all
// in the edit's one transaction.
#include "commands/table_from_data_file.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands/data_copy.h"
#include "commands/existing_table_warning.h"
#include "dbdk/entry_frame.h"
#include "dbdk/new_table_rows.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kFileLastIndexNumber = 110;
constexpr int32_t kFileNumberFields = 111;
constexpr int32_t kFileRootName = 113;
constexpr int32_t kFileOpened = 118;
constexpr int32_t kFilePhysicalName = 120;
constexpr int32_t kFileIsSystemFile = 129;
constexpr int32_t kFieldType = 202;
constexpr int32_t kFieldLength = 203;
constexpr int32_t kFieldPrecision = 204;
constexpr int32_t kFieldRelatedFile = 205;
constexpr int32_t kFieldRelatedField = 206;
constexpr int32_t kFieldName = 207;
constexpr int32_t kFieldIndex = 208;
constexpr int32_t kFieldOffset = 209;
constexpr int32_t kFieldNativeLength = 212;
constexpr int32_t kIndexNumberSegments = 301;
constexpr int32_t kSegmentDirection = 401;
constexpr int32_t kSegmentCase = 402;
constexpr int32_t kSegmentField = 403;
constexpr int32_t kTableDbName = 1407;
constexpr int32_t kColumnAllowNull = 1502;
constexpr int32_t kTablePrimaryKey = 1604;
constexpr int32_t kNoIndexesFlag = 0x08;
constexpr int32_t kIndexesOnlyFlag = 0x10;
constexpr int32_t kOpenShared = 0;
constexpr int32_t kErrorNoText = 4105;
constexpr int32_t kInEdit = 1;

std::string SourceText(int32_t source, int32_t item, int32_t id) {
    char text[81] = {};
    HostAttributeGetString(source, item, 0, id, text, sizeof text);
    text[sizeof text - 1] = '\0';
    return text;
}

int32_t SourceNumber(int32_t source, int32_t item, int32_t sub, int32_t id) {
    return HostAttributeGetNumeric(source, item, sub, id);
}

void Set(int32_t h, int32_t item, int32_t sub, int32_t id, int32_t value) {
    DBDK_AttributeSetNumeric(h, item, sub, id, value, kInEdit);
}

void SetText(int32_t h, int32_t item, int32_t sub, int32_t id, const std::string& value) {
    DBDK_AttributeSetString(h, item, sub, id, value.c_str(), kInEdit);
}

// Opens the source by its root name when the runtime has it closed: false
// (nothing pending) when that fails.
bool EnsureSourceOpen(int32_t* source) {
    if (SourceNumber(*source, 0, 0, kFileOpened) != 0) return true;
    const std::string root = SourceText(*source, 0, kFileRootName);
    HostFileOpen(root.c_str(), kOpenShared, source);
    if (HostGetLastError() == 0) return true;
    ClearDriverAndHostError();
    return false;
}

void Send(ProgressCallback callback, const char* text, int16_t kind) {
    if (callback) callback(text, kind);
}

void CopyFields(int32_t source, int32_t h, int32_t flags) {
    const int32_t fields = SourceNumber(source, 0, 0, kFileNumberFields);
    for (int32_t i = 1; i <= fields; ++i) {
        const int32_t k = DBDK_FieldCreate(h, 0);
        const int32_t type = SourceNumber(source, i, 0, kFieldType);
        Set(h, k, 0, kFieldType, type);
        if (type == kDfDate || type == kDfDateTime) {
            const int32_t native = SourceNumber(source, i, 0, kFieldNativeLength);
            if (native != 3) Set(h, k, 0, kFieldNativeLength, native);
        }
        const int32_t length = SourceNumber(source, i, 0, kFieldLength);
        if (length < 1) {
            // A field without length only names bytes of others: an overlap.
            Set(h, k, 0, kFieldType, kDfOverlap);
            Set(h, k, 0, kFieldLength, 0);
        } else {
            Set(h, k, 0, kFieldLength, length);
        }
        Set(h, k, 0, kFieldPrecision, SourceNumber(source, i, 0, kFieldPrecision));
        Set(h, k, 0, kFieldRelatedFile, SourceNumber(source, i, 0, kFieldRelatedFile));
        Set(h, k, 0, kFieldRelatedField, SourceNumber(source, i, 0, kFieldRelatedField));
        SetText(h, k, 0, kFieldName, SourceText(source, i, kFieldName));
        Set(h, k, 0, kFieldIndex, SourceNumber(source, i, 0, kFieldIndex));
        Set(h, k, 0, kFieldOffset, SourceNumber(source, i, 0, kFieldOffset));
        if (flags & kAllColumnsNotNull) Set(h, k, 0, kColumnAllowNull, 0);
    }
}

// The source's indexes under the same numbers: an index without segments is
// made and deleted again, so that the later ones keep their numbers.
void CopyIndexes(int32_t source, int32_t h) {
    const int32_t last = SourceNumber(source, 0, 0, kFileLastIndexNumber);
    std::vector<int32_t> empty;
    for (int32_t j = 1; j <= last; ++j) {
        const int32_t x = DBDK_IndexCreate(h);
        const int32_t segments = SourceNumber(source, j, 0, kIndexNumberSegments);
        if (segments <= 0) {
            empty.push_back(x);
            continue;
        }
        Set(h, x, 0, kIndexNumberSegments, segments);
        for (int32_t s = 1; s <= segments; ++s) {
            Set(h, x, s, kSegmentField, SourceNumber(source, j, s, kSegmentField));
            Set(h, x, s, kSegmentDirection, SourceNumber(source, j, s, kSegmentDirection));
            Set(h, x, s, kSegmentCase, SourceNumber(source, j, s, kSegmentCase));
            ClearDriverAndHostError();
        }
    }
    for (int32_t x : empty) DBDK_IndexDelete(h, x);
}

void ChoosePrimaryKey(int32_t source, int32_t h) {
    const int32_t last = SourceNumber(source, 0, 0, kFileLastIndexNumber);
    if (last < 1) {
        Set(h, 0, 0, kTablePrimaryKey, 0);
        return;
    }
    for (int32_t x = 1; x <= last; ++x) {
        if (DBDK_AttributeGetNumeric(h, x, 0, kIndexNumberSegments, kInEdit) > 0) {
            Set(h, x, 0, kTablePrimaryKey, x);
            return;
        }
    }
}

int32_t FileOpened(int32_t handle) { return SourceNumber(handle, 0, 0, kFileOpened); }

}  // namespace

int16_t CreateTableFromDatStructure(int32_t source, int32_t mode, int32_t flags, const char* name,
                                    const TableRowsFill& rows) {
    const int32_t free = FreeFileHandle();
    if (free == 0) {
        ReportDriverError(kHostErrorServer, "There is no file handle available to open the new table");
        return -1;
    }
    int32_t h = -free;
    DBDK_StructureStart(&h, "KVX_PG");
    if (HostGetLastError() != 0) return -1;
    const std::string root = SourceText(source, 0, kFileRootName);
    if (root.empty()) {
        // Nothing of the new table is left behind.
        DBDK_StructureAbort(h);
        HostReportError(kErrorNoText, nullptr);
        return -1;
    }
    Set(h, 0, 0, kFileIsSystemFile, SourceNumber(source, 0, 0, kFileIsSystemFile));
    {
        // The indexes-only step names the table its columns step made.
        std::optional<ExistingTableWarningHeld> held;
        if (mode == kIndexesOnly) held.emplace();
        SetText(h, 0, 0, kFilePhysicalName, name && *name ? std::string(name) : root);
    }
    // A refused name (too long for the server) leaves the table unnamed.
    if (HostGetLastError() == kHostErrorBadAttributeValue) {
        DBDK_StructureAbort(h);
        return -1;
    }
    // The name setter warns (25000) of a table of that name on the server.
    // Making the table would drop it with its rows: only a program that
    // asked for it gets that. The indexes-only step works on the table the
    // columns step made, so it passes.
    if (mode != kIndexesOnly && !(flags & kReplaceExistingTable) && HostGetLastError() == kHostErrorServer) {
        DBDK_StructureAbort(h);
        return -1;
    }
    if (CServerLogin* login = FirstServerLogin(); login && login->dbms) {
        const char* database = login->dbms->GetCurrentDatabaseName();
        if (database) SetText(h, 0, 0, kTableDbName, database);
    }
    if (HostGetLastError() != 0) ClearDriverAndHostError();
    CopyFields(source, h, flags);
    CopyIndexes(source, h);
    if (mode == kWholeTable || mode == kIndexesOnly) ChoosePrimaryKey(source, h);
    const int32_t endFlags = (flags & ~kReplaceExistingTable) | (mode == kColumnsOnly ? kNoIndexesFlag : 0) |
                             (mode == kIndexesOnly ? kIndexesOnlyFlag : 0);
    {
        // The End opens the table it made under a handle of its own, beside
        // the edit's.
        std::optional<NewTableRowsHeld> held;
        if (rows) {
            const int32_t table = FreeFileHandle(free);
            if (table == 0) {
                DBDK_StructureAbort(h);
                ReportDriverError(kHostErrorServer, "There is no file handle available to open the new table");
                return -1;
            }
            held.emplace(h, table, [&rows, source](int32_t opened) { return rows(source, opened); });
        }
        DBDK_StructureEnd(h, endFlags, nullptr, nullptr);
    }
    if (HostGetLastError() == 0) return 0;
    // A failed End leaves its edit open for the program to mend; this edit
    // is the command's own, and left open it would hold the handle every
    // later conversion takes. The abort keeps the End's error.
    DBDK_StructureAbort(h);
    return -1;
}

int16_t doCreateTableFromDATFile(int32_t source, int32_t mode, ProgressCallback callback, int32_t flags,
                                 const char* name, const TableRowsFill& rows) {
    EntryFrame frame("doCreateTableFromDATFile", false);
    if (FileOpened(source) == 0) {
        if (!EnsureSourceOpen(&source)) {
            Send(callback, "File not open", kCopyMessageError);
            ReportDriverError(kHostErrorServer, "File not open");
            return -1;
        }
        if (IsOwnDriverFile(source)) {
            Send(callback, "Invalid Source File", kCopyMessageError);
            ClearDriverAndHostError();
            ReportDriverError(kHostErrorServer, "Invalid Source File");
            HostFileClose(source);
            return -1;
        }
    }
    if (SendCopyMessage(callback, "Start Table creation", kCopyMessageInfo)) return -1;
    const int16_t result = CreateTableFromDatStructure(source, mode, flags, name, rows);
    Send(callback, result == 0 ? "Operation succeed" : "Operation failed",
         result == 0 ? kCopyMessageInfo : kCopyMessageError);
    return result;
}

int16_t doConvertDATFile(int32_t source, ProgressCallback callback, int32_t flags, const char* name) {
    EntryFrame frame("doConvertDATFile", false);
    // Nothing is made until the End commits: a conversion that fails, or
    // whose program is killed, leaves no table and no ".int", and runs
    // again as it ran first.
    const TableRowsFill rows = [callback](int32_t from, int32_t table) {
        return CopyDataFromDatToTable(from, table, callback, true) == 0;
    };
    return doCreateTableFromDATFile(source, kWholeTable, callback, flags, name, rows);
}
