// BSTR allocation and UTF-8 <-> UTF-16 through ICU.
#include <unicode/ustring.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvx/automation/variant.h"

namespace {
// A BSTR points just past a 32-bit byte count and is followed by a terminator.
uint32_t* Header(BSTR b) { return reinterpret_cast<uint32_t*>(b) - 1; }

// The bytes of a block that holds a text of that many bytes.
size_t BlockSize(size_t bytes) { return sizeof(uint32_t) + bytes + 2 * sizeof(OLECHAR); }

// A block made ready for a text of that many bytes: its length and the terminator.
BSTR Lay(uint32_t* block, size_t bytes) {
    block[0] = static_cast<uint32_t>(bytes);
    char* data = reinterpret_cast<char*>(block + 1);
    std::memset(data + bytes, 0, 2 * sizeof(OLECHAR));  // terminator, also after an odd byte length
    return reinterpret_cast<BSTR>(data);
}

BSTR Allocate(size_t bytes) {
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<uint32_t*>(std::malloc(BlockSize(bytes)));
    return block ? Lay(block, bytes) : nullptr;
}
}  // namespace

BSTR SysAllocString(LPCOLESTR psz) {
    if (!psz) return nullptr;
    size_t n = 0;
    while (psz[n]) ++n;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(LPCOLESTR psz, UINT cch) {
    BSTR b = Allocate(size_t(cch) * sizeof(OLECHAR));
    if (!b) return nullptr;
    if (psz) std::memcpy(b, psz, size_t(cch) * sizeof(OLECHAR));
    else std::memset(b, 0, size_t(cch) * sizeof(OLECHAR));
    return b;
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) {
    BSTR b = Allocate(len);
    if (!b) return nullptr;
    if (psz) std::memcpy(b, psz, len);
    else std::memset(b, 0, len);
    return b;
}

int SysReAllocStringLen(BSTR* pbstr, LPCOLESTR psz, UINT cch) {
    if (!pbstr) return 0;
    BSTR fresh = SysAllocStringLen(psz, cch);
    if (!fresh) return 0;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return 1;
}

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(Header(bstr));
}

UINT SysStringLen(BSTR bstr) { return bstr ? *Header(bstr) / sizeof(OLECHAR) : 0; }
UINT SysStringByteLen(BSTR bstr) { return bstr ? *Header(bstr) : 0; }

namespace kvx::automation {

std::u16string ToUtf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    std::u16string out(utf8.size() + 1, u'\0');  // never more units than bytes
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(length);
    return out;
}

std::string ToUtf8(std::u16string_view utf16) {
    if (utf16.empty()) return {};
    std::string out(utf16.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(length);
    return out;
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Eight ASCII bytes (in memory order) as eight UTF-16 units at to, in one
// vector step.
void WidenAscii(uint64_t word, OLECHAR* to) {
    using Bytes = uint8_t __attribute__((vector_size(8)));
    using Units = uint16_t __attribute__((vector_size(16)));
    Bytes bytes;
    std::memcpy(&bytes, &word, sizeof bytes);
    const Units units = __builtin_convertvector(bytes, Units);
    std::memcpy(to, &units, sizeof units);
}

// Converted straight into b, laid out for utf8.size() units: UTF-8 never
// takes fewer bytes than UTF-16 units, so that holds the result, and its
// length is set to what the conversion wrote. ASCII, the usual text, is
// widened without ICU.
BSTR FillFromUtf8(BSTR b, std::string_view utf8) {
    const size_t size = utf8.size();
    size_t ascii = 0;
    // Eight bytes at a time while none has its high bit set; a text of
    // eight bytes or more ends with the eight that end it (the units they
    // write twice are the same).
    uint64_t word = 0;
    for (; ascii + sizeof word <= size; ascii += sizeof word) {
        std::memcpy(&word, utf8.data() + ascii, sizeof word);
        if (word & kHighBits) break;
        WidenAscii(word, b + ascii);
    }
    if (ascii < size && ascii + sizeof word > size && size >= sizeof word) {
        std::memcpy(&word, utf8.data() + size - sizeof word, sizeof word);
        if (!(word & kHighBits)) {
            WidenAscii(word, b + size - sizeof word);
            ascii = size;
        }
    }
    for (; ascii < size && static_cast<unsigned char>(utf8[ascii]) < 0x80; ++ascii) b[ascii] = utf8[ascii];
    if (ascii == utf8.size()) return b;
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The room includes the terminator Lay left after the units.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(b + ascii), static_cast<int32_t>(utf8.size() - ascii + 1), &length,
                         utf8.data() + ascii, static_cast<int32_t>(utf8.size() - ascii), 0xFFFD, nullptr, &status);
    // A failed conversion gives the empty text, as ToUtf16 does.
    const size_t units = U_FAILURE(status) ? 0 : ascii + static_cast<size_t>(length);
    *Header(b) = static_cast<uint32_t>(units * sizeof(OLECHAR));
    b[units] = u'\0';
    return b;
}

}  // namespace

BSTR BstrFromUtf8(std::string_view utf8) {
    if (utf8.size() > 0x7FFFFFF0u / sizeof(OLECHAR)) {
        const std::u16string wide = ToUtf16(utf8);
        return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    BSTR b = Allocate(utf8.size() * sizeof(OLECHAR));
    return b ? FillFromUtf8(b, utf8) : nullptr;
}

BSTR BstrAssignUtf8(BSTR old, std::string_view utf8) {
    const size_t bytes = utf8.size() * sizeof(OLECHAR);
    if (old && utf8.size() <= 0x7FFFFFF0u / sizeof(OLECHAR) && malloc_usable_size(Header(old)) >= BlockSize(bytes))
        return FillFromUtf8(Lay(Header(old), bytes), utf8);
    SysFreeString(old);
    return BstrFromUtf8(utf8);
}

}  // namespace kvx::automation
