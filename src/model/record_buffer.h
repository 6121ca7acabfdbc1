// The record buffer's own work, shared by the entry points, the fetch
// selection, the transaction buffers and the static tables: bringing the
// found row's values into the record buffer (one column from the row buffer
// or the current result set, a re-read of the current row by its primary
// key when a needed column was not fetched, every fetched field at once),
// and taking a find's key from it.
#pragma once
#include "model/dbms.h"  // EnsureLoginConnection
#include <cstddef>
#include <cstdint>
#include <string>

class CDBMS;
class CTableDefinition;
struct CDriverFile;
struct CDriverField;

// Where RetrieveColumnValue takes a column from.
enum ColumnSource : int32_t {
    kFromResultSet = 0,  // the current row of the current result set (the field's result column)
    kFromRowBuffer = 1,  // the table's row buffer (the field's server column)
};

// Copies the field's column into the field; a NULL, empty or missing column
// empties it (valueState 0). With first set and source 0, the table's own
// result set becomes the login's current one.
void RetrieveColumnValue(CDriverFile* file, int32_t fieldNum, int32_t source, bool first);

// Stores a server text into the field as its value: dates reordered into
// the server date format (the empty date becomes the empty value), bytea
// decoded from its escape (or hex) form, everything cut to the field's
// buffer. Sets valueState 1, notNull for a non-empty value, changed 0.
void StoreServerValueInField(CDBMS* dbms, CDriverField& field, const char* text, int32_t length, int32_t typeOid);

// Re-reads the current record on the primary index with the columns the
// field needs (all of them with force, or for a text or binary field): 0
// read, 0xFFFF not found (a server error raised), 4245 connection lost.
uint16_t RefreshRecordBuffer(CDriverFile* file, int32_t fieldNum, bool force, bool countInIcf);
// The same, keeping the key fields as they are: 0, 65535 or 4245.
int32_t RefreshRecordBufferByRowId(CDriverFile* file, int32_t fieldNum);

// Copies every field still waiting in the row buffer (valueState 2 or 3)
// whose column the last find fetched.
void LoadFetchedFields(CDriverFile* file);

// The column-fetch cache decides what the last find fetched: a field whose
// column is missing from fetchedColumns has to be re-read.
bool IcfInForce(const CDriverFile* file);
// Makes fetchedColumns the columns the cache chose for the last find, or
// empty (every column) when it chose none.
void TakeFetchedColumns(CDriverFile* file);
// The last find fetched exactly the columns the cache had recorded as
// referenced (true without a cache).
bool IcfFetchedAllReferenced(const CTableDefinition* table);

// length bytes of text cut to room, at a whole UTF-8 character when utf8.
size_t FittingTextLength(const char* text, size_t length, size_t room, bool utf8);

// ---- the key of a find ----

// Hands the key of the index, as the record buffer holds it, to the find
// statement's segment keys; emptyCount answers how many key fields held
// nothing (an empty text with a value after it is not counted: it is the
// key value NULL, '' and blanks share). Empty trailing segments of a GE or GT find without a current
// record take the lowest (or, for a descending inverse key, the highest)
// value, so the find starts at the first row of the leading segments.
void SeedFindKey(CDriverFile* file, int32_t index, int32_t findType, int32_t* emptyCount, int32_t flag);
// No key field of the index carries a value.
bool IsFindKeyEmpty(CDriverFile* file, int32_t index);
// While the select list is to be rebuilt: flags the columns every fetched
// field needs (with their inverse-key columns), clears the others.
void SelectIcfFindColumns(CDriverFile* file);
// The lowest (0001-01-01) or highest (2500-12-31) date in the server date
// format.
std::string DateBoundText(int32_t serverFormat, bool low);
// Copies the key fields of the index from the row buffer into the record.
void LoadIndexKeyFields(CDriverFile* file, int32_t index);
