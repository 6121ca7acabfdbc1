// Writing fields of the record buffer: the runtime's texts and numbers
// turned into the server forms the field buffers keep (dates in the
// server's order with the two-digit-year rule, numbers at the field's
// scale, whole UTF-8 characters or OEM text converted to ANSI), overlap
// values spread over the fields they cover, and the lowest and highest
// values of a field for range finds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kvx/host_types.h"
#include "model/driver_file.h"
#include "runtime/df_errors.h"

// Results of the puts besides 1 (changed) and 0 (unchanged):
// kHostErrorConnectionLost and kDriverFailed.

// Stores text into field k. For binary and overlap fields length counts
// bytes; for the others it is the most characters taken (0: all, up to the
// text's zero). 1 changed, 0 unchanged, 4245 lost connection, 0xFFFF when
// the value was refused (the error raised).
uint16_t PutFieldString(CDriverFile* file, int32_t k, const char* text, int32_t offset, int32_t length);
// Stores the runtime's number into field k: 1 changed, 0 unchanged (also
// for a refused number), 4245 lost connection.
uint16_t PutFieldNumber(CDriverFile* file, int32_t k, const HostNumber* number);

// A field other than 0 changed: a found record becomes a changed one.
inline void MarkRecordChanged(CDriverFile* file) {
    if (file->recordState == kRecordFound) file->recordState = kRecordChanged;
    file->bufferChanged = 1;
}

// Fills field k with its lowest (low nonzero) or highest value.
void FieldFill(CDriverFile* file, int32_t k, int32_t low);
// The character (up to four UTF-8 bytes packed into the value, the first
// in the low byte) count times in the fill buffer, closed with a zero;
// as many times as the buffer holds. Answers the length.
int32_t BuildFillText(int32_t count, int32_t character);
// The fill buffer BuildFillText wrote (one per thread).
const char* FillText();
// Fills each field the overlap covers that is no overlap itself.
void FillOverlapFields(CDriverFile* file, int32_t overlap, int32_t low);

// The command-trace form of a text put into a field: a DataFlex string
// literal, or, for a text with a double quote or a control character, an
// expression that joins literals and Character() values, so that the
// replayed program puts the same text.
std::string CommandTraceLiteral(const char* text, size_t length);
