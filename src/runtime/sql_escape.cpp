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
