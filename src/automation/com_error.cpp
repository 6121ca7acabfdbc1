/*
 * Holds an HRESULT, an optional IErrorInfo reference and a copy of that object's description.
 * Copies and assignments share the same info object by counting references, and the destructor
 * gives back this object's one reference.
 */
#include "kvx/automation/com_error.h"

#include "kvx/automation/variant.h"

// With fAddRef false, the caller's reference passes to this object. The description is copied once
// here, so it can be read later without asking the info object again.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) : hr_(hr), info_(perrinfo) {
    if (!info_) return;
    if (fAddRef) info_->AddRef();
    BSTR text = nullptr;
    if (SUCCEEDED(info_->GetDescription(&text)) && text) {
        hasDescription_ = true;
        description_.assign(text, SysStringLen(text));
    }
    SysFreeString(text);
}

_com_error::_com_error(HRESULT hr, std::u16string_view description)
    : hr_(hr), hasDescription_(true), description_(description) {}

_com_error::_com_error(const _com_error& other)
    : hr_(other.hr_), info_(other.info_), hasDescription_(other.hasDescription_), description_(other.description_) {
    if (info_) info_->AddRef();
}

// The new reference is added before the old one is released, which keeps the object alive when
// both sides already share one info object.
_com_error& _com_error::operator=(const _com_error& other) {
    if (this == &other) return *this;
    if (other.info_) other.info_->AddRef();
    if (info_) info_->Release();
    hr_ = other.hr_;
    info_ = other.info_;
    hasDescription_ = other.hasDescription_;
    description_ = other.description_;
    return *this;
}

_com_error::~_com_error() {
    if (info_) info_->Release();
}

const OLECHAR* _com_error::ErrorMessage() const { return kvx::automation::SystemMessage(hr_); }

IErrorInfo* _com_error::ErrorInfo() const {
    if (info_) info_->AddRef();
    return info_;
}
