// Whether a result's columns are the table's columns as the driver holds
// them: the row description every result carries (type and modifier)
// tells, at no cost, that another program widened or retyped a column, made
// the table again or gave its names to other columns since the definition
// was read.
#pragma once
#include <string>

#include <libpq-fe.h>

#include <cstdint>

class CColumnDefinition;
class CTableDefinition;
struct CConnectionState;

// The length the catalogue reader gives a column of no declared length.
constexpr uint32_t kUnboundedTextLength = 16384;

// Empty where the result's column is the held column; else a text that
// names what the server has now.
std::string ColumnChange(const CColumnDefinition& column, const PGresult* result, int resultColumn);

// Whether a value of a column whose type another program changed reads
// into the held column's field as the server holds it: a text no longer
// than the field, a number of no more digits than the field has before and
// after its point (a whole one for an integer field). A value of any other
// kind, or one the field would cut, round or not read as a number, is not.
bool HeldWhole(const CColumnDefinition& column, Oid serverType, const char* value, int length);

// Whether the columns a result has under the definition's names are still
// the table's columns the definition read under them, in its order: false
// where another program gave a column's name to another one. The server is
// asked the table's column names (at most once a moment for each table and
// connection, and again where the names known disagree with the result).
bool HeldInTableOrder(CConnectionState& state, const CTableDefinition& table, const PGresult* result,
                      int selected);
