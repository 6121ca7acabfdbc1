// Which columns a find fetches, and the record buffers kept over a
// transaction.
//
// A program can leave fields out of fetching (driver command 7) and take
// them back; a find marks the columns of the index it uses as needed; a field
// whose column the last find did not fetch is fetched when the program
// touches it. The marks land in the file's neededColumns bitmap and in the
// table definition's select list.
//
// When a transaction starts every field of every open file is kept
// (SaveFieldBuffers); a rollback puts them back (RestoreFieldBuffers), so
// the record buffers show what they showed before the transaction.
#pragma once
#include <cstdint>

#include "model/driver_file.h"

class CTableDefinition;
struct CDriverFile;

// ---- fetch selection ----

// Marks field fieldPosition as left out of fetching (deselect 1) or fetched
// (0); an overlap passes the mark on to the fields it covers. A field whose
// value is missing from the buffer is fetched first. 1 when a mark changed.
int32_t SetFieldSelected(CDriverFile* file, int32_t fieldPosition, int32_t deselect);
// Driver command 7: "FALSE" leaves the field (every field for -1) out of
// fetching, any other text takes it back. Selecting every field switches the
// table's column-fetch cache on, any deselection switches it off. 1 when a
// mark changed.
int32_t SelectedFieldsToFecth(CDriverFile* file, int32_t fieldPosition, const char* text);
// Marks the columns the index's key needs (with the inverse-key column that
// serves each segment, and RECNUM) and selects their fields again; a change
// resets the file's cursors.
void SelectKeyFields(CDriverFile* file, int32_t index);

// The table's column-fetch cache on or off (off also empties the select
// list and marks it for rebuilding).
void EnableTableIcf(CTableDefinition* table);
void DisableTableIcf(CTableDefinition* table);

// ---- transaction buffers ----

// Keeps value, length, state, change and NULL marks and a copy of the
// large-object staging buffer of every field, and the record state: 0, or
// -1 after DataFlex error 10 (the fields not reached keep no copy, so a
// rollback leaves them alone).
int32_t SaveFieldBuffers(CDriverFile* file);
// Puts back what SaveFieldBuffers kept. The copies stay for a later
// rollback; fields without a copy are left as they are.
void RestoreFieldBuffers(CDriverFile* file);
// Frees what SaveFieldBuffers kept (a save's own transaction is over).
void DropFieldBufferCopies(CDriverFile* file);

// ---- shared by the fetch selection and the static tables ----

// The fetch is the column-fetch cache's business: it is on for the table, it
// has a last find, and the buffer holds a row that a find loaded.
bool FetchLeftToCache(const CDriverFile* file);
// The column's bit in fetchedColumns (0 outside it or without it). Inline
// with the next: every field put and read tests or sets a bit.
inline bool ColumnWasFetched(const CDriverFile* file, int32_t column) {
    const ByteBlock& bits = file->fetchedColumns;
    if (!bits.bytes || column < 0 || static_cast<uint32_t>(column / 8) >= bits.length) return false;
    return (bits.bytes[column / 8] >> (column % 8)) & 1;
}
// Sets the column's bit in neededColumns when the bitmap reaches it.
inline void SetNeededColumn(CDriverFile* file, int32_t column) {
    ByteBlock& bits = file->neededColumns;
    if (!bits.bytes || column < 0 || static_cast<uint32_t>(column / 8) >= bits.length) return;
    bits.bytes[column / 8] = static_cast<uint8_t>(bits.bytes[column / 8] | (1u << (column % 8)));
}
// Empties the table definition's select list and marks it for rebuilding,
// unless it is marked already.
void MarkSelectListForRebuild(CTableDefinition* table);
