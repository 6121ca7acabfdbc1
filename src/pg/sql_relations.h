// A table's foreign-key rows for the layers above the access layer: read
// from the catalogue the first time anything asks for them.
#pragma once

#include <cstdint>

class CDBMS;
class CTableDefinition;

// Clears the login's error record and loads the table's rows when they are
// not loaded yet. False when the load failed (the error is in the login's
// error record; the rows read before it stay, and the load is not repeated).
bool EnsureSqlRelations(CDBMS* dbms, CTableDefinition* table);

// The accessors of one row (0-based) of the relation attributes; each loads
// the rows first as EnsureSqlRelations does.
// The row's ON DELETE rule; 0 for a row past the end.
int32_t GetSqlRelationDeleteAction(CDBMS* dbms, CTableDefinition* table, int32_t row);
// The row's constraint name; none for a row past the end.
const char* GetSqlRelationName(CDBMS* dbms, CTableDefinition* table, int32_t row);
// 1 for a row read from the catalogue, 0 for one the program added; -1
// for a row past the end.
int32_t GetSqlRelationStatus(CDBMS* dbms, CTableDefinition* table, int32_t row);
// Sets the row's change marks; false for a row past the end.
bool SetSqlRelationText(CDBMS* dbms, CTableDefinition* table, int32_t row, const char* text);
