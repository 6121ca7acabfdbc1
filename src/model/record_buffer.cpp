// Values of the found row on their way into the record buffer, and the
// re-read of the current row when a column it needs was not fetched.
#include "model/record_buffer.h"

#include <cstring>
#include <string>
#include <vector>

#include "model/date_texts.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/find_outcome.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

constexpr uint16_t kNotFound = 0xFFFF;

int32_t FirstField(const CDriverFile* file) { return file->hasRecnum ? 0 : 1; }

bool ValidField(const CDriverFile* file, int32_t fieldNum) {
    return file && file->fields && fieldNum >= 0 && fieldNum <= file->numFields;
}

void EmptyValue(CDriverField& field) {
    if (field.value) field.value[0] = '\0';
    field.valueState = kValueEmpty;
    field.valueLength = 0;
    field.notNull = 0;
    // What the row holds is what the field holds now.
    field.changed = 0;
    MarkZeroOverUnheld(field, false);
    // A re-read of the row keeps a staged change for the save; only a find
    // or a clear drops it.
    if (field.lobBuffer && field.lobBuffer->mode >= kLobWrite) return;
    FreeLobBuffer(field.lobBuffer);
    field.lobBuffer = nullptr;
}

bool IsDateField(const CDriverField& field) { return field.dataType == kDfDate || field.dataType == kDfDateTime; }


const CInverseKeyColumn* InverseColumn(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    return &file->inverseKeyColumns[entry];
}

// The inverse-key columns of a field loaded from the row buffer take the
// server's values from it; a column the last find did not fetch is computed
// from the field's value instead, as the server computes it.
void LoadInverseKeysFromRow(CDriverFile* file, int32_t fieldNum) {
    CDriverField& field = file->fields[fieldNum];
    const CTableDefinition* table = file->tableDefinition;
    bool computed = false;
    for (int32_t entry : {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB}) {
        if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) continue;
        CInverseKeyColumn& inverse = file->inverseKeyColumns[entry];
        const int32_t column = inverse.nativeField;
        const bool fetched = !file->fetchedColumns.bytes || ColumnWasFetched(file, column);
        if (!fetched || column < 0 || !table || static_cast<size_t>(column) >= table->rowBuffer.Size() ||
            !inverse.value) {
            if (!computed) ComputeInverseKeyValues(file, field.value, field.valueLength, fieldNum, -1);
            computed = true;
            continue;
        }
        const CFieldValueBuffer& value = table->rowBuffer[static_cast<size_t>(column)];
        size_t n = value.data ? strnlen(value.data, value.length) : 0;
        if (n > static_cast<size_t>(std::max(inverse.bufferLength, 0))) n = static_cast<size_t>(inverse.bufferLength);
        if (n) std::memcpy(inverse.value, value.data, n);
        inverse.value[n] = '\0';
        inverse.valueLength = static_cast<int32_t>(n);
    }
}

void TraceRecordSetMissing(const CDriverFile* file, const CDriverField& field) {
    if (!IsTraceLevel(1)) return;
    std::string line = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "");
    TraceLine(1, "-->> RecordSetNotAvailable to Retrieve :", line.c_str());
}

// Makes the table's own result set the login's current one: its linked
// cursor, else the pooled cursor of its last find, else a re-read.
bool SelectTableResultSet(CDriverFile* file, int32_t fieldNum) {
    CTableDefinition* table = file->tableDefinition;
    if (!table || !file->dbms) return false;
    if (file->dbms->MakeTableResultSetCurrent(table)) return true;
    const FindParameters& last = table->lastFind;
    if (file->dbms->SelectCursor(static_cast<int32_t>(table->tableNumber), static_cast<int32_t>(last.statementKind),
                                 last.indexNumber, static_cast<int32_t>(last.keyParameterCount),
                                 static_cast<int32_t>(last.rowCount), last.lock != 0, last.condition))
        return true;
    return RefreshRecordBuffer(file, fieldNum, false, true) == 0;
}

bool AllReferencedFetchedIn(const CTableDefinition* table) {
    const ICF* icf = table ? table->icf.get() : nullptr;
    if (!icf) return true;
    const ColumnBitmap* fetched = IcfChoosesColumns(*table) ? icf->currentSelection : nullptr;
    const ByteBlock& referenced = icf->referencedColumns;
    if (!fetched) return !referenced.bytes;
    return !ByteBlock::Differs(*fetched, referenced);
}

// Loads the fields of a re-read row: with the cache in use only those whose
// column it fetched.
void LoadRefreshedFields(CDriverFile* file, bool byCache) {
    for (int32_t k = FirstField(file); k <= file->numFields; ++k) {
        const CDriverField& field = file->fields[k];
        if (field.valueState != kValueInRowBuffer && field.valueState != kValueStale) continue;
        if (byCache && file->fetchedColumns.bytes && !ColumnWasFetched(file, field.nativeField)) continue;
        RetrieveColumnValue(file, k, kFromRowBuffer, false);
    }
}

// Values of the primary index's key fields, kept across a re-read.
struct KeptKey {
    int32_t field;
    std::string value;
    int32_t valueState;
    int32_t notNull;
    int32_t changed;
};

std::vector<KeptKey> KeepPrimaryKey(CDriverFile* file) {
    std::vector<KeptKey> kept;
    if (!file->indexes || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes) return kept;
    const CDriverIndex& index = file->indexes[file->primaryIndex];
    for (int32_t s = 0; s < index.numSegments && index.segments; ++s) {
        const int32_t k = index.segments[s].segmentField;
        if (!ValidField(file, k)) continue;
        const CDriverField& field = file->fields[k];
        kept.push_back(
            {k, std::string(field.value ? field.value : "", static_cast<size_t>(std::max(field.valueLength, 0))),
             field.valueState, field.notNull, field.changed});
    }
    return kept;
}

void PutBackPrimaryKey(CDriverFile* file, const std::vector<KeptKey>& kept) {
    for (const KeptKey& key : kept) {
        CDriverField& field = file->fields[key.field];
        if (!driver_file_detail::EnsureValueCapacity(field, field.bufferLength)) continue;
        size_t n = std::min(key.value.size(), static_cast<size_t>(std::max(field.bufferLength, 0)));
        std::memcpy(field.value, key.value.data(), n);
        field.value[n] = '\0';
        field.valueLength = static_cast<int32_t>(n);
        field.valueState = key.valueState;
        field.notNull = key.notNull;
        field.changed = key.changed;
    }
}

void TraceRefresh(const CDriverFile* file, const CDriverField* field, bool force) {
    if (!IsTraceLevel(0) || !TraceIcf) return;
    std::string line = std::string(file->dbms->GetQualifiedTableName(file->tableDefinition)) + " - due Column - " +
                       (field && field->fieldName ? field->fieldName : "");
    if (force) line += " - and Force all Columns!";
    TraceLine(0, "ICF --> RefreshRecordBuffer \t- ", line.c_str());
}

// The re-read shared by both refreshes; byRowId keeps the key fields.
uint16_t Refresh(CDriverFile* file, int32_t fieldNum, bool force, bool countInIcf, bool byRowId) {
    if (!file || !file->dbms || !file->tableDefinition || !file->fields) return kNotFound;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    if (!EnsureLoginConnection(dbms)) return kHostErrorConnectionLost;
    if (file->hasRecnum && file->fields[0].valueState == kValueServerPending) LoadColumnValue(file, 0);
    dbms->SelectDatabaseByIndex(file->databaseEntry);

    CDriverField* field = ValidField(file, fieldNum) ? &file->fields[fieldNum] : nullptr;
    TraceRefresh(file, field, force && !byRowId);
    if (field && (field->dataType == kDfText || field->dataType == kDfBinary)) force = true;

    ICF* icf = table->icf.get();
    const bool active = icf && IcfActive(*table);
    // What the program referenced: the field that asked, and what it read
    // since the last find.
    ColumnBitmap referenced;
    if (active) {
        referenced = icf->referencedColumns;
        if (field) {
            referenced.Set(field->nativeField);
            for (int32_t entry : {field->inverseKeyC, field->inverseKeyD, field->inverseKeyB})
                if (const CInverseKeyColumn* inverse = InverseColumn(file, entry)) referenced.Set(inverse->nativeField);
        }
        // The cache selects a re-read's columns from the referenced ones:
        // everything when forced, else these and the primary key.
        if (countInIcf) SelectAllColumns(*icf, force);
        ResetColumnsCount(*icf, file->primaryIndex);
        if (force) {
            icf->referencedColumns.SetAll();
        } else {
            for (int32_t c = 0; c < referenced.Bits(); ++c)
                if (referenced.Test(c)) icf->referencedColumns.Set(c);
        }
    }

    const char* filter = file->filterActive == 1 && table->lastFind.condition ? file->filterText : nullptr;
    std::vector<KeptKey> kept;
    if (byRowId) kept = KeepPrimaryKey(file);
    // Row-buffer entries the re-read does not fetch keep the values the
    // find left there, unless the row buffer is laid out anew.
    const bool keepsEarlierColumns = !table->selectionChanged && file->fetchedColumns.bytes;
    ByteBlock earlier{};
    if (keepsEarlierColumns) ByteBlock::Assign(earlier, file->fetchedColumns);

    dbms->ClearError();
    // Where the identity's key does not name the record's row (other rows
    // may share it) the row is read by the version its find or save
    // brought, else by the key only while one row holds it: another row's
    // values and version would otherwise become the record's, and its
    // next save would change that row.
    const CDFIndex* identity = nullptr;
    try {
        identity = dbms->GetDataFlexIndex(table, file->primaryIndex);
    } catch (const CDBMSException&) {
        // No identity index to ask: the find by the key reports what is missing.
    }
    bool found = false;
    if (identity && !HoldsNotNullUniqueKey(*table, *identity)) {
        const CDBMS::VersionReread byVersion = dbms->RereadByVersion(table, 1, kFindRefresh);
        bool shared = false;
        if (byVersion == CDBMS::VersionReread::kFound)
            found = true;
        else if (byVersion == CDBMS::VersionReread::kByKey)
            found = dbms->BuildRowReadByKey(table, file->primaryIndex, kFindRefresh, 1, filter, &shared);
    } else {
        found = dbms->BuildFindSelect(table, file->primaryIndex, kFindRefresh, 1, filter);
    }
    // A forced re-read counts no column as read by the program.
    if (active && force) ByteBlock::Assign(icf->referencedColumns, referenced);
    if (!found) {
        earlier.Free();
        if (dbms->m_ErrorCode == 0 && dbms->m_ErrorText[0] == '\0') return kNotFound;
        ReportFindNotFound(file, kFindEQ);
        return kNotFound;
    }

    if (active) {
        TakeFetchedColumns(file);
        if (keepsEarlierColumns && file->fetchedColumns.bytes && earlier.length == file->fetchedColumns.length)
            for (uint32_t i = 0; i < earlier.length; ++i) file->fetchedColumns.bytes[i] |= earlier.bytes[i];
    }
    earlier.Free();
    if (byRowId) FetchNextRecord(file);
    LoadRefreshedFields(file, active);
    if (active) file->allReferencedFetched = IcfFetchedAllReferenced(table) ? 1 : 0;
    if (byRowId)
        PutBackPrimaryKey(file, kept);
    else
        FetchNextRecord(file);
    return 0;
}

}  // namespace

size_t FittingTextLength(const char* text, size_t length, size_t room, bool utf8) {
    if (length <= room) return length;
    size_t n = room;
    if (utf8)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

bool IcfFetchedAllReferenced(const CTableDefinition* table) { return AllReferencedFetchedIn(table); }

bool IcfInForce(const CDriverFile* file) { return FetchLeftToCache(file) && file->fetchedColumns.bytes; }

void TakeFetchedColumns(CDriverFile* file) {
    CTableDefinition* table = file ? file->tableDefinition : nullptr;
    if (!table) return;
    const ColumnBitmap* chosen = IcfChoosesColumns(*table) ? table->icf->currentSelection : nullptr;
    if (chosen && chosen->Any())
        ByteBlock::Assign(file->fetchedColumns, *chosen);
    else
        file->fetchedColumns.Free();
}

void StoreServerValueInField(CDBMS* dbms, CDriverField& field, const char* text, int32_t length, int32_t typeOid) {
    const size_t given = text && length > 0 ? static_cast<size_t>(length) : 0;
    // Only a number can outgrow its buffer, and a field that has its buffer
    // has one of bufferLength: the calls are made when they can do something.
    if (field.dataType == kDfNumeric && !MakeRoomForNumber(field, given)) return;
    if (!field.value && !driver_file_detail::EnsureValueCapacity(field, field.bufferLength)) return;
    const size_t room = static_cast<size_t>(std::max(field.bufferLength, 0));
    size_t n;
    if (IsDateField(field)) {
        char source[kNormalizedDateTextSize] = {};
        char work[kNormalizedDateTextSize] = {};
        const size_t taken = std::min<size_t>(given, kNormalizedDateTextSize - 1);
        if (taken) std::memcpy(source, text, taken);
        const int32_t serverFormat = ServerDateFormat(dbms);
        const int32_t order = typeOid == kPgDate ? kDateFormatYmd : serverFormat;
        // A day the runtime's calendar does not hold stays as the server
        // wrote it: a read refuses it, a save leaves the column alone.
        if (order == serverFormat || (taken && !IsCalendarDateText(source, static_cast<int32_t>(taken), order))) {
            std::memcpy(work, source, taken + 1);
            n = taken;
        } else {
            n = static_cast<size_t>(std::max(NormalizeDateText(source, order, work, serverFormat, '-'), 0));
        }
        const char* emptyDate = serverFormat == kDateFormatYmd ? "0001-01-01" : "01-01-0001";
        if (std::strncmp(work, emptyDate, 10) == 0 && !IsBeforeChristText(work, static_cast<int32_t>(n))) n = 0;
        n = std::min(n, room);
        std::memcpy(field.value, work, n);
    } else if (field.dataType == kDfBinary && typeOid == kPgBytea) {
        // A value longer than the field's buffer is held whole, as a text
        // is: the read refuses what the field cannot give, and a cut value
        // could be written back.
        const bool hex = given >= 2 && text[0] == '\\' && text[1] == 'x';
        const size_t bytes = hex ? (given - 2) / 2 : given;
        if (bytes > room && bytes <= static_cast<size_t>(INT32_MAX - 2) &&
            driver_file_detail::EnsureValueCapacity(field, static_cast<int32_t>(bytes)))
            field.bufferLength = static_cast<int32_t>(bytes);
        n = DecodeBytea(text, given, field.value, static_cast<size_t>(std::max(field.bufferLength, 0)));
    } else {
        const bool textual = field.dataType == kDfAscii || field.dataType == kDfText;
        // A text longer than the field's buffer (a column kept as text, an
        // unbounded varchar) is held whole: the read refuses what the field
        // cannot give, and a cut value could be written back.
        if (textual && given > room && given <= static_cast<size_t>(INT32_MAX - 2) &&
            driver_file_detail::EnsureValueCapacity(field, static_cast<int32_t>(given)))
            field.bufferLength = static_cast<int32_t>(given);
        n = FittingTextLength(text, given, static_cast<size_t>(std::max(field.bufferLength, 0)), textual);
        if (n) std::memcpy(field.value, text, n);
    }
    field.value[n] = '\0';
    field.valueLength = static_cast<int32_t>(n);
    field.valueState = kValueSet;
    field.notNull = n > 0 ? 1 : 0;
    field.changed = 0;    field.readGivenLength = 0;
}

void RetrieveColumnValue(CDriverFile* file, int32_t fieldNum, int32_t source, bool first) {
    if (!ValidField(file, fieldNum)) return;
    CDriverField& field = file->fields[fieldNum];
    const int32_t column = source == kFromRowBuffer ? field.nativeField : field.esqlColumn;
    if (column < 0) {
        EmptyValue(field);
        return;
    }
    if (source == kFromResultSet && first && !SelectTableResultSet(file, fieldNum)) {
        TraceRecordSetMissing(file, field);
        EmptyValue(field);
        return;
    }

    const char* text = nullptr;
    int32_t length = 0;
    if (source == kFromRowBuffer) {
        const CTableDefinition* table = file->tableDefinition;
        if (table && static_cast<size_t>(column) < table->rowBuffer.Size()) {
            // Straight from the fetched row when the value still waits there:
            // the field's copy is the only one.
            uint32_t n = 0;
            text = table->rowBuffer.PeekValue(static_cast<size_t>(column), &n);
            // Server texts hold no zero byte (bytea comes escaped): an entry
            // that no row has filled yet reads as empty.
            length = text ? static_cast<int32_t>(strnlen(text, n)) : 0;
        }
    } else if (file->dbms) {
        text = file->dbms->GetResultColumnInfo(column, &length);
    }
    if (!text || length < 1) {
        EmptyValue(field);
        return;
    }
    StoreServerValueInField(file->dbms, field, text, length, field.nativeDataType);
    if (field.inverseKeyField < 0) return;
    if (source == kFromResultSet)
        ComputeInverseKeyValues(file, field.value, field.valueLength, fieldNum, -1);
    else
        LoadInverseKeysFromRow(file, fieldNum);
}

uint16_t RefreshRecordBuffer(CDriverFile* file, int32_t fieldNum, bool force, bool countInIcf) {
    return Refresh(file, fieldNum, force, countInIcf, false);
}

int32_t RefreshRecordBufferByRowId(CDriverFile* file, int32_t fieldNum) {
    return Refresh(file, fieldNum, false, true, true);
}

void LoadFetchedFields(CDriverFile* file) {
    if (!file || !file->fields) return;
    CTableDefinition* table = file->tableDefinition;
    const bool active = table && table->icf && IcfActive(*table);
    if (!active) {
        LoadRefreshedFields(file, false);
        return;
    }
    TakeFetchedColumns(file);
    if (!file->fetchedColumns.bytes) return;
    LoadRefreshedFields(file, true);
    file->allReferencedFetched = IcfFetchedAllReferenced(table) ? 1 : 0;
}
