// The per-table SQL filter that finds append to their WHERE clause: either
// the program's own condition text or one built from the fields' override
// values.
#pragma once
#include <string>

struct CDriverFile;

// Makes text the table's filter: "and (" text ")" unless the text begins
// with "and " or "or " already; an empty or blank text switches the filter
// off. The program's text is used as given: it is the program's SQL.
void SetTableFilter(CDriverFile* file, const char* text);

// Builds the filter from the fields' override values: one condition
// " and "column" = value" per field that has one. Values are written as
// escaped literals (a numeric field's value bare only when it is a number).
void AddFilterFieldCondition(CDriverFile* file);

// The filter as a program should see it: without its outer parentheses and,
// with stripLeadingAnd, without the leading "and ".
std::string NormalizeFilterText(const CDriverFile* file, bool stripLeadingAnd);

// text without the parentheses that enclose all of it (quotes respected);
// an unbalanced text comes back unchanged.
std::string StripOuterParentheses(const char* text);

// True when text is a plain decimal number (sign, digits, one point).
bool IsNumericLiteral(const char* text);
