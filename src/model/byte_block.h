// A plain owned byte block with its length and one extra value; cursors and
// find statements keep their column bitmaps in it.
#pragma once
#include <cstdint>

struct ByteBlock {
    uint8_t* bytes = nullptr;  // owned (malloc)
    uint32_t length = 0;       // bytes
    uint32_t extra = 0;

    // Copies source into destination, keeping the destination's buffer when
    // the lengths agree.
    static void Assign(ByteBlock& destination, const ByteBlock& source);
    // 0 when both have no buffer and equal lengths, or equal bytes; else 1.
    static int32_t Differs(const ByteBlock& a, const ByteBlock& b);
    void Free();
};

// Forgets a text kept in a fixed buffer.
inline void ClearText(char* text) {
    if (text) text[0] = '\0';
}
