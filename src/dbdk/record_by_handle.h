// Table-model operations the runtime names by file handle: the record is
// looked up afresh (a lazily opened file completed first), then the model
// does the work on it.
#pragma once
#include <cstdint>

struct CDriverFile;

// 1 when the field is part of the index's key. With useGivenRecord 0 the
// record is looked up afresh by its handle; no record answers 0.
int32_t IsFieldInIndex(CDriverFile* file, int32_t indexNumber, int32_t fieldNum, int32_t useGivenRecord);

// Attribute 1503 (kvx_column_default_sql_value_legacy) of a field: the
// record by its handle, then SetFieldLegacyDefault. 0, or the DataFlex
// error raised (4099, 4097, 4110).
int32_t SetColumnLegacyDefault(int32_t fileHandle, int32_t fieldNum, const char* text, int32_t flag);
