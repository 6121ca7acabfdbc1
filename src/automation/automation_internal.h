// Helpers shared by the layer's own sources.
#pragma once
#include "kvx/automation/variant.h"

namespace kvx::automation::detail {

bool IsValidVariantType(VARTYPE vt);
// A plain (not by-reference) view of src; false for a null reference.
bool Dereference(const VARIANT& src, VARIANT& shallow);
// Bytes of one array element of type vt; 0 for a type arrays cannot hold.
ULONG ElementSize(VARTYPE vt);

// Decimal arithmetic over a 96-bit magnitude.
using u128 = unsigned __int128;
constexpr u128 kDecimalMax = (u128(1) << 96) - 1;
struct Dec {
    u128 mantissa = 0;
    int scale = 0;
    bool negative = false;
};
Dec FromDecimal(const DECIMAL& d);
bool ToDecimal(Dec d, DECIMAL& out);  // false when the magnitude exceeds 96 bits
// Rescales to `scale` decimals, rounding half to even; false on overflow.
bool Rescale(Dec& d, int scale);
std::string DecText(const Dec& d);  // plain digits, trailing fractional zeros removed
// Parses a number text ("-1,234.5e3", blanks around): false when it is not one.
// `real` receives the text in a form strtod reads; `dec` the exact value when
// it fits 29 digits (decFits).
bool ParseNumber(std::u16string_view text, std::string& real, Dec& dec, bool& decFits);

}  // namespace kvx::automation::detail
