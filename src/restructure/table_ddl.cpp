#include "restructure/table_ddl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/type_mapping.h"
#include "model/working_structure.h"
#include "restructure/index_ddl.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace restructure {

namespace {

// PostgreSQL keeps the first 63 bytes of an identifier.
constexpr size_t kIdentifierBytes = 63;
constexpr const char* kSequenceSuffix = "_DFSEQ";

// The longest start of text within bytes, not splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string Name(const char* text) { return text ? text : ""; }

std::string Literal(const std::string& text) {
    char* escaped = EscapeSqlLiteral(text.c_str(), 1);
    std::string out = escaped ? escaped : "''";
    std::free(escaped);
    return out;
}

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

std::string NextvalDefault(const CDriverFile* w, int32_t field) {
    std::string name = QuoteIdentifier(SequenceName(w, field));
    if (w->namespaceName[0]) name = QuoteIdentifier(w->namespaceName) + "." + name;
    return "nextval('" + name + "'::text)";
}

std::string QualifiedSequence(const CDriverFile* w, int32_t field) {
    std::string name = QuoteIdentifier(SequenceName(w, field));
    return w->namespaceName[0] ? QuoteIdentifier(w->namespaceName) + "." + name : name;
}

// The column clause of a new column: name, type, default, nullability.
std::string NewColumnClause(CDriverFile* w, int32_t k, int32_t casing) {
    CDriverField& f = w->fields[k];
    std::string clause = QuoteIdentifier(FieldName(w, k, casing)) + " " + ColumnType(w, k);
    if (f.isIdentity) {
        clause += " DEFAULT " + NextvalDefault(w, k);
    } else if (f.defaultValue) {
        clause += " DEFAULT " + DefaultText(f);
    }
    clause += f.nullable ? " NULL" : " NOT NULL";
    return clause;
}

void GiveEmptyDefault(CDriverField& f) {
    if (f.defaultValue) return;
    if (const char* empty = EmptyDefaultOfType(f.dataType)) f.defaultValue = strdup(empty);
}

bool IsKeyOrRequired(const CDriverField& f) { return f.fieldIndex > 0 || !f.nullable || f.isIdentity; }

}  // namespace

std::string IndexName(const CDriverFile* w, int32_t index) {
    // The suffix is kept whole: cut, the name could be the table's own.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_INDEX%02ld", static_cast<long>(index));
    return MatchTableNameCase(w, CutUtf8(Name(w->tableName), kIdentifierBytes - std::strlen(suffix)) + suffix);
}

std::string MatchTableNameCase(const CDriverFile* w, const std::string& text) {
    const std::string table = Name(w->tableName);
    if (table == Utf8ToUpper(table.data(), table.size())) return Utf8ToUpper(text.data(), text.size());
    if (table == Utf8ToLower(table.data(), table.size())) return Utf8ToLower(text.data(), text.size());
    return text;
}

std::string QuoteIdentifier(const std::string& name) {
    const std::string cut = CutUtf8(name, kIdentifierBytes);
    std::string out = "\"";
    for (char c : cut) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string SequenceName(const CDriverFile* w, int32_t field) {
    std::string base = Name(w->tableName);
    if (field > 0 && w->fields && field <= w->numFields) base += "_" + Name(w->fields[field].fieldName);
    // The record path's rule (58 bytes of base, the suffix, then the
    // server's own cut to 63): tables made earlier carry names made so, and
    // currval, setval and drop must find the sequence made here.
    base = CutUtf8(base, 58);
    return MatchTableNameCase(w, CutUtf8(base + kSequenceSuffix, kIdentifierBytes));
}

std::string ColumnType(const CDriverFile* w, int32_t field) {
    const CDriverField& f = w->fields[field];
    uint32_t oid = f.nativeDataType ? static_cast<uint32_t>(f.nativeDataType)
                                    : PgTypeOidForDataFlex(static_cast<uint32_t>(f.dataType));
    int32_t n = f.fieldLength < 1 ? 1 : f.fieldLength;
    if (f.dataType == kDfOverlap) {
        oid = kPgVarchar;
        n *= 2;
    }
    const int32_t s = f.dfScale >= 1 ? f.dfScale : 0;
    std::string type = PgTypeName(oid, nullptr);
    switch (PgTypeSizeClass(oid)) {
    case 0: return type;
    case 2: return type + "(" + std::to_string(n) + "," + std::to_string(s) + ")";
    default: return type + "(" + std::to_string(n) + ")";
    }
}

std::string QualifiedName(const CDriverFile* w) {
    const std::string table = QuoteIdentifier(Name(w->tableName));
    return w->namespaceName[0] ? QuoteIdentifier(w->namespaceName) + "." + table : table;
}

std::vector<std::string> CreateTableStatements(CDriverFile* w, int32_t flags) {
    (void)flags;  // index and inverse-key flags are read by the index DDL
    std::vector<std::string> out;
    const int32_t casing = LetterCasing(w);
    const std::string q = QualifiedName(w);
    out.push_back("DROP TABLE IF EXISTS " + q);
    std::string create = "CREATE TABLE " + q + " (";
    bool first = true;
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
        create += NewColumnClause(w, k, casing);
    }
    create += ")";
    const char* tablespace = w->tableTablespace[0] ? w->tableTablespace
                                                    : g_DriverSettings.m_DefaultTablespace.c_str();
    if (*tablespace) create += " TABLESPACE " + QuoteIdentifier(tablespace);
    out.push_back(create);
    for (int32_t k = start; w->fields && k <= w->numFields; ++k) {
        if (!w->fields[k].isIdentity || !HasColumn(w->fields[k])) continue;
        out.push_back("drop sequence if exists " + QualifiedSequence(w, k));
        out.push_back("create sequence " + QualifiedSequence(w, k) + " increment 1 minvalue 1 cache 5");
    }
    // Every save and find by record number needs RECNUM to be a key.
    if (w->hasRecnum == 1 && w->fields) {
        const std::string recnum = QuoteIdentifier(Name(w->fields[0].fieldName));
        if (w->primaryKey == 0)
            out.push_back("ALTER TABLE " + q + " ADD PRIMARY KEY (" + recnum + ")");
        else
            out.push_back("CREATE UNIQUE INDEX " + QuoteIdentifier(IndexName(w, 0)) + " ON " + q + " (" + recnum + ")");
    }
    CreateSqlIndexes(w, flags, q, false, &out);
    return out;
}

std::vector<std::string> AlterTableStatements(CDriverFile* w, const CDriverFile* open, int32_t flags) {
    (void)flags;
    std::vector<std::string> renames, fills, alters, drops;
    const int32_t casing = LetterCasing(w);
    const std::string q = w->dbms && w->tableDefinition
                              ? QuoteIdentifier(Name(w->dbms->GetTableSchemaName(w->tableDefinition))) + "." +
                                    QuoteIdentifier(Name(w->dbms->GetTableName(w->tableDefinition)))
                              : QualifiedName(w);
    for (int32_t k = 1; w->fields && k <= w->numFields; ++k) {
        CDriverField& f = w->fields[k];
        const char* marks = f.changeMarks;
        if (!marks[0]) continue;
        const bool onServer = f.nativeField >= 0 && w->dbms && w->tableDefinition;
        const std::string oldName =
            onServer ? Name(w->dbms->GetFieldName(w->tableDefinition, f.nativeField)) : std::string();
        const std::string name = FieldName(w, k, casing);
        if (HasChangeMark(marks, "|8")) {
            if (onServer) drops.push_back("ALTER TABLE " + q + " DROP COLUMN " + QuoteIdentifier(oldName));
            continue;
        }
        if (HasChangeMark(marks, "|-1") || !onServer) {
            if (f.fieldLength == 0 && f.dataType != kDfDate && f.dataType != kDfDateTime) continue;
            if (!HasColumn(f)) continue;
            if (!f.nullable) GiveEmptyDefault(f);
            alters.push_back("ADD COLUMN " + NewColumnClause(w, k, casing));
            continue;
        }
        if (!HasColumn(f)) continue;
        if (HasChangeMark(marks, "|1") && oldName != name)
            renames.push_back("ALTER TABLE " + q + " RENAME COLUMN " + QuoteIdentifier(oldName) + " TO " +
                              QuoteIdentifier(name));
        const std::string column = "ALTER COLUMN " + QuoteIdentifier(name);
        if (HasChangeMark(marks, "|2") || HasChangeMark(marks, "|4")) {
            // USING lets the server convert what has no assignment cast
            // (text to numeric); values it cannot convert fail the edit.
            const std::string type = ColumnType(w, k);
            alters.push_back(column + " TYPE " + type + " USING " + QuoteIdentifier(name) + "::" + type);
        }
        if (HasChangeMark(marks, "|5")) {
            if (f.defaultValue)
                alters.push_back(column + " SET DEFAULT " + DefaultText(f));
            else
                alters.push_back(column + " DROP DEFAULT");
        }
        if (HasChangeMark(marks, "|7")) {
            GiveEmptyDefault(f);
            if (f.defaultValue)
                fills.push_back("UPDATE " + q + " SET " + QuoteIdentifier(name) + " = " + DefaultText(f) + " WHERE " +
                                QuoteIdentifier(name) + " IS NULL");
            alters.push_back(column + " SET NOT NULL");
        } else if (HasChangeMark(marks, "|6")) {
            alters.push_back(column + " DROP NOT NULL");
        }
    }
    (void)open;
    std::vector<std::string> out = renames;
    out.insert(out.end(), fills.begin(), fills.end());
    if (!alters.empty()) {
        std::string statement = "ALTER TABLE " + q + " ";
        for (size_t i = 0; i < alters.size(); ++i) statement += (i ? ", " : "") + alters[i];
        out.push_back(statement);
    }
    out.insert(out.end(), drops.begin(), drops.end());
    CreateSqlIndexes(w, flags, q, true, &out);
    return out;
}

namespace {

bool Execute(CDBMS* dbms, const std::string& statement) {
    TraceLine(0, "Execute : ", statement.c_str());
    return dbms->ExecuteStatementCursor(statement.c_str(), -1, -1, nullptr, 19);
}

void RaiseServerError(CDBMS* dbms) {
    const int32_t code = dbms->m_HostError > 0 ? dbms->m_HostError : kHostErrorServer;
    HostReportError(code, dbms->m_ErrorText[0] ? dbms->m_ErrorText : "The structure change failed");
}

}  // namespace

bool RunStatements(CDriverFile* w, const std::vector<std::string>& statements) {
    if (g_DriverSettings.m_ScriptingMode) {
        for (const std::string& s : statements) g_DriverSettings.m_StructureScript += s + "\r\n";
        return true;
    }
    CDBMS* dbms = w->dbms;
    if (!dbms) {
        HostReportError(kHostErrorNoConnection, nullptr);
        return false;
    }
    // Never commit a transaction the edit did not begin: inside the
    // program's transaction the edit is a savepoint of it.
    const bool ownTransaction = dbms->GetTransactionDepth() == 0;
    if (ownTransaction ? !dbms->BeginTransaction() : !Execute(dbms, "SAVEPOINT kvx_structure_edit")) {
        RaiseServerError(dbms);
        return false;
    }
    for (const std::string& s : statements) {
        if (Execute(dbms, s)) continue;
        RaiseServerError(dbms);
        if (ownTransaction)
            dbms->RollbackTransaction();
        else
            Execute(dbms, "ROLLBACK TO SAVEPOINT kvx_structure_edit");
        return false;
    }
    const bool done = ownTransaction ? dbms->CommitTransaction() : Execute(dbms, "RELEASE SAVEPOINT kvx_structure_edit");
    if (!done) RaiseServerError(dbms);
    return done;
}

}  // namespace restructure
