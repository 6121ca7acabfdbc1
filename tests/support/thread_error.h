// The error information an automation member left on the calling thread.
#pragma once
#include <string>

#include "kvx/automation/automation.h"

namespace kvx_test {

struct ThreadError {
    bool present = false;
    std::string text;
    GUID guid{};
};

// Takes the thread's error information (the slot is empty afterwards).
inline ThreadError TakeThreadError() {
    ThreadError e;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return e;
    e.present = true;
    BSTR text = nullptr;
    info->GetDescription(&text);
    e.text = kvx::automation::Utf8FromBstr(text);
    SysFreeString(text);
    info->GetGUID(&e.guid);
    info->Release();
    return e;
}

}  // namespace kvx_test
