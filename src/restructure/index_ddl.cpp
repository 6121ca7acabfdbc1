/*
 * Plans and emits the index side of a structure edit's end. PrepareIndexDdl first plans
 * inverse-key columns (PlanInverseKeyColumns), then settles which indexes must be built and what
 * their key columns need (PrepareIndexKeyColumns). Both steps change w in place: change marks,
 * inverse-key slots on fields, nullability, defaults and native types. CreateSqlIndexes later
 * reads that state to emit, in order, the primary-key drop, the inverse-key column adds and fills,
 * and the index drops and creates. Fields point into w->inverseKeyColumns through per-kind slot
 * positions, and the "|-1" mark tested by IsNew marks an index or column that is to be made.
 */
#include "restructure/index_ddl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "model/driver_file.h"
#include "model/server_index.h"
#include "model/table_options.h"
#include "model/type_mapping.h"
#include "model/working_structure.h"
#include "pg/index_owner.h"
#include "restructure/table_ddl.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace restructure {

namespace {

const int32_t kCitextOid = static_cast<int32_t>(kPgCitext);

// Indexed by kind in the order upper, descending, both. This matches the 0/1/2 that
// AppendNewInverseKeyColumns derives from an entry's caseSegment and inverseKey flags.
const char* const kKindSuffix[] = {"_INVC", "_INVD", "_INVB"};
const char* const kKindText[] = {"case insensitive", "descending", "descending and case insensitive"};

// Indexes run from 0 to numIndexes inclusive. An index with no segments, or with no segment array,
// counts as absent everywhere in this file.
bool HasSegments(const CDriverFile* w, int32_t i) {
    return w->indexes && i >= 0 && i <= w->numIndexes && w->indexes[i].numIndexSegments > 0 &&
           w->indexes[i].indexSegments;
}

bool IsNew(const CDriverIndex& index) { return HasChangeMark(index.changeMarks, "|-1"); }

// The key columns of an index: overlaps stand for the fields they cover,
// field 0 of a table without RECNUM for the primary index's key.
std::vector<ExpandedSegment> KeyColumns(const CDriverFile* w, int32_t i) {
    // If ExpandIndexSegments writes fewer entries than were counted, the vector is cut down to the
    // entries written.
    const int32_t count = CountExpandedSegments(w, i);
    std::vector<ExpandedSegment> out(static_cast<size_t>(count > 0 ? count : 0));
    if (out.empty()) return out;
    const int32_t n = ExpandIndexSegments(w, i, out.data(), count);
    if (n >= 0 && n < count) out.resize(static_cast<size_t>(n));
    return out;
}

// Each field has one column slot per kind. Any kind other than upper or descending selects the
// "both" slot. This overload returns a reference so that callers can store a position.
int32_t& KindSlot(CDriverField& f, int32_t kind) {
    return kind == kInverseKeyUpper ? f.inverseKeyC : kind == kInverseKeyDescending ? f.inverseKeyD : f.inverseKeyB;
}
int32_t KindSlot(const CDriverField& f, int32_t kind) {
    return kind == kInverseKeyUpper ? f.inverseKeyC : kind == kInverseKeyDescending ? f.inverseKeyD : f.inverseKeyB;
}

bool CitextAvailable(const CDriverFile* w) { return w->dbms && w->dbms->IsCitextAvailable(0); }

// A new entry of w's inverse-key list for field k of the kind: -1 when
// memory runs out (code 10 set) or its name is too long for the server
// (4097 set), else its position.
int32_t AddPlannedColumn(CDriverFile* w, int32_t k, int32_t kind, bool single) {
    CDriverField& f = w->fields[k];
    // Example: a field CITY gets CITY_INVD for a descending kind, or CITY_INVERSE_KEY in single
    // mode whatever the kind, before the casing is applied.
    const std::string name = ApplyCasing(LetterCasing(w), std::string(f.fieldName ? f.fieldName : "") +
                                                              (single ? "_INVERSE_KEY" : kKindSuffix[kind]));
    // A name that is too long returns -1 before anything is allocated.
    if (!ServerNameFits(name, "inverse-key column")) return -1;
    const size_t count = static_cast<size_t>(w->numInvKFields > 0 ? w->numInvKFields : 0);
    char* copy = strdup(name.c_str());
    // The buffer is zero-filled and one byte longer than bufferLength, so it holds an empty,
    // terminated value even when the length is 0.
    char* value = static_cast<char*>(std::calloc(static_cast<size_t>(f.bufferLength > 0 ? f.bufferLength : 0) + 1, 1));
    // realloc is tried only when both copies exist. If it fails, the old array stays as it was and
    // both copies are freed.
    auto* grown = copy && value ? static_cast<CInverseKeyColumn*>(
                                      std::realloc(w->inverseKeyColumns, (count + 1) * sizeof(CInverseKeyColumn)))
                                : nullptr;
    if (!grown) {
        std::free(copy);
        std::free(value);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return -1;
    }
    w->inverseKeyColumns = grown;
    CInverseKeyColumn& entry = grown[count];
    // Zeroing first leaves every member not set below at 0.
    std::memset(&entry, 0, sizeof entry);
    entry.invkName = copy;
    entry.value = value;
    entry.invFromFieldNum = k;
    // Both flags together encode the kind: upper sets only caseSegment, descending sets only
    // inverseKey, and both sets the two.
    entry.caseSegment = kind == kInverseKeyUpper || kind == kInverseKeyBoth ? 1 : 0;
    entry.inverseKey = kind == kInverseKeyDescending || kind == kInverseKeyBoth ? 1 : 0;
    entry.singleName = single ? 1 : 0;
    entry.bufferLength = f.bufferLength;
    entry.fieldIndex = f.fieldIndex;
    entry.fieldLength = f.fieldLength;
    entry.dataType = f.dataType;
    entry.dfPrecision = f.dfPrecision;
    entry.dfScale = f.dfScale;
    entry.nullable = f.nullable;
    entry.nativeDataType = f.nativeDataType;
    // -1 means the entry has no server column yet. AppendNewInverseKeyColumns emits only such
    // entries that also carry "|-1".
    entry.nativeField = -1;
    entry.parameterNumber = -1;
    AppendChangeMark(entry.changeMarks, "|-1");
    // The new entry's position is the old count. Example: with 2 entries, the entry goes to
    // position 2 and numInvKFields becomes 3.
    w->numInvKFields = static_cast<int32_t>(count + 1);
    return static_cast<int32_t>(count);
}

// The fields a segment on field stands for when it needs an inverse key: the
// field, or the fields a plain overlap covers that are not overlaps themselves.
std::vector<int32_t> PlanFields(const CDriverFile* w, int32_t field) {
    std::vector<int32_t> out;
    if (!w->fields || field < 0 || field > w->numFields) return out;
    const CDriverField& f = w->fields[field];
    if (f.dataType != kDfOverlap || f.partialOverlap) {
        out.push_back(field);
        return out;
    }
    // Covered fields are walked from startOverlap to endOverlap, never below 1 or above numFields,
    // skipping plain overlaps inside the range. Example: an overlap over 2..4 where field 3 is
    // itself an overlap gives [2, 4].
    for (int32_t k = f.startOverlap; k >= 1 && k <= f.endOverlap && k <= w->numFields; ++k)
        if (w->fields[k].dataType != kDfOverlap || w->fields[k].partialOverlap) out.push_back(k);
    return out;
}

std::string Quoted(const char* name) { return QuoteSqlIdentifier(name ? name : ""); }

// The table's own index tablespace. The table model keeps none yet: the
// driver's table attributes that set one store it here when they come.
std::string TableIndexTablespace(const CDriverFile*) { return std::string(); }

// The index that holds the server's primary key by the table definition,
// -1 for none (or a new table).
int32_t ServerPrimaryKey(const CDriverFile* w) {
    if (!w->dbms || !w->tableDefinition) return -1;
    const CTableOptions* options = w->dbms->GetTableOptions(w->tableDefinition);
    return options ? options->primaryKey : -1;
}

}  // namespace

void AppendNewInverseKeyColumns(const CDriverFile* w, const std::string& q, std::vector<std::string>* out) {
    // The functions that fill the columns are called in the tools schema, or in the default schema
    // when no tools schema is set.
    const std::string tools = QuoteSqlIdentifier(g_DriverSettings.m_ToolsSchema.empty() ? g_DriverSettings.m_DefaultSchema
                                                                                      : g_DriverSettings.m_ToolsSchema);
    for (int32_t c = 0; w->inverseKeyColumns && c < w->numInvKFields; ++c) {
        const CInverseKeyColumn& entry = w->inverseKeyColumns[c];
        const int32_t k = entry.invFromFieldNum;
        // Skipped: entries that already have a server column, entries not marked new, and entries
        // whose field is out of range.
        if (entry.nativeField >= 0 || !HasChangeMark(entry.changeMarks, "|-1") || !w->fields || k < 0 || k > w->numFields)
            continue;
        const CDriverField& f = w->fields[k];
        const int32_t kind = entry.caseSegment && entry.inverseKey ? 2 : entry.inverseKey ? 1 : 0;
        std::string type, fill;
        const std::string field = Quoted(f.fieldName);
        // Length and scale are clamped: fieldLength 0 with dfScale -1 gives DECIMAL(1,0).
        if (f.dataType == kDfNumeric || f.dataType == kDfUnset) {
            type = "DECIMAL(" + std::to_string(f.fieldLength < 1 ? 1 : f.fieldLength) + "," +
                   std::to_string(f.dfScale > 0 ? f.dfScale : 0) + ")";
            fill = tools + ".\"FINVERSE_KEY_NUM\"(" + field + ")";
        } else if (f.dataType == kDfDate || f.dataType == kDfDateTime) {
            type = "DECIMAL(14,6)";
            fill = tools + ".\"FINVERSE_KEY_DATE\"(" + field + ")";
        } else {
            // A citext field gets a VARCHAR of its own length; every other text field gets the
            // column type its own field would have.
            type = f.nativeDataType == kCitextOid ? std::string("VARCHAR(") + std::to_string(f.fieldLength < 1 ? 1 : f.fieldLength) + ")"
                                                  : ColumnType(w, k);
            fill = tools + ".\"FINVERSE_KEY_ASCII\"(" + field + ", " + std::to_string(kind) + ")";
        }
        // The column is added only if absent, then filled for every existing row from its field.
        out->push_back("ALTER TABLE " + q + " ADD COLUMN IF NOT EXISTS " + Quoted(entry.invkName) + " " + type);
        out->push_back("UPDATE " + q + " SET " + Quoted(entry.invkName) + " = " + fill);
    }
}

int16_t PlanInverseKeyColumns(CDriverFile* w, int32_t flags) {
    // A missing file, index array or field array counts as success with nothing planned.
    if (!w || !w->indexes || !w->fields) return 0;
    const bool forAll = (flags & kEndInverseKeysForAll) != 0;
    const bool single = (flags & kEndSingleInverseKey) != 0;
    bool made = false;
    // Starts at 1, so index 0 never gets inverse-key columns here.
    for (int32_t i = 1; i <= w->numIndexes; ++i) {
        if (!HasSegments(w, i)) continue;
        CDriverIndex& index = w->indexes[i];
        for (int32_t s = 0; s < index.numIndexSegments; ++s) {
            const CDriverSegment& segment = index.indexSegments[s];
            const int32_t kind =
                ClassifyIndexForPrimaryKey(w, segment.segmentField, &segment, 1, i == w->primaryKey || forAll);
            // A negative kind means the segment needs no inverse-key column.
            if (kind < 0) continue;
            // The primary key is demoted: with primaryKey now -1, CreateSqlIndexes builds this
            // index as a plain CREATE INDEX, and the index's later segments are classified like
            // any other index's.
            if (i == w->primaryKey && !forAll) {
                w->primaryKey = -1;
                if (IsTraceLevel(0)) {
                    const std::string line = "Refusing to create a PRIMARY KEY for index " + IndexName(w, i) +
                                             " sinse it has a " + kKindText[kind] +
                                             " segment. Regular UNIQUE INDEX will be created instead.\n";
                    TraceLine(0, "", line.c_str());
                }
                continue;
            }
            for (int32_t k : PlanFields(w, segment.segmentField)) {
                CDriverField& f = w->fields[k];
                const int32_t existing = KindSlot(f, kind);
                if (existing < 0) {
                    // In single mode, a field that already has an inverse-key column of any kind
                    // gets no second one.
                    if (single && f.inverseKeyField >= 0) continue;
                    const int32_t position = AddPlannedColumn(w, k, kind, single);
                    // On failure, the columns already added stay in w's list and the caller is
                    // given -1.
                    if (position < 0) return -1;
                    CDriverField& owner = w->fields[k];
                    // Stores the position in the kind's slot and in inverseKeyField, and marks the
                    // field "|0".
                    KindSlot(owner, kind) = position;
                    owner.inverseKeyField = position;
                    AppendChangeMark(owner.changeMarks, "|0");
                    made = true;
                } else if (existing < w->numInvKFields && w->inverseKeyColumns[existing].singleName != (single ? 1 : 0)) {
                    w->inverseKeyColumns[existing].singleName = single ? 1 : 0;
                    AppendChangeMark(f.changeMarks, "|1");
                }
            }
        }
    }
    // In scripting mode nothing may reach the server; the functions are
    // installed by the first edit that runs.
    if (made && w->dbms && !g_DriverSettings.m_ScriptingMode) w->dbms->InstallInverseKeyFunctions();
    return 0;
}

namespace {

// True when the field has a server column that this edit is not adding.
bool OnServer(const CDriverField& f) { return f.nativeField >= 0 && !HasChangeMark(f.changeMarks, "|-1"); }

// Whether a case-insensitive segment makes the text column of f citext.
bool ToCitext(const CDriverField& f, const ExpandedSegment& key, bool citext) {
    return key.segmentCase && citext && f.nativeDataType != kCitextOid &&
           (f.dataType == kDfAscii || f.dataType == kDfText);
}

}  // namespace

int16_t PrepareIndexKeyColumns(CDriverFile* w) {
    if (!w || !w->indexes || !w->fields) return 0;
    const bool citext = CitextAvailable(w);
    // One key signature per index from 0 to numIndexes; an entry stays empty for an index that is
    // skipped.
    std::vector<std::string> signature(static_cast<size_t>(w->numIndexes + 1));
    // Index 0 takes part only when the table has RECNUM.
    for (int32_t i = w->hasRecnum == 1 ? 0 : 1; i <= w->numIndexes; ++i) {
        if (!HasSegments(w, i)) continue;
        CDriverIndex& index = w->indexes[i];
        const std::vector<ExpandedSegment> keys = KeyColumns(w, i);
        // snprintf replaces the index's marks with just "|-1" rather than appending, so an index
        // over a field marked "|1" is rebuilt whatever its earlier marks.
        for (const ExpandedSegment& key : keys)
            if (key.field >= 0 && key.field <= w->numFields && HasChangeMark(w->fields[key.field].changeMarks, "|1"))
                std::snprintf(index.changeMarks, sizeof index.changeMarks, "|-1");
        for (const ExpandedSegment& key : keys) {
            if (key.field < 0 || key.field > w->numFields) continue;
            CDriverField& f = w->fields[key.field];
            char part[48];
            // Example: field 7 with a case-insensitive ascending segment adds "0007-1-0 ". Two
            // indexes get equal signatures only when their key columns, cases and directions match
            // in order.
            std::snprintf(part, sizeof part, "%04ld-%ld-%ld ", static_cast<long>(key.field),
                          static_cast<long>(key.segmentCase), static_cast<long>(key.segmentDirection));
            signature[static_cast<size_t>(i)] += part;
            // A field with no index yet is assigned the first index, in number order, that covers
            // it.
            if (f.fieldIndex == 0) f.fieldIndex = i;
            // Only the columns of an index being made are changed: an edit
            // that leaves an index alone leaves its columns alone.
            if (!IsNew(index)) continue;
            // A column the table has may be another program's: it is made
            // NOT NULL (its NULLs replaced) or citext only when the program
            // asks for exactly that (no NULL, the citext type), never because
            // an index came over it. The index takes it as it is (through
            // lower() for a case-insensitive segment).
            if (OnServer(f)) continue;
            // A new column under a new index becomes NOT NULL unless it is an identity column.
            if (f.nullable && !f.isIdentity) f.nullable = 0;
            // Field 0 never gets the empty default.
            if (!f.defaultValue && key.field > 0) SetFieldDefaultToEmptyValue(w, &f);
            if (ToCitext(f, key, citext)) f.nativeDataType = kCitextOid;
        }
    }
    // Compares every pair a < b among indexes whose signature was built.
    for (int32_t a = 0; a <= w->numIndexes; ++a) {
        if (!HasSegments(w, a) || signature[static_cast<size_t>(a)].empty()) continue;
        for (int32_t b = a + 1; b <= w->numIndexes; ++b) {
            if (!HasSegments(w, b)) continue;
            CDriverIndex& ia = w->indexes[a];
            CDriverIndex& ib = w->indexes[b];
            const bool same = signature[static_cast<size_t>(a)] == signature[static_cast<size_t>(b)];
            // Same key and same uniqueness: b's new mark is cleared unless b is the primary key.
            // Otherwise a's new mark is cleared when b already has a server index and a is not the
            // primary key. The clear empties all of the index's marks, not only "|-1".
            if (same && ia.nonUnique == ib.nonUnique) {
                // One server index serves both.
                if (IsNew(ib) && b != w->primaryKey)
                    ib.changeMarks[0] = '\0';
                else if (ib.nativeIndex >= 0 && IsNew(ia) && a != w->primaryKey)
                    ia.changeMarks[0] = '\0';
            } else if (!same && ia.nativeIndex >= 0 && ia.nativeIndex == ib.nativeIndex &&
                       std::strcmp(ia.changeMarks, ib.changeMarks) != 0) {
                // They shared a server index and no longer have one key: the
                // one kept as it was is made again under a name of its own.
                CDriverIndex& old = !IsNew(ia) ? ia : ib;
                // When both are new, neither is rebuilt here, because both are made anyway.
                if (IsNew(old)) continue;
                AppendChangeMark(old.changeMarks, "|-1");
                // Dropping the stored name makes CreateSqlIndexes name the index through
                // IndexName.
                std::free(old.nativeName);
                old.nativeName = nullptr;
            }
        }
    }
    return 0;
}

// Builds the comma-separated key list for index. An inverse-key column is used for a descending
// segment only with forAll, and for a case-insensitive segment when forAll is set or citext is
// missing. Otherwise a case-insensitive non-citext column goes through lower().
std::string AppendIndexColumnList(const CDriverFile* w, int32_t flags, int32_t index) {
    const bool forAll = (flags & kEndInverseKeysForAll) != 0;
    const bool citext = CitextAvailable(w);
    std::string list;
    for (const ExpandedSegment& key : KeyColumns(w, index)) {
        if (key.field < 0 || key.field > w->numFields) continue;
        const CDriverField& f = w->fields[key.field];
        int32_t kind = -1;
        if (key.segmentDirection && forAll)
            kind = key.segmentCase ? kInverseKeyBoth : kInverseKeyDescending;
        else if (key.segmentCase && (forAll || !citext))
            kind = kInverseKeyUpper;
        const int32_t column = kind >= 0 ? KindSlot(f, kind) : -1;
        if (!list.empty()) list += ", ";
        if (column >= 0 && column < w->numInvKFields && w->inverseKeyColumns) {
            list += Quoted(w->inverseKeyColumns[column].invkName);
        } else if (key.segmentCase && f.nativeDataType != kCitextOid) {
            list += "lower(" + Quoted(f.fieldName) + ")";
        } else {
            list += Quoted(f.fieldName);
        }
        const bool inverted = column >= 0 && (kind == kInverseKeyDescending || kind == kInverseKeyBoth);
        // DESC is left off only when the chosen column is already inverted. Example: a descending
        // case-insensitive segment with forAll and a planned column gives just that column's name,
        // while without forAll it gives the field with " DESC".
        if (key.segmentDirection && !inverted) list += " DESC";
    }
    return list;
}

// Order of choice: the index's own tablespace, then the table's, then the driver setting, which
// may be empty.
std::string GetIndexTablespace(const CDriverFile* w, const CDriverIndex* index) {
    if (index && index->tablespaceName && *index->tablespaceName) return index->tablespaceName;
    const std::string table = TableIndexTablespace(w);
    if (!table.empty()) return table;
    return g_DriverSettings.m_DefaultIndexTablespace;
}

void DropSqlIndex(const CDriverFile* w, int32_t index, const std::string& name, std::vector<std::string>* out) {
    // The index is dropped as a constraint when it holds the server's primary key, or when the
    // server index behind it is flagged as a constraint.
    bool constraint = index == ServerPrimaryKey(w);
    if (!constraint && w->indexes && index >= 0 && index <= w->numIndexes && w->indexes[index].nativeIndex >= 0 &&
        w->dbms && w->tableDefinition) {
        const CServerIndexDefinition* server = w->dbms->GetServerIndex(w->tableDefinition, w->indexes[index].nativeIndex);
        constraint = server && server->isConstraint;
    }
    if (constraint)
        out->push_back("ALTER TABLE " + ExistingTableName(w) + " DROP CONSTRAINT IF EXISTS " + QuoteSqlIdentifier(name));
    // After a dropped constraint this finds nothing; IF EXISTS keeps it quiet.
    const std::string schema = ServerSchema(w);
    // The name is schema-qualified only when a server schema is known.
    out->push_back("DROP INDEX IF EXISTS " + (schema.empty() ? std::string() : QuoteSqlIdentifier(schema) + ".") +
                   QuoteSqlIdentifier(name));
}

bool IndexNameIsOwn(CDriverFile* w, const std::string& name, const char* refusal) {
    // In scripting mode, or without a connection, no lookup is made and the name is accepted.
    if (g_DriverSettings.m_ScriptingMode || !w->dbms) return true;
    std::string other;
    // A failed lookup reports the connection's own error code and text when it has them.
    if (!IndexOfAnotherTable(w->dbms, ServerSchema(w), name, ExistingTableName(w), &other)) {
        HostReportError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                        w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : nullptr);
        return false;
    }
    // An empty other means no other table has an index by this name.
    if (other.empty()) return true;
    const std::string text = "The index name " + name + " of table " + ExistingTableName(w) +
                             " is that of an index of table " + other + ": " + refusal;
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

bool CreateSqlIndexes(CDriverFile* w, int32_t flags, const std::string& q, bool existingTable,
                      Announcements* notes, std::vector<std::string>* out) {
    if (!w || !w->indexes) return true;
    if (existingTable) {
        // When the primary key moves to another index, the index holding it on the server is
        // dropped first. It is then marked new with no server index, so the loop below rebuilds it
        // as an ordinary index.
        const int32_t held = ServerPrimaryKey(w);
        if (w->primaryKey >= 0 && held >= 0 && held != w->primaryKey && held <= w->numIndexes &&
            w->indexes[held].nativeIndex >= 0) {
            const CDriverIndex& old = w->indexes[held];
            if (!IndexNameIsOwn(w, old.nativeName ? old.nativeName : IndexName(w, held), kNotDropped)) return false;
            DropSqlIndex(w, held, old.nativeName ? old.nativeName : IndexName(w, held), out);
            w->indexes[held].nativeIndex = -1;
            AppendChangeMark(w->indexes[held].changeMarks, "|-1");
        }
    }
    // The inverse-key columns are added and filled before any index that lists them is created.
    AppendNewInverseKeyColumns(w, q, out);
    // Index 0 of a new table is the RECNUM key the table DDL makes.
    for (int32_t i = existingTable ? 0 : 1; i <= w->numIndexes; ++i) {
        // Only new indexes that have segments are emitted.
        CDriverIndex& index = w->indexes[i];
        if (!IsNew(index) || !HasSegments(w, i)) continue;
        const std::string name = index.nativeName && *index.nativeName ? index.nativeName : IndexName(w, i);
        if (existingTable) {
            if (!IndexNameIsOwn(w, name, "choose another table name")) return false;
            // Any index of this table under the same name is dropped before the create, so the new
            // definition replaces it.
            DropSqlIndex(w, i, name, out);
        }
        const std::string columns = AppendIndexColumnList(w, flags, i);
        // An index whose key list comes out empty gets no statement.
        if (columns.empty()) continue;
        const std::string tablespace = GetIndexTablespace(w, &index);
        // The note is tied to the position of the statement about to be appended.
        Announce(notes, out->size(), "Creating Index %s", name.c_str(), 0);
        // A primary key that is marked non-unique falls through to CREATE INDEX.
        if (i == w->primaryKey && !index.nonUnique) {
            std::string statement = "ALTER TABLE " + q + " ADD CONSTRAINT " + QuoteSqlIdentifier(name) + " PRIMARY KEY (" +
                                    columns + ")";
            if (!tablespace.empty()) statement += " USING INDEX TABLESPACE " + QuoteSqlIdentifier(tablespace);
            out->push_back(statement);
        } else {
            std::string statement = std::string("CREATE ") + (index.nonUnique ? "" : "UNIQUE ") + "INDEX " +
                                    QuoteSqlIdentifier(name) + " ON " + q + " (" + columns + ")";
            if (!tablespace.empty()) statement += " TABLESPACE " + QuoteSqlIdentifier(tablespace);
            out->push_back(statement);
        }
    }
    return true;
}

bool PrepareIndexDdl(CDriverFile* w, int32_t flags) {
    // Planning must come first: it can demote the primary key and mark fields "|1", and
    // PrepareIndexKeyColumns reads those marks.
    if (PlanInverseKeyColumns(w, flags) != 0) return false;
    return PrepareIndexKeyColumns(w) == 0;
}

}  // namespace restructure
