// Stands in for the driver in the shared-slot test: a separately loaded
// module whose failing call leaves error information for its caller.
#include <kvx/automation/automation.h>

extern "C" __attribute__((visibility("default"))) HRESULT kvx_test_module_fail(const char16_t* text) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return E_OUTOFMEMORY;
    create->SetDescription(text);
    create->SetSource(u"kvx_test_module");
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return E_FAIL;
}

// A text made here and freed by the caller: one allocator for both.
extern "C" __attribute__((visibility("default"))) BSTR kvx_test_module_text() { return SysAllocString(u"from the module"); }
