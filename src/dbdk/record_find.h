// The DataFlex find: a record by index and find type, with the key taken from
// the record buffer. The found row waits in the table's row buffer; the key
// fields reach the record buffer at once, the others when they are read.
//
// Error numbers raised when nothing is found: 41 for LT, LE and LAST, 25 for
// EQ, 42 for GE, GT and FIRST, nothing for REFRESH, PREVIOUS and NEXT; a
// server error recorded by the find is raised instead (4202, 4245, 25000).
#pragma once
#include <cstdint>

#include "model/find_outcome.h"
#include "model/record_buffer.h"

struct CDriverFile;

// The find of DBDK_RecordFind, DBDK_FileReread and the RowID find.
void FindRecord(int32_t handle, int32_t index, int32_t findType);

// The find on a table kept in memory: 0 found, 65535 not found, another
// value for a failure to load the table. raised tells whether the error of
// the outcome was raised already.
uint16_t FindStaticRecord(CDriverFile* file, int32_t index, int32_t findType, bool* raised = nullptr);

// Names of the find types as the trace writes them ("LT", "PREV" ...).
const char* FindTypeName(int32_t findType);
