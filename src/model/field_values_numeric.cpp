// Decimal texts compared and bounded exactly, digit by digit: a double keeps
// only about 16 significant digits, and numeric columns hold more.
#include <cstring>
#include <string>
#include <string_view>

#include "model/field_values.h"
#include "model/type_mapping.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts ParseDecimal produces; negative is cleared for zero, so "-0.00" and "0" parse alike.
struct Decimal {
    bool negative = false;
    std::string integer;   // without leading zeros, "0" at least
    std::string decimals;  // without trailing zeros
};

// Floats leave the server with exponents up to about 308; a larger one is
// no number a field is meant to hold.
constexpr int kLargestExponent = 400;

// Moves the decimal point of integer.decimals by exponent places.
void ApplyExponent(int exponent, std::string& integer, std::string& decimals) {
    // "1.5e-3": digits "15", point 1 - 3 = -2, so two zeros go in front, giving integer "" and
    // decimals "0015"; "1.5e3" pads to "1500" with no decimals.
    std::string digits = integer + decimals;
    long point = static_cast<long>(integer.size()) + exponent;
    if (point < 0) {
        digits.insert(0, static_cast<size_t>(-point), '0');
        point = 0;
    } else if (point > static_cast<long>(digits.size())) {
        digits.append(static_cast<size_t>(point) - digits.size(), '0');
    }
    integer = digits.substr(0, static_cast<size_t>(point));
    decimals = digits.substr(static_cast<size_t>(point));
}

// Accepts a sign, digits, a point with digits and an exponent, with at least one digit before or
// after the point; ".5" and "5." pass, while "", "." and "-" fail.
bool ParseDecimal(std::string_view text, Decimal* out) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        out->negative = text[i] == '-';
        ++i;
    }
    size_t integerStart = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    std::string integer(text.substr(integerStart, i - integerStart));
    std::string decimals;
    if (i < text.size() && text[i] == '.') {
        size_t decimalStart = ++i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        decimals = text.substr(decimalStart, i - decimalStart);
    }
    if (integer.empty() && decimals.empty()) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negativeExponent = text[i++] == '-';
        size_t exponentStart = i;
        int exponent = 0;
        // The loop stops as soon as the exponent exceeds 400, so the int cannot overflow;
        // "1e99999" stops at 999 and is refused below.
        while (i < text.size() && IsDigit(text[i]) && exponent <= kLargestExponent)
            exponent = exponent * 10 + (text[i++] - '0');
        if (i == exponentStart || exponent > kLargestExponent) return false;
        ApplyExponent(negativeExponent ? -exponent : exponent, integer, decimals);
    }
    // Any character left over, such as a blank, or letters as in "nan", makes the text no decimal
    // number.
    if (i != text.size()) return false;

    size_t firstDigit = integer.find_first_not_of('0');
    out->integer = firstDigit == std::string::npos ? "0" : integer.substr(firstDigit);
    size_t lastDigit = decimals.find_last_not_of('0');
    out->decimals = lastDigit == std::string::npos ? "" : decimals.substr(0, lastDigit + 1);
    if (out->integer == "0" && out->decimals.empty()) out->negative = false;
    return true;
}

// a <= b for digit strings without leading zeros.
bool NotAbove(const std::string& a, const char* b) {
    size_t bLength = std::strlen(b);
    // Both strings have no leading zeros, so a shorter one is smaller, and at equal length the
    // character order is the numeric order.
    if (a.size() != bLength) return a.size() < bLength;
    return a.compare(b) <= 0;
}

// The integer the server's cast gives: half away from 0.
std::string RoundedMagnitude(const Decimal& value) {
    std::string magnitude = value.integer;
    // Only the first decimal decides: "2.5" gives "3", while "2.49" gives "2". The carry runs
    // through the nines, so "99.7" gives "100".
    if (!value.decimals.empty() && value.decimals[0] >= '5') {
        int i = static_cast<int>(magnitude.size()) - 1;
        while (i >= 0 && magnitude[static_cast<size_t>(i)] == '9') magnitude[static_cast<size_t>(i--)] = '0';
        if (i < 0)
            magnitude.insert(magnitude.begin(), '1');
        else
            ++magnitude[static_cast<size_t>(i)];
    }
    return magnitude;
}

struct IntegerRange {
    int32_t typeOid;
    const char* largest;
    const char* smallestMagnitude;
};

// Each negative bound is one above the positive bound, as two's complement ranges are.
constexpr IntegerRange kIntegerRanges[] = {
    {static_cast<int32_t>(kPgInt2), "32767", "32768"},
    {static_cast<int32_t>(kPgInt4), "2147483647", "2147483648"},
    {static_cast<int32_t>(kPgInt8), "9223372036854775807", "9223372036854775808"},
};

}  // namespace

bool CanonicalDecimal(const char* text, int32_t length, std::string* form) {
    form->clear();
    if (!text || length < 0) return false;
    Decimal value;
    // strnlen stops at a zero byte, so length is only an upper bound and anything after a zero is
    // ignored.
    if (!ParseDecimal(std::string_view(text, strnlen(text, static_cast<size_t>(length))), &value)) return false;
    if (value.negative) *form = "-";
    *form += value.integer;
    if (!value.decimals.empty()) *form += "." + value.decimals;
    return true;
}

bool DecimalFitsColumnType(const char* text, int32_t length, int32_t typeOid) {
    for (const IntegerRange& range : kIntegerRanges) {
        if (range.typeOid != typeOid) continue;
        Decimal value;
        if (!text || length < 0 ||
            !ParseDecimal(std::string_view(text, strnlen(text, static_cast<size_t>(length))), &value))
            return false;
        std::string magnitude = RoundedMagnitude(value);
        // The rounded magnitude is checked against the bound for its sign: int2 "-32768.4" rounds
        // to 32768 and fits, while "32767.5" rounds to 32768 and is refused.
        return NotAbove(magnitude, value.negative ? range.smallestMagnitude : range.largest);
    }
    const char* bound = typeOid == static_cast<int32_t>(kPgFloat4)   ? "999999"
                        : typeOid == static_cast<int32_t>(kPgFloat8) ? "999999999999999"
                                                                     : nullptr;
    // Other types take any text, even one that does not parse.
    if (!bound) return true;
    Decimal value;
    if (!text || length < 0 ||
        !ParseDecimal(std::string_view(text, strnlen(text, static_cast<size_t>(length))), &value))
        return false;
    if (!NotAbove(value.integer, bound)) return false;
    // An integer part equal to the bound fits only with no decimals: for float4, "999999" fits and
    // "999999.1" does not, and the same holds for negatives.
    return value.integer != bound || value.decimals.empty();
}
