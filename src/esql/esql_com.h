// What the automation shells over the embedded-SQL objects share: dispatch
// through the driver's type library with the "[COM] " call trace, the one
// road from a failing body to an HRESULT with error information and the
// login's error 25000, reference counting, and the collection base.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvx/automation/automation.h"
#include "runtime/entry_lock.h"

class CESqlInterface;

// One interface of the type library: its name for the trace and, loaded on
// first need for the whole process, its type information and member names.
struct ComClassInfo {
    ComClassInfo(const char* name, const IID& iid) : name(name), iid(iid) {}
    const char* name;
    const IID& iid;
    std::once_flag once;
    HRESULT loaded = E_UNEXPECTED;
    ITypeInfo* info = nullptr;                          // kept until the process ends
    std::vector<std::pair<DISPID, std::string>> names;  // one entry per function
};

// The type information (no reference added), or the failure to load it.
HRESULT ComTypeInfo(ComClassInfo& cls, ITypeInfo** out);
// The member name of a DISPID for the trace; the number when none has it.
std::string DispIdToName(ComClassInfo& cls, DISPID id);
HRESULT ComGetIDsOfNames(ComClassInfo& cls, LPOLESTR* names, UINT count, DISPID* ids);
// IDispatch::Invoke of every shell: the call through the type information on
// the object's dual interface, then the level-3 trace of call and arguments.
HRESULT InvokeWithTrace(ComClassInfo& cls, void* dual, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argErr);

// Reports one failure and returns hr: the root's error is cleared, the
// "[COM] Error(" line traced at level 3, the thread's error information set
// (the text, "Unknown Error" when absent, and the interface's IID), and the
// text becomes the attached login's error 25000. A null root reports to the
// thread only.
HRESULT ReportComError(CESqlInterface* root, const IID& iid, HRESULT hr, const OLECHAR* text);
inline HRESULT ReportComError(CESqlInterface* root, const IID& iid, HRESULT hr, const std::u16string& text) {
    return ReportComError(root, iid, hr, text.c_str());
}
// Inside a handler: reports the exception being handled (_com_error with its
// HRESULT and message, standard exceptions and CDBMSException as E_FAIL with
// their texts, anything else as E_FAIL "Unexpected exception").
HRESULT ReportCurrentException(CESqlInterface* root, const IID& iid);

// Runs one method body; no exception leaves it. The body works on the
// login's connection: it holds the entry lock, as the driver's entry points
// do, so that a de-initialisation on another thread waits for it.
template <class F>
HRESULT CallAndTranslate(CESqlInterface* root, const IID& iid, F&& body) {
    EntryLock entry;
    try {
        body();
        return S_OK;
    } catch (...) {
        // ReportCurrentException rethrows and records whatever this was.
        return ReportCurrentException(root, iid);
    }
}

// The IUnknown, ISupportErrorInfo and IDispatch parts of a shell of
// interface I. Objects start with count 0 (the creator adds the first
// reference); the count is plain, as the objects belong to the thread of the
// program that obtained them.
template <class Derived, class I>
class CESqlComObject : public I, public ISupportErrorInfo {
public:
    static constexpr const IID& kIid = kvx::automation::InterfaceId<I>::value;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kIid) {
            *ppv = static_cast<I*>(this);
        } else if (riid == IID_ISupportErrorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            // The teardown may close statements on the login's connection.
            EntryLock entry;
            // Releases made while tearing down must not end the object twice.
            count_ = kDestroying;
            static_cast<Derived*>(this)->FinalRelease();
            delete static_cast<Derived*>(this);
        }
        return left;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == kIid ? S_OK : S_FALSE; }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (iTInfo != 0) return DISP_E_BADINDEX;
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        ITypeInfo* info = nullptr;
        const HRESULT hr = ComTypeInfo(Derived::Class(), &info);
        if (FAILED(hr)) return hr;
        info->AddRef();
        *ppTInfo = info;
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        return ComGetIDsOfNames(Derived::Class(), rgszNames, cNames, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        return InvokeWithTrace(Derived::Class(), static_cast<I*>(this), dispIdMember, wFlags, pDispParams,
                               pVarResult, pExcepInfo, puArgErr);
    }

    void SetRoot(std::shared_ptr<CESqlInterface> root) { root_ = std::move(root); }
    const std::shared_ptr<CESqlInterface>& Root() const { return root_; }

protected:
    CESqlComObject() = default;
    virtual ~CESqlComObject() = default;
    // Drops what the object holds before it is destroyed.
    void FinalRelease() { root_.reset(); }

    HRESULT Report(HRESULT hr, const OLECHAR* text) { return ReportComError(root_.get(), kIid, hr, text); }
    HRESULT Report(HRESULT hr, const std::u16string& text) { return Report(hr, text.c_str()); }
    HRESULT ReportSystem(HRESULT hr) { return Report(hr, kvx::automation::SystemMessage(hr)); }
    template <class F>
    HRESULT Call(F&& body) {
        return CallAndTranslate(root_.get(), kIid, std::forward<F>(body));
    }
    // Members with an out pointer: a null one is refused before the body runs.
    template <class T, class F>
    HRESULT Guarded(T* out, F&& body) {
        if (!out) return ReportSystem(E_POINTER);
        return Call(std::forward<F>(body));
    }

    // A collection made on the first successful read and kept in `cache`;
    // a fill that fails leaves no collection behind, so the next read starts
    // again.
    template <class C, class Out, class Fill>
    HRESULT CachedCollection(C*& cache, HRESULT (*create)(C**), Out** out, Fill&& fill) {
        if (!out) return ReportSystem(E_POINTER);
        *out = nullptr;
        if (!cache) {
            if (FAILED(create(&cache))) return ReportSystem(E_OUTOFMEMORY);
            cache->AddRef();
            const HRESULT hr = Call([&] { fill(*cache); });
            if (FAILED(hr)) {
                std::exchange(cache, nullptr)->Release();
                return hr;
            }
        }
        cache->AddRef();
        *out = cache;
        return S_OK;
    }

    std::shared_ptr<CESqlInterface> root_;

private:
    static constexpr ULONG kDestroying = 0x80000000u;
    ULONG count_ = 0;
};

// A VARIANT result: read into a value of its own, then moved into `out`,
// which is cleared first; a failing read leaves `out` as it was.
template <class F>
void MoveResult(VARIANT* out, F&& read) {
    VARIANT value;
    VariantInit(&value);
    try {
        read(&value);
    } catch (...) {
        // What the read left is dropped; the failure goes on to the caller.
        VariantClear(&value);
        throw;
    }
    VariantClear(out);
    *out = value;
}

// Index of a collection item or a record-set column as the program gives it.
enum class IndexKind { Name, Number, WrongType };
IndexKind KindOfIndex(const VARIANT& index);
// An integer index (any of the eight integer types) through VT_I4, as the
// program counts (from 1); false when it does not fit 32 bits.
bool IndexNumber(const VARIANT& index, int64_t* number);
inline constexpr char16_t kIndexTypeText[] = u"Index must be either an integer or string";
// Equal texts without regard to case, per UTF-16 character.
bool SameTextNoCase(std::u16string_view a, std::u16string_view b);

// Items of a collection of Element objects, each a VT_DISPATCH VARIANT with
// one reference; item i is position i + 1 for the program.
template <class Derived, class I, class Element>
class CESqlCollectionCom : public CESqlComObject<Derived, I> {
    using Base = CESqlComObject<Derived, I>;

public:
    HRESULT get__NewEnum(IUnknown** ppUnk) override {
        if (!ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        IEnumVARIANT* enumerator = nullptr;
        const HRESULT hr =
            kvx::automation::CreateVariantEnumerator(items_.data(), ULONG(items_.size()), &enumerator);
        if (FAILED(hr)) return hr;
        *ppUnk = enumerator;
        return S_OK;
    }
    HRESULT get_Count(LONG* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = LONG(items_.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT Index, Element** ppVal) override {
        if (!ppVal) return this->ReportSystem(E_POINTER);
        *ppVal = nullptr;
        VARIANT found;
        VariantInit(&found);
        switch (KindOfIndex(Index)) {
            case IndexKind::Name: {
                const HRESULT hr = FindByName(Index.bstrVal, &found);
                if (FAILED(hr)) return this->ReportSystem(hr);
                break;
            }
            case IndexKind::Number: {
                int64_t number = 0;
                if (!IndexNumber(Index, &number)) return this->ReportSystem(DISP_E_BADINDEX);
                if (number < 1) return this->ReportSystem(E_INVALIDARG);
                if (number > int64_t(items_.size())) return this->ReportSystem(DISP_E_BADINDEX);
                VariantCopy(&found, &items_[size_t(number - 1)]);
                break;
            }
            case IndexKind::WrongType:
                return this->Report(E_INVALIDARG, kIndexTypeText);
        }
        // The copy's reference goes to the caller.
        const HRESULT hr = found.pdispVal->QueryInterface(kvx::automation::InterfaceId<Element>::value,
                                                          reinterpret_cast<void**>(ppVal));
        VariantClear(&found);
        return FAILED(hr) ? this->ReportSystem(hr) : S_OK;
    }

    // Appends a new element object sharing the collection's root; `setup`
    // fills the rest. A failure to make it is thrown as its HRESULT.
    template <class Com, class Setup>
    void AppendNew(HRESULT (*create)(Com**), Setup&& setup) {
        Com* element = nullptr;
        const HRESULT hr = create(&element);
        if (FAILED(hr)) throw _com_error(hr);
        element->AddRef();
        element->SetRoot(this->root_);
        setup(*element);
        Append(element);
        element->Release();
    }
    // Takes a reference of its own.
    void Append(Element* element) {
        VARIANT item;
        VariantInit(&item);
        item.vt = VT_DISPATCH;
        item.pdispVal = element;
        element->AddRef();
        items_.push_back(item);
    }
    void Clear() {
        std::vector<VARIANT> items;
        items.swap(items_);
        for (VARIANT& item : items) VariantClear(&item);
    }

protected:
    ~CESqlCollectionCom() override { Clear(); }
    void FinalRelease() {
        Clear();
        Base::FinalRelease();
    }

private:
    HRESULT FindByName(BSTR name, VARIANT* out) {
        if (!name) return DISP_E_BADINDEX;
        const std::u16string_view wanted = kvx::automation::View(name);
        for (const VARIANT& item : items_) {
            Element* element = nullptr;
            if (FAILED(item.pdispVal->QueryInterface(kvx::automation::InterfaceId<Element>::value,
                                                     reinterpret_cast<void**>(&element))))
                continue;
            BSTR have = nullptr;
            const HRESULT hr = element->get_Name(&have);
            element->Release();
            const bool same = SUCCEEDED(hr) && SameTextNoCase(kvx::automation::View(have), wanted);
            SysFreeString(have);
            if (same) return VariantCopy(out, &item);
        }
        return DISP_E_BADINDEX;
    }

protected:
    std::vector<VARIANT> items_;
};

