// The host's number: an exact decimal kept in HostNumber as a signed 128-bit
// integer scaled by 10^8, so a value has up to 30 integer digits and exactly
// 8 fraction digits. The driver never looks inside it; it only hands it back
// to the runtime's conversions.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "kvx/host_types.h"

namespace kvxhost {

inline constexpr int kNumberFractionDigits = 8;
inline constexpr int kNumberIntegerDigits = 30;

__int128 NumberValue(const HostNumber& number);  // scaled by 10^8
HostNumber MakeNumber(__int128 scaled);

// Decimal text: optional blanks, an optional sign, digits, optionally "." and
// fraction digits, optional blanks. Fraction digits beyond the eighth are
// dropped (truncated). Answers false for any other text and for more than
// kNumberIntegerDigits integer digits; the number is then 0.
bool ParseNumber(std::string_view text, HostNumber* number);

// Canonical text: "-" for negatives, no trailing fraction zeros and no
// trailing point ("12.5", "-0.00000001", "0").
std::string FormatNumber(const HostNumber& number);

HostNumber NumberFromInteger(int64_t value);
// Truncates toward zero; values beyond the 32-bit range are clamped.
int32_t NumberToInt32(const HostNumber& number);

}  // namespace kvxhost
