// Error information: the per-thread slot, its crossing from a loaded module
// (as from the driver) to the program in one process, and _com_error.
#include <dlfcn.h>

#include <string>
#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace {

using kvx::automation::View;

IErrorInfo* MakeError(const char16_t* text) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(text);
    create->SetGUID(IID_IDispatch);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    create->Release();
    return info;
}

std::u16string Description(IErrorInfo* info) {
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::u16string out(View(text));
    SysFreeString(text);
    return out;
}

TEST(ErrorInfo, TheSlotIsTakenOnceAndBelongsToItsThread) {
    IErrorInfo* info = MakeError(u"first");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    SetErrorInfo(0, info = MakeError(u"second"));  // replaces (and releases) the first
    info->Release();

    std::thread([] {
        IErrorInfo* none = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);  // another thread sees its own, empty slot
        IErrorInfo* mine = MakeError(u"left behind");  // released when the thread ends
        SetErrorInfo(0, mine);
        mine->Release();
    }).join();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(Description(got), u"second");
    GUID guid{};
    got->GetGUID(&guid);
    EXPECT_EQ(guid, IID_IDispatch);
    BSTR source = reinterpret_cast<BSTR>(1);
    got->GetSource(&source);
    EXPECT_EQ(source, nullptr);  // never set
    got->Release();
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    SetErrorInfo(0, info = MakeError(u"cleared"));
    info->Release();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

// The driver and the program share the layer's one copy: error information
// left by code in a loaded module is the program's to take.
TEST(ErrorInfo, CrossesFromALoadedModuleToItsCaller) {
    void* module = dlopen(KVX_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto fail = reinterpret_cast<HRESULT (*)(const char16_t*)>(dlsym(module, "kvx_test_module_fail"));
    auto text = reinterpret_cast<BSTR (*)()>(dlsym(module, "kvx_test_module_text"));
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail(u"Command is not prepared"), E_FAIL);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    EXPECT_EQ(Description(info), u"Command is not prepared");
    info->Release();
    BSTR fromModule = text();  // allocated there, measured and freed here
    EXPECT_EQ(SysStringLen(fromModule), 15u);
    SysFreeString(fromModule);
    dlclose(module);
}

// The driver module is linked against the same library, not a copy of it.
// The module the program loads is the loader; the driver it loads beside
// it binds to the program's copy of the layer.
TEST(ErrorInfo, DriverModuleUsesTheSharedLayer) {
    void* module = dlopen(KVX_PG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const std::string path = KVX_PG_MODULE_PATH;
    void* driver = dlopen((path.substr(0, path.rfind('/')) + "/kvx_pg_driver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(dlsym(driver, "SetErrorInfo"), reinterpret_cast<void*>(&SetErrorInfo));
    EXPECT_EQ(dlsym(driver, "SysAllocStringLen"), reinterpret_cast<void*>(&SysAllocStringLen));
    dlclose(driver);
    dlclose(module);
}

TEST(ComError, MessageIsTheDescriptionElseTheSystemText) {
    _com_error withText(E_FAIL, u"RecordSet is closed");
    EXPECT_EQ(withText.Error(), E_FAIL);
    EXPECT_EQ(std::u16string(withText.Message()), u"RecordSet is closed");
    EXPECT_EQ(std::u16string(withText.ErrorMessage()), u"Unspecified error");

    _com_error bare(E_POINTER);
    EXPECT_EQ(bare.Description(), nullptr);
    EXPECT_EQ(std::u16string(bare.Message()), u"Invalid pointer");

    _com_error unknown(static_cast<HRESULT>(0x80041234u));
    EXPECT_EQ(unknown.Message(), nullptr);

    IErrorInfo* info = MakeError(u"from the error object");
    _com_error fromInfo(DISP_E_BADINDEX, info, true);
    info->Release();
    _com_error copy = fromInfo;
    EXPECT_EQ(std::u16string(copy.Message()), u"from the error object");
    IErrorInfo* back = copy.ErrorInfo();
    ASSERT_NE(back, nullptr);
    back->Release();

    try {
        throw _com_error(E_INVALIDARG, u"Index must be either an integer or string");
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_INVALIDARG);
    }
}

TEST(Guid, CreatedRandomAndFormatted) {
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.Data3 >> 12, 4);  // version 4
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(a, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(a, text, 39), 39);
    EXPECT_EQ(text[0], u'{');
    EXPECT_EQ(text[37], u'}');
    EXPECT_EQ(text[38], 0);
}

}  // namespace
