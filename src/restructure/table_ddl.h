// The DDL of a structure edit: the statements that create a new table from
// its working structure, or bring an existing table to its working
// structure by the change marks, and the runner that executes them in one
// transaction (or collects them for the program in scripting mode).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CDriverFile;

namespace restructure {

// The table-name case rule: text follows the table name when that is all
// upper or all lower case.
std::string MatchTableNameCase(const CDriverFile* w, const std::string& text);
// An SQL identifier: cut to the server's 63 bytes on a character boundary,
// in double quotes with embedded quotes doubled.
std::string QuoteIdentifier(const std::string& name);
// The one name of the sequence of an identity field (field 0: the table's
// RECNUM sequence), used by the column default, its creation and its drop.
std::string SequenceName(const CDriverFile* w, int32_t field);
// The server type of a field as written in DDL ("NUMERIC(18,0)").
std::string ColumnType(const CDriverFile* w, int32_t field);
// The table as DDL names it: "namespace"."table", or "table" alone.
std::string QualifiedName(const CDriverFile* w);

// The server name of DataFlex index number index of the table.
std::string IndexName(const CDriverFile* w, int32_t index);
// Statements that create the working structure w as a new table: the drop
// of a table of that name, CREATE TABLE, the sequences of its identity
// fields and its primary key. May change w as the creation rules say
// (field 0 of a RECNUM table, fields of length 0 become overlaps).
std::vector<std::string> CreateTableStatements(CDriverFile* w, int32_t flags);
// Statements that bring the open table to its working structure w, from
// the change marks of w's fields. open is the record as the table is now.
std::vector<std::string> AlterTableStatements(CDriverFile* w, const CDriverFile* open, int32_t flags);

// Runs the statements on w's login as one unit: in a transaction of its own,
// or inside a savepoint when the program has a transaction open. In
// scripting mode they go to the structure script instead. On a failure the
// server's error is raised, everything is rolled back and false answered.
bool RunStatements(CDriverFile* w, const std::vector<std::string>& statements);

}  // namespace restructure
