#include <cstring>
#include <string>

#include "pg/connection_wrapper.h"

namespace {

// libpq reads a quoted value up to the next unescaped quote, taking \' and
// \\ as the characters themselves: a value can neither end early nor carry
// further keywords.
void AppendKeyword(std::string& text, const char* keyword, const char* value) {
    text += keyword;
    text += "='";
    for (const char* p = value ? value : ""; *p; ++p) {
        if (*p == '\'' || *p == '\\') text += '\\';
        text += *p;
    }
    text += "' ";
}

}  // namespace

std::string BuildConnectionText(const char* host, const char* port, const char* database, const char* user,
                                const char* password, int32_t connectTimeout) {
    // Room for the whole text up front: no growth leaves a copy of the
    // password behind in freed memory.
    size_t room = 96;
    for (const char* value : {host, port, database, user, password})
        room += value ? 2 * std::strlen(value) : 0;
    std::string text;
    text.reserve(room);
    AppendKeyword(text, "host", host);
    AppendKeyword(text, "port", port);
    AppendKeyword(text, "dbname", database);
    AppendKeyword(text, "user", user);
    AppendKeyword(text, "password", password);
    if (connectTimeout > 0) {
        text += "connect_timeout=";
        text += std::to_string(connectTimeout);
        text += ' ';
    }
    return text;
}
