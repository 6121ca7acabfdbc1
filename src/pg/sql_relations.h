// A table's foreign-key rows for the layers above the access layer: read
// from the catalogue the first time anything asks for them.
#pragma once

class CDBMS;
class CTableDefinition;

// Clears the login's error record and loads the table's rows when they are
// not loaded yet. False when the load failed (the error is in the login's
// error record; the rows read before it stay, and the load is not repeated).
bool EnsureSqlRelations(CDBMS* dbms, CTableDefinition* table);
