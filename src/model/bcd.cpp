// DataFlex packed decimal in both directions.
#include "model/bcd.h"

#include <cstring>
#include <string>

#include "model/driver_field.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

namespace {

// Accepts ASCII digits only, with no locale involved, so a sign, a space or a second point is
// refused by the caller.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every failure reports the host's number-too-large error and yields 0. No success returns 0,
// because a success always writes at least one byte.
int32_t Refuse() {
    HostReportError(kHostErrorNumberTooLarge, nullptr);
    return 0;
}

}  // namespace

// Example with 3 bytes (6 nibbles): "0042" drops its two zeros, puts 4 and 2 in the last two
// nibbles and raises the sign nibble to 1, giving 10 00 42. With negative set, the sign nibble
// stays 0 and the result is 00 00 42. "123456" gives 22 34 56, but as a negative it needs a
// seventh nibble and is refused.
int32_t DecimalTextToBCD(const char* digits, uint8_t* out, int32_t n, int32_t lead, int32_t negative) {
    if (!out || n < 0 || (n > 0 && !digits)) return Refuse();
    int32_t bytes = BcdByteCount(n + lead);
    int32_t nibbles = 2 * bytes;
    if (bytes == 0) return Refuse();
    for (int32_t i = 0; i < n; ++i)
        if (!IsDigit(digits[i])) return Refuse();

    // Leading zeros take no room; a zero has no sign.
    int32_t first = 0;
    while (first < n && digits[first] == '0') ++first;
    int32_t significant = n - first;
    bool minus = negative != 0 && significant > 0;
    // The sign nibble carries the leading digit of a number of 0 or more
    // (1 + the digit); a negative number's sign nibble is 0 and holds none.
    if (significant > (minus ? nibbles - 1 : nibbles)) return Refuse();

    // 130 nibbles are held on the stack; a precision that needs more switches to a zero-filled
    // string buffer.
    uint8_t nibble[2 * 64 + 2] = {};
    std::string wide;  // only for precisions beyond the fixed room
    uint8_t* cells = nibble;
    if (nibbles > static_cast<int32_t>(sizeof nibble)) {
        wide.assign(static_cast<size_t>(nibbles), '\0');
        cells = reinterpret_cast<uint8_t*>(wide.data());
    }
    for (int32_t i = 0; i < significant; ++i)
        cells[nibbles - significant + i] = static_cast<uint8_t>(digits[first + i] - '0');
    cells[0] = minus ? 0 : static_cast<uint8_t>(cells[0] + 1);
    for (int32_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(cells[2 * b] * 16 + cells[2 * b + 1]);
    return bytes;
}

// Example: "-12.5" with scale 2 pads the decimals to "50", giving the digits "1250" and precision
// - 4 leading places. Extra decimals are cut rather than rounded, so "1.239" becomes "123". A null
// or empty text becomes "0".
int32_t DecimalNumberToBCD(const char* text, int32_t precision, int32_t scale, uint8_t* out) {
    const char* p = text ? text : "";
    bool negative = *p == '-';
    if (negative) ++p;
    if (scale < 0) scale = 0;
    std::string digits;
    const char* point = std::strchr(p, '.');
    size_t integerLength = point ? static_cast<size_t>(point - p) : std::strlen(p);
    digits.assign(p, integerLength);
    std::string decimals = point ? std::string(point + 1) : std::string();
    decimals.resize(static_cast<size_t>(scale), '0');
    digits += decimals;
    if (digits.empty()) digits = "0";
    int32_t n = static_cast<int32_t>(digits.size());
    return DecimalTextToBCD(digits.c_str(), out, n, precision - n, negative ? 1 : 0);
}

// Returns the text length. It returns -1 when out is null or empty, when field is null, when the
// precision yields no bytes, or when the text plus its terminator exceeds outSize; out then holds
// the empty string.
int32_t BCDToDecimalText(const uint8_t* bcd, char* out, const CDriverField* field, int32_t nbytes, int32_t startFlag,
                         size_t outSize) {
    if (!out || outSize == 0) return -1;
    out[0] = '\0';
    if (!field) return -1;
    bool isDate = field->dataType == kDfDate;
    int32_t precision = isDate ? kDateBcdPrecision : field->dfPrecision;
    int32_t bytes = BcdByteCount(precision);
    int32_t nibbles = 2 * bytes;
    int32_t scale = isDate || field->dfScale < 0 ? 0 : field->dfScale;
    if (scale > nibbles) scale = nibbles;
    if (bytes == 0) return -1;

    // The field's whole packed form: bytes from its start are followed by
    // zeros, bytes from its end follow a positive zero.
    std::string full(static_cast<size_t>(bytes), '\0');
    int32_t given = bcd && nbytes > 0 ? (nbytes < bytes ? nbytes : bytes) : 0;
    // With startFlag 1, short input fills the front of the form. Otherwise it is right-aligned
    // behind a 0x10 lead byte. With no input at all, both paths print "0".
    if (given == bytes || startFlag == 1) {
        if (given > 0) std::memcpy(full.data(), bcd, static_cast<size_t>(given));
    } else {
        full[0] = 0x10;
        if (given > 0) std::memcpy(full.data() + (bytes - given), bcd, static_cast<size_t>(given));
    }

    std::string digits;
    digits.reserve(static_cast<size_t>(nibbles));
    for (int32_t b = 0; b < bytes; ++b) {
        uint8_t byte = static_cast<uint8_t>(full[static_cast<size_t>(b)]);
        int high = byte >> 4, low = byte & 0x0F;
        // The sign nibble holds 0 for a negative number, else 1 plus the leading digit; nibbles
        // above 9 read as 9. For example, 22 34 56 with scale 2 reads as 123456 and prints
        // "1234.56", and 00 00 42 with scale 0 prints "-42".
        if (b == 0) high = high == 0 ? 0 : high - 1;  // the sign nibble
        digits += static_cast<char>('0' + (high > 9 ? 9 : high));
        digits += static_cast<char>('0' + (low > 9 ? 9 : low));
    }
    bool negative = (static_cast<uint8_t>(full[0]) >> 4) == 0;

    std::string integer = digits.substr(0, static_cast<size_t>(nibbles - scale));
    std::string decimals = digits.substr(static_cast<size_t>(nibbles - scale));
    size_t firstDigit = integer.find_first_not_of('0');
    integer = firstDigit == std::string::npos ? "0" : integer.substr(firstDigit);
    // An all-zero value prints without a minus even when its sign nibble is 0.
    bool zero = integer == "0" && decimals.find_first_not_of('0') == std::string::npos;

    std::string text;
    if (negative && !zero) text = "-";
    text += integer;
    if (scale >= 1) text += "." + decimals;
    if (text.size() + 1 > outSize) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
}
