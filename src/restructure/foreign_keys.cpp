/*
 * Turns the change marks on a table's loaded foreign-key rows into ALTER TABLE statements, and
 * spends those marks afterwards. Adjacent rows with the same constraint name form one key. The
 * key's first row supplies the marks, rules, parent schema and parent table, while each row adds
 * one child column and one parent column in order. ForeignKeysApplied clears every mark and the
 * loaded flag, so a later AppendForeignKeyStatements call appends nothing until the list is loaded
 * again.
 */
#include "restructure/foreign_keys.h"

#include "model/driver_file.h"
#include "model/table_definition.h"
#include "restructure/table_ddl.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/sql_text.h"

namespace restructure {

namespace {

// Any rule value without its own case, including the no-action constant, gives "NO ACTION", so
// every key yields a valid clause.
const char* RuleText(int32_t rule) {
    switch (rule) {
    case kOnDeleteCascade: return "CASCADE";
    case kOnDeleteSetNull: return "SET NULL";
    case kOnDeleteSetDefault: return "SET DEFAULT";
    case kOnDeleteRestrict: return "RESTRICT";
    default: return "NO ACTION";
    }
}

// Rows i.. that share row i's name (compared exactly): one key.
size_t KeyEnd(const std::vector<CSqlRelation>& rows, size_t i) {
    // Only a consecutive run counts, so the list must keep a key's rows together. Example: names
    // A, A, B starting at i = 0 give end 2, and a later A would start a separate key.
    size_t end = i + 1;
    while (end < rows.size() && rows[end].m_Name == rows[i].m_Name) ++end;
    return end;
}

}  // namespace

bool AppendForeignKeyStatements(const CDriverFile* w, std::vector<std::string>* out) {
    CTableDefinition* table = w->tableDefinition;
    // Rows are marked only through the relation attributes, which load the
    // list first: an unloaded list has nothing to apply.
    if (!table || !table->relationsLoaded) return true;
    const std::vector<CSqlRelation>& rows = table->relations;
    const std::string q = QuoteSqlIdentifier(table->schemaName) + "." + QuoteSqlIdentifier(table->tableName);
    for (size_t i = 0; i < rows.size();) {
        const CSqlRelation& first = rows[i];
        const size_t end = KeyEnd(rows, i);
        // The first row's mark decides for the whole key; marks on its other rows are not read.
        if (first.m_Marks == "|-1") {
            std::string columns, parents;
            for (size_t k = i; k < end; ++k) {
                const int32_t field = rows[k].m_ChildField;
                // On a bad field this returns false, but any statements already appended for
                // earlier keys stay in out.
                if (field < 0 || field >= table->FieldDefinitionCount()) {
                    HostReportError(kHostErrorServer, DBMSErrorTexts[35]);
                    return false;
                }
                // The separator goes before every row but the first, so child fields 3 and 5 with
                // parents "id" and "code" give two matching two-name lists.
                columns += (k > i ? ", " : "") + QuoteSqlIdentifier(table->fieldDefinitions[field]->fieldName);
                parents += (k > i ? ", " : "") + QuoteSqlIdentifier(rows[k].m_ParentColumn);
            }
            std::string statement = "ALTER TABLE " + q + " ADD CONSTRAINT " + QuoteSqlIdentifier(first.m_Name) +
                                    " FOREIGN KEY (" + columns + ") REFERENCES " + QuoteSqlIdentifier(first.m_Schema) +
                                    "." + QuoteSqlIdentifier(first.m_ParentTable) + " (" + parents + ") ON DELETE " +
                                    RuleText(first.m_DeleteRule);
            // The ON UPDATE clause is written only for a rule other than no action, which is
            // already the server's behaviour when the clause is left out.
            if (first.m_UpdateRule != kOnDeleteNoAction)
                statement += std::string(" ON UPDATE ") + RuleText(first.m_UpdateRule);
            out->push_back(statement);
        } else if (first.m_Marks == "|8" && first.m_Status == 1) {
            // A "|8" key whose status is not 1 produces no statement.
            out->push_back("ALTER TABLE " + q + " DROP CONSTRAINT " + QuoteSqlIdentifier(first.m_Name));
        }
        // Jumps past all rows of this key, so each key yields at most one statement.
        i = end;
    }
    return true;
}

void ForeignKeysApplied(CDriverFile* w) {
    CTableDefinition* table = w->tableDefinition;
    if (!table) return;
    // Marks are cleared on every row, including rows whose statements were never built.
    for (CSqlRelation& row : table->relations) row.m_Marks.clear();
    table->relationsLoaded = 0;
}

}  // namespace restructure
