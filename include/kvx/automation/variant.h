// Texts (BSTR), VARIANT values, arrays (SAFEARRAY), type changes and OLE
// dates, with the platform's layouts and documented rules.
#pragma once
#include <string>
#include <string_view>

#include "kvx/automation/com.h"

enum VARENUM : VARTYPE {
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7, VT_BSTR = 8,
    VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_DECIMAL = 14,
    VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23,
    VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27, VT_USERDEFINED = 29, VT_RECORD = 36,
    VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF
};

struct SAFEARRAY;

union tagVARIANT {
    struct {
        VARTYPE vt;
        WORD wReserved1;
        WORD wReserved2;
        WORD wReserved3;
        union {
            LONGLONG llVal;
            LONG lVal;
            BYTE bVal;
            SHORT iVal;
            FLOAT fltVal;
            DOUBLE dblVal;
            VARIANT_BOOL boolVal;
            SCODE scode;
            CY cyVal;
            DATE date;
            BSTR bstrVal;
            IUnknown* punkVal;
            IDispatch* pdispVal;
            SAFEARRAY* parray;
            BYTE* pbVal;
            SHORT* piVal;
            LONG* plVal;
            LONGLONG* pllVal;
            FLOAT* pfltVal;
            DOUBLE* pdblVal;
            VARIANT_BOOL* pboolVal;
            SCODE* pscode;
            CY* pcyVal;
            DATE* pdate;
            BSTR* pbstrVal;
            IUnknown** ppunkVal;
            IDispatch** ppdispVal;
            SAFEARRAY** pparray;
            tagVARIANT* pvarVal;
            PVOID byref;
            CHAR cVal;
            USHORT uiVal;
            ULONG ulVal;
            ULONGLONG ullVal;
            INT intVal;
            UINT uintVal;
            DECIMAL* pdecVal;
            CHAR* pcVal;
            USHORT* puiVal;
            ULONG* pulVal;
            ULONGLONG* pullVal;
            INT* pintVal;
            UINT* puintVal;
            struct {
                PVOID pvRecord;
                IRecordInfo* pRecInfo;
            };
        };
    };
    DECIMAL decVal;
};
static_assert(sizeof(VARIANT) == 24);

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// Bounds are kept as the platform keeps them: rgsabound[0] is the rightmost
// (fastest-varying) dimension; index vectors follow the same order.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
constexpr USHORT FADF_AUTO = 0x1, FADF_STATIC = 0x2, FADF_EMBEDDED = 0x4, FADF_FIXEDSIZE = 0x10,
                 FADF_RECORD = 0x20, FADF_HAVEIID = 0x40, FADF_HAVEVARTYPE = 0x80, FADF_BSTR = 0x100,
                 FADF_UNKNOWN = 0x200, FADF_DISPATCH = 0x400, FADF_VARIANT = 0x800;

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x1, VARIANT_ALPHABOOL = 0x2, VARIANT_NOUSEROVERRIDE = 0x4,
                 VARIANT_LOCALBOOL = 0x10;

// The platform functions have C linkage, as the platform gives them.
extern "C" {
// ---- BSTR ----
KVX_AUTOMATION_API BSTR SysAllocString(LPCOLESTR psz);
// Copies cch characters (psz null: zero-filled); null when memory runs out.
KVX_AUTOMATION_API BSTR SysAllocStringLen(LPCOLESTR psz, UINT cch);
KVX_AUTOMATION_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
KVX_AUTOMATION_API int SysReAllocStringLen(BSTR* pbstr, LPCOLESTR psz, UINT cch);
KVX_AUTOMATION_API void SysFreeString(BSTR bstr);
KVX_AUTOMATION_API UINT SysStringLen(BSTR bstr);  // characters; 0 for null
KVX_AUTOMATION_API UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT ----
KVX_AUTOMATION_API void VariantInit(VARIANT* pvarg);
// Frees what the VARIANT owns (text, array, record, one object reference)
// and leaves VT_EMPTY; by-reference values own nothing.
KVX_AUTOMATION_API HRESULT VariantClear(VARIANT* pvarg);
// Deep copy: new text, copied array, copied record, one more object reference.
KVX_AUTOMATION_API HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// As VariantCopy, reading through a by-reference source.
KVX_AUTOMATION_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc);
// Changes the type; DISP_E_TYPEMISMATCH for a pair it does not convert,
// DISP_E_OVERFLOW for a value out of the target's range. Dest may be Src.
KVX_AUTOMATION_API HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
KVX_AUTOMATION_API HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags,
                                               VARTYPE vt);

// ---- number texts ----
KVX_AUTOMATION_API HRESULT VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVX_AUTOMATION_API HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVX_AUTOMATION_API HRESULT VarDecFromR8(double dblIn, DECIMAL* pdecOut);
KVX_AUTOMATION_API HRESULT VarR8FromDec(const DECIMAL* pdecIn, double* pdblOut);
KVX_AUTOMATION_API HRESULT VarDecFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DECIMAL* pdecOut);
KVX_AUTOMATION_API HRESULT VarCyFromR8(double dblIn, CY* pcyOut);
KVX_AUTOMATION_API HRESULT VarCyFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CY* pcyOut);

// ---- OLE dates: years 100 to 9999, time rounded to the whole second ----
KVX_AUTOMATION_API int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime);
// Ignores the milliseconds, as the platform does.
KVX_AUTOMATION_API int SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);

// ---- SAFEARRAY ----
KVX_AUTOMATION_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
KVX_AUTOMATION_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Clears every element (texts, VARIANTs, object references) and frees the
// array; DISP_E_ARRAYISLOCKED while it is locked.
KVX_AUTOMATION_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KVX_AUTOMATION_API HRESULT SafeArrayLock(SAFEARRAY* psa);
KVX_AUTOMATION_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
KVX_AUTOMATION_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
KVX_AUTOMATION_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KVX_AUTOMATION_API UINT SafeArrayGetDim(SAFEARRAY* psa);
KVX_AUTOMATION_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1 at the leftmost dimension.
KVX_AUTOMATION_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
KVX_AUTOMATION_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
KVX_AUTOMATION_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
KVX_AUTOMATION_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);
// Copies out (a new text, a VARIANT copy, one more reference).
KVX_AUTOMATION_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// Copies in, freeing what the element held.
KVX_AUTOMATION_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
KVX_AUTOMATION_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

}  // extern "C"

namespace kvx::automation {
// UTF-8 <-> UTF-16 (ICU); ill-formed input becomes U+FFFD.
KVX_AUTOMATION_API std::u16string ToUtf16(std::string_view utf8);
KVX_AUTOMATION_API std::string ToUtf8(std::u16string_view utf16);
KVX_AUTOMATION_API BSTR BstrFromUtf8(std::string_view utf8);
// The text in place of old (which it frees or takes over): written into
// old's own block when that has the room, so that a loop reading texts into
// one VARIANT allocates only for a longer one. Null when out of memory.
KVX_AUTOMATION_API BSTR BstrAssignUtf8(BSTR old, std::string_view utf8);
inline std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }
inline std::string Utf8FromBstr(BSTR b) { return ToUtf8(View(b)); }
}  // namespace kvx::automation
