// The toy interface through its function table and by name, as a DataFlex
// program calls it: the Invoke engine's argument rules, coercion and
// exceptions.
#include <gtest/gtest.h>

#include "lib/automation_client.h"

#include "test_support.h"
#include "toy.h"

namespace {

using kvxhost::AutomationObject;
using kvxhost::CallResult;
using kvxhost::Variant;

// Each test gets a fresh counter wrapped by a fresh AutomationObject.
class ToyDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        toy_ = ToyCounter::Create();
        object_ = AutomationObject(static_cast<IToyCounter*>(toy_), false);
    }
    void TearDown() override {
        // The wrapper is reset first so that its reference is back before the live count is
        // checked.
        object_ = AutomationObject();
        EXPECT_EQ(ToyCounter::Alive(), 0);  // every reference handed out came back
    }
    ToyCounter* toy_ = nullptr;
    AutomationObject object_;
};

TEST_F(ToyDispatch, ThroughTheFunctionTable) {
    IToyCounter* vtable = toy_;
    BSTR name = SysAllocString(u"direct");
    ASSERT_EQ(vtable->put_Name(name), S_OK);
    SysFreeString(name);
    LONGLONG total = 0;
    // Add multiplies Amount by Times into the running total: 4 × 3 added to 0 gives 12.
    ASSERT_EQ(vtable->Add(4, 3, &total), S_OK);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(object_.Get("Name").value.Text(), "direct");  // the same object by name
}

TEST_F(ToyDispatch, PutGetAndMethodByName) {
    EXPECT_TRUE(object_.Put("Name", "Grüße").ok());
    CallResult name = object_.Get("NAME");  // names without regard to case
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value.Type(), VT_BSTR);
    EXPECT_EQ(name.value.Text(), "Grüße");

    // Both a plain Variant(5) and an int32_t are accepted, and the result comes back as VT_I8; 5 ×
    // 3 added to a fresh total of 0 gives 15.
    CallResult sum = object_.Call("add", {Variant(5), Variant(int32_t(3))});
    ASSERT_EQ(sum.hr, S_OK);
    EXPECT_EQ(sum.value.Type(), VT_I8);
    EXPECT_EQ(sum.value.Number(), 15);
    EXPECT_EQ(object_.Get("Total").value.Number(), 15);

    ASSERT_TRUE(object_.Put("Enabled", "True").ok());  // coerced to VARIANT_BOOL
    CallResult enabled = object_.Get("Enabled");
    EXPECT_EQ(enabled.value.Type(), VT_BOOL);
    EXPECT_EQ(enabled.value.Get().boolVal, VARIANT_TRUE);

    ASSERT_TRUE(object_.Put("Mode", 1.0).ok());  // enumerations travel as VT_I4
    CallResult mode = object_.Get("Mode");
    EXPECT_EQ(mode.value.Type(), VT_I4);
    EXPECT_EQ(mode.value.Number(), 1);

    EXPECT_TRUE(object_.Get("eof").ok());  // a member named like a C macro
    EXPECT_TRUE(object_.Call("Reset").ok());
    // Reset sets the running total back to 0.
    EXPECT_EQ(object_.Get("Total").value.Number(), 0);
}

TEST_F(ToyDispatch, NamedArguments) {
    // Named arguments may come in any order and match parameter names without regard to case: 4 ×
    // 2 gives 8.
    CallResult allNamed = object_.Call("Add", {}, {{"Times", Variant(2)}, {"amount", Variant(4)}});
    ASSERT_EQ(allNamed.hr, S_OK);
    EXPECT_EQ(allNamed.value.Number(), 8);
    // Position 1 fills Amount and the named 3 fills Times: 8 + 1 × 3 gives 11.
    CallResult mixed = object_.Call("Add", {Variant(1)}, {{"Times", Variant(3)}});
    ASSERT_EQ(mixed.hr, S_OK);
    EXPECT_EQ(mixed.value.Number(), 11);

    // A named argument for a parameter already given by position.
    CallResult twice = object_.Call("Add", {Variant(1)}, {{"Amount", Variant(3)}});
    EXPECT_EQ(twice.hr, DISP_E_PARAMNOTFOUND);
    // argErr 0 points at the named argument, since named arguments come first in rgvarg.
    EXPECT_EQ(twice.argErr, 0u);
    // A parameter name the member does not have.
    EXPECT_EQ(object_.Call("Add", {Variant(1)}, {{"Count", Variant(3)}}).hr, DISP_E_UNKNOWNNAME);
    EXPECT_EQ(object_.Get("Total").value.Number(), 11);  // the refused calls changed nothing
}

TEST_F(ToyDispatch, ArgumentCountsAndCallKinds) {
    struct Case {
        const char* what;
        const char* name;
        WORD flags;
        std::vector<Variant> args;
        HRESULT hr;
    };
    std::vector<Case> cases;
    cases.push_back({"too few", "Add", DISPATCH_METHOD, {Variant(1)}, DISP_E_BADPARAMCOUNT});
    cases.push_back({"too many", "Add", DISPATCH_METHOD, {Variant(1), Variant(2), Variant(3)}, DISP_E_BADPARAMCOUNT});
    cases.push_back({"argument to a get", "Total", DISPATCH_PROPERTYGET, {Variant(1)}, DISP_E_BADPARAMCOUNT});
    cases.push_back({"put of a read-only property", "Total", DISPATCH_PROPERTYPUT, {Variant(1)},
                     DISP_E_MEMBERNOTFOUND});
    cases.push_back({"method called as a put", "Add", DISPATCH_PROPERTYPUT, {Variant(1)}, DISP_E_MEMBERNOTFOUND});
    // The combined flags, as many callers pass them, read the property.
    cases.push_back({"get as a method call", "Total", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, S_OK});
    // The arguments are moved, since each case is used once.
    for (Case& c : cases) EXPECT_EQ(object_.Invoke(c.name, c.flags, std::move(c.args), {}).hr, c.hr) << c.what;
    EXPECT_EQ(object_.Call("NoSuchMember").hr, DISP_E_UNKNOWNNAME);

    // A put must name its value DISPID_PROPERTYPUT.
    VARIANT value = automation_test::I4(1);
    // One argument and no named ones: the value is not named DISPID_PROPERTYPUT.
    DISPPARAMS bare{&value, nullptr, 1, 0};
    UINT argErr = 0;
    EXPECT_EQ(toy_->Invoke(40, IID_NULL, 0, DISPATCH_PROPERTYPUT, &bare, nullptr, nullptr, &argErr),
              DISP_E_PARAMNOTFOUND);
    // Any interface id other than IID_NULL is refused before the call is looked at.
    EXPECT_EQ(toy_->Invoke(40, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &bare, nullptr, nullptr, &argErr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(ToyDispatch, CoercionErrorsNameTheArgument) {
    // rgvarg holds the last argument first: Amount is index 1, Times index 0.
    CallResult word = object_.Call("Add", {Variant("seven"), Variant(1)});
    EXPECT_EQ(word.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(word.argErr, 1u);
    // 40000 does not fit a 16-bit Times (at most 32767); Times is the last argument, so argErr is
    // 0.
    CallResult wide = object_.Call("Add", {Variant(1), Variant(40000)});  // Times is 16-bit
    EXPECT_EQ(wide.hr, DISP_E_OVERFLOW);
    EXPECT_EQ(wide.argErr, 0u);
    // "7" × 2.0 added to a total of 0 gives 14, so the two refused calls added nothing.
    CallResult text = object_.Call("Add", {Variant("7"), Variant(2.0)});  // texts and doubles that fit
    ASSERT_EQ(text.hr, S_OK);
    EXPECT_EQ(text.value.Number(), 14);
    // A null value does not coerce to VARIANT_BOOL.
    EXPECT_EQ(object_.Put("Enabled", Variant::Null()).hr, DISP_E_TYPEMISMATCH);
}

TEST_F(ToyDispatch, FailingMemberBecomesAnExceptionWithItsText) {
    CallResult failed = object_.Call("Fail", {Variant("RecordSet is closed")});
    // The member's failing HRESULT comes back in scode, and its description in error.
    EXPECT_EQ(failed.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(failed.scode, E_FAIL);
    EXPECT_EQ(failed.error, "RecordSet is closed");
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);  // Invoke took the thread's error information

    CallResult refused = object_.Put("Mode", 5);
    EXPECT_EQ(refused.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(refused.error, "Mode must be 0 or 1");
    // The refused put left Mode at its starting value.
    EXPECT_EQ(object_.Get("Mode").value.Number(), 0);
}

TEST_F(ToyDispatch, ObjectArgumentsAndResults) {
    ToyCounter* other = ToyCounter::Create();
    ASSERT_TRUE(object_.PutRef("Peer", Variant(static_cast<IDispatch*>(static_cast<IToyCounter*>(other)))).ok());
    // Two references: the test's own and the one the counter keeps.
    EXPECT_EQ(other->RefCount(), 2u);
    CallResult peer = object_.Get("Peer");
    ASSERT_EQ(peer.hr, S_OK);
    EXPECT_EQ(peer.value.Type(), VT_DISPATCH);
    EXPECT_EQ(peer.value.Get().pdispVal, static_cast<IDispatch*>(static_cast<IToyCounter*>(other)));
    AutomationObject(peer.value).Put("Name", "peer");
    EXPECT_EQ(AutomationObject(peer.value).Get("Name").value.Text(), "peer");

    EXPECT_EQ(object_.PutRef("Peer", Variant(3)).hr, DISP_E_TYPEMISMATCH);
    // Putting a null object releases the kept peer.
    ASSERT_TRUE(object_.PutRef("Peer", Variant(static_cast<IDispatch*>(nullptr))).ok());
    // Clearing the result gives back the reference it held, so only the test's own is left, which
    // the Release below returns for TearDown's zero count.
    peer = CallResult();
    EXPECT_EQ(other->RefCount(), 1u);
    other->Release();

    // A VARIANT parameter receives the argument as given, references included.
    LONG target = 5;
    Variant ref;
    ref.Get().vt = VT_I4 | VT_BYREF;
    ref.Get().plVal = &target;
    // VT_I4 (3) with VT_BYREF (16384) gives 16387: the reference arrived as given.
    EXPECT_EQ(object_.Call("Describe", {ref}).value.Text(), "vt=16387");
}

TEST_F(ToyDispatch, EnumeratorOutlivesItsSource) {
    object_.Put("Name", "n");
    CallResult e = object_.Get("_NewEnum");
    ASSERT_EQ(e.hr, S_OK);
    ASSERT_EQ(e.value.Type(), VT_UNKNOWN);
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(e.value.Get().punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
    // The enumerator is used after this, so it keeps its own items.
    object_ = AutomationObject();  // the collection goes
    e = CallResult();
    VARIANT got[3];
    ULONG fetched = 0;
    // Asking for 3 yields only 2 items, so Next answers S_FALSE.
    EXPECT_EQ(items->Next(3, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(automation_test::Show(got[1]), "BSTR:n");
    for (ULONG i = 0; i < fetched; ++i) VariantClear(&got[i]);
    IEnumVARIANT* clone = nullptr;
    items->Reset();
    items->Skip(1);
    // The clone starts at its source's position after Skip(1), and keeps working after the source
    // is released.
    ASSERT_EQ(items->Clone(&clone), S_OK);
    items->Release();
    ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(automation_test::Show(got[0]), "BSTR:n");
    VariantClear(&got[0]);
    clone->Release();
}

TEST_F(ToyDispatch, TypeDescriptionOfTheInterface) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(toy_->GetTypeInfo(0, 0, &info), S_OK);
    // The interface has a single type description, at index 0.
    EXPECT_EQ(toy_->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_IToyCounter);
    EXPECT_EQ(attr->cFuncs, 15);
    info->ReleaseTypeAttr(attr);
    FUNCDESC* add = nullptr;
    ASSERT_EQ(info->GetFuncDesc(7, &add), S_OK);
    EXPECT_EQ(add->memid, 50);
    EXPECT_EQ(add->invkind, INVOKE_FUNC);
    EXPECT_EQ(add->cParams, 3);
    // Times is a 16-bit parameter; the third parameter is the out value that becomes the result.
    EXPECT_EQ(add->lprgelemdescParam[1].tdesc.vt, VT_I2);
    EXPECT_EQ(add->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    info->ReleaseFuncDesc(add);
    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(info->GetNames(50, names, 4, &count), S_OK);
    // Four slots were offered, but the result parameter has no name.
    ASSERT_EQ(count, 3u);  // the member and its two [in] parameters
    EXPECT_EQ(kvx::automation::View(names[2]), u"Times");
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
    OLECHAR name[] = u"tImEs", member[] = u"ADD";
    LPOLESTR both[] = {member, name};
    DISPID ids[2];
    // Names match without regard to case; the parameter's id is its position among the member's
    // parameters, with Amount at 0 and Times at 1.
    ASSERT_EQ(info->GetIDsOfNames(both, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 50);
    EXPECT_EQ(ids[1], 1);
    info->Release();
}

}  // namespace
