// The server-side definitions of an open table made from its DataFlex view:
// the options block, one field definition per field and one DataFlex index
// definition per index with its DataFlex and server segments.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dbdk/table_metadata.h"
#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/field_definition.h"
#include "model/table_definition.h"
#include "model/table_options.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

// The native data type code that marks a citext column; BuildColumnDefinitions compares each
// field's nativeDataType with it to narrow indexed text fields.
constexpr int32_t kCitext = -25;

// Copies at most N-1 characters, stopping at the first NUL within the M source bytes, and always
// terminates the target; for example, a five-character source copied into char[4] becomes its
// first three characters.
template <size_t N, size_t M>
void CopyName(char (&target)[N], const char (&source)[M]) {
    size_t length = strnlen(source, M);
    if (length >= N) length = N - 1;
    std::memcpy(target, source, length);
    target[length] = '\0';
}

// A negative entry means no such inverse key, so the field has inverse keys as soon as any of the
// four indexes is 0 or more.
bool HasInverseKeys(const CDriverField& field) {
    return field.inverseKeyC >= 0 || field.inverseKeyD >= 0 || field.inverseKeyB >= 0 || field.inverseKeyField >= 0;
}

// A linear search of the dynamic-key list, so a field is never registered twice; a null list
// counts as empty.
bool ListsDynamicKey(const CDriverFile* file, int32_t field) {
    for (int32_t i = 0; i < file->numDynamicKeyFields && file->dynamicKeyFields; ++i)
        if (file->dynamicKeyFields[i] == field) return true;
    return false;
}

// Entry numbers are positions in inverseKeyColumns; a negative, out-of-range or absent entry
// yields null, which callers treat as no inverse key.
const CInverseKeyColumn* InverseKeyEntry(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    return &file->inverseKeyColumns[entry];
}

// The inverse-key column that stands in for the field in a server segment
// of this case and direction, or none.
const CInverseKeyColumn* SubstituteColumn(const CDriverFile* file, const CDriverField& field, bool caseless,
                                          bool descending) {
    const CInverseKeyColumn* both = InverseKeyEntry(file, field.inverseKeyB);
    const CInverseKeyColumn* down = InverseKeyEntry(file, field.inverseKeyD);
    const CInverseKeyColumn* upper = InverseKeyEntry(file, field.inverseKeyC);
    // For a descending caseless segment the column covering both is preferred, then the descending
    // one, then the upper-case one; an ascending case-sensitive segment gets no substitute and
    // keeps the field's own column.
    if (descending && caseless) return both ? both : down ? down : upper;
    if (descending) return down;
    if (caseless) return upper;
    return nullptr;
}

}  // namespace

// Without a connection or table definition it returns silently. Each "defaulted" and boolean flag
// is set only when the file's value is exactly 1.
void SetServerTableOptions(CDriverFile* file) {
    if (!file || !file->dbms || !file->tableDefinition) return;
    CTableOptions options;
    CopyName(options.serverName, file->serverName);
    CopyName(options.databaseName, file->databaseName);
    CopyName(options.ownerName, file->ownerName);
    CopyName(options.namespaceName, file->namespaceName);
    options.serverNameDefaulted = file->omitServerName == 1;
    options.databaseNameDefaulted = file->omitDatabaseName == 1;
    options.namespaceNameDefaulted = file->omitNamespace == 1;
    options.ownerNameDefaulted = file->omitSchemaName == 1;
    options.systemFile = file->systemFile == 1;
    options.encodingId = file->encodingId;
    // Negative counts are clamped to 0 and maxRows to at least 1, so 0 or -5 rows become 1 before
    // the unsigned casts.
    options.numFieldsActual = static_cast<uint32_t>(std::max(file->numFieldsActual, 0));
    options.numInvKFields = static_cast<uint32_t>(std::max(file->numInvKFields, 0));
    options.maxRows = static_cast<uint32_t>(std::max(file->maxRows, 1));
    options.rowCaching = file->rowCaching == 1;
    options.hasRecnum = file->hasRecnum == 1;
    options.indexHints = file->indexHints;
    options.retrieveRecByIndex = file->retrieveRecByIndex;
    options.primaryIndex = file->primaryIndex;
    options.primaryKey = file->primaryKey;
    options.oemToAnsi = file->oemToAnsi == 1;
    options.epoch = file->epochDay;
    options.fileHandle = file->fileHandle;
    file->dbms->SetTableOptions(file->tableDefinition, &options);
}

bool BuildColumnDefinitions(CDriverFile* file) {
    if (!file || !file->dbms || !file->tableDefinition || !file->fields) return false;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    table->ClearFieldDefinitions();
    dbms->ReserveFieldDefinitions(table, file->hasRecnum ? file->numFields : file->numFields + 1);
    const int32_t first = file->hasRecnum ? 0 : 1;
    // Without RECNUM a numeric placeholder definition is added first, ahead of field 1, so each
    // field k still has a definition at position k.
    if (!file->hasRecnum) {
        auto placeholder = std::make_unique<CFieldDefinition>();
        placeholder->dataType = kDfNumeric;
        dbms->AddFieldDefinition(table, placeholder.release());
    }

    for (int32_t k = first; k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        // The check fails the build for fields 1 and up before this field's definition is added;
        // definitions added for earlier fields stay on the table.
        if (k >= 1 && field.defaultValue && field.defaultIsExpression &&
            (HasInverseKeys(field) || field.partialOverlap)) {
            ReportDriverError(kHostErrorServer,
                              "Expressions are not supported in default values for columns with inverse keys "
                              "and/or partial overlaps");
            return false;
        }
        // An indexed citext text compares as text of a bounded length.
        if (field.dataType == kDfText && field.nativeDataType == kCitext && field.fieldIndex >= 1) {
            field.dataType = kDfAscii;
            if (field.fieldLength > 255) {
                field.fieldLength = 255;
                field.bufferLength = 1024;
            }
        }

        auto definition = std::make_unique<CFieldDefinition>();
        CFieldDefinition& d = *definition;
        // Long names are cut to fit and terminated; a null name leaves the definition's name as
        // constructed.
        if (field.fieldName) {
            std::strncpy(d.fieldName, field.fieldName, sizeof d.fieldName - 1);
            d.fieldName[sizeof d.fieldName - 1] = '\0';
        }
        d.fieldNum = static_cast<uint32_t>(field.fieldNum);
        d.bufferLength = static_cast<uint32_t>(field.bufferLength);
        d.fieldLength = static_cast<uint32_t>(field.fieldLength);
        d.nativeLength = static_cast<uint32_t>(field.nativeLength);
        d.dataType = static_cast<uint32_t>(field.dataType);
        d.dfPrecision = static_cast<uint32_t>(field.dfPrecision);
        d.dfScale = static_cast<uint32_t>(field.dfScale);
        d.relatedFile = static_cast<uint32_t>(field.relatedFile);
        d.relatedField = static_cast<uint32_t>(field.relatedField);
        d.fieldIndex = static_cast<uint32_t>(field.fieldIndex);
        d.offset = static_cast<uint32_t>(field.offset);
        d.partialOverlap = static_cast<uint8_t>(field.partialOverlap);
        d.startOverlap = static_cast<uint32_t>(field.startOverlap);
        d.endOverlap = static_cast<uint32_t>(field.endOverlap);
        d.nullable = static_cast<uint8_t>(field.nullable);
        d.startOffSet = static_cast<uint32_t>(field.startOffSet);
        d.endOffSet = static_cast<uint32_t>(field.endOffSet);
        d.nativeField = field.nativeField;
        d.hasInverseKey = HasInverseKeys(field) ? 1 : 0;
        // Slots 0, 1 and 2 hold the C, D and B inverse keys; a slot whose entry is invalid gets -1
        // for both the entry and its column.
        const int32_t entries[3] = {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB};
        for (int32_t kind = 0; kind < 3; ++kind) {
            const CInverseKeyColumn* column = InverseKeyEntry(file, entries[kind]);
            d.inverseKey[kind] = column ? entries[kind] : -1;
            d.inverseKeyColumn[kind] = column ? column->nativeField : -1;
        }

        // The server column is linked back to field k. A text or binary column longer than the
        // field is shortened, e.g. length 500 with fieldLength 200 becomes 200. Each valid
        // inverse-key column also records field k and its base column.
        if (field.nativeField >= 0) {
            CColumnDefinition* column = dbms->GetColumn(table, field.nativeField);
            column->fieldNumber = k;
            if ((field.dataType == kDfText || field.dataType == kDfBinary) && field.fieldLength >= 0 &&
                column->length > static_cast<uint32_t>(field.fieldLength))
                column->length = static_cast<uint32_t>(field.fieldLength);
            for (const int32_t entry : entries) {
                const CInverseKeyColumn* inverse = InverseKeyEntry(file, entry);
                if (!inverse || inverse->nativeField < 0) continue;
                CColumnDefinition* inverseColumn = dbms->GetColumn(table, inverse->nativeField);
                inverseColumn->fieldNumber = k;
                inverseColumn->baseColumn = field.nativeField;
            }
        }
        // RECNUM and identity fields take their values from the server.
        if ((k == 0 && file->hasRecnum) || field.isIdentity) {
            d.isIdentity = 1;
            d.isAutonumber = static_cast<uint8_t>(field.isAutonumber);
            if (!ListsDynamicKey(file, k)) AddDynamicKeyField(file, k);
            if (field.nativeField >= 0) dbms->GetColumn(table, field.nativeField)->hasSequenceDefault = 1;
        }
        // release hands ownership of the definition to the table through the DBMS call.
        dbms->AddFieldDefinition(table, definition.release());
    }
    return true;
}

// Copies each field's fieldIndex, as settled after the indexes are built, onto the definition
// whose fieldNum is 1 to numFields; definitions with other field numbers are left alone.
void CarryMainIndexes(CDriverFile* file) {
    if (!file || !file->tableDefinition || !file->fields) return;
    for (const auto& definition : file->tableDefinition->fieldDefinitions) {
        const int32_t k = static_cast<int32_t>(definition->fieldNum);
        if (k >= 1 && k <= file->numFields) definition->fieldIndex = static_cast<uint32_t>(file->fields[k].fieldIndex);
    }
}

// The table's existing DataFlex indexes and the DBMS error are cleared even when the file has no
// indexes, so a file without indexes ends with none.
void BuildIndexKeyBuffers(CDriverFile* file) {
    if (!file || !file->dbms || !file->tableDefinition) return;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    table->ClearDataFlexIndexes();
    dbms->ClearError();
    if (!file->indexes) return;

    // The columns of the record's identity: on a table without a NOT NULL
    // unique key they order the other indexes' equal keys.
    std::vector<int32_t> identityColumns;
    // If any primary-index segment has an out-of-range field or a field without a server column,
    // the list is emptied: for instance, a two-segment primary index whose second field has
    // nativeField -1 yields no identity columns rather than one.
    if (file->primaryIndex >= 0 && file->primaryIndex <= file->numIndexes) {
        const CDriverIndex& identity = file->indexes[file->primaryIndex];
        for (int32_t s = 0; s < identity.numSegments && identity.segments; ++s) {
            const int32_t k = identity.segments[s].segmentField;
            if (k < 0 || k > file->numFields || file->fields[k].nativeField < 0) {
                identityColumns.clear();
                break;
            }
            identityColumns.push_back(file->fields[k].nativeField);
        }
    }
    // Index numbers run from 0 to numIndexes inclusive, and each CDFIndex keeps its position k as
    // indexNum.
    for (int32_t k = 0; k <= file->numIndexes; ++k) {
        const CDriverIndex& source = file->indexes[k];
        std::unique_ptr<CDFIndex> index(new CDFIndex);
        index->indexNum = k;
        index->nativeIndex = source.nativeIndex;
        // DataFlex segments keep the declared field and order; case and direction are set only for
        // values of exactly 1, and type data comes from the field only when its number is in
        // range.
        for (int32_t s = 0; s < source.numIndexSegments && source.indexSegments; ++s) {
            const CDriverSegment& declared = source.indexSegments[s];
            auto segment = std::make_unique<CIndexSegment>();
            segment->segmentField = declared.segmentField;
            segment->segmentPosition = s;
            segment->segmentCase = declared.segmentCase == 1;
            segment->segmentDirection = declared.segmentDirection == 1;
            if (declared.segmentField >= 0 && declared.segmentField <= file->numFields) {
                const CDriverField& field = file->fields[declared.segmentField];
                segment->dataType = static_cast<uint32_t>(field.dataType);
                segment->typeOid = static_cast<uint32_t>(field.nativeDataType);
            }
            index->dfSegments.push_back(std::move(segment));
        }
        // Server segments come from the expanded segment list; a segment whose field is out of
        // range is still pushed with defaults so positions keep matching s.
        for (int32_t s = 0; s < source.numSegments && source.segments; ++s) {
            const CDriverSegment& expanded = source.segments[s];
            auto segment = std::make_unique<CIndexSegment>();
            segment->segmentPosition = s;
            if (expanded.segmentField < 0 || expanded.segmentField > file->numFields) {
                index->serverSegments.push_back(std::move(segment));
                continue;
            }
            const CDriverField& field = file->fields[expanded.segmentField];
            const bool caseless = expanded.segmentCase == 1;
            const bool descending = expanded.segmentDirection == 1;
            // With a substitute, the inverse-key column and its types take the field's place and
            // the segment's case and direction flags stay at their defaults.
            if (const CInverseKeyColumn* inverse = SubstituteColumn(file, field, caseless, descending)) {
                segment->segmentField = inverse->nativeField;
                segment->dataType = static_cast<uint32_t>(inverse->dataType);
                segment->typeOid = static_cast<uint32_t>(inverse->nativeDataType);
            } else {
                segment->segmentField = field.nativeField;
                segment->segmentCase = caseless;
                segment->segmentDirection = descending;
                segment->dataType = static_cast<uint32_t>(field.dataType);
                segment->typeOid = static_cast<uint32_t>(field.nativeDataType);
                // lowerCase is read from the server index's key column at the same position s.
                if (source.nativeIndex >= 0) {
                    try {
                        segment->lowerCase = table->GetIndexColumn(source.nativeIndex, s)->caseInsensitive;
                    } catch (const CDBMSException&) {
                        // The server index has fewer key columns: nothing to take.
                    }
                }
            }
            index->serverSegments.push_back(std::move(segment));
        }
        // Tie-break segments are added per index, told whether it is the primary index and given
        // the identity columns, which may be empty.
        AddTieBreakSegments(*table, *index, k == file->primaryIndex, identityColumns);
        dbms->AddDataFlexIndex(table, index.release());
    }
}
