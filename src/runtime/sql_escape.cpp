#include <cstdlib>
#include <cstring>

#include "runtime/sql_text.h"

// Quotes and backslashes are doubled. A text holding a backslash always gets
// the escape-string form e'...': in a plain literal the server would keep both
// backslashes when standard_conforming_strings is on.
char* EscapeSqlLiteral(const char* text, int extended) {
    const char* source = text ? text : "";
    size_t length = std::strlen(source);
    size_t doubled = 0;
    bool backslash = false;
    for (size_t i = 0; i < length; ++i) {
        if (source[i] == '\\') backslash = true;
        if (source[i] == '\\' || source[i] == '\'') ++doubled;
    }
    bool escapeForm = extended || backslash;
    char* result = static_cast<char*>(std::malloc(length + doubled + 4));
    if (!result) return nullptr;
    char* out = result;
    if (escapeForm) *out++ = 'e';
    *out++ = '\'';
    for (size_t i = 0; i < length; ++i) {
        if (source[i] == '\\' || source[i] == '\'') *out++ = source[i];
        *out++ = source[i];
    }
    *out++ = '\'';
    *out = '\0';
    return result;
}

uint32_t EscapeBytea(char* out, const char* in, int32_t n) {
    char* start = out;
    for (int32_t i = 0; i < n; ++i) {
        char c = in[i];
        char escaped;
        switch (c) {
            case '\0': escaped = '0'; break;
            case '\n': escaped = 'n'; break;
            case '\r': escaped = 'r'; break;
            case 26: escaped = 'Z'; break;
            case '\'': escaped = '\''; break;
            case '\\': escaped = '\\'; break;
            default: *out++ = c; continue;
        }
        *out++ = '\\';
        *out++ = escaped;
    }
    *out = '\0';
    return static_cast<uint32_t>(out - start);
}

namespace {

int OctalDigit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t DecodeBytea(const char* text, size_t length, char* out, size_t room) {
    size_t n = 0;
    if (length >= 2 && text[0] == '\\' && text[1] == 'x') {
        for (size_t i = 2; i + 1 < length && n < room; i += 2) {
            int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
            if (high < 0 || low < 0) break;
            out[n++] = static_cast<char>(high * 16 + low);
        }
        return n;
    }
    for (size_t i = 0; i < length && n < room;) {
        if (text[i] == '\\' && i + 1 < length && text[i + 1] == '\\') {
            out[n++] = '\\';
            i += 2;
        } else if (text[i] == '\\' && i + 3 < length && OctalDigit(text[i + 1]) >= 0 &&
                   OctalDigit(text[i + 2]) >= 0 && OctalDigit(text[i + 3]) >= 0) {
            out[n++] = static_cast<char>(OctalDigit(text[i + 1]) * 64 + OctalDigit(text[i + 2]) * 8 +
                                         OctalDigit(text[i + 3]));
            i += 4;
        } else {
            out[n++] = text[i++];
        }
    }
    return n;
}
