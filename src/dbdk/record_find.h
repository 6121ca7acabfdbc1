// The DataFlex find: a record by index and find type, with the key taken from
// the record buffer. The found row waits in the table's row buffer; the key
// fields reach the record buffer at once, the others when they are read.
//
// Error numbers raised when nothing is found: 41 for LT, LE and LAST, 25 for
// EQ, 42 for GE, GT and FIRST, nothing for REFRESH, PREVIOUS and NEXT; a
// server error recorded by the find is raised instead (4202, 4245, 25000).
#pragma once
#include <cstdint>

struct CDriverFile;

// The find of DBDK_RecordFind, DBDK_FileReread and the RowID find.
void FindRecord(int32_t handle, int32_t index, int32_t findType);

// Hands the key of the index, as the record buffer holds it, to the find
// statement's segment keys; emptyCount answers how many key fields held
// nothing. Empty trailing segments of a GE or GT find without a current
// record take the lowest (or, for a descending inverse key, the highest)
// value, so the find starts at the first row of the leading segments.
void SeedFindKey(CDriverFile* file, int32_t index, int32_t findType, int32_t* emptyCount, int32_t flag);
// No key field of the index carries a value.
bool IsFindKeyEmpty(CDriverFile* file, int32_t index);
// While the select list is to be rebuilt: flags the columns every fetched
// field needs (with their inverse-key columns), clears the others.
void SelectIcfFindColumns(CDriverFile* file);
// Copies the key fields of the index from the row buffer into the record.
void LoadIndexKeyFields(CDriverFile* file, int32_t index);

// The find on a table kept in memory: 0 found, 65535 not found, another
// value for a failure to load the table. raised tells whether the error of
// the outcome was raised already.
uint16_t FindStaticRecord(CDriverFile* file, int32_t index, int32_t findType, bool* raised = nullptr);

// Raises the error of a failed find (see above) and traces it.
void ReportFindNotFound(CDriverFile* file, int32_t findType);
// The trace line of a found row; its RowID is the one kept in currentRowId
// (FillHostRowId), so that the line shows what the runtime gets.
void FetchNextRecord(CDriverFile* file);

// Names of the find types as the trace writes them ("LT", "PREV" ...).
const char* FindTypeName(int32_t findType);
