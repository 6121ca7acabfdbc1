// The record-state, lock and SQL-side setters of a file: status, mode,
// alias, lock type, the table filter, the login text that picks the
// table's database and schema, and the per-field NULL and time setters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/attribute_read.h"
#include "commands/attribute_write_internal.h"
#include "dbdk/entry_frame.h"
#include "dbdk/field_read.h"
#include "dbdk/server_login.h"
#include "dbdk/table_filter.h"
#include "dbdk/table_services.h"
#include "kvx/driver_entries.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/driver_field_lob.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "pg/sql_relations.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

void Refuse() { HostReportError(kHostErrorBadAttributeValue, nullptr); }
bool ZeroOrOne(int32_t value) { return value == 0 || value == 1; }

// The foreign-key rows change only inside a structure edit of a table with
// a definition: false (4110 raised) otherwise.
bool RelationsEditable(const AttributeSetCall& call) {
    if (call.structureEdit == 1 && call.file->tableDefinition) return true;
    HostReportError(kHostErrorNoStructureEdit, nullptr);
    return false;
}

// More foreign-key rows than any table has keys: refused rather than
// allocated.
constexpr int32_t kRelationRowLimit = 32767;

// The foreign-key list resized: new rows are keys to create, rows cut
// from the end are simply forgotten.
void SetRelationCount(const AttributeSetCall& call, int32_t value) {
    if (!RelationsEditable(call)) return;
    if (value < 0 || value > kRelationRowLimit) return Refuse();
    CTableDefinition* table = call.file->tableDefinition;
    EnsureSqlRelations(call.file->dbms, table);
    table->relations.resize(static_cast<size_t>(value));
}

// The referencing field of foreign-key row item.
void SetRelationChildField(const AttributeSetCall& call, int32_t item, int32_t value) {
    if (!RelationsEditable(call)) return;
    if (item < 1 || value < 0 || value > call.file->numFields) return Refuse();
    if (CSqlRelation* row = SqlRelationRow(call.file, item)) row->m_ChildField = value;
}

// Longest parent schema, table or column name a row takes: longer ones are
// refused rather than cut to name something else.
constexpr size_t kRelationNameLimit = 511;

// The parent's schema (717), table (719) or column (721) of row item.
void SetRelationParent(const AttributeSetCall& call, int32_t id, int32_t item, const char* text) {
    if (!RelationsEditable(call)) return;
    if (!text || item < 1 || std::strlen(text) > kRelationNameLimit) return Refuse();
    if (!ServerNameFits(text, id == 717 ? "schema" : id == 719 ? "table" : "column")) return;
    CSqlRelation* row = SqlRelationRow(call.file, item);
    if (!row) return;
    (id == 717 ? row->m_Schema : id == 719 ? row->m_ParentTable : row->m_ParentColumn) = text;
}

// False (4245 raised) when the file's connection is gone and cannot be restored.
bool ConnectionAlive(CDriverFile* file) {
    if (!file->dbms || file->dbms->IsConnected() || file->dbms->ReconnectDatabase()) return true;
    ReportDriverError(kHostErrorConnectionLost, "Connection has been lost");
    return false;
}

// The file as the setter may change it after a lazy open was completed.
CDriverFile* Completed(const AttributeSetCall& call) {
    if (!call.file->lazyOpen || call.handle == 0) return call.file;
    CDriverFile* file = GetDriverTable(call.handle, true);
    return file ? file : call.file;
}

// DF_FILE_STATUS 0: the record is given up, so every value the program may
// still read is brought into the record buffer first.
void BringValuesIn(CDriverFile* file) {
    bool reread = false;
    for (int32_t k = 1; file->fields && k <= file->numFields; ++k) {
        CDriverField& f = file->fields[k];
        if (f.nativeField < 0) continue;
        if (!reread && f.valueState == kValueStale && !f.deselected) {
            reread = RefreshRecordBuffer(file, k, true, true) == 0;
            if (reread) break;
        }
        if (f.valueState == kValueServerPending)
            LoadColumnValue(file, k);
        else if (f.valueState == kValueInRowBuffer)
            RetrieveColumnValue(file, k, kFromRowBuffer, true);
    }
    file->bufferChanged = 1;
}

void SetStatus(CDriverFile* file, int32_t value) {
    switch (value) {
    case 0:
        if (file->recordState != kNoRecord) BringValuesIn(file);
        file->recordState = kNoRecord;
        return;
    case 1:
    case 2:
        file->recordState = value;
        file->recordWasFound = 1;
        file->rowLoaded = 1;
        if (value == 2) file->bufferChanged = 1;
        return;
    default: Refuse();
    }
}

void SetMode(const AttributeSetCall& call, int32_t value) {
    CDriverFile* file = call.file;
    file->fileMode = value;
    const int32_t lock = (value & 2) ? 0 : 1;
    if (file->dbms && file->dbms->GetTransactionDepth() > 0) file->lockRows = lock;
    if (!ConnectionAlive(file) || file->dynamicStructureChange) return;
    file = Completed(call);
    if (file->tableDefinition) file->tableDefinition->noLock = lock ? 0 : 1;
}

}  // namespace

bool SetTableNumeric(const AttributeSetCall& call, int32_t id, int32_t value) {
    CDriverFile* file = call.file;
    switch (id) {
    case 101: SetStatus(file, value); return true;
    case 102: SetMode(call, value); return true;
    case 115:
        // Aliases of a master file never lock: mode 2 is the no-lock mode.
        if (value < 0 || value > 2) {
            file->aliasMode = 1;
            SetMode(call, 0);
            Refuse();
            return true;
        }
        file->aliasMode = value;
        SetMode(call, value == 2 ? 2 : 0);
        return true;
    case 130:
        if (value < 0 || value > 2) {
            Refuse();
            return true;
        }
        file->lockType = value;
        if (call.structureEdit != 1 && ConnectionAlive(file)) Completed(call)->lockType = value;
        return true;
    case 624:
        file->filterActive = value == 1 && file->filterText && file->filterTextLength > 0 ? 1 : 0;
        return true;
    case 628:
        if (file->dbms && file->tableDefinition)
            file->dbms->SetUseRowCountInTransactions(value == 1, file->tableDefinition);
        return true;
    case 636: file->filterSkipsEq = value == 0 ? 1 : 0; return true;
    case 626: SetRelationCount(call, value); return true;
    default: return false;
    }
}

bool SetFieldSqlNumeric(const AttributeSetCall& call, int32_t id, int32_t item, int32_t value) {
    CDriverFile* file = call.file;
    switch (id) {
    case 702:
    case 708: return true;
    case 716: SetRelationChildField(call, item, value); return true;
    case 704: {
        if (!file->fields || item < 0 || item > file->numFields) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return true;
        }
        CDriverField& f = file->fields[item];
        if (value != 1) {
            f.notNull = 1;
            return true;
        }
        ClearFieldValue(f);
        return true;
    }
    default: return false;
    }
}

namespace {

// DF_FILE_LOGIN: "DATABASE=...;SCHEMA=..." picks the table's database and,
// inside a structure edit, its schema.
void SetLogin(const AttributeSetCall& call, const char* text) {
    if (!text || !*text) return;
    CDriverFile* file = call.file;
    std::string database, schema;
    ParseDatabaseSchemaText(text, &database, &schema);
    if (!database.empty()) {
        // The server would work in the database a longer name is cut to.
        if (!ServerNameFits(database, "database")) return;
        if (!ConnectionAlive(file)) return;
        if (file->dbms) {
            file->databaseEntry = file->dbms->SelectDatabase(database.c_str(), -1);
            if (file->databaseEntry == -1) {
                ReportDriverError(kHostErrorServer, file->dbms->m_ErrorText[0] ? file->dbms->m_ErrorText
                                                                               : "The database cannot be selected");
            } else {
                DatabaseNameOverride[0] = '\0';
                if (call.structureEdit == 1) {
                    if (database.size() >= sizeof file->databaseName) return Refuse();
                    std::snprintf(file->databaseName, sizeof file->databaseName, "%s", database.c_str());
                }
            }
        }
    }
    if (!schema.empty() && call.structureEdit == 1) {
        // A longer schema is refused rather than cut to name another one.
        if (!ServerNameFits(schema, "schema")) return;
        std::snprintf(file->namespaceName, sizeof file->namespaceName, "%s", schema.c_str());
    }
}

bool IsTimestampOid(int32_t oid) { return oid == 1114 || oid == 1184; }

// DF_FIELD_TIME: the time of day of a date-time value, kept with its date.
void SetFieldTime(CDriverFile* file, int32_t item, const char* text) {
    if (!file->fields || item < 0 || item > file->numFields) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return;
    }
    CDriverField& f = file->fields[item];
    if ((f.dataType != kDfDate && f.dataType != kDfDateTime) || !IsTimestampOid(f.nativeDataType)) return Refuse();
    if (IsTraceLevel(1)) {
        const std::string line = std::string("DF_FIELD_TIME: ") + file->tableName + "." + (f.fieldName ? f.fieldName : "") +
                                 " ='" + (text ? text : "") + "'";
        TraceLine(1, "", line.c_str());
    }
    DateTimeParts parts{};
    if (!text || ParseTimePart(text, static_cast<int32_t>(std::strlen(text)), &parts) != 1 || parts.hour > 23 ||
        parts.minute > 59 || parts.second > 59) {
        HostReportError(kHostErrorBadDate, nullptr);
        return;
    }
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
    // The date the time goes with may still wait in the row buffer.
    if (file->recordState != kNoRecord && MakeFieldCurrent(file, item, FieldUse::Write) != 0) return;
    if (f.valueLength < 10 || !f.value) ApplyFieldDefault(file->dbms, &f, 1);
    // Without a date there is nothing to put the time with.
    if (!f.value || f.valueLength < 10) return Refuse();
    if (f.valueLength >= 19 && std::strncmp(f.value + 11, time, 8) == 0) return;
    // Date, blank and time: 19 bytes; the buffer of a date-time field holds 40.
    if (f.bufferLength < 19) {
        auto* grown = static_cast<char*>(std::realloc(f.value, 41));
        if (!grown) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            return;
        }
        std::memset(grown + f.bufferLength + 1, 0, static_cast<size_t>(40 - f.bufferLength));
        f.value = grown;
        f.bufferLength = 40;
    }
    f.value[10] = ' ';
    std::memcpy(f.value + 11, time, 9);
    f.valueLength = 19;
    f.valueState = kValueSet;
    f.changed = 1;
    f.notNull = 1;
    if (file->recordState == kRecordFound) file->recordState = kRecordChanged;
    file->bufferChanged = 1;
}

}  // namespace

bool SetTableString(const AttributeSetCall& call, int32_t id, int32_t item, const char* text) {
    switch (id) {
    case 136: SetLogin(call, text); return true;
    case 611: SetTableFilter(call.file, text ? text : ""); return true;
    case 703: SetFieldTime(call.file, item, text); return true;
    case 717:
    case 719:
    case 721: SetRelationParent(call, id, item, text); return true;
    default: return false;
    }
}
