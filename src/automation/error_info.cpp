// Error-information objects, the per-thread slot that carries them from a
// failing member to its caller, and GUID helpers.
#include <atomic>
#include <random>
#include <string>

#include "kvx/automation/variant.h"

namespace {

// One object serves both interfaces: callers fill it through ICreateErrorInfo and read it through
// IErrorInfo. IUnknown answers with the IErrorInfo base so that both queries return the same
// identity.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo) *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Error objects may be handed between threads, so the count is atomic.
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* out) override { return Give(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return Give(description_, out); }
    HRESULT GetHelpFile(BSTR* out) override { return Give(helpFile_, out); }
    HRESULT GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        *out = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPCOLESTR text) override { return Keep(source_, text); }
    HRESULT SetDescription(LPCOLESTR text) override { return Keep(description_, text); }
    HRESULT SetHelpFile(LPCOLESTR text) override { return Keep(helpFile_, text); }
    HRESULT SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

private:
    ~ErrorInfo() = default;
    // present tells a text that was never set, or set to null, apart from an empty one. Give hands
    // out a null BSTR for the first and an empty BSTR for the second.
    struct Text {
        bool present = false;
        std::u16string value;
    };
    static HRESULT Give(const Text& text, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = text.present ? SysAllocStringLen(text.value.data(), UINT(text.value.size())) : nullptr;
        // A missing text is not an error; only a failed allocation for a present one is.
        return text.present && !*out ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT Keep(Text& text, LPCOLESTR value) {
        text.present = value != nullptr;
        text.value = value ? std::u16string(value) : std::u16string();
        return S_OK;
    }

    // The count starts at one, which is the reference CreateErrorInfo hands to its caller.
    std::atomic<ULONG> count_{1};
    GUID guid_{};
    Text source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// The thread's slot; what it still holds when the thread ends is released.
struct Slot {
    IErrorInfo* info = nullptr;
    ~Slot() {
        if (info) info->Release();
    }
};
// Each thread has its own slot, so GetErrorInfo only sees what SetErrorInfo stored on the same
// thread.
thread_local Slot t_slot;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    auto* info = new (std::nothrow) ErrorInfo();
    *pperrinfo = info;
    return info ? S_OK : E_OUTOFMEMORY;
}

// The new object gains a reference before the old one is released, so setting the object the slot
// already holds keeps it alive. A null argument empties the slot.
HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = t_slot.info;
    t_slot.info = perrinfo;
    if (old) old->Release();
    return S_OK;
}

// The slot's reference moves to the caller and the slot is emptied, so an immediate second call
// returns S_FALSE with null.
HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_slot.info;
    t_slot.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    // Each thread seeds its own engine once, so no generator state is shared between threads.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    uint64_t a = engine(), b = engine();
    pguid->Data1 = uint32_t(a >> 32);
    pguid->Data2 = uint16_t(a >> 16);
    pguid->Data3 = uint16_t((a & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) pguid->Data4[i] = uint8_t(b >> (56 - 8 * i));
    pguid->Data4[0] = uint8_t((pguid->Data4[0] & 0x3F) | 0x80);  // variant 1
    return S_OK;
}

int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax) {
    // The text is 38 characters plus the terminator. A buffer with fewer than 39 places gets
    // nothing written and the call returns 0; the count returned includes the terminator.
    if (!lpsz || cchMax < 39) return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    return 39;
}
