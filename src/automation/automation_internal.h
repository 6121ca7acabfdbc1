// Helpers shared by the layer's own sources.
#pragma once
#include <atomic>

#include "kvx/automation/variant.h"

namespace kvx::automation::detail {

// QueryInterface of an object whose one interface is I (IID iid).
template <class I>
HRESULT QueryOne(I* self, REFIID riid, const IID& iid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid) {
        *ppv = self;
        self->AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The IUnknown part of an object (Derived) of one interface I: the count is
// atomic, as objects may be handed between threads, and the last Release
// deletes the object. Derived keeps its destructor private and befriends
// this base, so that only Release ends it.
template <class Derived, class I, const IID& iid>
class ComObject : public I {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryOne<I>(this, riid, iid, ppv); }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        ULONG left = --count_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    explicit ComObject(ULONG references = 1) : count_(references) {}

private:
    std::atomic<ULONG> count_;
};

bool IsValidVariantType(VARTYPE vt);
// A plain (not by-reference) view of src; false for a null reference.
bool Dereference(const VARIANT& src, VARIANT& shallow);
// Bytes of one array element of type vt; 0 for a type arrays cannot hold.
ULONG ElementSize(VARTYPE vt);

// Decimal arithmetic over a 96-bit magnitude.
using u128 = unsigned __int128;
constexpr u128 kDecimalMax = (u128(1) << 96) - 1;
struct Dec {
    u128 mantissa = 0;
    int scale = 0;
    bool negative = false;
};
Dec FromDecimal(const DECIMAL& d);
bool ToDecimal(Dec d, DECIMAL& out);  // false when the magnitude exceeds 96 bits
// Rescales to `scale` decimals, rounding half to even; false on overflow.
bool Rescale(Dec& d, int scale);
std::string DecText(const Dec& d);  // plain digits, trailing fractional zeros removed
// Parses a number text ("-1,234.5e3", blanks around): false when it is not one.
// `real` receives the text in a form strtod reads; `dec` the exact value when
// it fits 29 digits (decFits).
bool ParseNumber(std::u16string_view text, std::string& real, Dec& dec, bool& decFits);

}  // namespace kvx::automation::detail
