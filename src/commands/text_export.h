// Records of a file the runtime reaches (normally one of its own data files)
// as lines of text, with the columns, types, defaults and nullability of a
// table of this driver: a CSV line ready for the server's COPY, or a
// fixed-width line in the OEM code page. CALL_DRIVER 11 writes them into a
// file; the COPY road of a data copy asks for the CSV line in memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kvx/host_types.h"

struct CDriverField;

// Line end of the files written here; lines handed back in memory end with
// "\n" alone, as COPY's data stream wants them.
inline constexpr const char* kTextFileLineEnd = "\r\n";

// One CSV line of the source's current record: into line (followed by "\n")
// when line is given, else into out (followed by kTextFileLineEnd). Fields
// from 0 (withRecnum) or 1 to the source's last field; values by the type of
// the same field of sqlHandle's table. A 29 February of a year that is not a
// leap year is reported as "RECNUM n - Error 16" (trace, and the callback
// with kind 9 when there is one) and written as no date. False when the
// table is not open in this driver, the table lacks a field of the source,
// or the file cannot be written (each raised).
bool WriteRecordAsText(int32_t source, int32_t sqlHandle, FILE* out, bool withRecnum, ProgressCallback callback,
                       std::string* line);

// The server columns a CSV line of WriteRecordAsText fills, in line order
// (the same walk of fields and inverse-key companions), for the COPY that
// takes the lines. False as WriteRecordAsText.
bool CsvColumnNames(int32_t source, int32_t sqlHandle, bool withRecnum, std::vector<std::string>* names);

// One fixed-width line of the source's current record into out: values in
// the source's field lengths, separated by one blank, text in the OEM code
// page. False as WriteRecordAsText.
bool WriteRecordAsOemText(int32_t source, int32_t sqlHandle, FILE* out, bool withRecnum);

// The runtime's whole text of a field of the source (the buffer grows
// until the value fits). The view lives in a buffer of this thread and
// holds until the next call.
std::string_view RuntimeFieldTextView(int32_t source, int32_t field);
std::string RuntimeFieldText(int32_t source, int32_t field);
// A field's default that may be written as a value: a literal, none for a
// server expression (a sequence's nextval or CURRENT_DATE are the server's
// to compute at insert, never data).
const char* LiteralFieldDefault(const CDriverField& f);

// text without its trailing blanks (all blanks: empty).
std::string_view CutTrailing(std::string_view text);
// Doubles every double quote of text.
void EscapeCsvQuotes(std::string& text);
