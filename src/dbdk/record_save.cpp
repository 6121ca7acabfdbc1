// The record save: INSERT of a new record, UPDATE of the changed columns of
// a found one, the values the server generated read back, and the staged
// large-object changes carried out once the row is written
// (record_save_lobs.cpp).
#include "dbdk/record_save.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/file_open.h"
#include "dbdk/transactions.h"
#include "model/column_definition.h"
#include "model/date_texts.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "model/type_mapping.h"
#include "pg/cursor_key.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

constexpr int32_t kReturningServerVersion = 8020000;
constexpr int32_t kLastOperationInsert = 3;
constexpr int32_t kLastOperationUpdate = 4;
constexpr int32_t kLastOperationMigration = 6;
constexpr uint32_t kRowStateSaved = 3;

const char* QualifiedName(CDriverFile* file) {
    const char* name = file->dbms && file->tableDefinition ? file->dbms->GetQualifiedTableName(file->tableDefinition)
                                                           : nullptr;
    return name ? name : file->tableName;
}

bool IsDate(int32_t dataType) { return dataType == kDfDate || dataType == kDfDateTime; }

// ForceNullByType is kept by DataFlex type 0 ASCII, 1 numeric, 2 date.
bool ForceNullForType(int32_t dataType) {
    int32_t slot = 0;
    if (dataType == kDfNumeric) slot = 1;
    if (IsDate(dataType)) slot = 2;
    return ForceNullByType[slot] != 0;
}

// An empty value of a nullable column goes to the server as its default
// (left out of an INSERT, DEFAULT in an UPDATE).
bool EmptyGoesAsDefault(const CDriverFile* file, const CDriverField& field) {
    return field.nullable && file->emptyAsNull == 1 && ForceFieldsNotNullFlag == 0 &&
           (field.notNull == 0 || ForceNullForType(field.dataType));
}

bool HasInverseKeys(const CDriverField& field) {
    return field.inverseKeyC >= 0 || field.inverseKeyD >= 0 || field.inverseKeyB >= 0;
}

// The server fills the whole field from its column; no column, nothing to send.
bool FullOverlap(const CDriverField& field) {
    return field.dataType == kDfOverlap && !field.partialOverlap;
}

std::string FieldText(const CDriverField& field) {
    return std::string(field.value ? field.value : "", static_cast<size_t>(std::max(field.valueLength, 0)));
}

void SetFieldText(CDriverField& field, const char* text, int32_t length) {
    if (!field.value || !MakeRoomForNumber(field, static_cast<size_t>(std::max(length, 0)))) return;
    const int32_t n = std::min(length, field.bufferLength);
    std::memcpy(field.value, text, static_cast<size_t>(std::max(n, 0)));
    field.value[std::max(n, 0)] = '\0';
    field.valueLength = std::max(n, 0);
}

CFieldValueBuffer* ColumnEntry(CFieldValueList& list, int32_t column) {
    if (column < 0 || static_cast<size_t>(column) >= list.Size()) return nullptr;
    return &list[static_cast<size_t>(column)];
}

void ResetParameters(CDriverFile* file, CFieldValueList& list) {
    list.count = 0;
    for (CFieldValueBuffer& entry : list.entries) {
        entry.parameterIndex = -1;
        entry.parameterMode = kParamColumnValue;
    }
    for (int32_t k = 0; k <= file->numFields; ++k) file->fields[k].parameterNumber = -1;
    for (int32_t i = 0; i < file->numInvKFields; ++i) file->inverseKeyColumns[i].parameterNumber = -1;
}

// Binds text to the column's entry as the next parameter; -1 when the
// column has no entry.
[[gnu::always_inline]] inline int32_t Bind(CFieldValueList& list, int32_t column, const char* text, int32_t length,
                                           uint32_t mode) {
    CFieldValueBuffer* entry = ColumnEntry(list, column);
    if (!entry) return -1;
    entry->SetBytes(text ? text : "", static_cast<uint32_t>(std::max(length, 0)));
    entry->parameterIndex = static_cast<int32_t>(list.count++);
    entry->parameterMode = mode;
    if (IsTraceLevel(0)) TraceColumnValue(*entry);
    return entry->parameterIndex;
}

// The field's inverse-key columns follow it as parameters, except those the
// server computes itself.
void BindInverseKeys(CDriverFile* file, CFieldValueList& list, int32_t f) {
    CDriverField& field = file->fields[f];
    if (!HasInverseKeys(field)) return;
    ComputeInverseKeyValues(file, field.value ? field.value : "", field.valueLength, f, 0);
    for (int32_t entry : {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB}) {
        if (entry < 0 || entry >= file->numInvKFields) continue;
        CInverseKeyColumn& column = file->inverseKeyColumns[entry];
        if (column.isComputed) continue;
        column.parameterNumber =
            Bind(list, column.nativeField, column.value, column.valueLength, kParamBoundValue);
    }
}

// A zero-length value goes to the server as NULL, which a text column that
// takes no NULL refuses: there it is the empty text (a literal default of
// '' is such a value).
bool EmptyTextOfNotNullColumn(const CDriverField& field) {
    return field.valueLength <= 0 && !field.nullable && (field.dataType == kDfAscii || field.dataType == kDfText);
}

// A text field the program cleared, of a column whose type holds the empty
// text: the empty text is the program's value, never the column's default
// (a literal, or what an expression makes: a uuid, a time).
bool ClearedTextOfTextColumn(const CDriverField& field) {
    return field.changed && field.defaultValue &&
           (field.dataType == kDfAscii || field.dataType == kDfText) && PgTypeHoldsEmptyText(field.nativeDataType);
}

// Inline with Bind: the save binds every column this way.
[[gnu::always_inline]] inline void BindField(CDriverFile* file, CFieldValueList& list, int32_t f, uint32_t mode) {
    CDriverField& field = file->fields[f];
    if (mode == kParamBoundValue && EmptyTextOfNotNullColumn(field)) mode = kParamEmptyText;
    field.parameterNumber = Bind(list, field.nativeField, field.value, field.valueLength, mode);
    if (mode != kParamServerDefault && HasInverseKeys(field)) BindInverseKeys(file, list, f);
}

// A column the last find did not bring: re-read the row before its value
// counts. Only a record that exists on the server can be re-read.
bool NeedsRefresh(CDriverFile* file, const CDriverField& field) {
    if (field.nativeField < 0) return false;
    // The bitmap test first: without a fetched-column set nothing is left to
    // the cache, and the save asks for every field.
    return (field.valueState == kValueStale && !field.deselected) ||
           (file->fetchedColumns.bytes && IcfInForce(file) && !ColumnWasFetched(file, field.nativeField));
}

// A field left out of the INSERT holds what the server stored: its
// column's default is read back on first use instead of showing empty.
int32_t LeftToServer(const CDriverField& field) {
    return field.defaultValue ? kValueStale : kValueEmpty;
}

// Queues a staged large-object change; true when the field has nothing
// more to do in the statement. A staged null too is carried out on the
// written row, where the object the column names can still be reached.
bool QueueLob(CDriverField& field, int32_t f, LobQueue* queue) {
    if (!field.lobBuffer || field.lobBuffer->mode < kLobWrite) return false;
    queue->insert(f);
    return true;
}

// The field's value of an oid column is the program's (a put) or the
// object's bytes (id 65), never an identifier to store: the save leaves
// the column alone, and only the large-object operations set it.
bool IsLargeObjectColumn(const CDriverField& field) { return field.nativeDataType == kPgOid; }

void RaiseLoginError(CDBMS* dbms) {
    // The failed statement, as the login's builder still holds it.
    if (IsTraceLevel(-1)) TraceLine(-1, "", dbms->GetStatementText());
    int32_t code = dbms->m_HostError != 0 ? dbms->m_HostError : kHostErrorServer;
    if (code == kHostErrorMissingObject) code = kHostErrorServer;
    HostReportError(code, dbms->m_ErrorText);
}

int32_t FieldOfColumn(const CDriverFile* file, int32_t column) {
    for (int32_t k = 0; k <= file->numFields; ++k)
        if (file->fields[k].nativeField == column && file->fields[k].dataType != kDfOverlap) return k;
    return -1;
}

// Where the statement returned nothing of its row (a server without
// RETURNING), the keys the primary index holds for the current record follow
// what the statement wrote, so that the next update or delete reaches the
// row as it is now. NULL is a key too: an empty value sent as NULL, DEFAULT
// of a column without a default, or such a column left out of the insert; =
// never matches it, and the empty text would name another row.
void KeepPrimaryKey(CDriverFile* file, const CFieldValueList& list, bool inserted) {
    CTableDefinition* table = file->tableDefinition;
    CDFIndex* primary = file->dbms->GetDataFlexIndex(table, table->options.primaryIndex);
    if (!primary) return;
    for (const auto& segment : primary->serverSegments) {
        const int32_t column = segment->segmentField;
        const CColumnDefinition* definition = table->GetColumn(column);
        if (!definition || column < 0 || static_cast<size_t>(column) >= list.Size()) continue;
        const CFieldValueBuffer* entry = &list.entries[static_cast<size_t>(column)];
        const bool defaulted = definition->hasDefault || definition->hasSequenceDefault;
        switch (entry->parameterMode) {
        case kParamColumnValue:
            // Not written: an update leaves the column as it was; a column the
            // server computes or fills is read back elsewhere.
            if (inserted && !defaulted && !definition->isComputed && definition->baseColumn == -1)
                segment->SetNullKey();
            break;
        case kParamServerDefault: {
            // The column's default: a literal is known here; what an
            // expression gave is not.
            const int32_t f = FieldOfColumn(file, column);
            const CDriverField* field = f >= 0 ? &file->fields[f] : nullptr;
            if (!defaulted)
                segment->SetNullKey();
            else if (field && field->defaultValue && !field->defaultIsExpression)
                segment->SetKey(field->defaultValue, static_cast<uint32_t>(std::strlen(field->defaultValue)));
            else
                segment->SetKey(entry->data, entry->length);
            break;
        }
        case kParamBoundValue:
            if (entry->length == 0) {
                segment->SetNullKey();
                break;
            }
            [[fallthrough]];
        default: segment->SetKey(entry->data, entry->length); break;
        }
    }
}

// A descending inverse key of a generated value could not be sent with the
// row: it is set once the value is known.
int32_t NegateInverseKey(CDriverFile* file, const CDriverField& field) {
    if (field.inverseKeyD < 0 || field.inverseKeyD >= file->numInvKFields) return 0;
    const CInverseKeyColumn& inverse = file->inverseKeyColumns[field.inverseKeyD];
    if (inverse.isComputed || !inverse.invkName || !field.fieldName) return 0;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    // The generated value travels as a parameter, the names double-quoted.
    const std::string statement = std::string("UPDATE ") + QualifiedName(file) + " SET " + QuoteSqlIdentifier(inverse.invkName) +
                                  " = -($1::numeric) WHERE " + QuoteSqlIdentifier(field.fieldName) + " = $1";
    CFieldValueList parameters;
    CFieldValueBuffer value;
    value.parameterIndex = 0;
    value.parameterMode = kParamColumnValue;
    std::strncpy(value.placeholder, "$1", sizeof value.placeholder);
    value.SetBytes(field.value, static_cast<uint32_t>(std::max(field.valueLength, 0)));
    parameters.AppendFieldValue(std::move(value));
    if (!dbms->ExecuteSQL(statement.c_str(), kCursorStatement, false, &parameters, nullptr,
                          static_cast<int32_t>(table->tableNumber), -1)) {
        HostReportError(kHostErrorServer, dbms->m_ErrorText);
        return -1;
    }
    dbms->CloseResultSet(false);
    return 0;
}

void TraceGenerated(const char* label, const CDriverField& field) {
    if (!IsTraceLevel(0)) return;
    const std::string line =
        std::string(field.fieldName ? field.fieldName : "") + " = " + FieldText(field);
    TraceLine(0, label, line.c_str());
}

}  // namespace

void TraceColumnValue(const CFieldValueBuffer& value) {
    if (!IsTraceLevel(0)) return;
    const std::string line = std::string(value.columnName) + "= '" +
                             std::string(value.data ? value.data : "", value.length) + "'";
    TraceLine(0, "", line.c_str());
}

uint16_t InsertRecord(CDriverFile* file, LobQueue* queue) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    CPerfTimer timer("INSERT", file->tableName, nullptr, nullptr, true);
    if (IsTraceLevel(0)) {
        const std::string line = std::string(QualifiedName(file)) + " FileHandle: " + std::to_string(file->fileHandle);
        TraceLine(0, "InsertRecord: ", line.c_str());
    }
    CFieldValueList& list = table->BuildParameterList();
    ResetParameters(file, list);

    if (file->hasRecnum && file->insertKeepsRecnum) {
        CDriverField& recnum = file->fields[0];
        recnum.parameterNumber = Bind(list, recnum.nativeField, recnum.value, recnum.valueLength, kParamBoundValue);
        BindInverseKeys(file, list, 0);
    }

    const int32_t serverDateFormat = ServerDateFormat(dbms);
    // A copy's insert (the insert road) stores the source's numbers in
    // identity columns, as the COPY road does: rows of other tables point
    // at them. An identity field the source left empty is numbered by the
    // server.
    const bool migration = file->lastRecordOperation == kLastOperationMigration;
    for (int32_t f = 1; f <= file->numFields; ++f) {
        CDriverField& field = file->fields[f];
        if (FullOverlap(field) || field.isComputed) continue;
        const bool copiedIdentity = migration && field.isIdentity && field.changed && field.valueLength > 0;
        if (field.isIdentity && !file->insertIdentityValues && !copiedIdentity) continue;
        if (QueueLob(field, f, queue)) continue;
        if (IsLargeObjectColumn(field)) {
            field.valueState = LeftToServer(field);
            continue;
        }
        if (field.nativeField < 0) continue;
        if (file->rowLoaded && NeedsRefresh(file, field)) RefreshRecordBuffer(file, f, false, false);
        if (field.valueState == kValueInRowBuffer) RetrieveColumnValue(file, f, kFromRowBuffer, true);
        if (field.partialOverlap) {
            RebuildOverlapValue(file, f);
            field.changed = 1;
        }

        if (!field.isIdentity && IsEmptyFieldValue(dbms, &field, field.value, field.valueLength)) {
            if (field.newRecordDefault && !field.changed) {
                if (IsDate(field.dataType) && serverDateFormat != kDateFormatYmd) {
                    char date[kNormalizedDateTextSize];
                    const int32_t n =
                        NormalizeDateText(field.newRecordDefault, kDateFormatYmd, date, serverDateFormat, '-');
                    SetFieldText(field, date, n);
                } else {
                    SetFieldText(field, field.newRecordDefault, field.newRecordDefaultLength);
                }
                field.notNull = 1;
                field.changed = 1;
                field.valueState = kValueSet;
            } else if (EmptyGoesAsDefault(file, field)) {
                field.changed = 0;
                field.notNull = 0;
                field.valueState = LeftToServer(field);
                continue;
            } else if (field.valueLength == 0 && (!field.nullable || ForceFieldsNotNullFlag || field.notNull)) {
                if (field.defaultValue && !HasInverseKeys(field)) {
                    field.valueState = kValueStale;  // the server's default, read back on use
                    continue;
                }
                field.notNull = 1;
                ApplyFieldDefault(dbms, &field, 1);
            }
        }

        if (field.isIdentity) {
            BindField(file, list, f,
                      file->insertKeepsRecnum || copiedIdentity ? kParamBoundValue : kParamServerDefault);
        } else if (field.changed || field.notNull || field.valueState == kValueSet) {
            BindField(file, list, f, kParamBoundValue);
        } else {
            field.valueState = LeftToServer(field);
        }
    }

    // The server's own numbering is overridden for a copy (an identity
    // GENERATED ALWAYS takes no value otherwise).
    table->insertOverridesIdentity = migration;
    const bool inserted = dbms->InsertRecord(table, &list);
    table->insertOverridesIdentity = false;
    if (!inserted) {
        RaiseLoginError(dbms);
        return kDriverFailed;
    }
    if (!table->savedKeys.Held()) KeepPrimaryKey(file, list, true);
    // A failure to read generated values is raised there; the row is in.
    if (dbms->GetServerVersionNumber() < kReturningServerVersion)
        IdentityColumn(file);
    else
        DynamicKeyColumn(file);
    for (int32_t f = 1; f <= file->numFields; ++f) {
        file->fields[f].changed = 0;
        MarkZeroOverUnheld(file->fields[f], false);
        file->fields[f].notNull = 0;
    }
    file->recordState = kRecordFound;
    file->bufferChanged = 0;
    file->rowLoaded = 0;
    file->lastRecordOperation = kLastOperationInsert;
    return 0;
}

int32_t IdentityColumn(CDriverFile* file) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    for (int32_t i = 0; i < file->numDynamicKeyFields; ++i) {
        const int32_t f = file->dynamicKeyFields[i];
        if (f < 0 || f > file->numFields) continue;
        CDriverField& field = file->fields[f];
        if (file->insertKeepsRecnum || file->lastRecordOperation == kLastOperationMigration ||
            (file->primaryKey >= 0 && !HasInverseKeys(field) && file->retrieveRecByIndex)) {
            field.valueState = kValueServerPending;
            continue;
        }
        char* value = dbms->GetRecnumCurrval(table, field.nativeField);
        if (!value) {
            field.valueState = kValueServerPending;
            continue;
        }
        StoreServerValueInField(dbms, field, value, static_cast<int32_t>(std::strlen(value)), field.nativeDataType);
        std::free(value);
        TraceGenerated("IdentityColumn: ", field);
        if (field.isIdentity && NegateInverseKey(file, field) != 0) return -1;
    }
    return 0;
}

int32_t DynamicKeyColumn(CDriverFile* file) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    for (int32_t i = 0; i < file->numDynamicKeyFields; ++i) {
        const int32_t f = file->dynamicKeyFields[i];
        if (f >= 0 && f <= file->numFields) file->fields[f].valueState = kValueServerPending;
    }
    // RECNUM comes from the table's sequence: read on first use unless the
    // insert returns it.
    if (file->hasRecnum && !file->insertKeepsRecnum) file->fields[0].valueState = kValueServerPending;
    if (file->insertKeepsRecnum || file->lastRecordOperation == kLastOperationMigration) return 0;
    if (!dbms->LoadReturnedKeys(table)) return 0;
    // The values the server filled in, as the insert returned them.
    CDFIndex* primary = dbms->GetDataFlexIndex(table, table->options.primaryIndex);
    if (!primary) return 0;
    for (const auto& segment : primary->serverSegments) {
        const CColumnDefinition* column = table->GetColumn(segment->segmentField);
        if (!column) continue;
        int32_t position = segment->segmentField;
        if (column->baseColumn != -1) {
            position = column->baseColumn;
            column = table->GetColumn(position);
            if (!column) continue;
        }
        if (!column->hasSequenceDefault && !column->hasDefault) continue;
        const SavedKeyRow::Value* value = table->savedKeys.Find(position);
        const int32_t f = FieldOfColumn(file, position);
        if (!value || f < 0) continue;
        CDriverField& field = file->fields[f];
        StoreServerValueInField(dbms, field, value->isNull ? "" : value->text.data(),
                                static_cast<int32_t>(value->text.size()), field.nativeDataType);
        TraceGenerated(column->hasSequenceDefault ? "IdentityColumn: " : "DynamicKeyColumn: ", field);
        if (field.isIdentity && NegateInverseKey(file, field) != 0) return -1;
    }
    return 0;
}

namespace {

// Whether the save changes the record's identity, the key of the index it
// was found by. (A walk by another index that moves the walked key behind
// it goes on through its rows: the identity still tells the record apart
// there.)
bool ChangesFoundKey(const CDriverFile* file) {
    const CTableDefinition* table = file->tableDefinition;
    const FindParameters& found = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
    const int32_t index = found.indexNumber;
    if (index != file->primaryIndex || index < 0 || index > file->numIndexes || !file->indexes[index].segments)
        return false;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = 0; s < entry.numSegments; ++s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k >= 0 && k <= file->numFields && file->fields[k].changed) return true;
    }
    return false;
}

}  // namespace

bool UpdateRecord(CDriverFile* file, LobQueue* queue) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    CPerfTimer timer("UPDATE", file->tableName, nullptr, nullptr, true);
    if (file->hasRecnum && file->fields[0].valueState == kValueServerPending) LoadColumnValue(file, 0);
    CFieldValueList& list = table->BuildParameterList();
    ResetParameters(file, list);
    if (IsTraceLevel(0)) {
        const std::string line = std::string(QualifiedName(file)) + " FileHandle: " + std::to_string(file->fileHandle);
        TraceLine(0, "UpdateRecord: ", line.c_str());
    }

    for (int32_t f = 1; f <= file->numFields; ++f) {
        CDriverField& field = file->fields[f];
        if (FullOverlap(field) || field.isIdentity || field.isComputed) continue;
        if (QueueLob(field, f, queue) || IsLargeObjectColumn(field)) continue;
        if (NeedsRefresh(file, field)) RefreshRecordBuffer(file, f, true, true);
        if (field.valueState == kValueInRowBuffer) RetrieveColumnValue(file, f, kFromRowBuffer, true);
        if (field.partialOverlap) RebuildOverlapValue(file, f);
        if (field.nativeField < 0) continue;

        const bool empty = IsEmptyFieldValue(dbms, &field, field.value, field.valueLength) != 0;
        if (!field.changed && !(field.notNull && !field.defaultValue && empty)) continue;

        if ((field.valueLength > 1 && !IsDate(field.dataType)) || !empty) {
            BindField(file, list, f, kParamBoundValue);
        } else if (EmptyGoesAsDefault(file, field)) {
            BindField(file, list, f, kParamServerDefault);
        } else if (ClearedTextOfTextColumn(field) && !field.nullable) {
            BindField(file, list, f, kParamEmptyText);
        } else {
            if (field.changed && !(field.dataType == kDfNumeric && field.notNull)) ApplyFieldDefault(dbms, &field, 1);
            // A default the server computes is written as DEFAULT and read back on use.
            BindField(file, list, f, field.valueState == kValueStale ? kParamServerDefault : kParamBoundValue);
        }
    }

    const bool movesKey = ChangesFoundKey(file);
    const auto done = [file]() {
        // The values written are the record's now: a later save sends only
        // what changes after this one, so it cannot overwrite others' work
        // with values this program never changed again.
        for (int32_t f = 0; f <= file->numFields; ++f) {
            file->fields[f].changed = 0;
            MarkZeroOverUnheld(file->fields[f], false);
        }
        file->recordState = kRecordFound;
        file->bufferChanged = 0;
        file->lastRecordOperation = kLastOperationUpdate;
    };
    if (list.count == 0) {
        // Nothing written: the row is as it was found, or as the last save
        // left it.
        done();
        return true;
    }
    const RowVersion before = table->rowVersion;
    if (!dbms->UpdateRecord(table, &list)) {
        RaiseLoginError(dbms);
        return false;
    }
    // A walk through equal keys keeps the row at its place.
    dbms->FollowSavedRow(table, before);
    // The record's new identity under the index it was found by: its next
    // GT or LT goes from that key, not on through the rows of the find
    // (which neighbour the old one), whatever statements the process holds.
    if (movesKey) table->currentResultSet.reset();
    if (!table->savedKeys.Held()) KeepPrimaryKey(file, list, false);
    done();
    file->rowLoaded = 0;
    return true;
}

namespace {

// The server computes a generated column: a value put into one would be
// dropped with success, so the save is refused and writes nothing.
bool RefusePutsIntoComputed(const CDriverFile* file) {
    for (int32_t f = 1; f <= file->numFields; ++f) {
        const CDriverField& field = file->fields[f];
        if (!field.isComputed || field.isIdentity || !field.changed) continue;
        const std::string text = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                                 " is computed by the server and takes no value";
        ReportDriverError(kHostErrorServer, text.c_str());
        return true;
    }
    return false;
}

}  // namespace

void RecordSave(int32_t handle) {
    EntryFrame frame("RecordSave", true);
    frame.SeparatorAfterEnd();
    CommandTrace("saverecord %ld\n", static_cast<long>(handle));
    CDriverFile* file = RowEntryTable(handle, false);
    if (!file) return;
    if (file->staticTable == 1) {
        ReportDriverError(kHostErrorServer,
                          (std::string("Attempt to Save record in Static Table ") + file->tableName).c_str());
        return;
    }
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    if (!EnsureLoginConnection(dbms)) return;
    dbms->SelectDatabaseByIndex(file->databaseEntry);

    if (!TableStillAsDefined(file, TableUse::kChange) || RefuseUnstoredLobText(file) ||
        RefusePutsIntoComputed(file)) {
        const DriverState* state = GetDriverState();
        FailTransactionOfRefusedChange(file, state && state->lastErrorText[0] ? state->lastErrorText
                                                                               : "the save was refused");
        return;
    }
    // Staged large-object changes go with their row, in one transaction.
    StagedLobSave staged(file);
    if (!staged.Begin()) {
        FailTransactionOfRefusedChange(file, dbms->m_ErrorText);
        return;
    }
    LobQueue queue;
    bool written = true;
    const bool inserting = file->recordState == kNoRecord;
    if (inserting)
        written = InsertRecord(file, &queue) == 0;
    else if (file->recordState == kRecordChanged)
        written = UpdateRecord(file, &queue);

    for (int32_t f = 1; f <= file->numFields; ++f) {
        CDriverField& field = file->fields[f];
        // What the server computed is read back on use.
        if (field.isComputed && !field.isIdentity && (written || field.valueState == kValueEmpty))
            field.valueState = kValueStale;
        // The number the server gave an identity column outside the key
        // (the key's came back with the insert): read back by the key.
        if (written && inserting && field.isIdentity && field.valueState != kValueSet) field.valueState = kValueStale;
    }
    // A row the server refused takes no staged change: they stay pending.
    const bool saved = written && TransactQueuedLobs(file, queue);
    // The failure's text before the end of the staging can replace it.
    const std::string failure = saved ? std::string() : std::string(dbms->m_ErrorText);
    staged.End(saved);
    if (!saved) FailTransactionOfRefusedChange(file, failure.c_str());

    dbms->SetTableRowState(table, kRowStateSaved);
    if (ICF* icf = table->icf.get()) {
        if (icf->lastIndex != -1 && icf->lastFindType != -1) SetRefColsLastFind(*icf);
        icf->lastIndex = -1;
        icf->lastFindType = -1;
        icf->currentSelection = nullptr;
    }
}

void RecordSaveGuarded(int32_t handle) {
    try {
        RecordSave(handle);
    } catch (const std::exception& error) {
        HostReportError(kHostErrorOutOfMemory, error.what());
    }
}
