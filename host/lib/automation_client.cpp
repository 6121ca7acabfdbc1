/*
 * Calls IDispatch objects by member name. Variant owns one VARIANT and clears it on destruction,
 * and AutomationObject holds one counted reference to an object. Call, Get, Put and PutRef only
 * choose dispatch flags and forward to Invoke. Invoke looks up the DISPIDs of the member and its
 * named arguments, lays out the arguments in the order IDispatch expects (named and property-put
 * values first, positional ones reversed), and returns the outcome as a CallResult holding the
 * HRESULT, the returned value and any exception text.
 */
#include "automation_client.h"

#include <algorithm>

namespace kvxhost {

using kvx::automation::ToUtf16;

Variant::Variant(const char* utf8) : Variant() {
    v_.vt = VT_BSTR;
    // A null pointer becomes an empty BSTR.
    v_.bstrVal = kvx::automation::BstrFromUtf8(utf8 ? utf8 : "");
}

Variant::Variant(IDispatch* object) : Variant() {
    v_.vt = VT_DISPATCH;
    v_.pdispVal = object;
    // The reference added here is the one the destructor's VariantClear releases.
    if (object) object->AddRef();
}

Variant Variant::Null() {
    Variant v;
    v.v_.vt = VT_NULL;
    return v;
}

Variant Variant::Take(VARIANT& from) {
    Variant v;
    // The bits are taken over and from is reset to VT_EMPTY, so the value has one owner and is
    // released only once.
    v.v_ = from;
    VariantInit(&from);
    return v;
}

// VariantCopy duplicates a BSTR and adds a reference to an object, so both copies can be cleared
// on their own.
Variant::Variant(const Variant& other) : Variant() { VariantCopy(&v_, &other.v_); }

std::string Variant::Text() const {
    VARIANT text;
    VariantInit(&text);
    // Flags 0 use the default conversion; a value that cannot become text leaves text empty and
    // returns "".
    if (FAILED(VariantChangeType(&text, &v_, 0, VT_BSTR))) return {};
    std::string out = kvx::automation::Utf8FromBstr(text.bstrVal);
    VariantClear(&text);
    return out;
}

int64_t Variant::Number() const {
    VARIANT n;
    VariantInit(&n);
    // A VT_I8 result owns nothing, so it needs no clearing; a text such as "42" becomes 42.
    if (FAILED(VariantChangeType(&n, &v_, 0, VT_I8))) return 0;
    return n.llVal;
}

AutomationObject::AutomationObject(IDispatch* object, bool addRef) : object_(object) {
    // With addRef false the object takes over a reference the caller already holds.
    if (object_ && addRef) object_->AddRef();
}

AutomationObject::AutomationObject(const Variant& value)
    : AutomationObject(value.Type() == VT_DISPATCH ? value.Get().pdispVal : nullptr) {}

AutomationObject::~AutomationObject() {
    if (object_) object_->Release();
}

DISPID AutomationObject::IdOf(const std::string& name) const {
    if (!object_) return DISPID_UNKNOWN;
    std::u16string wide = ToUtf16(name);
    LPOLESTR names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return DISPID_UNKNOWN;
    return id;
}

CallResult AutomationObject::Call(const std::string& name, std::vector<Variant> args,
                                  std::vector<std::pair<std::string, Variant>> named) const {
    // Both flags are given, so a property can be read through Call as well.
    return Invoke(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args), std::move(named));
}

CallResult AutomationObject::Get(const std::string& name, std::vector<Variant> args) const {
    return Invoke(name, DISPATCH_PROPERTYGET, std::move(args), {});
}

CallResult AutomationObject::Put(const std::string& name, Variant value, std::vector<Variant> args) const {
    // The value becomes the last argument, which Invoke passes with DISPID_PROPERTYPUT; e.g.
    // Put("Item", v, {2}) sends the index 2 and the value v.
    args.push_back(std::move(value));
    return Invoke(name, DISPATCH_PROPERTYPUT, std::move(args), {});
}

CallResult AutomationObject::PutRef(const std::string& name, Variant value) const {
    return Invoke(name, DISPATCH_PROPERTYPUTREF, {std::move(value)}, {});
}

CallResult AutomationObject::Invoke(const std::string& name, WORD flags, std::vector<Variant> args,
                                    std::vector<std::pair<std::string, Variant>> named) const {
    CallResult result;
    // Without an object there is no call; the result carries E_POINTER.
    if (!object_) {
        result.hr = E_POINTER;
        return result;
    }
    // The member's name first, then the names of the named arguments.
    std::vector<std::u16string> wide{ToUtf16(name)};
    for (auto& [argName, value] : named) wide.push_back(ToUtf16(argName));
    std::vector<LPOLESTR> names;
    for (auto& w : wide) names.push_back(w.data());
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    // ids[0] is the member; ids[i + 1] belongs to named argument i.
    result.hr = object_->GetIDsOfNames(IID_NULL, names.data(), UINT(names.size()), LOCALE_USER_DEFAULT, ids.data());
    if (FAILED(result.hr)) return result;

    // rgvarg: named arguments first, then the positional ones last to first.
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> namedIds;
    const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    // (shallow copies: args and named keep owning the values during the call)
    size_t positional = args.size();
    // For a put, the last argument goes first in rgvarg under DISPID_PROPERTYPUT and is left out
    // of the positional ones; e.g. args {2, v} give rgvarg {v, 2} with named ids
    // {DISPID_PROPERTYPUT}.
    if (put && positional > 0) {
        rgvarg.push_back(args.back().Get());
        namedIds.push_back(DISPID_PROPERTYPUT);
        --positional;
    }
    for (size_t i = 0; i < named.size(); ++i) {
        rgvarg.push_back(named[i].second.Get());
        namedIds.push_back(ids[i + 1]);
    }
    // Positional arguments go in reverse; e.g. Call("F", {a, b}, {{"x", n}}) gives rgvarg {n, b,
    // a} with named ids {id of x}.
    for (size_t i = positional; i-- > 0;) rgvarg.push_back(args[i].Get());
    DISPPARAMS params{rgvarg.data(), namedIds.data(), UINT(rgvarg.size()), UINT(namedIds.size())};

    EXCEPINFO excepinfo{};
    VARIANT out;
    VariantInit(&out);
    // argErr is an index into rgvarg, so it counts from the reversed end of the positional
    // arguments.
    result.hr = object_->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &out, &excepinfo,
                                &result.argErr);
    // The returned value is taken even on failure; it stays VT_EMPTY when the member returned
    // nothing.
    result.value = Variant::Take(out);
    if (result.hr == DISP_E_EXCEPTION) {
        result.scode = excepinfo.scode;
        result.error = kvx::automation::Utf8FromBstr(excepinfo.bstrDescription);
    }
    // excepinfo starts zeroed and SysFreeString accepts null, so these calls free only the strings
    // Invoke actually filled.
    SysFreeString(excepinfo.bstrSource);
    SysFreeString(excepinfo.bstrDescription);
    SysFreeString(excepinfo.bstrHelpFile);
    return result;
}

}  // namespace kvxhost
