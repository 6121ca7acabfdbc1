// DataFlex packed decimal (BCD): how the record bytes of numeric and date
// fields carry their numbers, and so how overlap fields carry the numbers
// and dates they cover.
//
// A number of precision p takes BcdByteCount(p) bytes, N = 2 x that many
// nibbles, two decimal digits a byte (tens x 16 + ones), most significant
// first. The first nibble is the sign: 0 for a negative number, 1 + the
// leading digit for a number of 0 or more; the digits (decimals padded to
// the field's scale, without sign and point) are right-aligned in the
// nibbles, leading positions 0. So a number of 0 or more holds up to N
// digits, a negative one up to N - 1. 12.34 at precision 14, scale 2 is
// 10 00 00 00 00 12 34; -12.34 is 00 00 00 00 00 12 34. A date is its day
// number at precision 6: 730500 is 83 05 00.
//
// An odd precision rounds up to whole bytes (numeric(9,2) takes 5 bytes), so
// every number of the column's precision packs and reads back unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

struct CDriverField;

// Precision of a date's day number in packed form.
constexpr int32_t kDateBcdPrecision = 6;

// Bytes a number of the precision takes in packed form (and in the record).
constexpr int32_t BcdByteCount(int32_t precision) { return precision > 0 ? (precision + 1) / 2 : 0; }

// Packs n decimal digits into BcdByteCount(n + lead) bytes at out: lead is
// the number of nibble positions before the digits, sign included (the
// field's precision minus n). Answers the bytes written; 0 after raising
// DataFlex error 11 when the digits do not fit (more significant digits
// than the sign leaves room for) or are no digits; out is then untouched.
int32_t DecimalTextToBCD(const char* digits, uint8_t* out, int32_t n, int32_t lead, int32_t negative);

// The packed form of a decimal text ("-12.3", "7", "0.5") at precision and
// scale: decimals beyond scale are cut, missing ones padded. The bytes
// written (BcdByteCount(precision)); 0 after error 11.
int32_t DecimalNumberToBCD(const char* text, int32_t precision, int32_t scale, uint8_t* out);

// Reads nbytes of packed form of the field (a date: its day number; else a
// number at dfPrecision and dfScale) into decimal text: "-" for a negative
// number, the integer digits without leading zeros ("0" at least), and "."
// with dfScale decimals when dfScale is 1 or more. Fewer bytes than the
// field has are its first bytes when startFlag is 1 (the rest taken as 0),
// else its last bytes (the sign taken as positive). Answers the length
// written to out (outSize bytes, terminator included); -1 with an empty out
// when the text would not fit.
int32_t BCDToDecimalText(const uint8_t* bcd, char* out, const CDriverField* field, int32_t nbytes, int32_t startFlag,
                         size_t outSize);
