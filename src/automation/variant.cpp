// VARIANT lifetime: init, clear, copy, copy through a reference.
#include <cstring>

#include "automation_internal.h"

// Zeroes the whole structure, which leaves vt as VT_EMPTY and every payload pointer null. Nothing
// the variant held is released, so a live variant should go through VariantClear instead. A null
// argument is ignored.
void VariantInit(VARIANT* pvarg) {
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof(VARIANT));
}

namespace kvx::automation::detail {

// Any bit outside the base type, VT_ARRAY and VT_BYREF makes the tag invalid. The base type then
// decides: VT_EMPTY and VT_NULL are allowed only bare, and VT_VARIANT only with VT_ARRAY or
// VT_BYREF. VT_RECORD is allowed bare or by reference but never as an array, so VT_RECORD|VT_BYREF
// passes and VT_RECORD|VT_ARRAY fails.
bool IsValidVariantType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    switch (base) {
    case VT_EMPTY: case VT_NULL:
        return !(vt & (VT_ARRAY | VT_BYREF));
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    case VT_VARIANT:
        return (vt & (VT_ARRAY | VT_BYREF)) != 0;  // only as array elements or a reference
    case VT_RECORD:
        return !(vt & VT_ARRAY);
    default:
        return false;
    }
}

// Fills shallow with the value src points at without taking ownership. Strings, interfaces and
// arrays in shallow are borrowed from the referenced storage, so shallow must never be passed to
// VariantClear. Returns false for a null reference or a type it cannot read.
bool Dereference(const VARIANT& src, VARIANT& shallow) {
    VariantInit(&shallow);
    if (!(src.vt & VT_BYREF)) {
        shallow = src;
        return true;
    }
    if (!src.byref) return false;
    VARTYPE vt = src.vt & ~VT_BYREF;
    if (vt & VT_ARRAY) {
        shallow.vt = vt;
        shallow.parray = *src.pparray;
        return true;
    }
    switch (vt) {
    // A VARIANT reached by reference may itself be a reference, so recursion follows the chain
    // until a plain value appears. The recursive call re-initialises shallow.
    case VT_VARIANT: return Dereference(*src.pvarVal, shallow);
    case VT_DECIMAL: shallow.decVal = *src.pdecVal; shallow.vt = VT_DECIMAL; return true;
    case VT_I1: case VT_UI1: shallow.bVal = *src.pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: shallow.iVal = *src.piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: shallow.lVal = *src.plVal; break;
    case VT_R4: shallow.fltVal = *src.pfltVal; break;
    // These eight-byte types share one union slot, so reading llVal copies their bits whatever the
    // type.
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: shallow.llVal = *src.pllVal; break;
    case VT_BSTR: shallow.bstrVal = *src.pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: shallow.punkVal = *src.ppunkVal; break;
    case VT_RECORD: shallow.pvRecord = src.pvRecord; shallow.pRecInfo = src.pRecInfo; break;  // records pass by pointer
    default: return false;
    }
    shallow.vt = vt;
    return true;
}

}  // namespace kvx::automation::detail

using namespace kvx::automation::detail;

// Releases only what a non-reference variant owns, then zeroes it. A VT_BYREF variant only borrows
// its target, so just the tag and pointer are reset. An invalid tag returns DISP_E_BADVARTYPE and
// leaves the variant untouched.
HRESULT VariantClear(VARIANT* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            if (pvarg->parray) {
                HRESULT hr = SafeArrayDestroy(pvarg->parray);
                // On failure the variant still holds the array and is returned unchanged rather
                // than zeroed.
                if (FAILED(hr)) return hr;
            }
        } else {
            switch (vt) {
            case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
            case VT_DISPATCH:
            case VT_UNKNOWN:
                if (pvarg->punkVal) pvarg->punkVal->Release();
                break;
            case VT_RECORD:
                if (pvarg->pRecInfo) {
                    if (pvarg->pvRecord) pvarg->pRecInfo->RecordDestroy(pvarg->pvRecord);
                    pvarg->pRecInfo->Release();
                }
                break;
            default: break;
            }
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
    // Copying onto itself must stop here, because clearing dest would free the payload about to be
    // copied.
    if (dest == src) return S_OK;
    // dest must already carry a valid tag, for instance after VariantInit. It is emptied first, so
    // any later failure leaves it VT_EMPTY rather than with its old value.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    // Starts as a bitwise copy, and each owned payload below is then replaced by a fresh one. A
    // VT_BYREF source keeps the same pointer, so both variants refer to one storage.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            copy.parray = nullptr;
            if (src->parray) {
                hr = SafeArrayCopy(src->parray, &copy.parray);
                if (FAILED(hr)) return hr;
            }
        } else {
            switch (src->vt) {
            case VT_BSTR:
                if (src->bstrVal) {
                    // Copies by stored length so that embedded null characters survive.
                    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
                    if (!copy.bstrVal) return E_OUTOFMEMORY;
                }
                break;
            case VT_DISPATCH:
            case VT_UNKNOWN:
                if (src->punkVal) src->punkVal->AddRef();
                break;
            case VT_RECORD:
                if (src->pRecInfo) {
                    copy.pvRecord = nullptr;
                    if (src->pvRecord) {
                        hr = src->pRecInfo->RecordCreateCopy(src->pvRecord, &copy.pvRecord);
                        if (FAILED(hr)) return hr;
                    }
                    src->pRecInfo->AddRef();
                }
                break;
            default: break;
            }
        }
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    VARIANT shallow;
    if (!Dereference(*src, shallow)) return E_INVALIDARG;
    if (shallow.vt == VT_RECORD) {
        // The reference points at the caller's record: copy it as a record of our own.
        if (!shallow.pRecInfo) return E_INVALIDARG;
        PVOID data = nullptr;
        // The record data is copied before dest is cleared, so a failed copy leaves dest intact.
        HRESULT hr = shallow.pRecInfo->RecordCreateCopy(shallow.pvRecord, &data);
        if (FAILED(hr)) return hr;
        hr = VariantClear(dest);
        if (FAILED(hr)) {
            shallow.pRecInfo->RecordDestroy(data);
            return hr;
        }
        shallow.pRecInfo->AddRef();
        dest->vt = VT_RECORD;
        dest->pvRecord = data;
        dest->pRecInfo = shallow.pRecInfo;
        return S_OK;
    }
    VARIANT copy;
    VariantInit(&copy);
    // The owned copy is made first and dest is cleared second, so dest changes only once the copy
    // exists. For example, a VT_BSTR|VT_BYREF source yields a new VT_BSTR.
    HRESULT hr = VariantCopy(&copy, &shallow);
    if (FAILED(hr)) return hr;
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}
