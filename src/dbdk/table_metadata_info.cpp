// GetFileInformations: record offsets, indexes and the primary index of an
// open table, the server-side definitions made from them, the stored copy of
// the definition and the table's ICF.
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>

#include "dbdk/entry_frame.h"
#include "dbdk/table_metadata.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kFailed = -1;

bool IsRecnumField(const CDriverFile* file) {
    const char* name = file->fields ? file->fields[0].fieldName : nullptr;
    return name && strcasecmp(name, "RECNUM") == 0;
}

bool HasIndexes(const CDriverFile* file) { return file->indexes && file->numIndexes >= 1; }

// Index 1 on field 1, the primary index of a table that has no other.
bool MakeDefaultIndex(CDriverFile* file) {
    AllocateIndexArray(file, 1, 1);
    if (!file->indexes || file->numIndexes < 1 || file->indexes[1].numIndexSegments < 1) {
        HostReportError(kHostErrorBadIndexNumber, "1");
        return false;
    }
    if (file->numFields < 1) {
        HostReportError(kHostErrorBadIntValue, "1");
        return false;
    }
    if (file->fields[1].fieldIndex == 0) file->fields[1].fieldIndex = 1;
    file->primaryIndex = file->numIndexes;
    return true;
}

// Index 0 as the single RECNUM segment, with its key buffer.
bool MakeRecnumIndex(CDriverFile* file) {
    ResetRecnumIndex(file);
    return file->indexes && BuildExpandedSegments(file, 0) == 0;
}

bool ServerIndexIsUnique(const CDriverFile* file, int32_t index) {
    if (!file->indexes || index < 0 || index > file->numIndexes || !file->tableDefinition) return false;
    int32_t native = file->indexes[index].nativeIndex;
    if (native < 0 || native >= file->tableDefinition->ServerIndexCount()) return false;
    return file->tableDefinition->serverIndexes[static_cast<size_t>(native)]->unique != 0;
}

// Indexes of a table described by an ".int" file (or being changed).
int32_t BuildIntIndexes(CDriverFile* file) {
    if (ComputeFieldOffsets(file, 0) != 0) return kFailed;
    if (file->numFieldsActual > 0) {
        if (file->numFields < file->numFieldsActual) {
            ReportFieldCountMismatch(file->numFieldsActual, file->numFields);
            return kFailed;
        }
        if (file->numFields > file->numFieldsActual) TraceTooManyFields(file, file->numFieldsActual);
    }
    if (file->systemFile == 1 && file->maxRows > 0) {
        file->maxRows = 1;
        file->rowCaching = 0;
    }
    if (ComputeOverlapLengths(file) != 0) {
        HostReportError(65535, nullptr);
        return kFailed;
    }
    SetServerTableOptions(file);
    if (!BuildColumnDefinitions(file)) return kFailed;
    if (file->dynamicChangePending && !HasIndexes(file) && !file->openedFromIntFile && !BuildIndexesFromServer(file)) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return kFailed;
    }

    if (!HasIndexes(file)) {
        if (!file->hasRecnum) {
            if (!MakeDefaultIndex(file)) return kFailed;
        } else {
            file->primaryIndex = 0;
            if (!MakeRecnumIndex(file)) return kFailed;
        }
    } else if (file->hasRecnum) {
        if (!MakeRecnumIndex(file)) return kFailed;
    }
    int32_t primaryKey = file->primaryKey;
    MatchIndexesToServer(file);
    if (RecomputeIndexes(file) != 0) return kFailed;
    if (file->primaryKey == -1) file->primaryKey = primaryKey;

    if (file->primaryIndex == 0) {
        if (!IsRecnumField(file)) {
            file->primaryIndex = ChoosePrimaryIndex(file);
        } else if (file->indexes[0].numIndexSegments == 0) {
            if (!MakeRecnumIndex(file)) return kFailed;
        }
    }
    if (file->primaryIndex != 0 && ServerIndexIsUnique(file, file->primaryIndex))
        file->retrieveRecByIndex = file->primaryIndex;
    return 0;
}

// Indexes of a table named directly: the server's.
int32_t BuildServerIndexes(CDriverFile* file) {
    SetServerTableOptions(file);
    if (!BuildColumnDefinitions(file)) return kFailed;
    if (!BuildIndexesFromServer(file)) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return kFailed;
    }
    if (file->numServerIndexes == 0) {
        if (!file->hasRecnum) {
            if (!MakeDefaultIndex(file)) return kFailed;
        } else {
            file->primaryIndex = 0;
            ResetRecnumIndex(file);
        }
    } else {
        file->primaryIndex = ChoosePrimaryIndex(file);
    }
    if (RecomputeIndexes(file) != 0) return kFailed;
    return ComputeFieldOffsets(file, 0) != 0 ? kFailed : 0;
}

// ".int" INVERSE_KEY columns whose kind no index settled: a text column
// becomes the case-insensitive column of its field, any other the
// descending one. True when any was settled.
bool SettleUnstatedInverseKeys(CDriverFile* file) {
    bool settled = false;
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i) {
        CInverseKeyColumn& column = file->inverseKeyColumns[i];
        if (column.caseSegment || column.inverseKey) continue;
        if (column.invFromFieldNum < 0 || column.invFromFieldNum > file->numFields) continue;
        CDriverField& owner = file->fields[column.invFromFieldNum];
        if (column.dataType == kDfAscii) {
            owner.inverseKeyC = i;
            column.caseSegment = 1;
        } else {
            owner.inverseKeyD = i;
            column.inverseKey = 1;
        }
        settled = true;
    }
    return settled;
}

const CDriverFile* g_PendingFile = nullptr;
std::string g_PendingOrigin;

// The definition keeps what it was made from, as taken before the
// catalogue was read (a change made meanwhile leaves an older stamp); false
// where nothing was taken.
bool HoldDefinition(CDriverFile* file) {
    const std::string origin = TakePendingOrigin(file);
    if (origin.empty()) return false;
    CTableOptions& options = file->tableDefinition->options;
    std::memset(options.spareName, 0, sizeof options.spareName);
    std::memcpy(options.spareName, origin.data(), origin.size());
    return true;
}

void StoreDefinition(CDriverFile* file) {
    // Stored with what it was made from (the next open of a definition
    // older than the table reads the catalogue again); without it, not
    // stored at all.
    if (!HoldDefinition(file)) return;
    switch (CurrentTableDefinitionMode()) {
    case kTableDefinitionTdFile: CreateTableDefinitionFile(file); break;
    case kTableDefinitionCached:
        if (file->physicalName) {
            // In place of the one the open found no longer serving.
            const std::string key = ToLowerCopy(file->physicalName);
            while (RemoveTableDefinitionCache(key.c_str())) {
            }
            InsertTableDefinitionCache(key.c_str(), file->tableDefinition);
        }
        break;
    default: break;
    }
}

}  // namespace

void NotePendingOrigin(const CDriverFile* file, std::string origin) {
    g_PendingFile = file;
    g_PendingOrigin = std::move(origin);
}

std::string TakePendingOrigin(const CDriverFile* file) {
    std::string origin = file && file == g_PendingFile ? std::move(g_PendingOrigin) : std::string();
    g_PendingFile = nullptr;
    g_PendingOrigin.clear();
    return origin;
}

int32_t GetFileInformations(CDriverFile* file) {
    if (!file || !file->tableDefinition || !file->dbms || !file->fields) {
        RaiseNoOpenFile();
        return kFailed;
    }
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    if (IsTraceLevel(0)) {
        std::string line = std::string(dbms->GetQualifiedTableName(table)) + " OK";
        TraceLine(0, "GetFileInformations: ", line.c_str());
    }

    if (file->definitionFromStore) {
        if (ComputeFieldOffsets(file, 0) != 0) return kFailed;
    } else {
        int32_t result = file->openedFromIntFile || file->dynamicChangePending ? BuildIntIndexes(file)
                                                                               : BuildServerIndexes(file);
        if (result != 0) return kFailed;
        UpdatePrimaryIndexUniqueness(file);
        SetServerTableOptions(file);
        if (SettleUnstatedInverseKeys(file) && !BuildColumnDefinitions(file)) return kFailed;
        BuildIndexKeyBuffers(file);
        // The field definitions were made before the indexes gave the
        // fields their main indexes; a stored definition serves them.
        CarryMainIndexes(file);
        if (file->openedFromIntFile)
            StoreDefinition(file);
        else
            HoldDefinition(file);
    }

    const char* name = dbms->GetQualifiedTableName(table);
    TraceLine(0, "ICF --> BuildStructureFor : ", name && *name ? name : "<null>");
    // The cache fetches the columns a find left out by the record's
    // identity: only where its key tells every row apart (a NOT NULL
    // unique key), else it could fetch another row's; the finds then bring
    // every column.
    const CDFIndex* identity = table->GetDataFlexIndex(table->options.primaryIndex);
    const bool exact = identity && HoldsNotNullUniqueKey(*table, *identity);
    int32_t primary = table->IsPrimaryIndexUnique() && exact ? table->options.primaryIndex : -1;
    TableIcf(*table).Init(file->fileHandle, table->ColumnCount(), table->columns, table->fieldDefinitions,
                          table->dfIndexes, primary);
    return 0;
}
