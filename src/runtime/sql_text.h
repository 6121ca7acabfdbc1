// Growable SQL text buffers and the SQL literal escapers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The server keeps the first 63 bytes of a name (NAMEDATALEN - 1) and drops
// the rest without an error: longer names are refused where they are set.
inline constexpr size_t kServerNameBytes = 63;

// The one quoting of SQL identifiers: the name between double quotes, each
// double quote inside doubled, so that whatever it holds stays one name.
// Size answers the bytes Write writes (no terminator); Write answers the end.
size_t SqlIdentifierSize(std::string_view name);
char* WriteSqlIdentifier(char* out, std::string_view name);
std::string QuoteSqlIdentifier(std::string_view name);

// The one escaping of SQL string literals: single quotes and backslashes
// doubled; a text holding a backslash (or escapeForm) gets the escape-string
// form e'...', where a doubled backslash is one backslash under every
// standard_conforming_strings setting.
size_t SqlLiteralSize(std::string_view text, bool escapeForm);
char* WriteSqlLiteral(char* out, std::string_view text, bool escapeForm);
std::string QuoteSqlLiteral(std::string_view text, bool escapeForm = false);

class CBuffer {
public:
    CBuffer();
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    void Reset();
    void Append(uint32_t n);                      // reserve n more bytes
    void AppendText(const char* text);
    void AppendQuoted(const char* text);          // SQL identifier in double quotes
    void AppendLiteral(const char* text, uint32_t n);  // SQL string literal
    const char* Text() const { return data; }

    char* data = nullptr;
    uint32_t capacity = 0;
    char* end = nullptr;
    uint32_t length = 0;
    char* scratch = nullptr;
    int32_t scratchCapacity = 0;
};

struct SqlTextBuffer {
    char* data;
    char* end;
    int32_t capacity;
    int32_t length;
    bool failed;   // a growth failed: the text is incomplete and must not run
};

// The driver's process-wide statement buffer (16384 bytes once initialised).
extern SqlTextBuffer g_SqlTextBuffer;

bool SqlTextBufferInit(SqlTextBuffer* buffer, int32_t capacity);
void SqlTextBufferFree(SqlTextBuffer* buffer);
void SqlTextBufferReset(SqlTextBuffer* buffer);
void siDFSQLAppend(SqlTextBuffer* buffer, const char* text);
void siDFSQLAppendQuoted(SqlTextBuffer* buffer, const char* text);

// New text (free with free()) or null: the text as an SQL string literal
// (QuoteSqlLiteral).
char* EscapeSqlLiteral(const char* text, int extended);
// Backslash escaping of n bytes into out (room for 2n + 1); bytes written.
uint32_t EscapeBytea(char* out, const char* in, int32_t n);
// Decodes the server's text of a bytea value into at most room bytes of out:
// the escape form ("\\" one backslash, "\ooo" that byte, any other byte as
// it is) or the hex form ("\x" and two digits a byte). Answers the bytes
// written; what does not fit is left out.
size_t DecodeBytea(const char* text, size_t length, char* out, size_t room);
// The value of a hexadecimal digit of either case; -1 for another character.
int HexDigitValue(char c);
// Five shuffled letters and a clock reading: names of prepared statements.
std::string UniqueName();
