// Removing fields and indexes of a table in a structure edit, and the
// statements such removals queue for the end of the edit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CDriverFile;

namespace restructure {

// Queues a statement in w's edit script: it runs first when the edit ends,
// in the end's transaction, and never when the edit is aborted.
bool QueueEditStatement(CDriverFile* w, const std::string& statement);
// The edit script's statements followed by statements.
std::vector<std::string> WithEditScript(const CDriverFile* w, std::vector<std::string> statements);

// Removes field from w's indexes and queues the drop of its server column
// and of its inverse-key columns. 0, or 0xFFFF (raised).
uint16_t RemoveFieldFromStructure(CDriverFile* w, int32_t handle, int32_t field);
// Takes field out of w's field array: the fields after it move down, with
// what names them by number (overlap ranges, inverse-key owners).
void TakeFieldOut(CDriverFile* w, int32_t field);
// The new fields of the edit of the open table, before its statements are
// made. A new field named as a column the table has beyond the fields its
// ".int" declared (an End that committed and died before placing its
// ".int" leaves such a column) becomes that column's field. A new field
// that could have no column (no length) is refused: its ".int" would
// declare a field the server does not have. False with the error raised.
bool SettleNewFields(CDriverFile* w, const CDriverFile* open);
// Queues the drop of inverse-key column position and takes it out of w's
// list. 0, or -1 (raised).
int32_t DropInverseKeyColumn(CDriverFile* w, int32_t position);

}  // namespace restructure
