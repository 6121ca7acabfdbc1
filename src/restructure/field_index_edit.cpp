// DBDK_FieldDelete, DBDK_IndexCreate and DBDK_IndexDelete: a program removes
// fields and adds or removes indexes of a table in a structure edit. What
// must change on the server (a dropped column or index) is queued in the
// edit script, so it runs with the rest of the edit's end or not at all.
#include "restructure/field_index_edit.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "kvx/driver_entries.h"
#include "model/column_definition.h"
#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "model/working_structure.h"
#include "restructure/index_ddl.h"
#include "restructure/table_ddl.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace restructure {

namespace {

constexpr const char* kScriptSeparator = ";\r\n";
// Index numbers go up to 251.
constexpr int32_t kHighestAppendAfter = 250;

std::string ServerColumnName(const CDriverFile* w, int32_t nativeField, const char* fallback) {
    const char* name = w->dbms && w->tableDefinition ? w->dbms->GetFieldName(w->tableDefinition, nativeField) : nullptr;
    return name && *name ? name : (fallback ? fallback : "");
}

// Queues the drop of a server column, after the statements that keep the
// sequences it owns that another table draws from (KeepColumnSequences).
bool QueueDropColumn(CDriverFile* w, int32_t nativeField, const char* name,
                     std::vector<std::string> statements = {}) {
    DropSqlColumn(ExistingTableName(w), ServerColumnName(w, nativeField, name), nullptr, &statements);
    for (const std::string& statement : statements)
        if (!QueueEditStatement(w, statement)) return false;
    return true;
}

void ReleaseSegments(CDriverSegment*& segments, int32_t count) {
    for (int32_t s = 0; segments && s < count; ++s) std::free(segments[s].keyBuffer);
    std::free(segments);
    segments = nullptr;
}

// Takes segment s out of the index's declared list.
void RemoveSegment(CDriverIndex& index, int32_t s) {
    CDriverSegment* list = index.indexSegments;
    std::free(list[s].keyBuffer);
    for (int32_t k = s; k + 1 < index.numIndexSegments; ++k) list[k] = list[k + 1];
    std::memset(&list[index.numIndexSegments - 1], 0, sizeof(CDriverSegment));
    --index.numIndexSegments;
}

bool SegmentCovers(const CDriverFile* w, int32_t segmentField, int32_t field) {
    if (segmentField == field) return true;
    if (!w->fields || segmentField < 0 || segmentField > w->numFields) return false;
    const CDriverField& f = w->fields[segmentField];
    return f.dataType == kDfOverlap && !f.partialOverlap && f.startOverlap >= 1 && field >= f.startOverlap &&
           field <= f.endOverlap;
}

// The first index from 1 up other than skip that contains field, else 0.
int32_t OtherIndexOf(CDriverFile* w, int32_t field, int32_t skip) {
    for (int32_t i = 1; i <= w->numIndexes; ++i)
        if (i != skip && w->indexes[i].numIndexSegments > 0 && IndexHasField(w, i, field)) return i;
    return 0;
}

// Releases index i of w: its fields take another index as their main one.
void ReleaseIndex(CDriverFile* w, int32_t i) {
    CDriverIndex& index = w->indexes[i];
    for (int32_t s = 0; index.indexSegments && s < index.numIndexSegments; ++s) {
        const int32_t field = index.indexSegments[s].segmentField;
        if (!w->fields || field < 0 || field > w->numFields) continue;
        const CDriverField& f = w->fields[field];
        const bool overlap = f.dataType == kDfOverlap && !f.partialOverlap && f.startOverlap >= 1;
        const int32_t first = overlap ? f.startOverlap : field, last = overlap ? f.endOverlap : field;
        for (int32_t k = first; k <= last && k <= w->numFields; ++k)
            if (w->fields[k].fieldIndex == i) w->fields[k].fieldIndex = OtherIndexOf(w, k, i);
        if (overlap && w->fields[field].fieldIndex == i) w->fields[field].fieldIndex = OtherIndexOf(w, field, i);
    }
    ReleaseSegments(index.indexSegments, index.numIndexSegments);
    ReleaseSegments(index.segments, index.numSegments);
    std::free(index.nativeName);
    std::free(index.tablespaceName);
    std::memset(&index, 0, sizeof index);
    index.nativeIndex = -1;
}

void LowerSegmentFields(CDriverIndex& index, int32_t field) {
    for (int32_t s = 0; index.indexSegments && s < index.numIndexSegments; ++s)
        if (index.indexSegments[s].segmentField > field) --index.indexSegments[s].segmentField;
}

// The record the handle's field and index removals work on: the working
// structure of an open table (whether or not the edit flag is set), the
// record of a table being created. None: 4110 raised.
CDriverFile* EditRecord(int32_t handle) {
    CDriverFile* file = GetDriverTable(handle, true);
    CDriverFile* w = handle > 0 ? (file ? file->workingStructure : nullptr) : file;
    if (!w) HostReportError(kHostErrorNoStructureEdit, nullptr);
    return w;
}

}  // namespace

bool QueueEditStatement(CDriverFile* w, const std::string& statement) {
    TraceLine(0, "Execute : ", statement.c_str());
    const size_t had = w->editScript ? std::strlen(w->editScript) : 0;
    const std::string add = statement + kScriptSeparator;
    auto* grown = static_cast<char*>(std::realloc(w->editScript, had + add.size() + 1));
    if (!grown) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    std::memcpy(grown + had, add.c_str(), add.size() + 1);
    w->editScript = grown;
    return true;
}

std::vector<std::string> WithEditScript(const CDriverFile* w, std::vector<std::string> statements) {
    std::vector<std::string> out;
    // Names in statements never hold CR or LF, so the separator splits
    // statements only.
    const std::string script = w && w->editScript ? w->editScript : "";
    size_t from = 0;
    for (size_t at; (at = script.find(kScriptSeparator, from)) != std::string::npos; from = at + 3)
        out.push_back(script.substr(from, at - from));
    out.insert(out.end(), statements.begin(), statements.end());
    return out;
}

int32_t DropInverseKeyColumn(CDriverFile* w, int32_t position) {
    if (!w->inverseKeyColumns || position < 0 || position >= w->numInvKFields) return 0;
    CInverseKeyColumn& entry = w->inverseKeyColumns[position];
    if (entry.nativeField >= 0 && !QueueDropColumn(w, entry.nativeField, entry.invkName)) return -1;
    std::free(entry.invkName);
    std::free(entry.value);
    const int32_t last = w->numInvKFields - 1;
    for (int32_t k = position; k < last; ++k) w->inverseKeyColumns[k] = w->inverseKeyColumns[k + 1];
    std::memset(&w->inverseKeyColumns[last], 0, sizeof(CInverseKeyColumn));
    w->numInvKFields = last;
    const auto shift = [position](int32_t& slot) {
        if (slot == position)
            slot = -1;  // the column is gone: nothing may name it
        else if (slot > position)
            --slot;
    };
    for (int32_t k = w->hasRecnum == 1 ? 0 : 1; w->fields && k <= w->numFields; ++k) {
        CDriverField& f = w->fields[k];
        shift(f.inverseKeyC);
        shift(f.inverseKeyD);
        shift(f.inverseKeyB);
        shift(f.inverseKeyField);
    }
    return 0;
}

uint16_t RemoveFieldFromStructure(CDriverFile* w, int32_t handle, int32_t field) {
    CDriverField& f = w->fields[field];
    const bool onServer = f.nativeField >= 0;
    // Asked before anything changes: a refusal leaves the edit as it was.
    std::vector<std::string> keep;
    if (onServer &&
        !KeepColumnSequences(w, ExistingTableName(w), ServerColumnName(w, f.nativeField, f.fieldName), &keep))
        return 0xFFFF;
    if (onServer) {
        std::snprintf(f.changeMarks, sizeof f.changeMarks, "|8");
        for (int32_t slot : {f.inverseKeyC, f.inverseKeyD, f.inverseKeyB})
            if (slot >= 0 && slot < w->numInvKFields)
                std::snprintf(w->inverseKeyColumns[slot].changeMarks, sizeof w->inverseKeyColumns[slot].changeMarks, "|8");
    }
    for (int32_t i = 0; w->indexes && i <= w->numIndexes; ++i) {
        CDriverIndex& index = w->indexes[i];
        if (index.numIndexSegments < 1 || !IndexHasField(w, i, field)) {
            if (field > 0) LowerSegmentFields(index, field);
            continue;
        }
        // An index of this edit (no server name) loses the segment too, so
        // that none of its segments names a field it was not given.
        if (index.nativeName) AppendChangeMark(index.changeMarks, "|8");
        if (index.numIndexSegments < 2) {
            DBDK_IndexDelete(handle, i);
            ClearDriverAndHostError();
            continue;
        }
        AppendChangeMark(index.changeMarks, "|-1");
        for (int32_t s = index.numIndexSegments - 1; s >= 0; --s)
            if (index.numIndexSegments > 1 && SegmentCovers(w, index.indexSegments[s].segmentField, field))
                RemoveSegment(index, s);
        if (field > 0) LowerSegmentFields(index, field);
        if (w->primaryKey == i) w->primaryKey = -1;
    }
    if (!onServer) return 0;
    if (!QueueDropColumn(w, f.nativeField, f.fieldName, std::move(keep))) return 0xFFFF;
    for (int32_t kind = 0; kind < 3; ++kind) {
        const CDriverField& now = w->fields[field];
        const int32_t slot = kind == 0 ? now.inverseKeyC : kind == 1 ? now.inverseKeyD : now.inverseKeyB;
        if (slot >= 0 && DropInverseKeyColumn(w, slot) != 0) return 0xFFFF;
    }
    return 0;
}

void TakeFieldOut(CDriverFile* w, int32_t field) {
    const int32_t last = w->numFields;
    ReleaseFieldBlocks(w->fields[field]);
    if (field < last) std::memmove(&w->fields[field], &w->fields[field + 1], static_cast<size_t>(last - field) * sizeof(CDriverField));
    std::memset(&w->fields[last], 0, sizeof(CDriverField));
    w->fields[last].nativeField = -1;
    w->fields[last].inverseKeyField = w->fields[last].inverseKeyC = w->fields[last].inverseKeyD =
        w->fields[last].inverseKeyB = -1;
    for (int32_t k = 1; k < last; ++k) {
        CDriverField& f = w->fields[k];
        f.fieldNum = k;
        if (f.dataType != kDfOverlap) continue;
        if (f.startOverlap >= field) --f.startOverlap;
        if (f.endOverlap >= field) --f.endOverlap;
    }
    for (int32_t c = 0; w->inverseKeyColumns && c < w->numInvKFields; ++c)
        if (w->inverseKeyColumns[c].invFromFieldNum > field) --w->inverseKeyColumns[c].invFromFieldNum;
    w->numFields = last - 1;
    w->numFieldsActual = w->numFields;
}

namespace {

// The column of field j as DDL would name its type ("VARCHAR(200)"), from
// what the server said of it; empty when the table's columns are not known.
std::string ServerColumnType(const CDriverFile* w, int32_t j, const CColumnDefinition** column) {
    const CTableDefinition* table = w->tableDefinition;
    const int32_t native = w->fields[j].nativeField;
    *column = table && native >= 0 && native < table->ColumnCount() ? table->GetColumn(native) : nullptr;
    if (!*column) return std::string();
    std::string type = PgTypeName((*column)->typeOid, nullptr);
    switch (PgTypeSizeClass((*column)->typeOid)) {
    case 0: return type;
    case 2: return type + "(" + std::to_string((*column)->length) + "," + std::to_string((*column)->scale) + ")";
    default: return type + "(" + std::to_string((*column)->length) + ")";
    }
}

// Whether new field k may take the column of field j as it stands: the
// column may be one the program never mapped, holding another program's
// values, which a conversion to the field would cut or change. Only a
// column of the very type the field would make is taken, and nothing of it
// is altered: not a nullable one for a field that takes no NULL (its NULLs
// would be replaced). A column that takes no NULL suits a field that would
// (an index made over the field makes it so). Else false with 25000 raised.
bool ColumnFitsNewField(const CDriverFile* w, int32_t j, int32_t k, const std::string& name) {
    const CColumnDefinition* column = nullptr;
    const std::string type = ServerColumnType(w, j, &column);
    const CDriverField& f = w->fields[k];
    const std::string wanted = ColumnType(w, k);
    // An index made over the field makes its column NOT NULL, and a case-
    // insensitive one makes a text column citext where the server has it.
    bool indexed = false, caseless = false;
    for (int32_t i = 0; w->indexes && i <= w->numIndexes; ++i) {
        const CDriverIndex& index = w->indexes[i];
        if (!HasChangeMark(index.changeMarks, "|-1")) continue;
        for (int32_t s = 0; index.indexSegments && s < index.numIndexSegments; ++s) {
            if (index.indexSegments[s].segmentField != k) continue;
            indexed = true;
            caseless = caseless || index.indexSegments[s].segmentCase != 0;
        }
    }
    const bool toCitext = caseless && (f.dataType == kDfAscii || f.dataType == kDfText) && column &&
                          column->typeOid != kPgCitext && w->dbms && w->dbms->IsCitextAvailable(0);
    if (column && column->nullable && indexed && !toCitext) {
        const std::string text = "Field " + std::to_string(k) + " (" + name + ") cannot take the column " + name +
                                 " the table has with an index on it: the index would make the column NOT NULL, "
                                 "its NULLs replaced; take the column without the index, or give the field "
                                 "another name";
        ReportDriverError(kHostErrorServer, text.c_str());
        return false;
    }
    if (toCitext) {
        const std::string text = "Field " + std::to_string(k) + " (" + name + ") cannot take the column " + name +
                                 " the table has with a case-insensitive index on it: the index would make the "
                                 "column citext; take the column without that index, or give the field "
                                 "another name";
        ReportDriverError(kHostErrorServer, text.c_str());
        return false;
    }
    if (column && column->typeOid == ColumnTypeOid(w, k) && strcasecmp(type.c_str(), wanted.c_str()) == 0 &&
        (f.nullable || !column->nullable))
        return true;
    const auto shown = [](const std::string& t, bool nullable) { return t + (nullable ? "" : " NOT NULL"); };
    const std::string text = "Field " + std::to_string(k) + " (" + name + ") cannot take the column " + name +
                             " the table has: the column is " +
                             (column ? shown(type, column->nullable != 0) : std::string("of a type not known")) +
                             ", the field would make it " + shown(wanted, f.nullable != 0) +
                             "; define the field as the column is or give it another name";
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

// Field k, new, becomes field j, which has the column of its name: j takes
// k's definition over that column (which ColumnFitsNewField found to be of
// that definition already, so nothing of it changes), the segments of k
// name j, and k goes.
void AdoptColumn(CDriverFile* w, int32_t j, int32_t k) {
    for (int32_t i = 0; w->indexes && i <= w->numIndexes; ++i) {
        CDriverIndex& index = w->indexes[i];
        for (int32_t s = 0; index.indexSegments && s < index.numIndexSegments; ++s)
            if (index.indexSegments[s].segmentField == k) index.indexSegments[s].segmentField = j;
    }
    std::swap(w->fields[j], w->fields[k]);
    std::swap(w->fields[j].nativeField, w->fields[k].nativeField);
    w->fields[j].fieldNum = j;
    w->fields[k].fieldNum = k;
    w->fields[j].changeMarks[0] = '\0';
    for (int32_t i = 0; w->indexes && i <= w->numIndexes; ++i) LowerSegmentFields(w->indexes[i], k);
    TakeFieldOut(w, k);
}

}  // namespace

bool SettleNewFields(CDriverFile* w, const CDriverFile* open) {
    if (!w || !w->fields || !open) return true;
    const int32_t casing = LetterCasing(w);
    // The fields of the open record past those its ".int" declared are
    // columns the program has not been told of.
    const int32_t declared = open->numFieldsActual > 0 ? open->numFieldsActual : open->numFields;
    // Every new field is checked before any takes a column, so that a
    // refusal leaves the edit as the program made it. A column is taken
    // once: a second field of its name is left to be added (and refused by
    // the server).
    for (const bool adopt : {false, true}) {
        std::vector<bool> taken(static_cast<size_t>(open->numFields) + 1, false);
        for (int32_t k = 1; k <= w->numFields; ++k) {
            const CDriverField& f = w->fields[k];
            if (!HasChangeMark(f.changeMarks, "|-1") || f.nativeField >= 0 || f.dataType == kDfOverlap) continue;
            const std::string name = ApplyCasing(casing, f.fieldName ? f.fieldName : "");
            if (f.fieldLength < 1 && f.dataType != kDfDate && f.dataType != kDfDateTime) {
                const std::string text = "Field " + std::to_string(k) + " (" + name +
                                         ") cannot be added: it has no length, so no column can be made for it";
                ReportDriverError(kHostErrorServer, text.c_str());
                return false;
            }
            if (f.isIdentity) continue;
            for (int32_t j = declared + 1; j <= open->numFields && j < k; ++j) {
                const CDriverField& column = w->fields[j];
                if (taken[static_cast<size_t>(j)] || column.nativeField < 0 || column.changeMarks[0] ||
                    column.inverseKeyC >= 0 || column.inverseKeyD >= 0 || column.inverseKeyB >= 0 ||
                    ServerColumnName(w, column.nativeField, nullptr) != name)
                    continue;
                taken[static_cast<size_t>(j)] = true;
                if (!adopt) {
                    if (!ColumnFitsNewField(w, j, k, name)) return false;
                    break;
                }
                TraceLine(0, "Field takes the column the table has already: ", name.c_str());
                AdoptColumn(w, j, k);
                --k;
                break;
            }
        }
    }
    return true;
}

}  // namespace restructure

using namespace restructure;

extern "C" {

void DBDK_FieldDelete(int32_t handle, int32_t field) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    CommandTrace("delete_field %ld of %ld\n", static_cast<long>(field), static_cast<long>(handle));
    EntryFrame frame("FieldDelete", false);
    CDriverFile* w = EditRecord(handle);
    if (!w) return;
    if (w->dbms && !EnsureLoginConnection(w->dbms)) return;
    if (w->dbms && handle > 0 && w->dbms->GetServerVersionNumber() <= 7020000) {
        ReportDriverError(kHostErrorServer, "Not allowed to delete a field");
        w->restructureRefused = 1;
        return;
    }
    // Field 0 is RECNUM, which only the RECNUM-state setter removes.
    if (field < 1 || field > w->numFields || !w->fields) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return;
    }
    if (RemoveFieldFromStructure(w, handle, field) != 0) return;
    TakeFieldOut(w, field);
}

int32_t DBDK_IndexCreate(int32_t handle) {
    EntryLock entry;
    if (!EntryInitialize()) return 0;
    CommandTrace("move %ld to hFile\ncreate_index hFile at hIndex\n", static_cast<long>(handle));
    EntryFrame frame("IndexCreate", false);
    CDriverFile* file = GetDriverTable(handle, true);
    // Without an edit the open record itself: the dynamic structure change.
    CDriverFile* w = file && handle > 0 && file->structureEditActive ? file->workingStructure : file;
    if (w && handle > 0 && w == file && !file->dynamicStructureChange) w = nullptr;  // neither edit nor change
    if (!w) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return 0;
    }
    int32_t number = 0;
    for (int32_t i = 1; w->indexes && i <= w->numIndexes; ++i)
        if (w->indexes[i].numIndexSegments == 0 && !w->indexes[i].changeMarks[0]) {
            number = i;
            break;
        }
    if (number == 0) {
        if (w->numIndexes > kHighestAppendAfter) {
            HostReportError(kHostErrorTooManyIndexes, nullptr);
            return 0;
        }
        number = w->numIndexes + 1;
    }
    const int32_t before = w->numIndexes;
    AllocateIndexArray(w, 1, number);
    if (HostGetLastError() != 0 || !w->indexes || number > w->numIndexes ||
        w->indexes[number].numIndexSegments < 1) {
        if (w->numIndexes != before && number > before) w->numIndexes = before;
        if (HostGetLastError() == 0) HostReportError(kHostErrorOutOfMemory, nullptr);
        return 0;
    }
    CDriverIndex& index = w->indexes[number];
    const int32_t field = w->hasRecnum != 0 ? 0 : 1;
    index.indexSegments[0].segmentField = field;
    std::snprintf(index.changeMarks, sizeof index.changeMarks, "|-1");
    if (field <= w->numFields && w->fields && w->fields[field].fieldIndex == 0) w->fields[field].fieldIndex = number;
    char line[64];
    std::snprintf(line, sizeof line, "CreateIndex:%ld", static_cast<long>(number));
    TraceLine(0, "", line);
    return number;
}

void DBDK_IndexDelete(int32_t handle, int32_t number) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    CommandTrace("delete_index %ld of %ld\n", static_cast<long>(number), static_cast<long>(handle));
    EntryFrame frame("IndexDelete", false);
    CDriverFile* w = EditRecord(handle);
    if (!w) return;
    if (w->dbms && !EnsureLoginConnection(w->dbms)) return;
    if (number < 0) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return;
    }
    if (!w->indexes || number > w->numIndexes) return;
    if (w->dbms) w->dbms->SelectDatabaseByIndex(w->databaseEntry);
    CDriverIndex& index = w->indexes[number];
    if (handle > 0) {
        if (!index.nativeName || !*index.nativeName) {
            index.changeMarks[0] = '\0';
        } else {
            int32_t sharer = -1;
            for (int32_t i = 0; i <= w->numIndexes && sharer < 0; ++i)
                if (i != number && w->indexes[i].nativeName && std::strcmp(w->indexes[i].nativeName, index.nativeName) == 0)
                    sharer = i;
            if (sharer >= 0) {
                // The server index stays: it serves the other index.
                if (w->primaryKey == number) w->primaryKey = sharer;
            } else {
                if (!IndexNameIsOwn(w, index.nativeName, kNotDropped)) return;
                std::vector<std::string> drops;
                DropSqlIndex(w, number, index.nativeName, &drops);
                for (const std::string& s : drops)
                    if (!QueueEditStatement(w, s)) return;
                if (w->primaryKey == number) w->primaryKey = -1;
            }
        }
    } else if (w->primaryKey == number) {
        w->primaryKey = -1;
    }
    ReleaseIndex(w, number);
    if (number == w->numIndexes) {
        int32_t highest = number;
        while (highest > 0 && w->indexes[highest].numIndexSegments == 0) --highest;
        w->numIndexes = highest;
    }
}

}  // extern "C"

KVX_PGSQL_ALIAS(FieldDelete);
KVX_PGSQL_ALIAS(IndexCreate);
KVX_PGSQL_ALIAS(IndexDelete);
