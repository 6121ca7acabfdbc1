// The toy interface of the tests and an object implementing it: dispatch
// through the library's type description, error information on failure.
#pragma once
#include <kvx/automation/automation.h>

#include <string>

// Same library file as the define include in toy.cpp. The macro is removed right afterwards so it
// does not leak into files that include this header.
#define KVX_TYPELIB_FILE "toy.tlb.def"
#include <kvx/automation/typelib_declare.inc>
#undef KVX_TYPELIB_FILE

// Constructor and destructor are private, so objects come only from Create and end only through
// Release.
class ToyCounter final : public IToyCounter, public ISupportErrorInfo {
public:
    static ToyCounter* Create();  // count 1
    static int Alive();           // objects not yet destroyed
    // Exposes the raw count so tests can check the references taken by arrays and VARIANTs.
    ULONG RefCount() const { return count_; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override;
    // Only IToyCounter claims error information, matching the GUID that ReportToyError sets.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IToyCounter ? S_OK : S_FALSE; }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    HRESULT get_Name(BSTR* pVal) override;
    HRESULT put_Name(BSTR newVal) override;
    HRESULT get_Total(LONGLONG* pVal) override;
    HRESULT get_Enabled(VARIANT_BOOL* pVal) override;
    HRESULT put_Enabled(VARIANT_BOOL newVal) override;
    HRESULT get_Mode(TOY_MODE* pVal) override;
    HRESULT put_Mode(TOY_MODE newVal) override;
    HRESULT Add(LONG Amount, SHORT Times, LONGLONG* pTotal) override;
    HRESULT Describe(VARIANT Value, VARIANT* pText) override;
    HRESULT Fail(BSTR Text) override;
    HRESULT get_Peer(IToyCounter** ppVal) override;
    HRESULT putref_Peer(IToyCounter* newVal) override;
    HRESULT get_EOF(VARIANT_BOOL* pVal) override;
    HRESULT get__NewEnum(IUnknown** ppUnk) override;
    HRESULT Reset() override;

private:
    ToyCounter();
    ~ToyCounter();
    ITypeInfo* Info();

    // Starts at 1 for the reference handed out by Create.
    ULONG count_ = 1;
    std::u16string name_;
    LONGLONG total_ = 0;
    VARIANT_BOOL enabled_ = VARIANT_FALSE;
    // put_Mode accepts only OFF and ON, so mode_ never holds any other value.
    TOY_MODE mode_ = TOY_MODE_OFF;
    // An owned reference, released when replaced and in the destructor.
    IToyCounter* peer_ = nullptr;
    // Filled on first use by Info() and released in the destructor.
    ITypeInfo* info_ = nullptr;
};

// Fails the way an automation member does: error information, then E_FAIL.
HRESULT ReportToyError(const char16_t* text);
