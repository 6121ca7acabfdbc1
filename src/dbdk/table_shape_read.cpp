/*
 * Opens the named table on the login's connection just long enough to copy its catalogue shape,
 * then closes it.
 */
#include "dbdk/table_shape_read.h"

#include "model/dbms.h"
#include "model/table_definition.h"

int32_t ServerTableShape(CDBMS* dbms, const std::string& schema, const std::string& table, std::string* shape) {
    if (!dbms || table.empty()) return -1;
    dbms->ClearErrorRecord();
    // Clearing at 383 lets a false answer with no recorded error count as absent.
    if (!dbms->TableExists(schema.c_str(), table.c_str())) return dbms->m_ErrorCode != 0 || dbms->m_ErrorText[0] ? -1 : 0;
    const int32_t number = dbms->OpenTable(schema.c_str(), table.c_str());
    CTableDefinition* read = number >= 0 ? dbms->FindOpenTable(number) : nullptr;
    if (!read) return -1;
    *shape = read->catalogueShape;
    dbms->CloseTable(read);
    return 1;
}
