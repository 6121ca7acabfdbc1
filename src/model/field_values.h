// Values on their way between the runtime, the field buffers and the
// server: storing a value into a field, the values of its inverse-key
// columns, the value of an overlap field, and reading a column of the found
// record again. The field buffers hold every value as zero-terminated text
// in the form the server sends it. Packed decimal is model/bcd.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct CDriverFile;
struct CDriverField;

// Stores length bytes of text into field fieldNum of the file, with the
// checks of its type: 1 when the field changed (it is then marked changed
// unless the server computes it), 0 when it did not or the value was
// refused. Length 0 clears the field; a longer text than the field's buffer
// holds is cut to it (at a whole character for text). A number that does
// not fit the field or its column raises DataFlex error 11
// (ReportNumberNotHeld) and leaves the field as it was.
//
// Work buffers are per thread; the field itself must not be put from two
// threads at once.
int32_t PutFieldValue(CDriverFile* file, int32_t fieldNum, const char* text, int32_t length);

// Raises DataFlex error 11 for a number the field cannot take or give
// whole, after the trace line "NumberTooLargeError: <field> = <value>"; the
// error's text names the field: "<table>.<field>: <value> <why>".
void ReportNumberNotHeld(const CDriverFile* file, const CDriverField& field, const std::string& value,
                         const char* why);

// A number is never cut: a numeric field whose buffer holds fewer than
// length bytes grows to hold them (bufferLength grows with it), so that a
// server value longer than the column's declared size is kept whole.
// False only when memory runs out; other fields are left alone (true).
bool MakeRoomForNumber(CDriverField& field, size_t length);

// Fills the values of the inverse-key columns of field fieldPosition from
// length bytes of value, as the server's FINVERSE_KEY_* functions compute
// them for the same value: upper-cased text for a case-insensitive column,
// inverted text, negated number or negated day number for a descending one.
// emptyLow 1 (a GE or GT find seeded without a current record) makes an
// empty text the lowest descending key instead of the key of a blank.
// Elsewhere: FieldValueToSqlLiteral.
void ComputeInverseKeyValues(CDriverFile* file, const char* value, int32_t length, int32_t fieldPosition,
                             int32_t emptyLow);

// Rebuilds overlap field overlapPosition from the fields it covers; marks
// it changed when its value changes. Answers 0.
int32_t RebuildOverlapValue(CDriverFile* file, int32_t overlapPosition);

// Empties the field: no value, not NULL, its large-object buffer freed.
void ClearFieldValue(CDriverField& field);

// Reads the field's column of the found record again from the server into
// the field (and its inverse-key columns). A NULL or a failed read leaves
// the field empty and NULL, the error in the login's error record. 0.
int32_t LoadColumnValue(CDriverFile* file, int32_t fieldNum);

// ---- decimal texts ----

// The canonical form of a decimal text: "-" only for a number other than
// 0, the integer digits without leading zeros ("0" at least), and "." with
// the decimals without trailing zeros when there are any. Two texts are
// equal numbers exactly when their forms are equal. False (form empty) for
// a text that is no plain decimal number.
// Exponent forms of the server's floats ("1e-05", "-3.4028235e+38") are
// read as the plain decimals they stand for; NaN and infinities are no
// decimal numbers.
bool CanonicalDecimal(const char* text, int32_t length, std::string* form);

// Whether a decimal text is a value of a column of the type OID: int2,
// int4 and int8 as the server casts it (rounded to an integer half away
// from 0, within the type's range), float4 and float8 within the driver's
// bounds of +-999999 and +-999999999999999. Other types: true.
bool DecimalFitsColumnType(const char* text, int32_t length, int32_t typeOid);
