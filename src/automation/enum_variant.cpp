// IEnumVARIANT over a snapshot of VARIANT copies shared by an enumerator
// and its clones, so that it outlives the collection it was taken from.
#include <memory>
#include <new>
#include <vector>

#include "automation_internal.h"
#include "kvx/automation/typelib.h"

using namespace kvx::automation::detail;

namespace {

// Owns its copies: every VARIANT is cleared when the last enumerator sharing the snapshot lets it
// go.
struct Snapshot {
    std::vector<VARIANT> items;
    ~Snapshot() {
        for (VARIANT& v : items) VariantClear(&v);
    }
};

class VariantEnumerator final : public ComObject<VariantEnumerator, IEnumVARIANT, IID_IEnumVARIANT> {
public:
    VariantEnumerator(std::shared_ptr<Snapshot> snapshot, ULONG position)
        : snapshot_(std::move(snapshot)), position_(position) {}

    // Copies up to celt items from the cursor; pCeltFetched may be null only when celt is at most
    // 1. It returns S_FALSE when the snapshot runs out first, so celt 3 with two items left
    // fetches 2. If a copy fails, the items already copied in this call are cleared.
    HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        if (!rgVar || (celt > 1 && !pCeltFetched)) return E_INVALIDARG;
        ULONG fetched = 0;
        const auto& items = snapshot_->items;
        while (fetched < celt && position_ < items.size()) {
            VariantInit(&rgVar[fetched]);
            HRESULT hr = VariantCopy(&rgVar[fetched], &items[position_]);
            if (FAILED(hr)) {
                for (ULONG i = 0; i < fetched; ++i) VariantClear(&rgVar[i]);
                return hr;
            }
            ++fetched;
            ++position_;
        }
        if (pCeltFetched) *pCeltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }
    // Moves the cursor by at most the number of items left. Asking for more stops at the end and
    // returns S_FALSE.
    HRESULT Skip(ULONG celt) override {
        ULONG left = ULONG(snapshot_->items.size()) - position_;
        position_ += std::min(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    // The clone shares the snapshot but gets its own cursor, which starts where this one stands.
    HRESULT Clone(IEnumVARIANT** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = new (std::nothrow) VariantEnumerator(snapshot_, position_);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    friend ComObject;
    ~VariantEnumerator() = default;
    std::shared_ptr<Snapshot> snapshot_;
    ULONG position_;
};

}  // namespace

namespace kvx::automation {

// Every item is copied at creation. If one copy fails, the partly filled snapshot is released
// here, and its destructor clears the copies made so far.
HRESULT CreateVariantEnumerator(const VARIANT* items, ULONG count, IEnumVARIANT** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (count && !items) return E_INVALIDARG;
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->items.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        snapshot->items.emplace_back();
        VariantInit(&snapshot->items.back());
        HRESULT hr = VariantCopy(&snapshot->items.back(), &items[i]);
        if (FAILED(hr)) return hr;
    }
    *out = new (std::nothrow) VariantEnumerator(std::move(snapshot), 0);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace kvx::automation
