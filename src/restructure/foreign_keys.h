// A table's foreign keys changed in a structure edit: the statements their
// change marks ask for, run with the rest of the edit's end.
#pragma once
#include <string>
#include <vector>

struct CDriverFile;

namespace restructure {

// Appends the ALTER TABLE statements of the marked foreign-key rows of w's
// table: ADD CONSTRAINT for "|-1", DROP CONSTRAINT for "|8" on a key read
// from the server. False (error raised) when a row names no column.
bool AppendForeignKeyStatements(const CDriverFile* w, std::vector<std::string>* out);
// After the statements ran, or when the edit was given up: the marks are
// spent, and the list is read from the server again on next use.
void ForeignKeysApplied(CDriverFile* w);

}  // namespace restructure
