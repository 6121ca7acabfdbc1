// Scalar types, GUIDs and status codes of the automation layer, with the
// widths and values the Windows automation services use, so that code written
// against those services reads the same here.
#pragma once
#include <cstddef>
#include <cstdint>

// Everything the layer offers is exported from its one shared copy.
#define KVX_AUTOMATION_API __attribute__((visibility("default")))

using BYTE = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = DISPID;
using VARTYPE = uint16_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;  // length-prefixed; null is the empty text
using VARIANT_BOOL = int16_t;
using DATE = double;  // days since 1899-12-30, time as the fraction
using PVOID = void*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

#define KVX_HR(x) static_cast<HRESULT>(x##u)
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = KVX_HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = KVX_HR(0x80004002);
constexpr HRESULT E_POINTER = KVX_HR(0x80004003);
constexpr HRESULT E_ABORT = KVX_HR(0x80004004);
constexpr HRESULT E_FAIL = KVX_HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = KVX_HR(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = KVX_HR(0x80070005);
constexpr HRESULT E_HANDLE = KVX_HR(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = KVX_HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = KVX_HR(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = KVX_HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = KVX_HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = KVX_HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = KVX_HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = KVX_HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = KVX_HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = KVX_HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = KVX_HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = KVX_HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = KVX_HR(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = KVX_HR(0x8002000C);
constexpr HRESULT DISP_E_ARRAYISLOCKED = KVX_HR(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = KVX_HR(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = KVX_HR(0x8002000F);
constexpr HRESULT DISP_E_BADCALLEE = KVX_HR(0x80020010);
constexpr HRESULT DISP_E_NOTACOLLECTION = KVX_HR(0x80020011);
constexpr HRESULT DISP_E_DIVBYZERO = KVX_HR(0x80020012);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = KVX_HR(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = KVX_HR(0x8002801D);
constexpr HRESULT TYPE_E_WRONGTYPEKIND = KVX_HR(0x8002802A);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = KVX_HR(0x80029C4A);
#undef KVX_HR

// IDispatch::Invoke flags and reserved DISPIDs.
constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;
constexpr LCID LOCALE_INVARIANT = 0x7F;
constexpr ULONG LOCALE_NOUSEROVERRIDE = 0x80000000u;

// System time as the calendar services exchange it.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Currency: a 64-bit integer scaled by 10,000.
union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    };
    LONGLONG int64;
};

// 96-bit unsigned integer with a power-of-ten scale (0..28) and a sign byte;
// it occupies a whole VARIANT, its first word overlaying the type.
struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;  // DECIMAL_NEG when negative
    ULONG Hi32;
    ULONGLONG Lo64;
};
constexpr BYTE DECIMAL_NEG = 0x80;
static_assert(sizeof(DECIMAL) == 16);

namespace kvx::automation {
// English text of a status code, as the system's message table gives it;
// null when the code has none.
KVX_AUTOMATION_API const OLECHAR* SystemMessage(HRESULT hr);
}  // namespace kvx::automation
