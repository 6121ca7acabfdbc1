// Static tables: a table kept whole in memory, found there by key.
//
// The first find on a static table reads every row into the table
// definition's staticRows (one value buffer per column, one slot per row) in
// the order of the index it uses. For each index a find uses, a list of key
// texts, one per row, is built once and kept in key order; finds search it
// by find type and copy the row found into the record buffer.
//
// Key texts compare byte by byte (unsigned, up to the terminating zero), and
// are built so that this order is the index's order: a numeric segment
// orders as a number (negative, decimal and exponent forms included), a date
// or date-time segment as a point in time, a text segment as its bytes
// (trailing blanks count as the column's type counts them; a text is lower
// than any text it is a prefix of), a case-insensitive segment without an
// upper-case companion column or over citext by its lower-cased text, NULL
// below every value, and a descending segment in reverse. Equal keys follow
// the table's NOT NULL unique key where the server orders them by it. Each
// segment's text is self-delimiting, so a longer value of one segment never
// runs into the next. Texts are thus in the byte order of the server's
// COLLATE "C", not of the database's collation.
#pragma once
#include <cstdint>
#include <string>

class CTableDefinition;
struct CDriverFile;

// The key text of the find in progress (one per thread).
extern thread_local std::string StaticSearchKey;

// The key text of static row `row` (0 or more), or of the record buffer
// (-1), for the index, into *out (emptied first).
void BuildKeyValueText(CDriverFile* file, int32_t index, int32_t findType, std::string* out, int32_t row);
// The key text of an index whose key fields are all empty: an LT find from
// it finds the last row.
void BuildLowKeyText(CDriverFile* file, int32_t index, std::string* out);


// Reads every row of the table into staticRows in the order of the index
// and sets staticRowCount: 0, or 65535 when the table has no rows or the
// first read failed.
uint16_t LoadStaticTable(CDriverFile* file, int32_t index);
// Builds the index's key list from the static rows: 0, or -1 when memory
// runs out (DataFlex error 10; the list stays unbuilt).
int32_t BuildStaticIndexKeys(CDriverFile* file, int32_t index);
// Searches the index's key list for StaticSearchKey: the static row, or -1.
// Sets the index's currentNode (none when nothing is found).
int32_t SearchStaticKeyList(CDriverFile* file, int32_t index, int32_t findType);
// 1 when the record buffer's key values of the index differ from those of
// static row `row`.
int32_t StaticKeyChanged(CDriverFile* file, int32_t index, int32_t row);
// Copies static row `row` into the record buffer.
void LoadStaticRow(CDriverFile* file, int32_t row);
// The find on a static table, for the key in StaticSearchKey: 0 when a row
// was found and loaded, 65535 (with DataFlex error 41, 25 or 42) when not.
uint16_t FindInStaticTable(CDriverFile* file, int32_t index, int32_t findType);

// The attribute kvx_table_static_mode: 1 keeps the table in memory, 0 ends
// it. 0, or the DataFlex error raised (4097 for another value, 4245 for a
// lost connection).
int32_t SetTableStaticMode(CDriverFile* file, int32_t value);
// Forgets the table definition's last find and its result set.
void ResetFindState(CTableDefinition* table);
// Releases the key lists of every index of the file.
void ReleaseStaticKeyLists(CDriverFile* file);
