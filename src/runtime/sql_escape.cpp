/*
 * Quotes SQL identifiers and string literals, and converts bytea data to and from its text forms.
 * Each quoting has three parts: a Size function counts the bytes, a Write function fills the
 * caller's buffer and returns its end, and a std::string wrapper sizes the string with the first
 * and fills it with the second. Size and Write must therefore agree byte for byte.
 * EscapeSqlLiteral is the malloc form of the literal quoting.
 */
#include <cstdlib>
#include <cstring>

#include "runtime/sql_text.h"

size_t SqlIdentifierSize(std::string_view name) {
    size_t quotes = 0;
    for (char c : name) quotes += c == '"';
    // For example, a"b has 3 bytes and one quote: 3 + 1 + 2 = 6 bytes, written as "a""b". An empty
    // name takes 2.
    return name.size() + quotes + 2;
}

char* WriteSqlIdentifier(char* out, std::string_view name) {
    *out++ = '"';
    for (char c : name) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    // No terminator is written; callers add their own.
    return out;
}

std::string QuoteSqlIdentifier(std::string_view name) {
    std::string quoted(SqlIdentifierSize(name), '\0');
    WriteSqlIdentifier(quoted.data(), name);
    return quoted;
}

namespace {

bool HasBackslash(std::string_view text) { return text.find('\\') != std::string_view::npos; }

}  // namespace

// A plain literal would keep both backslashes when standard_conforming_strings
// is on: a text holding one always gets the escape-string form.
size_t SqlLiteralSize(std::string_view text, bool escapeForm) {
    size_t doubled = 0;
    for (char c : text) doubled += c == '\'' || c == '\\';
    // For example, it's gives 4 + 1 + 2 = 7 bytes, written as 'it''s'. A text holding a backslash
    // also gets the prefix: a\b gives 3 + 1 + 2 + 1 = 7, written as e'a\\b'.
    return text.size() + doubled + 2 + (escapeForm || HasBackslash(text) ? 1 : 0);
}

char* WriteSqlLiteral(char* out, std::string_view text, bool escapeForm) {
    // This is the same test as in SqlLiteralSize, so the prefix is counted exactly when it is
    // written.
    if (escapeForm || HasBackslash(text)) *out++ = 'e';
    *out++ = '\'';
    for (char c : text) {
        if (c == '\'' || c == '\\') *out++ = c;
        *out++ = c;
    }
    *out++ = '\'';
    return out;
}

std::string QuoteSqlLiteral(std::string_view text, bool escapeForm) {
    std::string quoted(SqlLiteralSize(text, escapeForm), '\0');
    WriteSqlLiteral(quoted.data(), text, escapeForm);
    return quoted;
}

char* EscapeSqlLiteral(const char* text, int extended) {
    // A null text is quoted as an empty literal: '' or, when extended, e''.
    const std::string_view source = text ? text : "";
    const size_t size = SqlLiteralSize(source, extended != 0);
    // The extra byte holds the terminator, written through the end pointer that WriteSqlLiteral
    // returns.
    char* result = static_cast<char*>(std::malloc(size + 1));
    if (!result) return nullptr;
    *WriteSqlLiteral(result, source, extended != 0) = '\0';
    return result;
}

// For example, the three bytes a, NUL, ' become a\0\', and the answer is 5. The terminator is
// written but not counted.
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
    // The hex digits are read in pairs; "\x4142" gives the two bytes A and B. A pair holding a
    // non-hex digit ends the decoding, as does a lone last digit or a full out.
    if (length >= 2 && text[0] == '\\' && text[1] == 'x') {
        for (size_t i = 2; i + 1 < length && n < room; i += 2) {
            int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
            if (high < 0 || low < 0) break;
            out[n++] = static_cast<char>(high * 16 + low);
        }
        return n;
    }
    for (size_t i = 0; i < length && n < room;) {
        // Escape form: \101 gives the byte 65. A backslash followed by anything other than a
        // backslash or three octal digits is copied as it is.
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
