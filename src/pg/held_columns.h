// Whether a result's columns are the table's columns as the driver holds
// them: the row description every result carries (type and modifier)
// tells, at no cost, that another program widened or retyped a column, made
// the table again or gave its names to other columns since the definition
// was read.
#pragma once
#include <string>

#include <libpq-fe.h>

class CColumnDefinition;

// Empty where the result's column is the held column; else a text that
// names what the server has now.
std::string ColumnChange(const CColumnDefinition& column, const PGresult* result, int resultColumn);
