// The automation shells' shared parts without a server: how a failing body
// becomes an HRESULT and error information, the "[COM] " trace by level,
// and the IUnknown / IDispatch answers of an object.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "esql/esql_com_objects.h"
#include "esql/esql_interface.h"
#include "runtime/errors.h"
#include "runtime/trace.h"
#include "support/lines_sink.h"
#include "support/thread_error.h"

namespace {

using kvx_test::LinesSink;
using kvx_test::TakeThreadError;
using kvx_test::ThreadError;

// The trace at a level into memory for one test.
class TraceAt {
public:
    // Closes whatever sink the tracer had and installs a fresh in-memory one at `level`, all under
    // the trace lock.
    explicit TraceAt(int32_t level) : sink_(new LinesSink) {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_MainSink = sink_;
        g_Tracer.m_On = true;
        g_Tracer.m_Level = level;
    }
    // Closes the tracer and turns it off, so later tests start with no trace.
    ~TraceAt() {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_On = false;
    }
    // True when any line holds `part` anywhere, so time stamps before the text do not matter.
    bool Has(const std::string& part) const {
        return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // One less than the lines held, which the level-two check expects to be 0 after a put.
    size_t Count() const { return sink_->lines.size() - 1; }

private:
    LinesSink* sink_;  // owned by the tracer
};

// The root object over the process-wide root, with no login attached.
class ESqlCom : public ::testing::Test {
protected:
    void SetUp() override {
        // With the database detached, members needing a login fail with "Not logged in".
        g_ESqlInterface->DetachDatabase();
        IDispatch* root = nullptr;
        ASSERT_EQ(MakeESqlRootObject(&root), S_OK);
        // Asks the dispatch object for the root interface. The extra reference is dropped, leaving
        // root_ with its own.
        ASSERT_EQ(root->QueryInterface(IID_IESqlInterface, reinterpret_cast<void**>(&root_)), S_OK);
        root->Release();
        ASSERT_EQ(root_->CreateCommand(&command_), S_OK);
    }
    void TearDown() override {
        if (command_) command_->Release();
        if (root_) root_->Release();
        // Takes any error a test left behind, so it cannot show up in the next test's checks.
        TakeThreadError();
    }
    IESqlInterface* root_ = nullptr;
    IESqlCommand* command_ = nullptr;
};

TEST_F(ESqlCom, BodiesFailingEachWayBecomeTheirHResultAndText) {
    struct Case {
        const char* what;
        void (*body)();
        HRESULT hr;
        const char* text;
    };
    // One body per way of failing. A _com_error keeps its code; a code with no text of its own
    // gets the system text or "Unknown Error". Every other exception becomes E_FAIL with its
    // message, or "Unexpected exception" when it carries none.
    const Case cases[] = {
        {"com error with text", [] { throw _com_error(E_FAIL, u"RecordSet is closed"); }, E_FAIL,
         "RecordSet is closed"},
        {"com error without text", [] { throw _com_error(E_OUTOFMEMORY); }, E_OUTOFMEMORY,
         "Not enough memory resources are available to complete this operation."},
        {"code without system text", [] { throw _com_error(HRESULT(0x80041234)); }, HRESULT(0x80041234),
         "Unknown Error"},
        {"standard exception", [] { throw std::runtime_error("Parameter is read only"); }, E_FAIL,
         "Parameter is read only"},
        {"driver exception", [] { throw CDBMSException(3, 58, "server gone"); }, E_FAIL, "server gone"},
        {"anything else", [] { throw 42; }, E_FAIL, "Unexpected exception"},
    };
    for (const Case& c : cases) {
        // The error is recorded under the interface passed in, not the one of the thrower.
        EXPECT_EQ(CallAndTranslate(g_ESqlInterface.get(), IID_IESqlRecordSet, c.body), c.hr) << c.what;
        const ThreadError e = TakeThreadError();
        EXPECT_EQ(e.text, c.text) << c.what;
        EXPECT_EQ(e.guid, IID_IESqlRecordSet) << c.what;
    }
    // A body that returns normally gives S_OK and leaves no error.
    EXPECT_EQ(CallAndTranslate(g_ESqlInterface.get(), IID_IESqlRecordSet, [] {}), S_OK);
    EXPECT_FALSE(TakeThreadError().present);
}

TEST_F(ESqlCom, MembersReportThroughTheirInterface) {
    TraceAt trace(3);
    // A null out-pointer is refused with E_POINTER. The trace prints the HRESULT as a signed
    // 32-bit number: 0x80004003 is -2147467261.
    EXPECT_EQ(command_->get_CommandText(nullptr), E_POINTER);
    ThreadError e = TakeThreadError();
    EXPECT_EQ(e.text, "Invalid pointer");
    EXPECT_EQ(e.guid, IID_IESqlCommand);
    EXPECT_TRUE(trace.Has("[COM] Error(-2147467261): Invalid pointer"));

    // No login: the failure reaches the program, not a driver error record.
    EXPECT_EQ(command_->Prepare(), E_FAIL);
    EXPECT_EQ(TakeThreadError().text, "Not logged in");
    EXPECT_TRUE(trace.Has("[COM] Error(-2147467259): Not logged in"));

    IESqlParameterCollection* parameters = nullptr;
    // On failure the out-pointer is left null.
    EXPECT_EQ(command_->get_Parameters(&parameters), E_FAIL);
    EXPECT_EQ(parameters, nullptr);
    EXPECT_EQ(TakeThreadError().text, "Command is not prepared");
}

TEST_F(ESqlCom, InvokeIsTracedAtLevelThreeOnly) {
    // Puts "select 1" into member 10 (CommandText, per the name lookup below) as a named
    // DISPID_PROPERTYPUT argument. VariantClear frees the BSTR.
    auto put = [&](WORD flags) {
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(u"select 1");
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&text, &named, 1, 1};
        const HRESULT hr = command_->Invoke(10, IID_NULL, 0, flags, &params, nullptr, nullptr, nullptr);
        VariantClear(&text);
        return hr;
    };
    {
        // At level 2 a successful put traces nothing.
        TraceAt trace(2);
        ASSERT_EQ(put(DISPATCH_PROPERTYPUT), S_OK);
        EXPECT_EQ(trace.Count(), 0u);
    }
    TraceAt trace(3);
    // Put and put-by-reference both set: traced as the put it is.
    ASSERT_EQ(put(DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF), S_OK);
    EXPECT_TRUE(trace.Has("[COM] IESqlCommand::put_CommandText [HRESULT=0]"));
    EXPECT_TRUE(trace.Has("-> Param[1]: Type="));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // Member 90, read as a property, is traced by its name Prepared, with its return value.
    EXPECT_EQ(command_->Invoke(90, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_TRUE(trace.Has("[COM] IESqlCommand::Prepared [HRESULT=0]"));
    EXPECT_TRUE(trace.Has("<- Retval: Type="));
    // An unknown member id is refused and traced by its number.
    EXPECT_EQ(command_->Invoke(999, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(trace.Has("[COM] IESqlCommand::999 [HRESULT=-2147352573]"));
}

TEST_F(ESqlCom, ObjectsAnswerTheirOwnInterfaceOnly) {
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(command_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    // Error information is supported for the object's own interface only; IDispatch gets S_FALSE.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IESqlCommand), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    support->Release();
    // Starts non-null so the check shows a refused QueryInterface clears it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(command_->QueryInterface(IID_IESqlRecordSet, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    ITypeInfo* info = nullptr;
    // Only type info 0 exists, and it describes IESqlCommand.
    EXPECT_EQ(command_->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
    ASSERT_EQ(command_->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    EXPECT_EQ(attr->guid, IID_IESqlCommand);
    info->ReleaseTypeAttr(attr);
    info->Release();

    // Names without regard to case.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"commandTEXT")};
    DISPID id = 0;
    // "commandTEXT" matches CommandText and gives id 10.
    EXPECT_EQ(command_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 10);
}

}  // namespace
