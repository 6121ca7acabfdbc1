#include "utf8.hpp"

#include <cstdio>

namespace kvxdeploy {

char32_t nextChar(const std::string& text, size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i++]);
    // The lead byte gives the count of continuation bytes, and the mask keeps its payload bits:
    // 0xE2 gives more = 2, mask 0x0F, start 0x2.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t code = more == 0 ? c : c & (0x3F >> more);
    // Stops at the text's end or at a byte that does not continue, so a cut sequence yields a
    // partial code.
    for (; more > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; --more)
        code = code << 6 | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return code;
}

size_t utf8Length(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    size_t j = i;
    char32_t code = nextChar(text, j);
    // Overlong forms are refused: E0 80 80 decodes to 0, which fits fewer bytes, so it gives 0;
    // leads C0 and C1 never pass the range test.
    bool shortest = n == 2 || (n == 3 && code >= 0x800) || (n == 4 && code >= 0x10000);
    if (!shortest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return n;
}

bool isFormatChar(char32_t code) {
    return code == 0xAD || code == 0x61C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB) || (code >= 0xE0000 && code <= 0xE007F);
}

static bool isControl(char32_t code) {
    return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || isFormatChar(code);
}

static std::string hexEscape(const char* lead, unsigned value, int digits) {
    char buf[16];
    // The width is a minimum: 0x1F with 2 digits gives "\x1f", and a code above 0xFFFF gets five
    // or six hex digits.
    std::snprintf(buf, sizeof buf, "%s%0*x", lead, digits, value);
    return buf;
}

// The text escaped; `written` keeps line breaks and backslashes, for a text
// that was escaped when it was written.
static std::string escaped(const std::string& text, bool written) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8Length(text, i);
        if (n == 0) {
            out += hexEscape("\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        size_t j = i;
        char32_t code = nextChar(text, j);
        if (written && (code == '\n' || code == '\\')) out += static_cast<char>(code);
        else if (code == '\\') out += "\\\\";
        else if (code == '\t') out += "\\t";
        else if (code == '\n') out += "\\n";
        else if (code == '\r') out += "\\r";
        else if (isControl(code)) out += code < 0x80 ? hexEscape("\\x", code, 2) : hexEscape("\\u", code, 4);
        else out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string visibleText(const std::string& text) { return escaped(text, false); }

std::string visibleLines(const std::string& text) { return escaped(text, true); }

}  // namespace kvxdeploy
