// Whole-table operations that other code of the access layer asks about.
#pragma once

class CPgSqlApi;
class CTableDefinition;

// Whether the table carries the triggers of trigger-based replication
// (Slony-I), which refuse TRUNCATE. Asked of the server once per table
// definition; the answer is kept in its slonyTriggers.
bool LookForSlony(CPgSqlApi& api, CTableDefinition& table);
