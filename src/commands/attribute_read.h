// Reading attributes: what the runtime learns of an open file, its fields
// and indexes, and of the server and the driver. Shared by the readers and
// setters of every attribute family.
#pragma once
#include <cstdint>
#include <string>

struct CDriverFile;
struct CDriverIndex;
struct CSqlRelation;

// An id no handler serves: error 4285 when the runtime asks to hear of
// them (DF_REPORT_UNSUPPORTED_ATTRIBUTES 1), and a warning line either way.
void ReportUnsupportedAttribute(int32_t id, bool isSet);
// Raises a DataFlex error through the runtime.
void ReportHostError(int32_t code, const char* text);
// The tablespace of an index with a server index, taken from the table
// definition once and kept in the index.
std::string IndexTablespace(CDriverFile* file, CDriverIndex& index);
// Foreign-key row item (from 1) of the file's table, the rows read from the
// server first when they are not yet; none past the end, below 1 or without
// a table definition.
CSqlRelation* SqlRelationRow(CDriverFile* file, int32_t item);
// The number of the table's foreign-key rows, read first as above.
int32_t SqlRelationCount(CDriverFile* file);
