// A client of automation objects as a DataFlex program uses them: members
// called by name (GetIDsOfNames, then Invoke), arguments given in their
// natural order, named arguments by parameter name, and each failure kept
// with its HRESULT, its exception text and the argument it concerns.
#pragma once
#include <kvx/automation/variant.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvxhost {

// An owned VARIANT.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    Variant(int32_t value) : Variant() { v_.vt = VT_I4, v_.lVal = value; }
    Variant(int64_t value) : Variant() { v_.vt = VT_I8, v_.llVal = value; }
    Variant(double value) : Variant() { v_.vt = VT_R8, v_.dblVal = value; }
    Variant(bool value) : Variant() { v_.vt = VT_BOOL, v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
    Variant(const char* utf8);
    Variant(const std::string& utf8) : Variant(utf8.c_str()) {}
    Variant(IDispatch* object);  // adds a reference (null stays a null object)
    static Variant Null();
    static Variant Take(VARIANT& from);  // takes over what `from` owns and empties it
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept : Variant() { std::swap(v_, other.v_); }
    Variant& operator=(Variant other) noexcept {
        std::swap(v_, other.v_);
        return *this;
    }
    ~Variant() { VariantClear(&v_); }

    VARTYPE Type() const { return v_.vt; }
    VARIANT& Get() { return v_; }
    const VARIANT& Get() const { return v_; }
    std::string Text() const;  // the value changed to a text (empty when it cannot be)
    int64_t Number() const;    // the value changed to a 64-bit integer (0 when it cannot be)

private:
    VARIANT v_;
};

struct CallResult {
    HRESULT hr = S_OK;
    Variant value;
    std::string error;  // the exception's description for DISP_E_EXCEPTION
    SCODE scode = 0;    // the member's own HRESULT for DISP_E_EXCEPTION
    UINT argErr = 0;    // for DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW, DISP_E_PARAMNOTFOUND: the rgvarg index
    bool ok() const { return SUCCEEDED(hr); }
};

// A counted reference to an object reached by name.
class AutomationObject {
public:
    AutomationObject() = default;
    explicit AutomationObject(IDispatch* object, bool addRef = true);
    explicit AutomationObject(const Variant& value);  // a VT_DISPATCH value
    AutomationObject(const AutomationObject& other) : AutomationObject(other.object_) {}
    AutomationObject& operator=(AutomationObject other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~AutomationObject();
    IDispatch* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // DISPID of a member, DISPID_UNKNOWN when the object has no such name.
    DISPID IdOf(const std::string& name) const;

    CallResult Call(const std::string& name, std::vector<Variant> args = {},
                    std::vector<std::pair<std::string, Variant>> named = {}) const;
    CallResult Get(const std::string& name, std::vector<Variant> args = {}) const;
    CallResult Put(const std::string& name, Variant value, std::vector<Variant> args = {}) const;
    CallResult PutRef(const std::string& name, Variant value) const;
    // Invoke with flags as given: args in natural order, then named ones.
    CallResult Invoke(const std::string& name, WORD flags, std::vector<Variant> args,
                      std::vector<std::pair<std::string, Variant>> named) const;

private:
    IDispatch* object_ = nullptr;
};

}  // namespace kvxhost
