#include "toy.h"

#include <cstdio>

// Implements ToyCounter, a reference-counted automation object whose IDispatch side is answered
// from the toy type library. GetIDsOfNames and Invoke hand the work to DispGetIDsOfNames and
// DispInvoke with the cached type info, and DispInvoke calls the typed get_/put_ methods through
// the IToyCounter vtable. Members that fail go through ReportToyError, which leaves error
// information for the calling thread and returns E_FAIL. A file-level counter rises in the
// constructor and falls in the destructor, so tests can tell whether releases really destroyed
// objects.
#define KVX_TYPELIB_FILE "toy.tlb.def"
#include <kvx/automation/typelib_define.inc>
#undef KVX_TYPELIB_FILE

namespace {
// Rises in the constructor and falls in the destructor, so Alive() counts objects not yet deleted.
int g_alive = 0;
}

// Builds an error object carrying IID_IToyCounter and the text, makes it the thread's current
// error, and drops the local references. It returns E_FAIL even when CreateErrorInfo fails.
HRESULT ReportToyError(const char16_t* text) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return E_FAIL;
    create->SetGUID(IID_IToyCounter);
    create->SetDescription(text);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return E_FAIL;
}

ToyCounter::ToyCounter() { ++g_alive; }
ToyCounter::~ToyCounter() {
    // Releases the peer and the cached type info before the alive count is lowered.
    if (peer_) peer_->Release();
    if (info_) info_->Release();
    --g_alive;
}
ToyCounter* ToyCounter::Create() { return new ToyCounter(); }
int ToyCounter::Alive() { return g_alive; }

// The returned count is read before any delete, so it stays valid after the object is gone.
ULONG ToyCounter::Release() {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
}

HRESULT ToyCounter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown, IDispatch and IToyCounter all resolve to the IToyCounter base, and
    // ISupportErrorInfo to the other base. Each success adds one reference.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IToyCounter) {
        *ppv = static_cast<IToyCounter*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
        *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Loads the type info once into info_, which the destructor releases. The library reference is
// dropped at once, and nullptr is returned if the library cannot be obtained.
ITypeInfo* ToyCounter::Info() {
    if (!info_) {
        ITypeLib* lib = nullptr;
        if (FAILED(KvxToyTypeLib(&lib))) return nullptr;
        lib->GetTypeInfoOfGuid(IID_IToyCounter, &info_);
        lib->Release();
    }
    return info_;
}

HRESULT ToyCounter::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}
HRESULT ToyCounter::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (iTInfo != 0) return DISP_E_BADINDEX;
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = Info();
    (*ppTInfo)->AddRef();
    return S_OK;
}
HRESULT ToyCounter::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    return DispGetIDsOfNames(Info(), rgszNames, cNames, rgDispId);
}
HRESULT ToyCounter::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepinfo, UINT* argErr) {
    // Only IID_NULL is accepted as the interface argument.
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // DispInvoke calls through the type info's vtable offsets on the IToyCounter pointer, so the
    // declared methods must keep the library's order.
    return DispInvoke(static_cast<IToyCounter*>(this), Info(), id, flags, params, result, excepinfo, argErr);
}

HRESULT ToyCounter::get_Name(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = SysAllocStringLen(name_.data(), UINT(name_.size()));
    return S_OK;
}
HRESULT ToyCounter::put_Name(BSTR newVal) {
    name_ = kvx::automation::View(newVal);
    return S_OK;
}
HRESULT ToyCounter::get_Total(LONGLONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = total_;
    return S_OK;
}
HRESULT ToyCounter::get_Enabled(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = enabled_;
    return S_OK;
}
HRESULT ToyCounter::put_Enabled(VARIANT_BOOL newVal) {
    enabled_ = newVal;
    return S_OK;
}
HRESULT ToyCounter::get_Mode(TOY_MODE* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = mode_;
    return S_OK;
}
HRESULT ToyCounter::put_Mode(TOY_MODE newVal) {
    // Values other than OFF and ON are refused with error information, and mode_ stays as it was.
    if (newVal != TOY_MODE_OFF && newVal != TOY_MODE_ON) return ReportToyError(u"Mode must be 0 or 1");
    mode_ = newVal;
    return S_OK;
}
HRESULT ToyCounter::Add(LONG Amount, SHORT Times, LONGLONG* pTotal) {
    if (!pTotal) return E_POINTER;
    // Widening Amount before multiplying keeps the product in 64 bits: 2147483647 * 2 gives
    // 4294967294 rather than wrapping.
    total_ += LONGLONG(Amount) * Times;
    *pTotal = total_;
    return S_OK;
}
HRESULT ToyCounter::Describe(VARIANT Value, VARIANT* pText) {
    if (!pText) return E_POINTER;
    char text[32];
    // Reports only the type tag of the argument received, for example "vt=8" for a text.
    std::snprintf(text, sizeof text, "vt=%u", Value.vt);
    VariantInit(pText);
    pText->vt = VT_BSTR;
    pText->bstrVal = kvx::automation::BstrFromUtf8(text);
    return S_OK;
}
// A null BSTR is passed on as an empty string.
HRESULT ToyCounter::Fail(BSTR Text) { return ReportToyError(Text ? Text : u""); }
HRESULT ToyCounter::get_Peer(IToyCounter** ppVal) {
    if (!ppVal) return E_POINTER;
    *ppVal = peer_;
    if (peer_) peer_->AddRef();
    return S_OK;
}
HRESULT ToyCounter::putref_Peer(IToyCounter* newVal) {
    // The new peer is AddRef'd before the old one is released, so assigning the same peer again
    // never drops it to zero.
    if (newVal) newVal->AddRef();
    if (peer_) peer_->Release();
    peer_ = newVal;
    return S_OK;
}
HRESULT ToyCounter::get_EOF(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = total_ > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT ToyCounter::get__NewEnum(IUnknown** ppUnk) {
    if (!ppUnk) return E_POINTER;
    // The enumerator gets two items: the total as I8 and a copy of the name. The local name copy
    // is cleared afterwards, so the enumerator is relied on to keep copies of its own.
    VARIANT items[2];
    VariantInit(&items[0]);
    VariantInit(&items[1]);
    items[0].vt = VT_I8;
    items[0].llVal = total_;
    items[1].vt = VT_BSTR;
    items[1].bstrVal = SysAllocStringLen(name_.data(), UINT(name_.size()));
    IEnumVARIANT* e = nullptr;
    HRESULT hr = kvx::automation::CreateVariantEnumerator(items, 2, &e);
    VariantClear(&items[1]);
    *ppUnk = e;
    // hr is returned unchanged, and e is stored whether or not creation succeeded.
    return hr;
}
HRESULT ToyCounter::Reset() {
    total_ = 0;
    return S_OK;
}
