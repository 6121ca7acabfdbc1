// The key values a find seeds, checked against the types of their columns
// before the find runs.
#pragma once
#include <cstdint>

struct CDriverFile;

// A key value of the index that its column's type cannot take (a partial
// "b" on an enum index, "10" on an inet one): the server would refuse the
// find with its own text, and in a transaction the program's work with it.
// Raises a DataFlex error naming the field and the value (an EQ find finds
// nothing: 25) and answers true; the find must not run.
bool RefuseKeyValueOfNoColumnType(CDriverFile* file, int32_t index, int32_t findType);
