// SAFEARRAY: descriptor with its element type stored just before it, data
// in one block, a lock count that keeps a locked array from being destroyed.
#include <cstdlib>
#include <cstring>
#include <new>

#include "automation_internal.h"

using namespace kvx::automation::detail;

namespace {

// The platform keeps the element type in the four bytes before the
// descriptor; a 16-byte prefix keeps the descriptor aligned.
struct Prefix {
    // Pads the prefix to 16 bytes.
    uint32_t unused[3];
    uint32_t vt;
};
static_assert(sizeof(Prefix) == 16);

// Valid only for arrays made by SafeArrayCreate, where the prefix sits right before the descriptor
// in one block.
Prefix* PrefixOf(SAFEARRAY* psa) { return reinterpret_cast<Prefix*>(psa) - 1; }

// SAFEARRAY already holds one bound, so three dimensions add two more. cDims must be at least 1.
size_t DescriptorBytes(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

// The flags mark which element kinds own a resource, and every array records that it carries its
// type.
USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
    default: return FADF_HAVEVARTYPE;
    }
}

// The product of the dimensions; any empty dimension makes it 0.
size_t ElementCount(const SAFEARRAY* psa) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

VARTYPE TypeOf(SAFEARRAY* psa) { return static_cast<VARTYPE>(PrefixOf(psa)->vt); }

// Frees what each element owns and leaves the element null or empty. Plain numbers need nothing,
// and an array with no data block is skipped.
void ClearElements(SAFEARRAY* psa) {
    size_t n = ElementCount(psa);
    char* data = static_cast<char*>(psa->pvData);
    if (!data) return;
    switch (TypeOf(psa)) {
    case VT_BSTR:
        for (size_t i = 0; i < n; ++i) {
            BSTR& b = reinterpret_cast<BSTR*>(data)[i];
            SysFreeString(b);
            b = nullptr;
        }
        break;
    case VT_VARIANT:
        for (size_t i = 0; i < n; ++i) VariantClear(reinterpret_cast<VARIANT*>(data) + i);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        for (size_t i = 0; i < n; ++i) {
            IUnknown*& p = reinterpret_cast<IUnknown**>(data)[i];
            if (p) p->Release();
            p = nullptr;
        }
        break;
    default: break;
    }
}

// Copies one element into place, freeing what the place held.
HRESULT CopyElement(VARTYPE vt, void* place, const void* value, ULONG size) {
    // The caller's place must already hold a valid element or be null, because the old value is
    // released.
    switch (vt) {
    case VT_BSTR: {
        BSTR src = *static_cast<const BSTR*>(value);
        // The copy is made before the old text is freed, so a failed allocation leaves the place
        // as it was, and copying an element onto itself still works. A null BSTR copies as null.
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringLen(src, SysStringLen(src));
            if (!copy) return E_OUTOFMEMORY;
        }
        SysFreeString(*static_cast<BSTR*>(place));
        *static_cast<BSTR*>(place) = copy;
        return S_OK;
    }
    case VT_VARIANT: return VariantCopy(static_cast<VARIANT*>(place), static_cast<const VARIANT*>(value));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        // The new reference is taken before the old one is dropped, so assigning an element its
        // own object keeps it alive.
        IUnknown* src = *static_cast<IUnknown* const*>(value);
        if (src) src->AddRef();
        IUnknown*& p = *static_cast<IUnknown**>(place);
        if (p) p->Release();
        p = src;
        return S_OK;
    }
    // Other types are plain bytes, and size is the array's element size.
    default: std::memcpy(place, value, size); return S_OK;
    }
}

}  // namespace

namespace kvx::automation::detail {
// Bytes per element; 0 means arrays do not support the type, which makes SafeArrayCreate fail.
// Record fields use the same sizes.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}
}  // namespace kvx::automation::detail

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
    ULONG size = ElementSize(vt);
    // At most 64 dimensions, matching the bounds buffer SafeArrayCopy uses.
    if (!size || cDims == 0 || cDims > 64 || !rgsabound) return nullptr;
    size_t count = 1;
    for (UINT i = 0; i < cDims; ++i) {
        count *= rgsabound[i].cElements;
        // After each dimension, the running count is checked against 2^40 bytes divided by the
        // element size. For VT_R8 that limit is 2^37 elements.
        if (count > (size_t(1) << 40) / size) return nullptr;
    }
    // The prefix and descriptor share one zeroed block, so cLocks starts at 0 and pvData stays
    // null when no element is allocated.
    auto* block = static_cast<char*>(std::calloc(1, sizeof(Prefix) + DescriptorBytes(cDims)));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(Prefix));
    PrefixOf(psa)->vt = vt;
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = size;
    // Given left to right; kept rightmost first, as the platform keeps them.
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = rgsabound[cDims - 1 - i];
    // An array with no elements has no data block.
    if (count) {
        psa->pvData = std::calloc(count, size);
        if (!psa->pvData) {
            // The block starts at the prefix, so freeing it releases the descriptor too.
            std::free(block);
            return nullptr;
        }
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // One dimension of cElements elements starting at lLbound.
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    // A locked array is refused, so each Lock and AccessData must be undone first. A null array is
    // not an error.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ClearElements(psa);
    std::free(psa->pvData);
    // The descriptor lives inside the prefix block, so this frees both.
    std::free(PrefixOf(psa));
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // cLocks is 16 bits wide. Refusing at 0xFFFF keeps the count from wrapping to 0, which would
    // let Destroy free a locked array.
    if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // Unlocking an unlocked array fails rather than wrapping.
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // Dimensions count from 1, leftmost first. Because bounds are stored rightmost first,
    // dimension 1 is the last stored entry.
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    *pvt = TypeOf(psa);
    return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    size_t offset = 0, stride = 1;
    // Each index is checked against the stored bound at the same position, and the first stored
    // dimension varies fastest. Example: stored bounds {4,1},{3,0} and indices {2,1} give offset
    // (2-1) + (1-0)*4 = 5 elements.
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& b = psa->rgsabound[i];
        int64_t at = int64_t(rgIndices[i]) - b.lLbound;
        if (at < 0 || at >= int64_t(b.cElements)) return DISP_E_BADINDEX;
        offset += size_t(at) * stride;
        stride *= b.cElements;
    }
    *ppvData = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
    // pv must be set; psa and the indices are checked by SafeArrayPtrOfIndex.
    if (!pv) return E_INVALIDARG;
    void* place = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &place);
    if (FAILED(hr)) return hr;
    // CopyElement frees whatever its target holds, so the caller's buffer is emptied first.
    // Otherwise whatever bytes it held would be released.
    VARTYPE vt = TypeOf(psa);
    // The caller's buffer holds nothing yet: copy into fresh storage.
    if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(pv));
    else if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) *static_cast<void**>(pv) = nullptr;
    // The array stays locked during the copy, so SafeArrayDestroy refuses to free it meanwhile.
    SafeArrayLock(psa);
    hr = CopyElement(vt, pv, place, psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
    void* place = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &place);
    if (FAILED(hr)) return hr;
    VARTYPE vt = TypeOf(psa);
    // BSTR and object elements are passed by value, not through a pointer.
    BSTR text = nullptr;
    IUnknown* object = nullptr;
    if (vt == VT_BSTR) {
        // pv is the BSTR itself and may be null, which stores a null element. The text is copied,
        // so the caller keeps its own.
        text = static_cast<BSTR>(const_cast<void*>(pv));
        pv = &text;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // The array takes its own reference, and the caller keeps its own.
        object = static_cast<IUnknown*>(const_cast<void*>(pv));
        pv = &object;
    } else if (!pv) {
        // Numeric and VARIANT elements need a value to read from.
        return E_INVALIDARG;
    }
    SafeArrayLock(psa);
    hr = CopyElement(vt, place, pv, psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null array copies to null with success.
    if (!psa) return S_OK;
    SAFEARRAYBOUND bounds[64];
    // Bounds are turned back to left-to-right order, because SafeArrayCreate reverses them again.
    for (USHORT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
    VARTYPE vt = TypeOf(psa);
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds);
    if (!copy) return E_OUTOFMEMORY;
    size_t n = ElementCount(psa);
    // Elements are copied in storage order, so texts are duplicated and objects gain a reference.
    for (size_t i = 0; i < n; ++i) {
        HRESULT hr = CopyElement(vt, static_cast<char*>(copy->pvData) + i * copy->cbElements,
                                 static_cast<char*>(psa->pvData) + i * psa->cbElements, psa->cbElements);
        if (FAILED(hr)) {
            // Elements already copied are freed along with the partial array.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}
