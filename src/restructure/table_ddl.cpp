#include "restructure/table_ddl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/type_mapping.h"
#include "model/working_structure.h"
#include "pg/sequence_holders.h"
#include "restructure/index_ddl.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace restructure {

namespace {

constexpr const char* kSequenceSuffix = "_DFSEQ";

// The longest start of text within bytes, not splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string Name(const char* text) { return text ? text : ""; }

std::string Literal(const std::string& text) { return QuoteSqlLiteral(text, true); }

bool IsNumericType(int32_t type) { return type == kDfNumeric || type == kDfUnset; }
bool IsDateType(int32_t type) { return type == kDfDate || type == kDfDateTime; }

// A field's default as DDL writes it: verbatim for expressions, numbers and
// date words (now(), current_date), else a string literal.
std::string DefaultText(const CDriverField& f) {
    const std::string value = Name(f.defaultValue);
    const bool uuidExpression = f.nativeDataType == kPgUuid && value.find('(') != std::string::npos;
    const bool dateWord = IsDateType(f.dataType) && !value.empty() && !std::isdigit(static_cast<unsigned char>(value[0]));
    if (f.defaultIsExpression || uuidExpression || IsNumericType(f.dataType) || dateWord) return value;
    return Literal(value);
}

// The default a key, NOT NULL or identity column gets when it has none.
const char* EmptyDefaultOfType(int32_t type) {
    switch (type) {
    case kDfAscii: return " ";
    case kDfNumeric:
    case kDfUnset: return "0";
    case kDfDate:
    case kDfDateTime: return "0001-01-01";
    default: return nullptr;
    }
}

std::string FieldName(const CDriverFile* w, int32_t field, int32_t casing) {
    return ApplyCasing(casing, Name(w->fields[field].fieldName));
}

bool HasColumn(const CDriverField& f) {
    if (f.dataType == kDfOverlap && !f.partialOverlap) return false;
    return f.fieldLength > 0 || f.dataType == kDfDate || f.dataType == kDfDateTime;
}

// A field of length 0 in a new table becomes an overlap of itself.
void MakeSelfOverlap(CDriverFile* w, int32_t k) {
    CDriverField& f = w->fields[k];
    f.changeMarks[0] = '\0';
    f.dataType = kDfOverlap;
    f.partialOverlap = 0;
    f.fieldLength = 1;
    f.startOverlap = f.endOverlap = k;
}

// The sequence of identity field field (0: RECNUM) as statements name it,
// qualified with schema when there is one.
std::string SchemaSequence(const std::string& schema, const CDriverFile* w, int32_t field) {
    const std::string name = QuoteSqlIdentifier(SequenceName(w, field));
    return schema.empty() ? name : QuoteSqlIdentifier(schema) + "." + name;
}

// The column default that draws from sequence: its name travels as a
// literal, so that a quote in a name cannot end it. Read as a relation,
// it records on the server that the column depends on the sequence, which
// then cannot be dropped from under it.
std::string NextvalOf(const std::string& sequence) { return "nextval(" + QuoteSqlLiteral(sequence) + "::regclass)"; }

// The sequence goes with the column that draws from it (a dropped table or
// column takes it along), and the server knows whose it is.
std::string OwnedBy(const std::string& sequence, const std::string& q, const std::string& column) {
    return "ALTER SEQUENCE " + sequence + " OWNED BY " + q + "." + QuoteSqlIdentifier(column);
}

// The tables other than table (as statements name it) that draw from
// sequence, as the server says: 1 with their names in holders, 0 for
// none, -1 when the question failed (raised). Scripting mode asks nothing.
int32_t SequenceHolders(const CDriverFile* w, const std::string& sequence, const std::string& table,
                        std::string* holders) {
    holders->clear();
    if (g_DriverSettings.m_ScriptingMode || !w->dbms) return 0;
    std::vector<std::string> names;
    if (!OtherSequenceHolders(w->dbms, sequence, table, &names)) {
        HostReportError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                        w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : nullptr);
        return -1;
    }
    for (const std::string& name : names) *holders += (holders->empty() ? "" : ", ") + name;
    return names.empty() ? 0 : 1;
}

// A sequence another table draws from is never dropped, made afresh or
// shared: a table or identity field whose sequence would take its name is
// refused, naming both tables.
bool SequenceIsFree(const CDriverFile* w, const std::string& sequence, const std::string& table) {
    std::string holders;
    const int32_t held = SequenceHolders(w, sequence, table, &holders);
    if (held == 0) return true;
    if (held > 0) {
        const std::string text = "The sequence " + sequence + " of table " + table + " is already used by table " +
                                 holders + ": choose another table or field name";
        ReportDriverError(kHostErrorServer, text.c_str());
    }
    return false;
}

// Appends the column clause of new column k to the statement being built:
// name, type, default, nullability. The schema of an existing table is the
// server's (nextvalSchema).
void AppendColumnClause(CDriverFile* w, int32_t k, int32_t casing, std::string* statement,
                        const char* nextvalSchema = nullptr) {
    CDriverField& f = w->fields[k];
    *statement += QuoteSqlIdentifier(FieldName(w, k, casing)) + " " + ColumnType(w, k);
    if (f.isIdentity) {
        *statement += " DEFAULT " + NextvalOf(SchemaSequence(nextvalSchema ? nextvalSchema : w->namespaceName, w, k));
    } else if (f.defaultValue) {
        *statement += " DEFAULT " + DefaultText(f);
    }
    *statement += f.nullable ? " NULL" : " NOT NULL";
}

// The statements that make an identity column's sequence afresh; sequence
// is its name as the statements write it (with its schema when it has one).
// Without a cache: numbers a session holds ahead would be handed out again
// after the numbering is set back.
void CreateColumnSequence(const std::string& sequence, std::vector<std::string>* out) {
    out->push_back("drop sequence if exists " + sequence);
    out->push_back("create sequence " + sequence + " increment 1 minvalue 1 cache 1");
}

// Renames a server column to the name its field now has; nothing when the
// names are the same (compared exactly).
void RenameSqlColumn(const std::string& q, const std::string& oldName, const std::string& newName,
                     std::vector<std::string>* out) {
    if (oldName == newName) return;
    out->push_back("ALTER TABLE " + q + " RENAME COLUMN " + QuoteSqlIdentifier(oldName) + " TO " +
                   QuoteSqlIdentifier(newName));
}

void GiveEmptyDefault(CDriverField& f) {
    if (f.defaultValue) return;
    if (const char* empty = EmptyDefaultOfType(f.dataType)) f.defaultValue = strdup(empty);
}

bool IsKeyOrRequired(const CDriverField& f) { return f.fieldIndex > 0 || !f.nullable || f.isIdentity; }

// Sequence names are cut to fit the server: a field whose sequence would
// take the name of another sequence of the table (RECNUM's or another
// identity field's) is refused with 4097, or both would draw from one.
bool OwnSequenceName(const CDriverFile* w, int32_t field) {
    const std::string name = SequenceName(w, field);
    for (int32_t j = w->hasRecnum == 1 ? 0 : 1; w->fields && j <= w->numFields; ++j) {
        if (j == field || (j > 0 && !w->fields[j].isIdentity) || SequenceName(w, j) != name) continue;
        const std::string text = "The sequence name of field " + Name(w->fields[field].fieldName) +
                                 " is too long: cut to the server's 63 bytes it is that of another sequence of the table";
        HostReportError(kHostErrorBadAttributeValue, text.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string IndexName(const CDriverFile* w, int32_t index) {
    // The suffix is kept whole: cut, the name could be the table's own.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_INDEX%02ld", static_cast<long>(index));
    const std::string cased = MatchTableNameCase(w, suffix);
    return CutUtf8(MatchTableNameCase(w, Name(w->tableName)), kServerNameBytes - cased.size()) + cased;
}

std::string MatchTableNameCase(const CDriverFile* w, const std::string& text) {
    const std::string table = Name(w->tableName);
    if (table == Utf8ToUpper(table.data(), table.size())) return Utf8ToUpper(text.data(), text.size());
    if (table == Utf8ToLower(table.data(), table.size())) return Utf8ToLower(text.data(), text.size());
    return text;
}

std::string SequenceName(const CDriverFile* w, int32_t field) {
    std::string base = Name(w->tableName);
    if (field > 0 && w->fields && field <= w->numFields) base += "_" + Name(w->fields[field].fieldName);
    // The record path's rule (58 bytes of base, the suffix, then the
    // server's own cut to 63): tables made earlier carry names made so, and
    // currval, setval and drop must find the sequence made here.
    base = CutUtf8(base, 58);
    // Cut again once cased, as the server would: a letter may grow.
    return CutUtf8(MatchTableNameCase(w, CutUtf8(base + kSequenceSuffix, kServerNameBytes)), kServerNameBytes);
}

bool ServerNamesFit(const CDriverFile* w, bool newTable) {
    const int32_t casing = LetterCasing(w);
    for (int32_t k = w->hasRecnum == 1 ? 0 : 1; w->fields && k <= w->numFields; ++k) {
        const CDriverField& f = w->fields[k];
        if (!HasColumn(f)) continue;
        const bool named = newTable || f.nativeField < 0 || HasChangeMark(f.changeMarks, "|-1") ||
                           HasChangeMark(f.changeMarks, "|1");
        if (named && !ServerNameFits(FieldName(w, k, casing), "column")) return false;
    }
    for (int32_t i = 0; w->indexes && i <= w->numIndexes; ++i) {
        const CDriverIndex& index = w->indexes[i];
        if (!newTable && !HasChangeMark(index.changeMarks, "|-1")) continue;
        const std::string name = index.nativeName && *index.nativeName ? index.nativeName : IndexName(w, i);
        if (!ServerNameFits(name, "index")) return false;
    }
    return true;
}

uint32_t ColumnTypeOid(const CDriverFile* w, int32_t field) {
    const CDriverField& f = w->fields[field];
    if (f.dataType == kDfOverlap) return kPgVarchar;
    return f.nativeDataType ? static_cast<uint32_t>(f.nativeDataType)
                            : PgTypeOidForDataFlex(static_cast<uint32_t>(f.dataType));
}

std::string ColumnType(const CDriverFile* w, int32_t field) {
    const CDriverField& f = w->fields[field];
    const uint32_t oid = ColumnTypeOid(w, field);
    int32_t n = f.fieldLength < 1 ? 1 : f.fieldLength;
    if (f.dataType == kDfOverlap) n *= 2;
    const int32_t s = f.dfScale >= 1 ? f.dfScale : 0;
    std::string type = PgTypeName(oid, nullptr);
    switch (PgTypeSizeClass(oid)) {
    case 0: return type;
    case 2: return type + "(" + std::to_string(n) + "," + std::to_string(s) + ")";
    default: return type + "(" + std::to_string(n) + ")";
    }
}

std::string QualifiedName(const CDriverFile* w) {
    const std::string table = QuoteSqlIdentifier(Name(w->tableName));
    return w->namespaceName[0] ? QuoteSqlIdentifier(w->namespaceName) + "." + table : table;
}

std::string ServerSchema(const CDriverFile* w) {
    if (w->dbms && w->tableDefinition) {
        const char* schema = w->dbms->GetTableSchemaName(w->tableDefinition);
        if (schema && *schema) return schema;
    }
    return w->namespaceName;
}

std::string ExistingTableName(const CDriverFile* w) {
    return w->dbms && w->tableDefinition
               ? QuoteSqlIdentifier(ServerSchema(w)) + "." + QuoteSqlIdentifier(Name(w->dbms->GetTableName(w->tableDefinition)))
               : QualifiedName(w);
}

bool KeepColumnSequences(CDriverFile* w, const std::string& q, const std::string& column,
                         std::vector<std::string>* out) {
    std::vector<std::string> keep;
    if (g_DriverSettings.m_ScriptingMode || !w->dbms) return true;
    if (!KeepSharedSequences(w->dbms, q, column, &keep)) {
        HostReportError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                        w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : nullptr);
        return false;
    }
    out->insert(out->end(), keep.begin(), keep.end());
    return true;
}

void DropSqlColumn(const std::string& q, const std::string& column, Announcements* notes,
                   std::vector<std::string>* out) {
    if (notes) Announce(notes, out->size(), "Dropping Column %s", column.c_str(), 0);
    out->push_back("ALTER TABLE " + q + " DROP COLUMN " + QuoteSqlIdentifier(column));
}

bool CreateSqlTable(WorkingStructure* w, int32_t flags, int32_t mode, Announcements* notes,
                           std::vector<std::string>* out) {
    (void)flags;  // index and inverse-key flags are read by the index DDL
    const int32_t casing = LetterCasing(w);
    const std::string q = QualifiedName(w);
    const int32_t start = w->hasRecnum == 1 ? 0 : 1;
    if (w->hasRecnum == 1 && w->fields) {
        CDriverField& recnum = w->fields[0];
        const std::string name = ApplyCasing(casing, Name(recnum.fieldName));
        std::free(recnum.fieldName);
        recnum.fieldName = strdup(name.c_str());
        recnum.nullable = 0;
        recnum.isIdentity = 1;
        recnum.dfScale = 0;
    }
    if (mode != 2) {
        // A table of that name goes first; the sequences it owns that
        // another table draws from stay.
        if (!KeepColumnSequences(w, q, "", out)) return false;
        out->push_back("DROP TABLE IF EXISTS " + q);
        // The sequences come first: the column defaults name them as
        // relations, which must be there.
        std::vector<std::string> owners;
        for (int32_t k = start; w->fields && k <= w->numFields; ++k) {
            const CDriverField& f = w->fields[k];
            if (!f.isIdentity || !HasColumn(f) || (k > 0 && f.fieldLength == 0 && !IsDateType(f.dataType))) continue;
            if (!OwnSequenceName(w, k)) return false;
            const std::string sequence = SchemaSequence(w->namespaceName, w, k);
            if (!SequenceIsFree(w, sequence, q)) return false;
            CreateColumnSequence(sequence, out);
            owners.push_back(OwnedBy(sequence, q, FieldName(w, k, casing)));
        }
        std::string create = "CREATE TABLE " + q + " (";
        bool first = true;
        for (int32_t k = start; w->fields && k <= w->numFields; ++k) {
            CDriverField& f = w->fields[k];
            if (k > 0 && f.fieldLength == 0 && f.dataType != kDfDate && f.dataType != kDfDateTime) {
                MakeSelfOverlap(w, k);
                continue;
            }
            if (!HasColumn(f)) continue;
            if (IsKeyOrRequired(f) && !f.isIdentity) {
                GiveEmptyDefault(f);
                f.nullable = 0;
            }
            create += first ? "" : ", ";
            first = false;
            AppendColumnClause(w, k, casing, &create);
        }
        create += ")";
        const char* tablespace = w->tableTablespace[0] ? w->tableTablespace
                                                        : g_DriverSettings.m_DefaultTablespace.c_str();
        if (*tablespace) create += " TABLESPACE " + QuoteSqlIdentifier(tablespace);
        out->push_back(create);
        out->insert(out->end(), owners.begin(), owners.end());
    }
    if (mode == 1) {
        // The ".int" of the table names the inverse-key companions its
        // indexes will read: they come with the table, so that it opens
        // (and takes its records) before the indexes are made.
        AppendNewInverseKeyColumns(w, q, out);
        return true;
    }
    Announce(notes, out->size(), "Creating new Indexes for Table %s", w->tableName, 1);
    // Every save and find by record number needs RECNUM to be a key.
    if (w->hasRecnum == 1 && w->fields) {
        const std::string recnum = QuoteSqlIdentifier(Name(w->fields[0].fieldName));
        if (w->primaryKey == 0)
            out->push_back("ALTER TABLE " + q + " ADD PRIMARY KEY (" + recnum + ")");
        else {
            Announce(notes, out->size(), "Creating Index %s", IndexName(w, 0).c_str(), 0);
            out->push_back("CREATE UNIQUE INDEX " + QuoteSqlIdentifier(IndexName(w, 0)) + " ON " + q + " (" + recnum + ")");
        }
    }
    CreateSqlIndexes(w, flags, q, false, notes, out);
    return true;
}

namespace {

// A new sequence for an identity column of a table that already has rows:
// it starts after the highest value the column holds, so that new rows do
// not take numbers that rows already carry.
void AppendSequence(const std::string& q, const std::string& sequence, const std::string& column, bool hasColumn,
                    std::vector<std::string>* out) {
    CreateColumnSequence(sequence, out);
    if (hasColumn)
        out->push_back("SELECT setval(" + QuoteSqlLiteral(sequence) + ", m) FROM (SELECT max(" + column + ")::bigint AS m FROM " + q +
                       ") x WHERE m >= 1");
}

bool IsPartialOverlap(const CDriverField& f) { return f.dataType == kDfOverlap && f.partialOverlap; }

// The text a covered field gives its overlap, as the record path builds it
// (text padded to its length, numbers as their digits).
bool OverlapPart(const CDriverFile* w, int32_t k, int32_t casing, std::string* part) {
    const CDriverField& f = w->fields[k];
    const std::string column = QuoteSqlIdentifier(FieldName(w, k, casing));
    switch (f.dataType) {
    case kDfAscii: {
        const std::string trimmed = "rtrim(coalesce(" + column + "::text, ''))";
        *part = "rpad(" + trimmed + ", greatest(length(" + trimmed + "), " + std::to_string(f.fieldLength) + "))";
        return true;
    }
    case kDfNumeric:
        *part = "coalesce(replace(trunc(abs(" + column + "), " + std::to_string(f.dfScale > 0 ? f.dfScale : 0) +
                ")::text, '.', ''), '0')";
        return true;
    case kDfDate:
    case kDfDateTime: return false;  // day numbers are the runtime's own
    default: *part = "''"; return true;
    }
}

// The value of partial overlap k computed from the columns it covers, cut
// at its start and end offsets as the record path cuts it.
bool OverlapValue(const CDriverFile* w, int32_t k, int32_t casing, std::string* value) {
    const CDriverField& o = w->fields[k];
    const int32_t s = o.startOverlap, e = o.endOverlap;
    if (s < 1 || e < s || e > w->numFields) return false;
    std::string text;
    for (int32_t j = s; j <= e; ++j) {
        std::string part = "''";
        if (j != k && w->fields[j].dataType != kDfOverlap && !OverlapPart(w, j, casing, &part)) return false;
        const std::string from = std::to_string(o.startOffSet >= 2 ? o.startOffSet : 1);
        if (s == e) {
            const int32_t keep = o.endOffSet - o.startOffSet + 1;
            part = o.endOffSet > 0 && keep >= 0 ? "substr(" + part + ", " + from + ", " + std::to_string(keep) + ")"
                                                : "substr(" + part + ", " + from + ")";
        } else if (j == s) {
            part = "substr(" + part + ", " + from + ")";
        } else if (j == e && o.endOffSet >= 1) {
            part = "left(" + part + ", " + std::to_string(o.endOffSet) + ")";
        }
        text += text.empty() ? part : " || " + part;
    }
    *value = "left(" + text + ", " + std::to_string(2 * (o.fieldLength < 1 ? 1 : o.fieldLength)) + ")";
    return true;
}

// The open record's field of the same name: at the same number first.
const CDriverField* OpenField(const CDriverFile* open, int32_t k, const char* name) {
    if (!open || !open->fields || !name) return nullptr;
    if (k <= open->numFields && open->fields[k].fieldName && std::strcmp(open->fields[k].fieldName, name) == 0)
        return &open->fields[k];
    for (int32_t j = 1; j <= open->numFields; ++j)
        if (open->fields[j].fieldName && std::strcmp(open->fields[j].fieldName, name) == 0) return &open->fields[j];
    return nullptr;
}

// The server type of an inverse-key column of field f.
std::string InverseKeyType(const CDriverFile* w, int32_t k) {
    const CDriverField& f = w->fields[k];
    switch (f.dataType) {
    case kDfNumeric:
    case kDfUnset:
        return "DECIMAL(" + std::to_string(f.fieldLength < 1 ? 1 : f.fieldLength) + "," +
               std::to_string(f.dfScale < 1 ? 0 : f.dfScale) + ")";
    case kDfDate:
    case kDfDateTime: return "DECIMAL(14,6)";
    default: {
        const uint32_t oid = f.dataType == kDfOverlap || !f.nativeDataType ? kPgVarchar
                                                                           : static_cast<uint32_t>(f.nativeDataType);
        const std::string type = PgTypeName(oid, nullptr);
        return PgTypeSizeClass(oid) == 0 ? type
                                         : type + "(" + std::to_string(f.fieldLength < 1 ? 1 : f.fieldLength) + ")";
    }
    }
}

// The default of an inverse-key column, from the value ComputeInverseKeyValues
// left in it: a number as it stands (the keys of numbers and dates are
// numbers), anything else as a string literal.
std::string InverseKeyDefault(const CDriverFile* w, int32_t k, const CInverseKeyColumn& column) {
    const std::string value = Name(column.value);
    std::string form;
    const int32_t type = w->fields[k].dataType;
    if ((IsNumericType(type) || IsDateType(type)) && CanonicalDecimal(value.c_str(), static_cast<int32_t>(value.size()), &form))
        return value;
    return Literal(value);
}

// The server function that computes an inverse-key column of kind from
// the field's column.
std::string InverseKeyValue(const CDriverFile* w, int32_t k, int32_t kind, const std::string& column) {
    const std::string& tools = g_DriverSettings.m_ToolsSchema.empty() ? g_DriverSettings.m_DefaultSchema
                                                                      : g_DriverSettings.m_ToolsSchema;
    const std::string prefix = (tools.empty() ? std::string() : QuoteSqlIdentifier(tools) + ".");
    switch (w->fields[k].dataType) {
    case kDfNumeric:
    case kDfUnset: return prefix + "\"FINVERSE_KEY_NUM\"(" + column + ")";
    case kDfDate:
    case kDfDateTime: return prefix + "\"FINVERSE_KEY_DATE\"(" + column + ")";
    default: return prefix + "\"FINVERSE_KEY_ASCII\"(" + column + ", " + std::to_string(kind) + ")";
    }
}

// Appends the clauses of the inverse-key columns of field k that follow its
// changes: renamed with the field, given the field's new type and
// recomputed, or added and filled when they are not on the server yet.
// Answers whether any needs the server's inverse-key functions; *failed
// when a column's name is too long for the server (4097 raised).
bool AppendInverseKeyColumnClauses(CDriverFile* w, int32_t k, int32_t flags, int32_t casing, const std::string& q,
                                   std::vector<std::string>* renames, std::vector<std::string>* adds,
                                   std::vector<std::string>* computes, bool* failed) {
    CDriverField& f = w->fields[k];
    if (f.inverseKeyField < 0 || !w->inverseKeyColumns) return false;
    const char* marks = f.changeMarks;
    const bool added = HasChangeMark(marks, "|-1") || HasChangeMark(marks, "|0");
    const bool retyped = HasChangeMark(marks, "|2") || HasChangeMark(marks, "|4");
    const std::string field = QuoteSqlIdentifier(FieldName(w, k, casing));
    bool needsFunctions = false;
    // The columns' defaults are the inverse keys of the field's default, so
    // that a row saved without the field gets keys that match its value.
    const bool defaultChanged = HasChangeMark(marks, "|5");
    if (f.defaultValue) ComputeInverseKeyValues(w, f.defaultValue, static_cast<int32_t>(std::strlen(f.defaultValue)), k, 0);
    const int32_t slots[3] = {f.inverseKeyC, f.inverseKeyD, f.inverseKeyB};
    for (int32_t kind = 0; kind < 3; ++kind) {
        const int32_t slot = slots[kind];
        if (slot < 0 || slot >= w->numInvKFields) continue;
        CInverseKeyColumn& column = w->inverseKeyColumns[slot];
        const bool onServer = column.nativeField >= 0 && w->dbms && w->tableDefinition;
        std::string name = Name(column.invkName);
        if (HasChangeMark(marks, "|1") || !onServer) {
            static const char* const kSuffixes[3] = {"_INVC", "_INVD", "_INVB"};
            name = ApplyCasing(casing, Name(f.fieldName) + ((flags & 0x40) ? "_INVERSE_KEY" : kSuffixes[kind]));
            if (!ServerNameFits(name, "inverse-key column")) {
                *failed = true;
                return false;
            }
        }
        const std::string quoted = QuoteSqlIdentifier(name);
        std::string defaultClause;
        if (f.defaultValue && (defaultChanged || added || !onServer))
            defaultClause = "ALTER COLUMN " + quoted + " SET DEFAULT " + InverseKeyDefault(w, k, column);
        else if (!f.defaultValue && defaultChanged && onServer)
            defaultClause = "ALTER COLUMN " + quoted + " DROP DEFAULT";
        if (onServer) {
            const std::string old = Name(w->dbms->GetFieldName(w->tableDefinition, column.nativeField));
            RenameSqlColumn(q, old, name, renames);
            if (!retyped && !added) {
                // Only the default changed: the column's values stay.
                if (!defaultClause.empty()) computes->push_back(defaultClause);
                continue;
            }
            computes->push_back("ALTER COLUMN " + quoted + " TYPE " + InverseKeyType(w, k) + " USING " +
                                InverseKeyValue(w, k, kind, field));
        } else {
            adds->push_back("ADD COLUMN " + quoted + " " + InverseKeyType(w, k));
            computes->push_back("ALTER COLUMN " + quoted + " TYPE " + InverseKeyType(w, k) + " USING " +
                                InverseKeyValue(w, k, kind, field));
        }
        if (!defaultClause.empty()) computes->push_back(defaultClause);
        char* copy = strdup(name.c_str());
        if (copy) {
            std::free(column.invkName);
            column.invkName = copy;
        }
        needsFunctions = true;
    }
    return needsFunctions;
}

// Rewrites the partial overlaps of every row from the columns they cover
// (each assignment "column = value"): one UPDATE of the whole table that
// runs with the rest of the edit. Nothing when none is listed.
void RewriteAllRows(const std::string& q, const std::vector<std::string>& assignments, std::vector<std::string>* out) {
    if (assignments.empty()) return;
    std::string statement = "UPDATE " + q + " SET ";
    for (size_t i = 0; i < assignments.size(); ++i) statement += (i ? ", " : "") + assignments[i];
    out->push_back(statement);
}


}  // namespace

bool AlterSqlTable(WorkingStructure* w, const CDriverFile* open, int32_t flags, Announcements* notes,
                          std::vector<std::string>* out) {
    std::vector<std::string> renames, fills, sequences, alters, owners, overlapFills, drops, inverseComputes;
    // Messages of the columns added (all in the one ALTER) and of the drops,
    // placed once the order of the statements is known.
    Announcements addNotes, dropNotes;
    bool needsFunctions = false;
    const int32_t casing = LetterCasing(w);
    const std::string schema = ServerSchema(w);
    const std::string q = ExistingTableName(w);
    const auto serverName = [&](const CDriverField& f) {
        return f.nativeField >= 0 && w->dbms && w->tableDefinition
                   ? Name(w->dbms->GetFieldName(w->tableDefinition, f.nativeField))
                   : std::string();
    };

    // RECNUM removal: the table's rows are then known by its primary index.
    if (open && open->hasRecnum == 1 && w->fields && HasChangeMark(w->fields[0].changeMarks, "|8")) {
        const int32_t p = w->primaryIndex;
        if (p < 1 || p > w->numIndexes || !w->indexes || w->indexes[p].numIndexSegments < 1) {
            ReportDriverError(kHostErrorServer,
                              "Recnum column cannot be removed. Primary Index has not been defined properly");
            return false;
        }
        const std::string recnum = serverName(w->fields[0]);
        if (!recnum.empty()) {
            // A sequence the column owns goes with it: one another table
            // draws from is parted from it first (an identity's refused).
            if (!KeepColumnSequences(w, q, recnum, &drops)) return false;
            // The column's own indexes and key go with it.
            DropSqlColumn(q, recnum, &dropNotes, &drops);
        }
        // Its sequence goes with it when this table alone is seen to draw
        // from it (a script asks nothing).
        const std::string sequence = SchemaSequence(schema, w, 0);
        const int32_t only =
            g_DriverSettings.m_ScriptingMode || !w->dbms ? 1 : SequenceOnlyFor(w->dbms, sequence, q);
        if (only < 0) {
            HostReportError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                            w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : nullptr);
            return false;
        }
        if (only > 0) drops.push_back("drop sequence if exists " + sequence);
    }

    for (int32_t k = 1; w->fields && k <= w->numFields; ++k) {
        CDriverField& f = w->fields[k];
        const char* marks = f.changeMarks;
        if (!marks[0]) continue;
        const std::string oldName = serverName(f);
        const bool onServer = !oldName.empty();
        const std::string name = FieldName(w, k, casing);
        const std::string quoted = QuoteSqlIdentifier(name);
        if (f.dataType == kDfOverlap && !f.partialOverlap && !HasChangeMark(marks, "|8")) continue;
        if (HasChangeMark(marks, "|8")) {
            if (!onServer) continue;
            // A sequence the column owns goes with it: one another table
            // draws from is parted from it first (an identity's refused).
            if (!KeepColumnSequences(w, q, oldName, &drops)) return false;
            DropSqlColumn(q, oldName, &dropNotes, &drops);
            continue;
        }
        bool failed = false;
        if (AppendInverseKeyColumnClauses(w, k, flags, casing, q, &renames, &alters, &inverseComputes, &failed))
            needsFunctions = true;
        if (failed) return false;
        if (HasChangeMark(marks, "|-1") || !onServer) {
            if (f.fieldLength == 0 && f.dataType != kDfDate && f.dataType != kDfDateTime) continue;
            if (!HasColumn(f)) continue;
            Announce(&addNotes, 0, "Adding new Column %s", name.c_str(), 0);
            if (IsPartialOverlap(f)) {
                // Filled from the fields it covers once every column is there.
                std::string value;
                if (!OverlapValue(w, k, casing, &value)) {
                    ReportDriverError(kHostErrorServer, "A partial overlap over a date field cannot be filled");
                    return false;
                }
                std::free(f.defaultValue);
                f.defaultValue = strdup(" ");
                f.nullable = 0;
                overlapFills.push_back(quoted + " = " + value);
            } else if (!f.nullable) {
                GiveEmptyDefault(f);
            }
            // The sequence must be there before ADD COLUMN numbers the rows.
            if (f.isIdentity) {
                const std::string sequence = SchemaSequence(schema, w, k);
                if (!OwnSequenceName(w, k) || !SequenceIsFree(w, sequence, q)) return false;
                AppendSequence(q, sequence, "", false, &sequences);
                owners.push_back(OwnedBy(sequence, q, name));
            }
            std::string add = "ADD COLUMN ";
            AppendColumnClause(w, k, casing, &add, schema.empty() ? nullptr : schema.c_str());
            alters.push_back(add);
            continue;
        }
        if (!HasColumn(f)) continue;
        if (HasChangeMark(marks, "|1")) RenameSqlColumn(q, oldName, name, &renames);
        const std::string column = "ALTER COLUMN " + quoted;
        if (HasChangeMark(marks, "|7")) {
            GiveEmptyDefault(f);
            if (f.defaultValue)
                fills.push_back("UPDATE " + q + " SET " + quoted + " = " + DefaultText(f) + " WHERE " + quoted +
                                " IS NULL");
        }
        if (IsPartialOverlap(f) && HasChangeMark(marks, "|4")) {
            const CDriverField* before = OpenField(open, k, f.fieldName);
            if (before && before->fieldLength != f.fieldLength) {
                if (f.fieldLength < before->fieldLength)
                    fills.push_back("UPDATE " + q + " SET " + quoted + " = LEFT(" + quoted + ", " +
                                    std::to_string(f.fieldLength) + ")");
                std::string value;
                if (OverlapValue(w, k, casing, &value)) overlapFills.push_back(quoted + " = " + value);
            }
        }
        if (HasChangeMark(marks, "|2") || HasChangeMark(marks, "|4")) {
            // USING lets the server convert what has no assignment cast
            // (text to numeric); values it cannot convert fail the edit.
            const std::string type = ColumnType(w, k);
            alters.push_back(column + " TYPE " + type + " USING " + quoted + "::" + type);
        }
        if (HasChangeMark(marks, "|3")) {
            if (f.isIdentity) {
                const std::string sequence = SchemaSequence(schema, w, k);
                if (!OwnSequenceName(w, k) || !SequenceIsFree(w, sequence, q)) return false;
                std::free(f.defaultValue);
                f.defaultValue = strdup(NextvalOf(sequence).c_str());
                AddDynamicKeyField(w, k);
                // A default the column still has may name the sequence,
                // which could not be made afresh under it.
                sequences.push_back("ALTER TABLE " + q + " " + column + " DROP DEFAULT");
                AppendSequence(q, sequence, quoted, true, &sequences);
                owners.push_back(OwnedBy(sequence, q, name));
                alters.push_back(column + " SET DEFAULT " + Name(f.defaultValue));
            } else {
                // Without an identity the column draws no numbers any more.
                alters.push_back(column + " DROP DEFAULT");
            }
        } else if (HasChangeMark(marks, "|5")) {
            if (f.defaultValue)
                alters.push_back(column + " SET DEFAULT " + DefaultText(f));
            else
                alters.push_back(column + " DROP DEFAULT");
        }
        if (HasChangeMark(marks, "|7"))
            alters.push_back(column + " SET NOT NULL");
        else if (HasChangeMark(marks, "|6"))
            alters.push_back(column + " DROP NOT NULL");
    }
    out->insert(out->end(), renames.begin(), renames.end());
    out->insert(out->end(), fills.begin(), fills.end());
    out->insert(out->end(), sequences.begin(), sequences.end());
    if (!alters.empty()) {
        AppendAnnouncements(notes, addNotes, out->size());
        std::string statement = "ALTER TABLE " + q + " ";
        for (size_t i = 0; i < alters.size(); ++i) statement += (i ? ", " : "") + alters[i];
        out->push_back(statement);
    }
    out->insert(out->end(), owners.begin(), owners.end());
    // Inverse keys are computed from the fields' columns as they now are.
    if (!inverseComputes.empty()) {
        if (needsFunctions && !g_DriverSettings.m_ScriptingMode && w->dbms && !w->dbms->InstallInverseKeyFunctions()) {
            HostReportError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                            w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : nullptr);
            return false;
        }
        std::string statement = "ALTER TABLE " + q + " ";
        for (size_t i = 0; i < inverseComputes.size(); ++i) statement += (i ? ", " : "") + inverseComputes[i];
        out->push_back(statement);
    }
    RewriteAllRows(q, overlapFills, out);
    AppendAnnouncements(notes, dropNotes, out->size());
    out->insert(out->end(), drops.begin(), drops.end());
    return true;
}

bool IndexStatementsOfOpenTable(WorkingStructure* w, int32_t flags, Announcements* notes,
                                std::vector<std::string>* out) {
    return CreateSqlIndexes(w, flags, ExistingTableName(w), true, notes, out);
}

namespace {

// Runs one statement of the edit on the login, traced as it goes.
bool ExecuteStructureStatement(CDBMS* dbms, const std::string& statement) {
    TraceLine(0, "Execute : ", statement.c_str());
    return dbms->ExecuteStatementCursor(statement.c_str(), -1, -1, nullptr, 19);
}

void RaiseServerError(CDBMS* dbms) {
    const int32_t code = dbms->m_HostError > 0 ? dbms->m_HostError : kHostErrorServer;
    HostReportError(code, dbms->m_ErrorText[0] ? dbms->m_ErrorText : "The structure change failed");
}

}  // namespace

bool RunStatements(WorkingStructure* w, const std::vector<std::string>& statements, const Announcements& notes,
                   ProgressCallback callback, const std::function<bool()>& beforeCommit,
                   const std::function<bool()>& beforeStatements, const StepBetween& between) {
    // The messages of statement i, in the order they were made.
    size_t next = 0;
    const auto announce = [&](size_t i) {
        for (; next < notes.size() && notes[next].before <= i; ++next)
            if (!Progress(callback, notes[next])) return false;
        return true;
    };
    if (g_DriverSettings.m_ScriptingMode) {
        // A cancel leaves the script as it was.
        if (!announce(statements.size())) return false;
        if (beforeCommit && !beforeCommit()) return false;
        for (const std::string& s : statements) g_DriverSettings.m_StructureScript += s + "\r\n";
        return true;
    }
    CDBMS* dbms = w->dbms;
    if (!dbms) {
        HostReportError(kHostErrorNoConnection, nullptr);
        return false;
    }
    if (!dbms->BeginTransaction()) {
        RaiseServerError(dbms);
        return false;
    }
    if (beforeStatements && !beforeStatements()) {
        dbms->RollbackTransaction();
        return false;
    }
    for (size_t i = 0; i <= statements.size(); ++i) {
        // The error of a cancel, a statement or the step before the commit
        // is raised before the rollback.
        bool done = !between.run || i != between.before || between.run();
        done = done && announce(i);
        if (done && i < statements.size()) {
            done = ExecuteStructureStatement(dbms, statements[i]);
            if (!done) RaiseServerError(dbms);
        } else if (done && beforeCommit) {
            done = beforeCommit();
        }
        if (done) continue;
        dbms->RollbackTransaction();
        return false;
    }
    if (dbms->CommitTransaction()) return true;
    RaiseServerError(dbms);
    return false;
}

}  // namespace restructure
