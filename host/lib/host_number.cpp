/*
 * Converts the host's scaled decimal number between its two 64-bit halves, a signed __int128,
 * decimal text and 32-bit integers. MakeNumber and NumberValue are inverses through the
 * two's-complement bit pattern. ParseNumber builds the scaled integer as the whole part times 10^8
 * plus a fraction padded to eight digits. FormatNumber splits the value back apart with / and % by
 * kScale.
 */
#include "lib/host_number.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace kvxhost {

namespace {

constexpr __int128 kScale = 100000000;  // 10^kNumberFractionDigits

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

__int128 NumberValue(const HostNumber& number) {
    // hi is cast to uint64_t before widening, so its sign is not extended over the low half.
    // Casting the combined bits back to signed restores the value.
    unsigned __int128 bits = (static_cast<unsigned __int128>(static_cast<uint64_t>(number.hi)) << 64) |
                             number.lo;
    return static_cast<__int128>(bits);
}

HostNumber MakeNumber(__int128 scaled) {
    auto bits = static_cast<unsigned __int128>(scaled);
    HostNumber number;
    number.lo = static_cast<uint64_t>(bits);
    // Shifting the unsigned form is a logical shift. For example, scaled -1 is all one bits, which
    // gives lo = UINT64_MAX and hi = -1.
    number.hi = static_cast<int64_t>(static_cast<uint64_t>(bits >> 64));
    return number;
}

bool ParseNumber(std::string_view text, HostNumber* number) {
    *number = MakeNumber(0);
    size_t i = 0;
    size_t end = text.size();
    while (i < end && IsBlank(text[i])) ++i;
    while (end > i && IsBlank(text[end - 1])) --end;

    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }

    __int128 whole = 0;
    int integerDigits = 0;
    bool sawDigit = false;
    while (i < end && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Leading zeros do not count toward the limit, so "000123" counts 3 digits. At most 30
        // digits keep whole below 10^30, so whole * 10^8 stays below 10^38 and fits under the
        // 128-bit maximum of about 1.7 * 10^38.
        if (integerDigits > 0 || text[i] != '0') ++integerDigits;
        if (integerDigits > kNumberIntegerDigits) return false;
        whole = whole * 10 + (text[i] - '0');
        sawDigit = true;
        ++i;
    }

    __int128 fraction = 0;
    int fractionDigits = 0;
    if (i < end && text[i] == '.') {
        ++i;
        while (i < end && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Digits past the eighth are still consumed and still count as seen, but are not
            // added. For example, "0.123456789" keeps 12345678.
            if (fractionDigits < kNumberFractionDigits) {
                fraction = fraction * 10 + (text[i] - '0');
                ++fractionDigits;
            }
            sawDigit = true;
            ++i;
        }
    }
    // Rejects trailing characters and texts with no digit at all, such as "-" or ".". "5." and
    // ".5" are both accepted.
    if (i != end || !sawDigit) return false;

    // Pads the fraction to eight digits. For "12.5" the fraction is 5 with one digit, which
    // becomes 50000000, so scaled = 12 * 10^8 + 50000000 = 1250000000.
    for (int k = fractionDigits; k < kNumberFractionDigits; ++k) fraction *= 10;
    __int128 scaled = whole * kScale + fraction;
    *number = MakeNumber(negative ? -scaled : scaled);
    return true;
}

std::string FormatNumber(const HostNumber& number) {
    __int128 value = NumberValue(number);
    bool negative = value < 0;
    // The magnitude of the most negative 128-bit value does not fit; the
    // unsigned form holds every magnitude.
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                           : static_cast<unsigned __int128>(value);
    unsigned __int128 whole = magnitude / static_cast<unsigned __int128>(kScale);
    auto fraction = static_cast<uint64_t>(magnitude % static_cast<unsigned __int128>(kScale));

    std::string digits;
    // 64-bit steps where the value allows: 128-bit division is a library call.
    if (whole <= static_cast<unsigned __int128>(UINT64_MAX)) {
        auto small = static_cast<uint64_t>(whole);
        do {
            digits.push_back(static_cast<char>('0' + static_cast<int>(small % 10)));
            small /= 10;
        } while (small != 0);
    } else {
        do {
            digits.push_back(static_cast<char>('0' + static_cast<int>(whole % 10)));
            whole /= 10;
        } while (whole != 0);
    }
    // The digits were produced least significant first.
    std::reverse(digits.begin(), digits.end());

    std::string text = negative ? "-" + digits : digits;
    if (fraction != 0) {
        std::string part(kNumberFractionDigits, '0');
        for (int k = kNumberFractionDigits - 1; k >= 0; --k) {
            part[k] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        // The fraction is non-zero here, so find_last_not_of finds a digit. For 12.5 the part
        // "50000000" becomes "5", and for -0.00000001 the result is "-0.00000001".
        part.erase(part.find_last_not_of('0') + 1);
        text += "." + part;
    }
    return text;
}

HostNumber NumberFromInteger(int64_t value) {
    // Any int64_t times 10^8 stays below about 9.3 * 10^26, well inside the 128-bit range.
    return MakeNumber(static_cast<__int128>(value) * kScale);
}

int32_t NumberToInt32(const HostNumber& number) {
    __int128 whole = NumberValue(number) / kScale;  // C++ division truncates toward zero
    if (whole > INT32_MAX) return INT32_MAX;
    if (whole < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(whole);
}

}  // namespace kvxhost
