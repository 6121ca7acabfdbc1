/*
 * Builds and checks the guard that holds an insert or update to the column shape its table
 * definition was read with. HeldColumnShape picks the shape, and an empty one means no guard is
 * added. AppendColumnShapeGuard and AppendColumnShapeParameter put the comparison and its value
 * into the statement. ColumnShapeStill and RefuseChangedColumns run after a change reached no row.
 */
#include "pg/column_shape.h"

#include <cstring>
#include <string>
#include <utility>

#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "model/td_retrieval.h"
#include "pg/connection_calls.h"
#include "pg/connection_state.h"
#include "pg/pg_result.h"
#include "runtime/sql_text.h"

std::string HeldColumnShape(const CConnectionState& state, const CTableDefinition& table) {
    std::string stamp, server;
    // A stamp taken from another server identity, as after a reconnect, yields no shape.
    if (!state.stampsKnown || !DefinitionHeldStamp(table, &stamp, &server) || server != state.serverIdentity)
        return std::string();
    const auto known = state.tableStamps.find(std::make_pair(std::string(table.schemaName), std::string(table.tableName)));
    // An empty kept stamp never matches, not even an empty held one.
    if (known == state.tableStamps.end() || known->second.stamp.empty() || known->second.stamp != stamp)
        return std::string();
    return known->second.columns;
}

void AppendColumnShapeGuard(CBuffer& buffer, const char* qualifiedName, int parameter) {
    buffer.AppendText(KVX_COLUMN_SHAPE_HEAD);
    // The table as the statement names it, read by the server as a name.
    buffer.AppendLiteral(qualifiedName, static_cast<uint32_t>(std::strlen(qualifiedName)));
    // The caller numbers the parameter: 5 gives "... = $5".
    buffer.AppendText("::pg_catalog.regclass" KVX_COLUMN_SHAPE_TAIL " = $");
    buffer.AppendText(std::to_string(parameter).c_str());
}

void AppendColumnShapeParameter(CFieldValueList& list, const std::string& shape) {
    CFieldValueBuffer entry;
    entry.typeOid = kPgText;
    entry.parameterIndex = -1;
    entry.selected = 1;
    entry.SetBytes(shape.data(), static_cast<uint32_t>(shape.size()));
    entry.isNull = 0;
    list.AppendFieldValue(std::move(entry));
}

bool ColumnShapeStill(CConnectionState& state, const char* qualifiedName, const std::string& shape) {
    const std::string question = "select " KVX_COLUMN_SHAPE("pg_catalog.to_regclass($1)") " = $2";
    const char* values[2] = {qualifiedName, shape.c_str()};
    PgResultHolder result(PgExecParams(state, question.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
    // A dropped table makes to_regclass null, so the comparison is null and the value is not "t":
    // the answer is false, the shape counts as changed.
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) return true;
    return std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0;
}

std::string RefuseChangedColumns(CConnectionState& state, const CTableDefinition& table) {
    // With the stamp gone, HeldColumnShape answers empty until a new stamp is asked.
    state.tableStamps.erase(std::make_pair(std::string(table.schemaName), std::string(table.tableName)));
    return "The table " + std::string(table.tableName) +
           " was changed by another program since this program opened it (its columns are not the ones it "
           "holds): close the table and open it again.";
}
