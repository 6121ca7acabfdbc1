// GetTableDefinition: a stored definition (cache or ".td" file) checked
// against the login it belongs to (a ".td" file also against the table its
// ".int" names) and turned into the file record's names,
// fields, inverse-key columns, relations and indexes.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "model/dbms.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

using namespace driver_file_detail;

namespace {

constexpr int32_t kNoLogin = 65535;
constexpr int32_t kFailed = -1;

std::string DefaultNamespaceName() {
    if (DefaultNamespace[0]) return DefaultNamespace;
    return g_DriverSettings.m_DefaultSchema;
}

// Copies text into a field of the record; false when it does not fit (a
// name is never cut).
template <size_t N>
bool CopyName(char (&target)[N], const std::string& text) {
    if (text.size() >= N) return false;
    std::memset(target, 0, N);
    std::memcpy(target, text.data(), text.size());
    return true;
}

bool NoMemory() {
    SetErrorCode(kHostErrorOutOfMemory);
    return false;
}

// The column's default as the field keeps it: a literal when the database
// interface reads it as one, else the expression as it stands.
bool TakeColumnDefault(CDBMS* dbms, const CColumnDefinition& column, CDriverField& field) {
    if (!column.hasDefault) return true;
    size_t length = strnlen(column.defaultText, sizeof(column.defaultText));
    char* buffer = static_cast<char*>(AllocateCleared(length + 1));
    if (!buffer) return NoMemory();
    std::string text(column.defaultText, length);
    if (dbms->ParseDefaultLiteral(buffer, text.c_str())) {
        field.defaultIsExpression = 0;
    } else {
        std::memcpy(buffer, text.c_str(), length + 1);
        field.defaultIsExpression = 1;
    }
    field.defaultValue = buffer;
    return true;
}

// Buffer length of an inverse-key column's value by the column's type.
int64_t InverseKeyBufferLength(int32_t dataType, uint32_t length) {
    if (dataType == kDfAscii || dataType == kDfText) return 4 * static_cast<int64_t>(length) + 1;
    if (dataType == kDfNumeric) return static_cast<int64_t>(length) + 2;
    return static_cast<int64_t>(length) + 1;
}

bool BuildInverseKey(CDBMS* dbms, CTableDefinition* table, const CFieldDefinition& d, const CDriverField& f,
                     int32_t kind, CInverseKeyColumn& entry) {
    int32_t position = d.inverseKeyColumn[kind];
    if (position < 0 || position >= table->ColumnCount()) return false;
    const CColumnDefinition& column = *table->columns[static_cast<size_t>(position)];
    int32_t dataType = dbms->GetFieldType(table, position);
    int64_t bufferLength = InverseKeyBufferLength(dataType, column.length);
    if (bufferLength > INT32_MAX - 1) return false;
    entry.invFromFieldNum = static_cast<int32_t>(d.fieldNum);
    entry.invkName = CopyText(column.name);
    entry.bufferLength = static_cast<int32_t>(bufferLength);
    entry.value = static_cast<char*>(AllocateCleared(static_cast<size_t>(bufferLength) + 1));
    if (!entry.invkName || !entry.value) return NoMemory();
    entry.fieldIndex = f.fieldIndex;
    entry.fieldLength = f.fieldLength;
    entry.dataType = dataType;
    entry.nativeDataType = static_cast<int32_t>(column.typeOid);
    entry.isComputed = column.isComputed;
    entry.dfPrecision = f.dfPrecision;
    entry.dfScale = f.dfScale;
    entry.nullable = f.nullable;
    entry.nativeField = position;
    entry.inverseKey = kind == kInverseKeyDescending || kind == kInverseKeyBoth ? 1 : 0;
    entry.caseSegment = kind == kInverseKeyUpper || kind == kInverseKeyBoth ? 1 : 0;
    entry.parameterNumber = -1;
    return true;
}

// Fields, inverse-key columns and relations of the record.
bool BuildFields(CDriverFile* file, CDBMS* dbms, CTableDefinition* table) {
    int32_t count = table->FieldDefinitionCount();
    if (count < 1) return false;
    auto* fields = static_cast<CDriverField*>(AllocateCleared(static_cast<size_t>(count) * sizeof(CDriverField)));
    if (!fields) return NoMemory();
    file->fields = fields;
    file->numFields = count - 1;

    int32_t nextInverseKey = 0;
    int32_t relationCount = 0;
    for (int32_t k = 0; k < count; ++k) {
        const CFieldDefinition& d = *table->fieldDefinitions[static_cast<size_t>(k)];
        CDriverField& f = fields[k];
        if (d.fieldName[0]) {
            f.fieldName = CopyText(d.fieldName);
            if (!f.fieldName) return NoMemory();
        }
        f.fieldNum = static_cast<int32_t>(d.fieldNum);
        f.bufferLength = static_cast<int32_t>(d.bufferLength);
        f.fieldLength = static_cast<int32_t>(d.fieldLength);
        f.nativeLength = static_cast<int32_t>(d.nativeLength);
        f.dataType = static_cast<int32_t>(d.dataType);
        f.dfPrecision = static_cast<int32_t>(d.dfPrecision);
        f.dfScale = static_cast<int32_t>(d.dfScale);
        f.relatedFile = static_cast<int32_t>(d.relatedFile);
        f.relatedField = static_cast<int32_t>(d.relatedField);
        f.fieldIndex = static_cast<int32_t>(d.fieldIndex);
        f.offset = static_cast<int32_t>(d.offset);
        f.partialOverlap = d.partialOverlap;
        f.startOverlap = static_cast<int32_t>(d.startOverlap);
        f.endOverlap = static_cast<int32_t>(d.endOverlap);
        f.nullable = d.nullable;
        f.startOffSet = static_cast<int32_t>(d.startOffSet);
        f.endOffSet = static_cast<int32_t>(d.endOffSet);
        f.nativeField = d.nativeField;
        f.isComputed = d.isComputed;
        f.isAutonumber = d.isAutonumber;
        f.parameterNumber = -1;
        f.esqlColumn = -1;
        if (f.fieldNum < 0 || f.fieldNum >= count || f.bufferLength < 0) return false;
        if (d.isIdentity || d.isAutonumber) {
            f.isIdentity = 1;
            int32_t listed = file->numDynamicKeyFields;
            AddDynamicKeyField(file, f.fieldNum);
            if (file->numDynamicKeyFields == listed) return false;  // no memory: code 10 is set
        }
        f.inverseKeyField = d.hasInverseKey ? 0 : -1;
        if (f.nativeField >= table->ColumnCount()) return false;
        if (f.nativeField >= 0) {
            const CColumnDefinition& column = *table->columns[static_cast<size_t>(f.nativeField)];
            f.nativeDataType = static_cast<int32_t>(column.typeOid);
            if (!TakeColumnDefault(dbms, column, f)) return false;
        }

        int32_t* slots[3] = {&f.inverseKeyC, &f.inverseKeyD, &f.inverseKeyB};
        for (int32_t kind = 0; kind < 3; ++kind) {
            *slots[kind] = d.inverseKey[kind];
            if (d.inverseKey[kind] < 0 || file->numInvKFields <= 0) continue;
            // Entries are numbered across the fields; there cannot be more
            // of them than the list holds.
            if (nextInverseKey >= file->numInvKFields) return false;
            if (!BuildInverseKey(dbms, table, d, f, kind, file->inverseKeyColumns[nextInverseKey])) return false;
            *slots[kind] = nextInverseKey++;
        }
        if (f.relatedFile > 0) ++relationCount;
        if (f.bufferLength > 0) {
            f.value = static_cast<char*>(AllocateCleared(static_cast<size_t>(f.bufferLength) + 1));
            if (!f.value) return NoMemory();
        }
    }

    // Relations, with room for one entry more than they hold.
    auto* relations = static_cast<CFieldRelation*>(
        AllocateCleared(static_cast<size_t>(relationCount + 1) * sizeof(CFieldRelation)));
    if (!relations) return NoMemory();
    file->relations = relations;
    for (int32_t k = 0; k < count; ++k) {
        const CDriverField& f = fields[k];
        if (f.relatedFile > 0) relations[file->numRelations++] = {f.fieldNum, f.relatedFile, f.relatedField};
    }
    return true;
}

bool BuildIndexes(CDriverFile* file, CTableDefinition* table) {
    int32_t count = table->DataFlexIndexCount();
    if (count < 1) return false;
    auto* indexes = static_cast<CDriverIndex*>(AllocateCleared(static_cast<size_t>(count) * sizeof(CDriverIndex)));
    if (!indexes) return NoMemory();
    file->indexes = indexes;
    file->numIndexes = count - 1;
    file->indexEntries = count;
    for (int32_t k = 0; k < count; ++k) {
        const CDFIndex& source = *table->dfIndexes[static_cast<size_t>(k)];
        CDriverIndex& index = indexes[k];
        index.nativeIndex = source.nativeIndex;
        if (index.nativeIndex >= table->ServerIndexCount()) return false;
        if (index.nativeIndex >= 0) {
            const CServerIndexDefinition& server = *table->serverIndexes[static_cast<size_t>(index.nativeIndex)];
            if (server.name[0]) {
                index.nativeName = CopyText(server.name);
                if (!index.nativeName) return NoMemory();
            }
            if (file->primaryKey == -1 && index.nativeIndex == table->primaryKeyIndex) file->primaryKey = k;
            if (IsTraceLevel(0)) {
                char line[512];
                std::snprintf(line, sizeof(line), "GetIndex.%02d Name : %s%s\n", k, server.name,
                              server.unique ? " (UNIQUE)" : "");
                TraceBeginLine(line);
            }
        }
        int32_t segments = source.DFSegmentCount();
        if (segments > 0) {
            index.indexSegments =
                static_cast<CDriverSegment*>(AllocateCleared(static_cast<size_t>(segments) * sizeof(CDriverSegment)));
            if (!index.indexSegments) return NoMemory();
        }
        index.numIndexSegments = segments;
        for (int32_t s = 0; s < segments; ++s) {
            const CIndexSegment& segment = *source.dfSegments[static_cast<size_t>(s)];
            index.indexSegments[s].segmentField = segment.segmentField;
            index.indexSegments[s].segmentCase = segment.segmentCase;
            index.indexSegments[s].segmentDirection = segment.segmentDirection;
        }
    }
    // Expanded after all are declared: field 0 of a table without RECNUM
    // stands for the primary index's key.
    for (int32_t k = 0; k < count; ++k)
        if (BuildExpandedSegments(file, k) != 0) return false;
    UpdatePrimaryIndexUniqueness(file);
    return true;
}

template <size_t N>
std::string Text(const char (&name)[N]) {
    return std::string(name, strnlen(name, N));
}

// A ".td" file is found by its ".int" file's name alone: it may hold the
// definition of another table (written for an ".int" of that name in
// another data folder that shares the local definition folder). It serves
// only the table the ".int" names, as the open of the ".int" left it in the
// record: the same table name and the same names stated in the ".int" or
// left to the defaults alike; first the names, before any login is made
// for the definition's server.
bool StatesTheRecordsNames(const CDriverFile& file, const CTableDefinition& table) {
    const CTableOptions& o = table.options;
    if (Text(table.tableName) != Text(file.tableName)) return false;
    if ((o.serverNameDefaulted != 0) != (file.omitServerName == 1) ||
        (o.databaseNameDefaulted != 0) != (file.omitDatabaseName == 1) ||
        (o.namespaceNameDefaulted != 0) != (file.omitNamespace == 1) ||
        (o.ownerNameDefaulted != 0) != (file.omitSchemaName == 1))
        return false;
    return o.serverNameDefaulted || strcasecmp(Text(o.serverName).c_str(), Text(file.serverName).c_str()) == 0;
}

// Then the database, namespace and owner the definition stands for now
// against the ones the record's open chose.
bool ResolvesToTheRecordsNames(const CDriverFile& file, const std::string& database, const std::string& nspace,
                               const std::string& owner) {
    return database == Text(file.databaseName) && nspace == Text(file.namespaceName) &&
           owner == Text(file.ownerName);
}

void TraceOtherTable(const CTableDefinition& table, const CDriverFile& file) {
    if (!IsTraceLevel(0)) return;
    std::string line = "->> Table Definition File : " + Text(table.tableName) + " of " +
                       Text(table.options.databaseName) + " is not the table of the INT file : " +
                       Text(file.tableName) + " of " + Text(file.databaseName) + "\n";
    TraceBeginLine(line.c_str());
}

// The record from a definition now listed by the login.
bool FillRecord(CDriverFile* file, CDBMS* dbms, CTableDefinition* table, const std::string& server,
                const std::string& database, const std::string& nspace) {
    CTableOptions& options = table->options;
    if (table->icf) table->icf->trace = dbms->GetTrace();
    options.fileHandle = file->fileHandle;
    // The login keeps no index-hint switch of its own here: the stored one
    // stays (the open path sets the record's from the login).
    file->indexHints = options.indexHints;

    if (!CopyName(file->tableName, table->tableName) || !CopyName(file->serverName, server) ||
        !CopyName(file->databaseName, database) || !CopyName(file->ownerName, options.ownerName) ||
        !CopyName(file->namespaceName, nspace))
        return false;
    file->omitServerName = options.serverNameDefaulted;
    file->omitDatabaseName = options.databaseNameDefaulted;
    file->omitSchemaName = options.ownerNameDefaulted;
    file->omitNamespace = options.namespaceNameDefaulted;
    file->systemFile = options.systemFile;
    file->numFieldsActual = static_cast<int32_t>(options.numFieldsActual);
    file->maxRows = static_cast<int32_t>(options.maxRows);
    file->rowCaching = options.rowCaching;
    file->hasRecnum = options.hasRecnum;
    file->retrieveRecByIndex = options.retrieveRecByIndex;
    file->encodingId = options.encodingId;
    file->primaryIndex = options.primaryIndex;
    file->primaryKey = options.primaryKey;
    file->oemToAnsi = options.oemToAnsi;
    // The two-digit-year epoch the file was opened with (EPOCH_YEAR).
    file->epochDay = options.epoch;
    if (options.numInvKFields > static_cast<uint32_t>(table->ColumnCount())) return false;
    if (options.numInvKFields > 0) {
        file->inverseKeyColumns = static_cast<CInverseKeyColumn*>(
            AllocateCleared(static_cast<size_t>(options.numInvKFields) * sizeof(CInverseKeyColumn)));
        if (!file->inverseKeyColumns) return NoMemory();
        file->numInvKFields = static_cast<int32_t>(options.numInvKFields);
    }
    if (!BuildFields(file, dbms, table)) return false;
    int32_t indexes = table->DataFlexIndexCount();
    for (int32_t value : {file->primaryIndex, file->primaryKey, file->retrieveRecByIndex})
        if (value < -1 || value >= indexes) return false;
    return BuildIndexes(file, table);
}

int32_t GetTableDefinitionCore(CDriverFile* file, uint8_t* dumpFlag, CDefinitionLogins& logins) {
    *dumpFlag = 1;
    file->tableNumber = 0;

    // The stored definition, owned here until a login lists it.
    std::unique_ptr<CTableDefinition> table;
    switch (CurrentTableDefinitionMode()) {
    case kTableDefinitionTdFile: table = LoadTableDefinitionFile(file); break;
    case kTableDefinitionCached:
        if (file->physicalName && LookupTableDefinitionCache(file->physicalName, &table)) *dumpFlag = 0;
        break;
    default: break;
    }
    if (!table) return kFailed;
    CTableOptions& options = table->options;
    const bool fromFile = CurrentTableDefinitionMode() == kTableDefinitionTdFile;
    if (fromFile && !StatesTheRecordsNames(*file, *table)) {
        TraceOtherTable(*table, *file);
        return kFailed;
    }

    // The login of the definition's server.
    std::string server =
        options.serverNameDefaulted ? std::string(logins.CurrentServerName()) : std::string(options.serverName);
    const char* userName = nullptr;
    CDBMS* dbms = logins.FindLogin(server.c_str(), options.serverNameDefaulted, &userName);
    if (!dbms) {
        HostReportError(kHostErrorNoLogin, nullptr);
        return kNoLogin;
    }

    // Names against the current defaults.
    bool ignoreCase = dbms->IsCitextAvailable(0);
    auto same = [ignoreCase](const std::string& a, const char* b) {
        return ignoreCase ? strcasecmp(a.c_str(), b) == 0 : std::strcmp(a.c_str(), b) == 0;
    };
    std::string database =
        options.databaseNameDefaulted ? logins.DefaultDatabaseName() : std::string(options.databaseName);
    bool databaseMatches = same(database, options.databaseName);
    std::string owner = options.ownerName;
    bool ownerDiffers = false;
    if (options.ownerNameDefaulted) {
        owner = DefaultOwnerName[0] ? DefaultOwnerName : (userName ? userName : "");
        ownerDiffers = !same(owner, options.ownerName);
    }
    std::string nspace = options.namespaceName;
    bool namespaceMatches = true;
    if (options.namespaceNameDefaulted) {
        nspace = DefaultNamespaceName();
        dbms->SetTableSchemaName(table.get(), nspace.c_str());
        dbms->BuildQualifiedTableName(table.get());
        namespaceMatches = same(nspace, options.namespaceName);
    }
    // A definition made for another database or namespace is not used
    // (checked before its database is connected to).
    if (!databaseMatches) {
        if (IsTraceLevel(0)) {
            std::string line = "->> DatabaseName : " + std::string(options.databaseName) +
                               " does not match to TableSchemaName : " + database + "\n";
            TraceBeginLine(line.c_str());
        }
        return kFailed;
    }
    if (!namespaceMatches) {
        if (IsTraceLevel(0)) {
            std::string line = "->> NameSpace : " + std::string(options.namespaceName) +
                               " does not match to TableNameSpace : " + nspace + "\n";
            TraceBeginLine(line.c_str());
        }
        return kFailed;
    }
    if (fromFile && !ResolvesToTheRecordsNames(*file, database, nspace, owner)) {
        TraceOtherTable(*table, *file);
        return kFailed;
    }
    if (ownerDiffers && !CopyName(options.ownerName, owner)) return kFailed;

    // The file's database becomes current; the login lists the definition.
    int32_t entry = dbms->SelectDatabase(database.c_str(), options.encodingId);
    if (entry < 0) return kFailed;
    // Made from this ".int" text (another folder's ".int" of the same name
    // sharing LOCAL_TD_PATH, or this one since edited, declares other
    // indexes or fields), on the server this login reaches (another
    // server's table of the same name has its own columns), and only while
    // the table is as the login last learned it (a column or index another
    // program added, dropped or changed, through the driver or not, before
    // the login learned its tables' stamps, or before a statement met a
    // table of another shape): else the catalogue is read again and the
    // definition stored anew. No round trip where the login knows the
    // stamps already.
    const char* intPath = file->intFilePath ? file->intFilePath : file->physicalName;
    const std::string origin =
        DefinitionOrigin(file, dbms, nspace.c_str(), table->tableName, IntFileFingerprint(intPath), false);
    if (origin.empty() || origin != Text(options.spareName)) {
        if (IsTraceLevel(0)) {
            std::string line = "->> Stored Table Definition of " + Text(table->tableName) + " (" +
                               Text(options.spareName) + ") does not serve " + (intPath ? intPath : "") + " (" +
                               origin + ")\n";
            TraceBeginLine(line.c_str());
        }
        return kFailed;
    }
    FreeStructureArrays(file);
    CTableDefinition* listed = table.get();
    int32_t number = dbms->ListOpenTable(table.release());
    file->databaseEntry = entry;
    file->tableNumber = number;
    file->tableDefinition = listed;
    file->dbms = dbms;

    // The record. A failure takes the definition out of the login's
    // list again: the open falls back on the catalogue.
    bool filled = false;
    try {
        listed->PrepareRowBuffer(listed->rowBuffer, listed->options.maxRows);
        filled = FillRecord(file, dbms, listed, server, database, nspace);
    } catch (const std::bad_alloc&) {
        SetErrorCode(kHostErrorOutOfMemory);
    } catch (const CDBMSException&) {
    }
    if (!filled) {
        FreeStructureArrays(file);
        file->tableDefinition = nullptr;
        file->tableNumber = 0;
        dbms->RemoveOpenTable(listed);
        return kFailed;
    }
    return 0;
}

}  // namespace

int32_t GetTableDefinition(CDriverFile* file, uint8_t* dumpFlag, CDefinitionLogins& logins) {
    if (!file) return kFailed;
    uint8_t ignored = 1;
    if (!dumpFlag) dumpFlag = &ignored;
    try {
        return GetTableDefinitionCore(file, dumpFlag, logins);
    } catch (const std::bad_alloc&) {
        SetErrorCode(kHostErrorOutOfMemory);
        return kFailed;
    } catch (const CDBMSException&) {
        return kFailed;
    }
}
