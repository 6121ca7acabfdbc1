// Quoted SQL names of tables and record-number sequences.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CTableDefinition;

// "schema"."table", or "table" alone for servers without schemas, into out.
// A name that does not fit leaves out empty: a cut name would be another
// table's.
void WriteQualifiedName(char* out, size_t size, const char* schema, const char* table, bool withSchema);

// The quoted, schema-qualified name of the table's record-number sequence,
// also kept in its sequenceName: the sequence of its sequence column (the
// first column when it has none), named as ColumnSequenceName names it.
// Throws kind 3 code 34 for a table not loaded, 35 for one without columns.
std::string RecnumSequenceName(CTableDefinition& table);

// The quoted, schema-qualified name of the sequence that feeds the column at
// position: the table name, "_" and the column's name unless the column is
// named RECNUM (in any letter case), cut to 58 bytes, then "_dfseq"
// ("_DFSEQ" when the table name has an upper-case letter), the whole name
// within the server's 63 bytes, cut on a UTF-8 character. Kind 3 codes 34
// and 35 pass on from the column lookup.
std::string ColumnSequenceName(const CTableDefinition& table, int32_t column);
