// The DDL of a structure edit: the statements that create a new table from
// its working structure, or bring an existing table to its working
// structure by the change marks, and the runner that executes them in one
// transaction (or collects them for the program in scripting mode).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "model/working_structure.h"
#include "restructure/edit_progress.h"

struct CDriverFile;

namespace restructure {

// The table-name case rule: text follows the table name when that is all
// upper or all lower case.
std::string MatchTableNameCase(const CDriverFile* w, const std::string& text);
// The one name of the sequence of an identity field (field 0: the table's
// RECNUM sequence), used by the column default, its creation and its drop.
std::string SequenceName(const CDriverFile* w, int32_t field);
// Whether the names of the new or renamed columns and of the new indexes
// (all of them for a new table) fit the server's 63 bytes once the End's
// letter casing is applied: the server would cut a longer one, which could
// then name another object. 4097 raised for the first that does not.
// Sequence names are cut to fit where they are made, the table's name is
// the End's to check before it takes the casing.
bool ServerNamesFit(const CDriverFile* w, bool newTable);
// The type OID of the column a field makes, and that type as written in
// DDL ("NUMERIC(18,0)").
uint32_t ColumnTypeOid(const CDriverFile* w, int32_t field);
std::string ColumnType(const CDriverFile* w, int32_t field);
// The table as DDL names it: "namespace"."table", or "table" alone.
std::string QualifiedName(const CDriverFile* w);
// The open table's schema as the server has it, else the namespace of w.
std::string ServerSchema(const CDriverFile* w);
// The open table as its statements name it: as the server stores it
// (QualifiedName for a table the server does not have yet).
std::string ExistingTableName(const CDriverFile* w);

// The server name of DataFlex index number index of the table.
std::string IndexName(const CDriverFile* w, int32_t index);
// The drop of server column column of table q, announced in notes (when
// given) as "Dropping Column %s".
void DropSqlColumn(const std::string& q, const std::string& column, Announcements* notes,
                   std::vector<std::string>* out);

// Appends to out the statements that keep the sequences column of table q
// (the whole table when column is empty) owns and another table draws
// from, to run before the drop; false, reported, when the question failed
// or an identity's sequence would go. A script asks nothing.
bool KeepColumnSequences(CDriverFile* w, const std::string& q, const std::string& column,
                         std::vector<std::string>* out);

// Statements that create the working structure w as a new table: the drop
// of a table of that name, CREATE TABLE, the sequences of its identity
// fields and its keys. mode 1 leaves the indexes out, mode 2 makes only the
// indexes of a table made earlier. May change w as the creation rules say
// (field 0 of a RECNUM table, fields of length 0 become overlaps). The
// steps' messages go to notes.
bool CreateSqlTable(WorkingStructure* w, int32_t flags, int32_t mode, Announcements* notes,
                           std::vector<std::string>* out);
// Statements that bring the open table to its working structure w, from
// the change marks of w's fields, in the order they must run: renames and
// fills, sequences, the ALTER of the columns, the computed fills of
// partial overlaps, then drops. open is the record as the table is now.
// The steps' messages go to notes. False (the error raised) for a change
// that cannot be made.
bool AlterSqlTable(WorkingStructure* w, const CDriverFile* open, int32_t flags, Announcements* notes,
                          std::vector<std::string>* out);
// The index statements of the open table's edit, after its columns and
// foreign keys: each new index dropped and created again; their messages
// go to notes. False (raised) when one would drop another table's index.
bool IndexStatementsOfOpenTable(WorkingStructure* w, int32_t flags, Announcements* notes,
                                std::vector<std::string>* out);

// A step of the run inside its transaction, before statement number
// before and that statement's messages.
struct StepBetween {
    size_t before = 0;
    std::function<bool()> run;
};

// Runs the statements on w's login as one unit, in a transaction of its own
// (the end of an edit is refused inside the program's transaction), each
// message of notes handed to callback as the run reaches its statement.
// beforeStatements (when given) runs first in the transaction, between
// (when given) where it says and beforeCommit (when given) after the last
// statement, before the commit: the false of any rolls everything back. In
// scripting mode the statements go to the structure script instead, once
// every message has been passed. On a failure or a cancel the error is raised, everything is
// rolled back and false answered.
bool RunStatements(WorkingStructure* w, const std::vector<std::string>& statements, const Announcements& notes,
                   ProgressCallback callback, const std::function<bool()>& beforeCommit = {},
                   const std::function<bool()>& beforeStatements = {}, const StepBetween& between = {});

}  // namespace restructure
