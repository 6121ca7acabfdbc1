/*
 * Copies, compares and frees the malloc-owned buffer of a ByteBlock. Assign keeps the
 * destination's buffer when the lengths agree and it already has one, and reallocates otherwise.
 * Differs answers 1 for any difference in length or bytes. Free returns a block to the empty state
 * that a new ByteBlock starts in.
 */
#include "model/byte_block.h"

#include <cstdlib>
#include <cstring>

void ByteBlock::Assign(ByteBlock& destination, const ByteBlock& source) {
    if (&destination == &source) return;
    // A new buffer is needed when the lengths differ, or when the destination has none and the
    // source has bytes to copy.
    if (destination.length != source.length || (!destination.bytes && source.bytes)) {
        std::free(destination.bytes);
        destination.bytes = source.bytes && source.length ? static_cast<uint8_t*>(std::malloc(source.length))
                                                           : nullptr;
    }
    // A failed allocation leaves an empty block rather than a length
    // without bytes.
    destination.length = destination.bytes || !source.bytes ? source.length : 0;
    destination.extra = source.extra;
    if (destination.bytes && source.bytes) std::memcpy(destination.bytes, source.bytes, destination.length);
}

int32_t ByteBlock::Differs(const ByteBlock& a, const ByteBlock& b) {
    if (a.length != b.length) return 1;
    // Two blocks without buffers count as equal when their lengths agree, even a nonzero length.
    if (!a.bytes && !b.bytes) return 0;
    if (!a.bytes || !b.bytes) return 1;
    return std::memcmp(a.bytes, b.bytes, a.length) == 0 ? 0 : 1;
}

void ByteBlock::Free() {
    std::free(bytes);
    bytes = nullptr;
    length = 0;
    extra = 0;
}
