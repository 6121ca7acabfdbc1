// BSTR allocation and UTF-8 <-> UTF-16 through ICU.
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>

#include "kvx/automation/variant.h"

namespace {
// A BSTR points just past a 32-bit byte count and is followed by a terminator.
uint32_t* Header(BSTR b) { return reinterpret_cast<uint32_t*>(b) - 1; }

BSTR Allocate(size_t bytes) {
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + bytes + 2 * sizeof(OLECHAR)));
    if (!block) return nullptr;
    block[0] = static_cast<uint32_t>(bytes);
    char* data = reinterpret_cast<char*>(block + 1);
    std::memset(data + bytes, 0, 2 * sizeof(OLECHAR));  // terminator, also after an odd byte length
    return reinterpret_cast<BSTR>(data);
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

BSTR BstrFromUtf8(std::string_view utf8) {
    std::u16string wide = ToUtf16(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace kvx::automation
