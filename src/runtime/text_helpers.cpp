/*
 * Small locale-independent text helpers: ASCII lower-casing, blank trimming, secret masking, hex
 * decoding, splitting paths on either slash, decimal digit padding and string concatenation. None
 * of them keeps state between calls.
 */
#include "runtime/text_helpers.h"

#include <cstdarg>
#include <cstring>

namespace {

// Only A to Z change, whatever the process locale says.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// No validation: the texts decoded are the driver's own hexadecimal output.
unsigned HexDigitValue(unsigned char c) {
    // Lower-case letters are first moved to upper case, so 'a' and 'A' both give 10 and '9' gives
    // 9.
    if (c >= 97 && c <= 127) c -= 32;
    return c < 58 ? c - 48u : c - 55u;
}

size_t LastSeparator(std::string_view path) {
    return path.find_last_of("\\/");
}

}  // namespace

std::string ToLowerCopy(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerAscii(c);
    return result;
}

void ToLowerRange(const char* text, size_t length, char* out) {
    for (size_t i = 0; i < length; ++i) out[i] = LowerAscii(text[i]);
}

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(kBlanks);
    // An empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) return text.substr(0, 0);
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

void RedactSecret(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    // The search restarts just past the "***" it has written, so the mask itself is never searched
    // again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

std::string HexDecode(std::string_view text) {
    std::string bytes;
    bytes.reserve((text.size() + 1) / 2);
    size_t i = 0;
    // For example, "abc" gives the bytes 0x0A and 0xBC.
    if (text.size() % 2 == 1) {  // a lone first digit stands for 0x0N
        bytes.push_back(static_cast<char>(HexDigitValue(text[0]) & 0xFF));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        unsigned value = HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1]);
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
    return bytes;
}

// With no separator the parent is empty. "C:\dir\f.txt" gives "C:\dir" here and "f.txt" from
// LeafName.
std::string ParentDirectory(std::string_view path) {
    size_t separator = LastSeparator(path);
    return separator == std::string_view::npos ? std::string() : std::string(path.substr(0, separator));
}

std::string LeafName(std::string_view path) {
    size_t separator = LastSeparator(path);
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// For example, "123.45" with point position 3 becomes "123450" for 3 decimals: the point goes, the
// digits move left and a zero pads the end. The same text becomes "1234" for 1 decimal and "123"
// for 0.
void PadDigits(char* number, int32_t pointPosition, int32_t decimals) {
    char* fraction = number + pointPosition;
    if (decimals <= 0) {
        *fraction = '\0';
        return;
    }
    // Shift the fraction one place left over the point, then pad with zeros
    // once its digits run out; surplus digits are cut, not rounded.
    bool exhausted = *fraction == '\0';
    for (int32_t i = 0; i < decimals; ++i) {
        char digit = exhausted ? '\0' : fraction[i + 1];
        if (digit == '\0') {
            exhausted = true;
            digit = '0';
        }
        fraction[i] = digit;
    }
    fraction[decimals] = '\0';
}

// The arguments must end with a null pointer, and destination needs room for all the texts plus
// one terminator. The answer points at that terminator, so more text can be appended there.
char* ConcatStrings(char* destination, ...) {
    va_list args;
    va_start(args, destination);
    char* out = destination;
    *out = '\0';
    while (const char* text = va_arg(args, const char*)) {
        size_t length = std::strlen(text);
        std::memcpy(out, text, length + 1);
        out += length;
    }
    va_end(args);
    return out;
}
