// A table's foreign keys read from the server's catalogue: one row per
// column pair, in key name and column order.
#include <strings.h>

#include <string>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/sql_relations.h"
#include "runtime/errors.h"

namespace {

// Straight from pg_constraint, so a key is seen whatever the role may
// write (information_schema hides keys of tables the role cannot change);
// the parent's schema is the parent table's own; each key's rows are its
// own, so two tables of a schema with keys of one name do not mix.
constexpr const char* kForeignKeyQuery =
    "select con.conname, k.ordinality, child.attname, pns.nspname, parent.relname, patt.attname, "
    "con.confdeltype, con.confupdtype "
    "from pg_constraint con "
    "join pg_class cl on cl.oid = con.conrelid "
    "join pg_namespace ns on ns.oid = cl.relnamespace "
    "join pg_class parent on parent.oid = con.confrelid "
    "join pg_namespace pns on pns.oid = parent.relnamespace "
    "cross join lateral unnest(con.conkey, con.confkey) with ordinality as k(childnum, parentnum, ordinality) "
    "join pg_attribute child on child.attrelid = con.conrelid and child.attnum = k.childnum "
    "join pg_attribute patt on patt.attrelid = con.confrelid and patt.attnum = k.parentnum "
    "where con.contype = 'f' and ns.nspname = $1 and cl.relname = $2 "
    "order by 1, 2";

// pg_constraint's rule letters.
int32_t RuleOf(const char* letter) {
    switch (letter && *letter ? *letter : 'a') {
    case 'c': return kOnDeleteCascade;
    case 'n': return kOnDeleteSetNull;
    case 'd': return kOnDeleteSetDefault;
    case 'r': return kOnDeleteRestrict;
    default: return kOnDeleteNoAction;
    }
}

}  // namespace

bool CPgSqlApi::LoadSqlRelations(CTableDefinition* table) {
    ClearErrorRecord();
    table->relations.clear();
    table->relationsLoaded = 1;  // a failed load is not repeated
    try {
        EnsureConnected();
        const char* values[2] = {table->schemaName, table->tableName};
        PgResultHolder result(PgExecParams(*m_CurrentState, kForeignKeyQuery, 2, nullptr, values, nullptr, nullptr, 0));
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            CWrapperStateGuard guard(m_Connection);
            m_Connection.m_State = m_CurrentState;
            m_Connection.ThrowServerError(result.release());
        }
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            const auto text = [&](int column) { return std::string(PQgetvalue(result.get(), row, column)); };
            CSqlRelation relation;
            relation.m_Name = text(0);
            relation.m_Ordinality = std::stoi(text(1));
            relation.m_ChildField = -1;
            const std::string child = text(2);
            for (int32_t i = 0; i < table->FieldDefinitionCount(); ++i)
                if (strcasecmp(table->fieldDefinitions[i]->fieldName, child.c_str()) == 0) {
                    relation.m_ChildField = i;
                    break;
                }
            relation.m_Schema = text(3);
            relation.m_ParentTable = text(4);
            relation.m_ParentColumn = text(5);
            relation.m_Status = 1;
            relation.m_DeleteRule = RuleOf(PQgetvalue(result.get(), row, 6));
            relation.m_UpdateRule = RuleOf(PQgetvalue(result.get(), row, 7));
            relation.m_Marks.clear();
            table->relations.push_back(relation);
        }
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool EnsureSqlRelations(CDBMS* dbms, CTableDefinition* table) {
    // Every login is a CPgSqlApi; anything else has no catalogue to read.
    auto* api = dynamic_cast<CPgSqlApi*>(dbms);
    if (!api || !table) return false;
    api->ClearErrorRecord();
    return table->relationsLoaded || api->LoadSqlRelations(table);
}

namespace {

CSqlRelation* RelationRow(CDBMS* dbms, CTableDefinition* table, int32_t row) {
    // A failed load leaves the rows read before it: those still answer.
    EnsureSqlRelations(dbms, table);
    if (!table || row < 0 || static_cast<size_t>(row) >= table->relations.size()) return nullptr;
    return &table->relations[static_cast<size_t>(row)];
}

}  // namespace

int32_t GetSqlRelationDeleteAction(CDBMS* dbms, CTableDefinition* table, int32_t row) {
    const CSqlRelation* relation = RelationRow(dbms, table, row);
    return relation ? relation->m_DeleteRule : 0;
}

const char* GetSqlRelationName(CDBMS* dbms, CTableDefinition* table, int32_t row) {
    const CSqlRelation* relation = RelationRow(dbms, table, row);
    return relation ? relation->m_Name.c_str() : nullptr;
}

int32_t GetSqlRelationStatus(CDBMS* dbms, CTableDefinition* table, int32_t row) {
    const CSqlRelation* relation = RelationRow(dbms, table, row);
    return relation ? relation->m_Status : -1;
}

bool SetSqlRelationText(CDBMS* dbms, CTableDefinition* table, int32_t row, const char* text) {
    CSqlRelation* relation = RelationRow(dbms, table, row);
    if (!relation) return false;
    relation->m_Marks = text ? text : "";
    return true;
}
