/*
 * A growable, zero-terminated text buffer for building SQL text. Each append first reserves room
 * through Append, which adds the byte count to length and, when needed, doubles capacity until it
 * exceeds length; the text is then written at end, and end is moved onto the new terminator.
 * Quoted identifiers and literals are measured by the SQL text helpers before they are written. A
 * second scratch block of the same starting size is allocated with the buffer and freed with it.
 */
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
    // Length fields are 32 bits, so a text over 4 GB throws here rather than wrapping to a small
    // count.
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
    // length counts the terminator, so an empty buffer has length 1, and the room rule everywhere
    // is length < capacity.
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
        // length is pulled back below capacity, so the rule length < capacity still holds after
        // the throw.
        length = capacity - 1;
        data[capacity - 1] = '\0';
        throw OutOfMemory();
    };
    // Checks the 32-bit sum before adding, so length + n cannot wrap.
    if (n > UINT32_MAX - length) fail();
    length += n;
    if (length < capacity) return;

    uint64_t size = capacity;
    while (size <= length) size *= 2;
    // size is 64-bit, so the doubling cannot wrap; a result above 4 GB is refused.
    if (size > UINT32_MAX) fail();
    if (IsTraceLevel(3))
        TraceLine(3, "CBuffer::Append - Realloc - size=", std::to_string(size).c_str());
    char* grown = static_cast<char*>(std::realloc(data, size));
    if (!grown) fail();
    data = grown;
    capacity = static_cast<uint32_t>(size);
    // realloc may move the block, so end is found again from the terminator instead of being kept
    // as a pointer into the old block.
    end = data + std::strlen(data);
}

void CBuffer::AppendText(const char* text) {
    size_t n = std::strlen(text);
    Append(Count(n));
    // Copies the terminator too; Append already reserved n bytes beyond the old one.
    std::memcpy(end, text, n + 1);
    end += n;
}

void CBuffer::AppendQuoted(const char* text) {
    const std::string_view name = text ? text : "";
    Append(Count(SqlIdentifierSize(name)));
    end = WriteSqlIdentifier(end, name);
    *end = '\0';
}

void CBuffer::AppendLiteral(const char* text, uint32_t n) {
    const char* source = text ? text : "";
    // An n of 0 means the text runs to its terminator; otherwise at most n bytes are taken,
    // stopping early at a zero.
    const std::string_view value(source, n > 0 ? strnlen(source, n) : std::strlen(source));
    Append(Count(SqlLiteralSize(value, false)));
    end = WriteSqlLiteral(end, value, false);
    *end = '\0';
}
