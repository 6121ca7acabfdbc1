#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kInitialCapacity = 1024;

// A bad_alloc, so that callers catching either kind see it, with the text the
// entry points report.
class OutOfMemory final : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "out of memory"; }
};

// Texts beyond the 32-bit length field cannot be held.
uint32_t Count(size_t n) {
    if (n > UINT32_MAX) throw OutOfMemory();
    return static_cast<uint32_t>(n);
}

}  // namespace

CBuffer::CBuffer() {
    data = static_cast<char*>(std::calloc(kInitialCapacity, 1));
    if (!data) throw OutOfMemory();
    scratch = static_cast<char*>(std::calloc(kInitialCapacity, 1));
    if (!scratch) {
        std::free(data);
        data = nullptr;
        throw OutOfMemory();
    }
    capacity = kInitialCapacity;
    scratchCapacity = kInitialCapacity;
    end = data;
    length = 1;
}

CBuffer::~CBuffer() {
    std::free(data);
    std::free(scratch);
    data = scratch = end = nullptr;
    capacity = length = 0;
    scratchCapacity = 0;
}

void CBuffer::Reset() {
    data[0] = '\0';
    end = data;
    length = 1;
}

void CBuffer::Append(uint32_t n) {
    // The text that was there stays whole and terminated when growth fails.
    auto fail = [this] {
        length = capacity - 1;
        data[capacity - 1] = '\0';
        throw OutOfMemory();
    };
    if (n > UINT32_MAX - length) fail();
    length += n;
    if (length < capacity) return;

    uint64_t size = capacity;
    while (size <= length) size *= 2;
    if (size > UINT32_MAX) fail();
    if (IsTraceLevel(3))
        TraceLine(3, "CBuffer::Append - Realloc - size=", std::to_string(size).c_str());
    char* grown = static_cast<char*>(std::realloc(data, size));
    if (!grown) fail();
    data = grown;
    capacity = static_cast<uint32_t>(size);
    end = data + std::strlen(data);
}

void CBuffer::AppendText(const char* text) {
    size_t n = std::strlen(text);
    Append(Count(n));
    std::memcpy(end, text, n + 1);
    end += n;
}

// PostgreSQL reads a doubled double quote inside a quoted identifier as one.
void CBuffer::AppendQuoted(const char* text) {
    size_t n = std::strlen(text);
    size_t quotes = 0;
    for (size_t i = 0; i < n; ++i) quotes += text[i] == '"';
    Append(Count(n + quotes + 2));
    char* out = end;
    *out++ = '"';
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '"') *out++ = '"';
        *out++ = text[i];
    }
    *out++ = '"';
    *out = '\0';
    end = out;
}

// Single quotes are doubled, which every server setting reads back as one.
// Backslashes mean something only in some settings, so a text holding one
// goes into the escape-string form E'...', where a doubled backslash is
// always one backslash.
void CBuffer::AppendLiteral(const char* text, uint32_t n) {
    const char* source = text ? text : "";
    size_t count = n > 0 ? strnlen(source, n) : std::strlen(source);
    size_t quotes = 0, backslashes = 0;
    for (size_t i = 0; i < count; ++i) {
        quotes += source[i] == '\'';
        backslashes += source[i] == '\\';
    }
    bool extended = backslashes > 0;
    Append(Count(count + quotes + backslashes + 2 + (extended ? 1 : 0)));
    char* out = end;
    if (extended) *out++ = 'E';
    *out++ = '\'';
    for (size_t i = 0; i < count; ++i) {
        if (source[i] == '\'' || source[i] == '\\') *out++ = source[i];
        *out++ = source[i];
    }
    *out++ = '\'';
    *out = '\0';
    end = out;
}
