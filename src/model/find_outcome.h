// What a find (or the re-read of the current record) reports of its outcome:
// the trace line of the found row or of none, and the error of a failed find.
//
// Error numbers raised when nothing is found: 41 for LT, LE and LAST, 25 for
// EQ, 42 for GE, GT and FIRST, nothing for REFRESH, PREVIOUS and NEXT; a
// server error recorded by the find is raised instead (4202, 4245, 25000).
#pragma once
#include <cstdint>

class CDBMS;
struct CDriverFile;

// The table's name as the find's trace lines show it: qualified by the
// login, else the file's own.
const char* TraceTableName(CDriverFile* file);
// The login holds an error of the last operation.
bool ErrorRecorded(const CDBMS* dbms);

// The "[NOT FOUND]" trace line of a find.
void TraceNotFound(CDriverFile* file);
// Raises the error of a find type that found nothing (41, 25 or 42, see
// above); false for a type without one.
bool RaiseFindTypeNotFound(int32_t findType);
// Raises the error of a failed find (see above) and traces it.
void ReportFindNotFound(CDriverFile* file, int32_t findType);
// The trace line of a found row; its RowID is the one kept in currentRowId
// (FillHostRowId), so that the line shows what the runtime gets.
void FetchNextRecord(CDriverFile* file);
