/*
 * Keeps SqlTextBuffer, a malloc'd terminated text that grows by doubling, and appends plain text
 * and quoted identifiers to it. SqlTextBufferInit must run before any append. length counts the
 * text plus its terminator, so an empty buffer has length 1. When a growth fails, failed is set
 * and the host's out-of-memory code is stored instead of raising. The flag stays set until Reset
 * or Init clears it, and Free releases the block and zeroes the record.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

SqlTextBuffer g_SqlTextBuffer = {};

namespace {

// A growth that failed: the text so far stays terminated, the statement is
// marked incomplete and error 10 is left for the caller; nothing is raised,
// since these buffers are filled by code that reports its own errors.
void GrowthFailed(SqlTextBuffer* buffer) {
    if (buffer->data && buffer->capacity > 0) {
        buffer->length = buffer->capacity - 1;
        buffer->data[buffer->capacity - 1] = '\0';
    }
    buffer->failed = true;
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = kHostErrorOutOfMemory;
        state->lastErrorText[0] = '\0';
    }
}

// Makes room for n more bytes; false when the buffer cannot grow.
bool Reserve(SqlTextBuffer* buffer, size_t n) {
    // An uninitialised or freed buffer cannot grow, so an append to it ends in GrowthFailed.
    if (!buffer->data || buffer->capacity <= 0) return false;
    int64_t needed = static_cast<int64_t>(buffer->length) + static_cast<int64_t>(n);
    // For example, capacity 16384 and length 16380 with n 10 need 16390, so the size doubles once,
    // to 32768.
    if (needed > buffer->capacity) {
        int64_t size = buffer->capacity;
        while (size < needed) size *= 2;
        // The 64-bit arithmetic lets a doubled size past INT32_MAX be refused instead of wrapping
        // the int32_t capacity.
        if (size > INT32_MAX) return false;
        if (IsTraceLevel(3))
            TraceLine(3, "siDFSQLAppend - Realloc - size=", std::to_string(size).c_str());
        char* grown = static_cast<char*>(std::realloc(buffer->data, static_cast<size_t>(size)));
        if (!grown) return false;
        buffer->data = grown;
        buffer->capacity = static_cast<int32_t>(size);
        // realloc may move the block, so end is rebuilt from the terminated text rather than kept
        // as an old pointer.
        buffer->end = grown + std::strlen(grown);
    }
    // Because length already counts the terminator, a needed size within capacity leaves room for
    // it.
    buffer->length = static_cast<int32_t>(needed);
    return true;
}

}  // namespace

bool SqlTextBufferInit(SqlTextBuffer* buffer, int32_t capacity) {
    *buffer = {};
    if (capacity <= 0) return false;
    void* block = nullptr;
    if (!CheckedMalloc(&block, static_cast<uint64_t>(capacity))) return false;
    buffer->data = static_cast<char*>(block);
    buffer->data[0] = '\0';
    buffer->end = buffer->data;
    buffer->capacity = capacity;
    buffer->length = 1;
    return true;
}

void SqlTextBufferFree(SqlTextBuffer* buffer) {
    std::free(buffer->data);
    *buffer = {};
}

void SqlTextBufferReset(SqlTextBuffer* buffer) {
    if (buffer->data) {
        buffer->data[0] = '\0';
        buffer->end = buffer->data;
        buffer->length = 1;
    }
    buffer->failed = false;
}

void siDFSQLAppend(SqlTextBuffer* buffer, const char* text) {
    size_t n = std::strlen(text);
    if (!Reserve(buffer, n)) {
        GrowthFailed(buffer);
        return;
    }
    // Copying n + 1 bytes carries the terminator along, and end stays on it for the next append.
    std::memcpy(buffer->end, text, n + 1);
    buffer->end += n;
}

void siDFSQLAppendQuoted(SqlTextBuffer* buffer, const char* text) {
    const std::string_view name = text ? text : "";
    // The reserve counts the quotes and the doubled quotes but no terminator, since length already
    // includes one. A null text becomes the empty name "".
    if (!Reserve(buffer, SqlIdentifierSize(name))) {
        GrowthFailed(buffer);
        return;
    }
    buffer->end = WriteSqlIdentifier(buffer->end, name);
    *buffer->end = '\0';
}
