// The working copy of a structure edit and its change marks.
//
// A structure edit of an open table changes a copy of the table's record;
// the open record keeps pointing at it (workingStructure) until the edit
// ends or is aborted. Every change is recorded where it is made, as a
// change mark on the field, index or inverse-key column: a text of codes,
// each "|" and a number ("|-1" new, "|1" renamed, "|2" type, "|4" length,
// "|6" nullable, "|7" not null, "|8" deleted, ...).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct CDriverFile;

// The record a structure edit changes: the copy of an open table's record,
// or the record of a table being created. Its fields, indexes and
// inverse-key columns carry their ChangeMarks (member changeMarks).
using WorkingStructure = CDriverFile;

// The copy of an open record that a structure edit changes: own names,
// field, index and inverse-key arrays, zeroed value buffers, empty marks;
// the table definition and the login are shared. None when memory runs out
// (error 10 raised); nothing half made is left behind.
WorkingStructure* CopyForStructureEdit(const CDriverFile* open);

// A copy of an edit for its End to work on: as CopyForStructureEdit, and
// with the edit's marks, index tablespaces and queued statements, so that
// a failed End leaves the program's edit as it made it. None when memory
// runs out (error 10 raised).
WorkingStructure* CopyEditForEnd(const WorkingStructure* edit);

// True when marks hold code as a whole code ("|1" is not found in "|10").
bool HasChangeMark(const char* marks, const char* code);
// Appends code to the marks text of the given size; a text that would
// overflow keeps its codes (the marks are only a list of what changed, and
// a code already present says the same again).
void AppendChangeMark(char* marks, size_t size, const char* code);
template <size_t N>
void AppendChangeMark(char (&marks)[N], const char* code) {
    AppendChangeMark(marks, N, code);
}
// Appends code to the field and to each of its inverse-key columns.
void AppendFieldChangeMark(CDriverFile* file, int32_t field, const char* code);

// The table loses its RECNUM column: field 0 is marked deleted and the
// structure has no RECNUM any more (the end of the edit drops the column
// and its sequence, the primary index then identifies the rows).
void DropRecnumFromStructure(WorkingStructure* w);

// Letter casing of generated names: the table's, else the driver's, else
// the INI TableCasing (-1 for no table); 0 upper, 1 lower, else keep.
int32_t LetterCasing(const CDriverFile* file);
std::string ApplyCasing(int32_t casing, const std::string& name);
