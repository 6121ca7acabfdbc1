// The attributes of one table (1401-1499) and of one index (1601-1699).
#include <cstring>
#include <string>

#include "commands/attribute_read.h"
#include "commands/driver_attributes_internal.h"
#include "dbdk/entry_frame.h"
#include "dbdk/record_by_handle.h"
#include "dbdk/server_login.h"
#include "dbdk/table_filter.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/icf.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/working_structure.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Accepts only the two values of a flag attribute.
bool ZeroOrOne(int32_t value) { return value == 0 || value == 1; }

// A refusal the login keeps in its error record as well (kind 3).
void RefuseWithServerError(CDriverFile* file, const char* text) {
    // The error record is written only when the file has a login. The report to the driver is made
    // in every case.
    if (file->dbms) file->dbms->setError(text, 3, kHostErrorServer);
    ReportDriverError(kHostErrorServer, text);
}

// A lazily opened file gets its metadata first.
CDriverFile* Completed(CDriverFile* file) {
    // A lazily opened file with a real handle is swapped for the record GetDriverTable completes.
    // If that call yields none, the incomplete record is used as it is.
    if (file->lazyOpen && file->fileHandle > 0)
        if (CDriverFile* done = GetDriverTable(file->fileHandle, true)) return done;
    return file;
}

// The capacity counts the terminator. A refused text leaves the target unchanged.
bool StoreText(char* target, size_t capacity, const char* text) {
    if (!FitsWidth(text, capacity)) return false;
    std::memcpy(target, text, std::strlen(text) + 1);
    return true;
}

// A value of 1 selects set mode. Any other value, 0 or otherwise, selects one-row mode, which also
// forces maxRows to 1 and turns row caching off. Attribute 1422 reads back 1 only when fetchOneRow
// is 0.
void SetTableFetchMode(CDriverFile* file, int32_t value) {
    const std::string table = std::string(file->databaseName) + "." + file->tableName;
    if (value == 1) {
        file->fetchOneRow = 0;
        TraceLine(0, "SQL_FOR_SET Defined for :", table.c_str());
        return;
    }
    file->fetchOneRow = 1;
    file->maxRows = 1;
    file->rowCaching = 0;
    TraceLine(0, "SQL_FOR_ONEROW Defined for :", table.c_str());
}

// The value is checked before the structure-edit flag, so a bad value is refused even outside a
// structure edit. A valid value outside one is ignored without an error.
void SetTableRecnumState(CDriverFile* file, int32_t value, int32_t structureEdit) {
    if (!ZeroOrOne(value)) return RefuseValue();
    if (structureEdit != 1) return;
    // The Recnum column is field 0 (TableText 1409 names it). If any index 1..numIndexes uses that
    // field, it cannot be dropped.
    if (file->hasRecnum == 1 && value == 0) {
        for (int32_t k = 1; k <= file->numIndexes; ++k)
            if (IsFieldInIndex(file, k, 0, 1))
                return RefuseWithServerError(file, "RowId Table cannot be created because a RECNUM column is required");
        file->hasRecnum = 0;
        // Records a change mark on field 0 and on index 0 when they exist.
        if (file->fields) std::strcpy(file->fields[0].changeMarks, "|8");
        if (file->indexes) std::strcpy(file->indexes[0].changeMarks, "|8");
        return;
    }
    // A table without Recnum cannot gain it. Setting the value the table already has ends at the
    // plain store below.
    if (file->hasRecnum != 1 && value == 1)
        return RefuseWithServerError(file, "RowId Table cannot be turned into a Recnum Table");
    file->hasRecnum = value;
}

// Casing is applied before the width check, so the stored name is the cased one. The name is kept
// even when the connection cannot be ensured, and an existing table only raises a warning.
void SetTableSqlName(CDriverFile* file, const char* text, int32_t structureEdit) {
    if (structureEdit != 1 || !text || !*text) return RefuseValue();
    const std::string name = ApplyCasing(LetterCasing(file), text);
    if (!ServerNameFits(name, "table")) return;
    std::memcpy(file->tableName, name.c_str(), name.size() + 1);
    if (!EnsureLoginConnection(file->dbms) || !file->dbms) return;
    // A table with no schema of its own is looked up in the driver's default schema.
    const char* schema = file->namespaceName[0] ? file->namespaceName : g_DriverSettings.m_DefaultSchema.c_str();
    if (file->dbms->TableExists(schema, file->tableName)) {
        const std::string warning =
            std::string("Warning ! Table \"") + schema + "\".\"" + file->tableName + "\" already Exists";
        ReportDriverError(kHostErrorServer, warning.c_str());
    }
}

// Static mode on or off, with the column-fetch cache off while the table
// is held in memory (every column is fetched for the rows kept).
void SetStaticMode(CDriverFile* file, int32_t value) {
    // A nonzero result from SetTableStaticMode leaves the find cache as it is.
    if (SetTableStaticMode(file, value) != 0) return;
    CTableDefinition* table = file->tableDefinition;
    if (!table) return;
    if (value == 1) {
        DisableTableIcf(table);
        try {
            table->SetColumnSelected(-1, 1);
        } catch (...) {
            // A definition without loaded columns has nothing to select yet.
        }
    } else {
        EnableTableIcf(table);
    }
}

// Value 1 adds the filter-field condition unless a filter is already active that did not come from
// this state, which is refused. Any other value clears the filter only if it is active and came
// from this state.
void SetOverrideState(CDriverFile* file, int32_t value) {
    if (value == 1) {
        if (file->filterActive && !file->overrideState) {
            HostReportError(kHostErrorNoAttributeSet, "kvx_table_constraint_state is enabled. Disable it first.");
            return;
        }
        AddFilterFieldCondition(file);
        return;
    }
    if (file->filterActive && file->overrideState) SetTableFilter(file, "");
}

// Set mode is chosen before the value is checked, so even a refused value leaves fetchOneRow at 0.
// An unchanged count returns early. A new count resets the table's cursors so that it takes
// effect.
void SetRowCache(CDriverFile* file, int32_t value) {
    file->fetchOneRow = 0;
    if (value <= 0) {
        HostReportError(kHostErrorBadArgument, "kvx_table_row_cache must be 1 or more");
        return;
    }
    if (value == file->maxRows) return;
    file->maxRows = value;
    if (CTableDefinition* table = file->tableDefinition) {
        if (file->dbms) file->dbms->ResetFileCursors(static_cast<int32_t>(table->tableNumber), true);
        table->options.maxRows = static_cast<uint32_t>(value);
    }
}

// Counting starts at field 1, skipping field 0. Deselected fields and whole overlap fields are
// also skipped. For example, 5 fields with one deselected and one full overlap count 3.
int32_t ColumnCount(const CDriverFile* file) {
    int32_t count = 0;
    for (int32_t k = 1; file->fields && k <= file->numFields; ++k) {
        const CDriverField& f = file->fields[k];
        if (f.deselected) continue;
        if (f.dataType == kDfOverlap && !f.partialOverlap) continue;
        ++count;
    }
    return count;
}

// Index 0 is accepted as well. An out-of-range item raises the bad-value error and is refused.
bool ValidIndex(const CDriverFile* file, int32_t item) {
    if (file->indexes && item >= 0 && item <= file->numIndexes) return true;
    HostReportError(kHostErrorBadAttributeValue, nullptr);
    return false;
}

}  // namespace

// Ids 1406, 1408 and 1410 read the inverse of the stored omit flags. Id 1418 answers 1 only inside
// a transaction with the row locked and a nonzero record state.
KvxNumber TableNumber(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    switch (call.id) {
        case 1401: case 1430: return file->hasRecnum;
        case 1406: return file->omitDatabaseName == 0 ? 1 : 0;
        case 1408: return file->omitSchemaName == 0 ? 1 : 0;
        case 1410: return file->omitServerName == 0 ? 1 : 0;
        case 1412:
            return file->tableDefinition && IcfActive(*file->tableDefinition) ? 1 : 0;
        case 1414: return ColumnCount(Completed(file));
        case 1416: return file->filterActive;
        case 1418:
            return file->login && file->login->transactionDepth != 0 && file->rowLocked && file->recordState != 0
                       ? 1 : 0;
        case 1420: return SqlRelationCount(file);
        case 1422: return file->fetchOneRow == 0 ? 1 : 0;
        // A stored casing of -1 reads as 2, so the answer stays within the 0..2 range that
        // SetTableNumber accepts.
        case 1424: return file->tableLetterCasing == -1 ? 2 : file->tableLetterCasing;
        case 1426: case 1432: return file->maxRows;
        case 1428: return file->overrideState;
        case 1434: return file->staticTable;
        case 1436: return file->numInvKFields;
        case 1438: return file->writeIndexNames;
        default: return std::nullopt;
    }
}

KvxText TableText(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    switch (call.id) {
        case 1405: return NormalizeFilterText(file, false);
        case 1407: return std::string(file->databaseName);
        case 1409:
            return file->hasRecnum && file->fields && file->fields[0].fieldName ? std::string(file->fields[0].fieldName)
                                                                                : std::string();
        // Outside a structure edit, an empty tablespace is filled from the completed table's
        // definition and cached in that record. Inside one, the stored text is returned even when
        // it is empty.
        case 1411: return std::string(file->serverName);
        case 1413: return std::string(file->tableName);
        case 1415:
            if (call.structureEdit != 1 && !file->tableTablespace[0]) {
                CDriverFile* done = Completed(file);
                if (done->tableDefinition)
                    std::snprintf(done->tableTablespace, sizeof done->tableTablespace, "%s",
                                  done->tableDefinition->tablespaceName);
                return std::string(done->tableTablespace);
            }
            return std::string(file->tableTablespace);
        case 1481: return std::string(file->namespaceName);
        default: return std::nullopt;
    }
}

// Every id served here returns true, even when its value is refused. The refusal reaches the
// program through the raised error.
bool SetTableNumber(const KvxAttributeCall& call, int32_t value) {
    CDriverFile* file = call.file;
    switch (call.id) {
        case 1401:
        case 1430: SetTableRecnumState(file, value, call.structureEdit); return true;
        case 1406:
        case 1408:
        case 1410: {
            if (!ZeroOrOne(value)) {
                RefuseValue();
                return true;
            }
            int32_t& omit = call.id == 1406 ? file->omitDatabaseName
                          : call.id == 1408 ? file->omitSchemaName : file->omitServerName;
            // Stored inverted: value 1 (name included) sets omit to 0.
            omit = value == 0 ? 1 : 0;
            return true;
        }
        // Turning the filter on needs a non-empty filter text. Without one the call does nothing
        // and raises no error.
        case 1416:
            if (value == 0)
                file->filterActive = 0;
            else if (!file->filterActive && file->filterText && file->filterText[0])
                file->filterActive = 1;
            return true;
        case 1422: SetTableFetchMode(file, value); return true;
        case 1424:
            if (value < 0 || value > 2)
                RefuseValue();
            else
                file->tableLetterCasing = value;
            return true;
        // Unlike id 1432, a value of 0 is accepted here and no cursor is reset.
        case 1426:
            if (value < 0)
                RefuseValue();
            else
                file->maxRows = value;
            return true;
        case 1428: SetOverrideState(file, value); return true;
        case 1432: SetRowCache(file, value); return true;
        case 1434: SetStaticMode(file, value); return true;
        case 1438:
            if (!ZeroOrOne(value))
                RefuseValue();
            else
                file->writeIndexNames = value;
            return true;
        default: return false;
    }
}

bool SetTableText(const KvxAttributeCall& call, const char* text) {
    CDriverFile* file = call.file;
    switch (call.id) {
        case 1405:
            // A null text is ignored without an error.
            if (text) SetTableFilter(file, text);
            return true;
        case 1407:
        case 1411:
        case 1415:
            if (!text || !*text) {
                RefuseValue();
                return true;
            }
            if (call.id == 1407) {
                // A longer name reaches the database the server cuts it to.
                if (ServerNameFits(text, "database")) StoreText(file->databaseName, sizeof file->databaseName, text);
            } else if (call.id == 1411) {
                // A server name that is stored also clears the omit flag, so the name is used
                // again.
                if (StoreText(file->serverName, sizeof file->serverName, text)) file->omitServerName = 0;
            } else if (ServerNameFits(text, "tablespace")) {
                StoreText(file->tableTablespace, sizeof file->tableTablespace, text);
            }
            return true;
        case 1413: SetTableSqlName(file, text, call.structureEdit); return true;
        // A null text raises 4099 and an empty text raises 4097. A name that fits as a schema name
        // is stored only if it also fits the field.
        case 1481:
            if (!text)
                RefuseMissingText(call.id);
            else if (!*text)
                RefuseValue();
            else if (ServerNameFits(text, "schema"))
                StoreText(file->namespaceName, sizeof file->namespaceName, text);
            return true;
        default: return false;
    }
}

KvxNumber IndexNumberAttribute(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    switch (call.id) {
        case 1602:
            // An invalid item answers 0 after the error is raised.
            if (!ValidIndex(file, call.item)) return 0;
            return file->indexes[call.item].sqlIndexExists;
        case 1604: return file->primaryKey;
        default: return std::nullopt;
    }
}

// An index without a native name, or with a negative native index, answers an empty text without
// an error.
KvxText IndexTextAttribute(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    if (call.id != 1601 && call.id != 1603) return std::nullopt;
    if (!ValidIndex(file, call.item)) return std::string();
    CDriverIndex& index = file->indexes[call.item];
    if (!index.nativeName || index.nativeIndex < 0) return std::string();
    if (call.id == 1601) return std::string(index.nativeName);
    return IndexTablespace(file, index);
}

bool SetIndexNumberAttribute(const KvxAttributeCall& call, int32_t value) {
    if (call.id != 1604) return false;
    CDriverFile* file = call.file;
    if (call.structureEdit != 1) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return true;
    }
    // Setting the current key is accepted before any range or structure check beyond the
    // structure-edit flag.
    if (value == file->primaryKey) return true;
    // The new key must be an existing index with at least one segment.
    if (value < 0 || value > file->numIndexes || !file->indexes || file->indexes[value].numIndexSegments < 1) {
        RefuseValue();
        return true;
    }
    // Both the old key (when in range) and the new one are marked as changed.
    if (file->primaryKey >= 0 && file->primaryKey <= file->numIndexes)
        std::strcpy(file->indexes[file->primaryKey].changeMarks, "|-1");
    std::strcpy(file->indexes[value].changeMarks, "|-1");
    file->primaryKey = value;
    return true;
}

bool SetIndexTextAttribute(const KvxAttributeCall& call, const char* text) {
    if (call.id != 1603) return false;
    CDriverFile* file = call.file;
    // A missing text is reported before the structure-edit check.
    if (!text) {
        RefuseMissingText(call.id);
        return true;
    }
    if (call.structureEdit != 1) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return true;
    }
    if (!file->indexes || call.item < 0 || call.item > file->numIndexes) {
        RefuseValue();
        return true;
    }
    // The copy is made before the old name is freed, so a failed allocation leaves the old
    // tablespace in place.
    char* copy = strdup(text);
    if (!copy) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return true;
    }
    std::free(file->indexes[call.item].tablespaceName);
    file->indexes[call.item].tablespaceName = copy;
    return true;
}
