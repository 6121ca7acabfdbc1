// Helpers the field-write files share.
#pragma once
#include <cstdint>
#include <string>

#include "kvx/host_types.h"

struct CDriverFile;

namespace field_write_detail {

// The runtime's text of a number ("" without the runtime's conversion).
std::string HostNumberText(const HostNumber* number);
// The runtime's number of a text.
HostNumber HostTextNumber(const char* text);
// A decimal text in the runtime's form brought to the field's scale: "."
// as decimal point, decimals cut or padded to scale, none for scale 0.
std::string NumberAtScale(std::string text, int32_t scale);

// Stores an overlap's bytes into the fields it covers (length bytes of
// text): 1 when a field changed, 0 when none did, 4245 lost connection,
// 0xFFFF when memory ran out (DriverState's code 10).
uint16_t PutOverlapText(CDriverFile* file, int32_t k, const char* text, int32_t length);

}  // namespace field_write_detail
