// UTF-8 case mapping through ICU's case map (names of tables, schemas and
// ".td" files are mapped by Unicode rules, not byte by byte).
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/charset.h"
#include "runtime/trace.h"

namespace {

using MapFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps into a result sized to the input; when ICU asks for more room, maps
// once more into a result of the size it asked for. Other ICU errors are not
// reported: the result holds what ICU wrote.
std::string MapUtf8(MapFunction map, const char* text, size_t length) {
    if (!text || length == 0 || length > INT32_MAX) return std::string();
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* caseMap = ucasemap_open(nullptr, 0, &status);
    if (U_FAILURE(status)) return std::string(text, length);
    std::string result(length, '\0');
    int32_t needed = map(caseMap, result.data(), static_cast<int32_t>(result.size()), text,
                         static_cast<int32_t>(length), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        result.assign(static_cast<size_t>(needed), '\0');
        needed = map(caseMap, result.data(), static_cast<int32_t>(result.size()), text,
                     static_cast<int32_t>(length), &status);
    }
    ucasemap_close(caseMap);
    if (needed < 0) needed = 0;
    result.resize(std::min(result.size(), static_cast<size_t>(needed)));
    return result;
}

// Copies a mapped text back into its buffer, cut before a character that
// would not fit whole.
bool CopyBack(const std::string& mapped, char* text, size_t capacity) {
    if (capacity == 0) return mapped.empty();
    size_t room = capacity - 1;
    size_t length = mapped.size();
    bool fits = length <= room;
    if (!fits) {
        length = room;
        while (length > 0 && (static_cast<unsigned char>(mapped[length]) & 0xC0) == 0x80) --length;
        TraceLine(0, "WARNING: ", "A case-mapped name does not fit its field and was shortened");
    }
    std::memcpy(text, mapped.data(), length);
    text[length] = '\0';
    return fits;
}

bool MapInPlace(MapFunction map, char* text, size_t capacity) {
    if (!text || capacity == 0) return false;
    size_t length = strnlen(text, capacity);
    if (length == capacity) {  // no terminator inside the buffer: keep it so
        text[capacity - 1] = '\0';
        --length;
    }
    return CopyBack(MapUtf8(map, text, length), text, capacity);
}

}  // namespace

std::string Utf8ToUpper(const char* text, size_t length) {
    return MapUtf8(ucasemap_utf8ToUpper, text, length);
}

std::string Utf8ToLower(const char* text, size_t length) {
    return MapUtf8(ucasemap_utf8ToLower, text, length);
}

bool Utf8ToUpperInPlace(int32_t, char* text, size_t capacity) {
    return MapInPlace(ucasemap_utf8ToUpper, text, capacity);
}

bool Utf8ToLowerInPlace(int32_t, char* text, size_t capacity) {
    return MapInPlace(ucasemap_utf8ToLower, text, capacity);
}
