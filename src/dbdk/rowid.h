// The RowID of a record: the key of the file's primary index as one text.
// Each key field's text as the runtime reads it (dates in its format,
// numbers as decimal text), blank-padded to the field's buffer length, an
// empty number as "0"; the parts follow each other without separator. In a
// table without RECNUM whose primary index has more than one key field,
// field 0 reads and writes this text too.
#pragma once
#include <cstdint>

struct CDriverFile;

// The length of the RowID text of the file's key: the buffer lengths of
// the primary index's key fields added up.
int32_t RowIdTextLength(const CDriverFile* file);

// Writes the RowID text of the record buffer to out (limit + 1 bytes),
// cut at limit bytes, and closes it with a zero. Answers its length.
int32_t ComposeRowId(CDriverFile* file, char* out, int32_t limit);

// Puts the parts of a RowID text into the primary index's key fields
// (trailing blanks cut); key fields the text does not reach are cleared,
// and clearing a value changes a found record.
void SplitRowId(CDriverFile* file, const char* text, int32_t length);

// Keeps the RowID of the record the buffer holds in the file record
// (currentRowId), for the find that just loaded it. The whole key is kept,
// also beyond 5100 bytes; when memory runs out error 10 is raised and the
// file keeps no RowID.
void FillHostRowId(CDriverFile* file);
