// What a table's structure comes to for the driver, as one short text: the
// columns in their order (name, type, length, scale, nullability, computed)
// and the server indexes (name, uniqueness, key columns), as the catalogue
// reader gave them. Two reads of a table that nobody changed in between
// give the same text; any change of a column or an index gives another.
#pragma once
#include <string>

class CTableDefinition;

std::string TableShape(const CTableDefinition& table);
