// _com_error: the exception the object model throws for automation errors,
// an HRESULT with an optional description.
#pragma once
#include <string>
#include <string_view>

#include "kvx/automation/com.h"

class KVX_AUTOMATION_API _com_error {
public:
    // The description is taken from the error information, when given.
    explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false);
    _com_error(HRESULT hr, std::u16string_view description);
    _com_error(const _com_error& other);
    _com_error& operator=(const _com_error& other);
    virtual ~_com_error();

    HRESULT Error() const { return hr_; }
    // Description, or null when there is none.
    const OLECHAR* Description() const { return hasDescription_ ? description_.c_str() : nullptr; }
    // The system's text for the HRESULT, or null when it has none.
    const OLECHAR* ErrorMessage() const;
    // The description when there is one, else the system's text, else null.
    const OLECHAR* Message() const { return hasDescription_ ? description_.c_str() : ErrorMessage(); }
    // The error information it was made from, with a reference added (or null).
    IErrorInfo* ErrorInfo() const;

private:
    HRESULT hr_;
    IErrorInfo* info_ = nullptr;
    bool hasDescription_ = false;
    std::u16string description_;
};
