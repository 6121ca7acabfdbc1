// The embedded-SQL automation objects as a DataFlex program reaches them:
// the root object from CALL_DRIVER 120, then commands, parameters, record
// sets and columns, called by name (Invoke) and through the function table,
// against the real server.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/automation/automation.h"
#include "lib/automation_client.h"
#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"
#include "support/thread_error.h"

namespace {

namespace fs = std::filesystem;
using kvx::automation::BstrFromUtf8;
using kvx_test::Admin;
using kvx_test::TakeThreadError;
using kvx_test::ThreadError;
using kvx_test::Env;
using kvx_test::HasLine;
using kvx_test::UniqueName;
using kvxhost::AutomationObject;
using kvxhost::CallResult;
using kvxhost::Variant;

// Expects the call to have passed, printing its HRESULT in hex and its error text otherwise. The
// check does not stop the test, so the value is wrapped whether or not the call passed.
AutomationObject Object(const CallResult& r) {
    EXPECT_TRUE(r.ok()) << std::hex << r.hr << " " << r.error;
    return AutomationObject(r.value);
}

// A VARIANT the test owns, made from a raw one.
Variant Take(VARIANT v) { return Variant::Take(v); }

// A raw VT_I4 VARIANT, passed by value to function-table members. It holds no allocation, so it
// needs no VariantClear.
VARIANT Number(int32_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// A one-dimensional array of VARIANTs (texts and integers).
Variant VariantArray(const std::vector<Variant>& items) {
    // The vector has lower bound 0 and one element per item. SafeArrayPutElement copies each
    // VARIANT into the array, so `items` keep their own values. Take then hands the array to the
    // returned Variant, which owns it.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(items.size()));
    for (LONG i = 0; i < LONG(items.size()); ++i) SafeArrayPutElement(array, &i, &items[size_t(i)].Get());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array;
    return Take(v);
}

// With dims 1 only the first bound is used, giving items.size() elements from index 0. With dims 2
// a second dimension of one element is added, so each element sits at {i, 0}. For example,
// TypedArray<LONG>(VT_I4, {1}, 2) makes a 1-by-1 array. T must have the size that `vt` names,
// because PutElement copies raw bytes for non-VARIANT types: LONG for VT_I4, LONGLONG for VT_I8.
template <class T>
Variant TypedArray(VARTYPE vt, const std::vector<T>& items, UINT dims = 1) {
    SAFEARRAYBOUND bounds[2] = {{ULONG(items.size()), 0}, {1, 0}};
    SAFEARRAY* array = SafeArrayCreate(vt, dims, bounds);
    for (LONG i = 0; i < LONG(items.size()); ++i) {
        LONG at[2] = {i, 0};
        SafeArrayPutElement(array, at, &items[size_t(i)]);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | vt;
    v.parray = array;
    return Take(v);
}

// The texts of a GetRow answer.
std::vector<std::string> RowTexts(const Variant& row) {
    std::vector<std::string> texts;
    // Any answer that is not an array of VARIANTs yields no texts. Refused GetRow cases are
    // checked by their error, never through this function.
    if (row.Type() != (VT_ARRAY | VT_VARIANT)) return texts;
    SAFEARRAY* array = row.Get().parray;
    LONG low = 0;
    SafeArrayGetLBound(array, 1, &low);
    EXPECT_EQ(low, 0);
    // Reads the element count of the first bound only, which assumes a one-dimensional answer
    // starting at 0, as the bound check above expects.
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
        LONG at = LONG(i);
        VARIANT item;
        VariantInit(&item);
        // SafeArrayGetElement gives a copy of the element. Take makes the test own that copy and
        // free it once its text is read.
        SafeArrayGetElement(array, &at, &item);
        texts.push_back(Take(item).Text());
    }
    return texts;
}

// QueryInterface adds a reference, so every pointer this returns must be Released by its caller,
// as the tests do. On failure the EXPECT records it and nullptr comes back.
template <class I>
I* As(const AutomationObject& o) {
    I* out = nullptr;
    EXPECT_EQ(o.Get()->QueryInterface(kvx::automation::InterfaceId<I>::value, reinterpret_cast<void**>(&out)), S_OK);
    return out;
}

// Each test gets a private schema with table t of three rows, a plpgsql function `cur` whose out
// refcursor is opened over three rows of g and g*k, a logged-in session, and the root object.
class AutomationObjects : public kvx_test::SessionSchemaTest {
protected:
    AutomationObjects() : SessionSchemaTest("kvx_e4_reg_", "kvx_e4_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".t (id int primary key, name varchar(20), amount numeric(10,2))");
        admin_.Exec("insert into " + schema_ + ".t values (1, 'ann', 1.5), (2, 'bob', 3), (3, 'cy', 4.25)");
        admin_.Exec("create function " + schema_ + ".cur(k integer, out c refcursor) language plpgsql as "
                    "$$begin open c for select g, g * k as twice from generate_series(1, 3) g; end$$");
        StartSession(3);
        ASSERT_NO_FATAL_FAILURE(LoginSession(host_));
        esqlRoot_ = Root();
        ASSERT_TRUE(esqlRoot_);
    }
    // The two kept objects are dropped before the base TearDown runs, so they are released while
    // the session it tears down still exists.
    void TearDown() override {
        lastCommand_ = AutomationObject();
        esqlRoot_ = AutomationObject();
        SessionSchemaTest::TearDown();
    }

    AutomationObject Root() {
        VARIANT v;
        VariantInit(&v);
        // The address of `v` goes in the last argument, and the driver writes a dispatch object
        // into it. Take makes the wrapper own that reference, so it is released with the wrapper.
        const auto call = s().CallDriver(0, 120, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(&v));
        EXPECT_EQ(call.result, 0);
        EXPECT_EQ(v.vt, VT_DISPATCH);
        return AutomationObject(Take(v));
    }
    // An executed command's first record set, by name. The command is kept
    // (in `command`, else until the next query): dropping it closes its
    // record sets.
    AutomationObject Query(const std::string& sql, AutomationObject* command = nullptr) {
        // Without a `command` argument this overwrites lastCommand_. That drops the command of an
        // earlier Query and, with it, that query's record sets. Tests that need a record set to
        // live past another Query therefore pass their own holder.
        AutomationObject& c = command ? *command : lastCommand_;
        c = Object(esqlRoot_.Call("CreateCommand"));
        EXPECT_TRUE(c.Put("CommandText", sql).ok());
        EXPECT_TRUE(c.Call("Execute").ok());
        return Object(c.Call("GetNextResult"));
    }
    std::string Table() const { return schema_ + ".t"; }
    // CALL_DRIVER 14 fills a 200-space buffer, and the answer comes back padded with spaces, which
    // are trimmed here. When the answer is all spaces, find_last_not_of gives npos, and npos + 1
    // wraps to 0, so the result is empty.
    std::string LastDriverError() {
        const auto call = s().CallDriver(0, 14, std::nullopt, std::string(200, ' '));
        std::string text = call.string2.value_or("");
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    // The root object of the embedded-SQL objects, from CALL_DRIVER 120.
    AutomationObject esqlRoot_;
    // Holds the command of the latest Query made without a holder of its own, keeping its record
    // set open until the next such Query or TearDown.
    AutomationObject lastCommand_;
};

// A zero variant address is refused with -1 and error 4099 instead of a write through null.
TEST_F(AutomationObjects, RootObjectRefusesAMissingVariant) {
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(0, 120, std::nullopt, std::nullopt, 0).result, -1);
    EXPECT_EQ(s().LastError(), 4099);
    // Each call hands out an object of its own, which the program owns.
    AutomationObject second = Root();
    EXPECT_NE(second.Get(), esqlRoot_.Get());
}

// The same parameterised query walked by name and through the function
// table gives the same rows, column by name and by number.
TEST_F(AutomationObjects, ByNameAndByFunctionTableGiveTheSameRows) {
    // Both halves bind $1 to 2, so each must yield ids 2 and 3 in order.
    const std::string sql = "select id, name, amount from " + Table() + " where id >= $1 order by id";
    std::vector<std::string> byName, byTable;
    {
        AutomationObject command = Object(esqlRoot_.Call("CreateCommand"));
        ASSERT_TRUE(command.Put("CommandText", sql).ok());
        ASSERT_TRUE(command.Call("Prepare").ok());
        // Prepared reports true as -1, the value of VARIANT_TRUE.
        EXPECT_EQ(command.Get("Prepared").value.Number(), -1);
        AutomationObject parameters = Object(command.Get("Parameters"));
        EXPECT_EQ(parameters.Get("Count").value.Number(), 1);
        AutomationObject parameter = Object(parameters.Get("Item", {Variant(1)}));
        ASSERT_TRUE(parameter.Put("Value", Variant(2)).ok());
        ASSERT_TRUE(command.Call("Execute").ok());
        AutomationObject rs = Object(command.Call("GetNextResult"));
        // ActiveResult hands back the very record set GetNextResult gave, not a new object.
        EXPECT_EQ(Object(command.Get("ActiveResult")).Get(), rs.Get());
        EXPECT_EQ(rs.Get("FieldCount").value.Number(), 3);
        ASSERT_TRUE(rs.Call("MoveFirst").ok());
        while (rs.Get("EOF").value.Number() == 0) {
            // Column 1 by number, NAME in capitals and Amount in mixed case: names are matched
            // without regard to case.
            byName.push_back(rs.Call("GetField", {Variant(1)}).value.Text() + "|" +
                             rs.Call("GetField", {Variant("NAME")}).value.Text() + "|" +
                             rs.Call("GetField", {Variant("Amount")}).value.Text());
            ASSERT_TRUE(rs.Call("MoveNext").ok());
        }
        AutomationObject columns = Object(rs.Get("Columns"));
        EXPECT_EQ(Object(rs.Get("Columns")).Get(), columns.Get()) << "made once and kept";
        EXPECT_EQ(columns.Get("Count").value.Number(), 3);
        AutomationObject amount = Object(columns.Get("Item", {Variant("AMOUNT")}));
        EXPECT_EQ(amount.Get("Name").value.Text(), "amount");
        EXPECT_EQ(amount.Get("Type").value.Number(), 1700);
        // Precision and scale come from the numeric(10,2) column made in SetUp.
        EXPECT_EQ(amount.Get("Precision").value.Number(), 10);
        EXPECT_EQ(amount.Get("Scale").value.Number(), 2);
    }
    {
        // The same walk again through the interfaces' members. Each out pointer carries a
        // reference, released in turn after the loop.
        IESqlInterface* root = As<IESqlInterface>(esqlRoot_);
        IESqlCommand* command = nullptr;
        ASSERT_EQ(root->CreateCommand(&command), S_OK);
        // The test frees its BSTR as soon as put_CommandText returns.
        BSTR text = BstrFromUtf8(sql);
        ASSERT_EQ(command->put_CommandText(text), S_OK);
        SysFreeString(text);
        ASSERT_EQ(command->Prepare(), S_OK);
        IESqlParameterCollection* parameters = nullptr;
        ASSERT_EQ(command->get_Parameters(&parameters), S_OK);
        IESqlParameter* parameter = nullptr;
        ASSERT_EQ(parameters->get_Item(Number(1), &parameter), S_OK);
        ASSERT_EQ(parameter->put_Value(Number(2)), S_OK);
        ASSERT_EQ(command->Execute(), S_OK);
        IESqlRecordSet* rs = nullptr;
        ASSERT_EQ(command->GetNextResult(&rs), S_OK);
        ASSERT_EQ(rs->MoveFirst(), S_OK);
        VARIANT_BOOL eof = VARIANT_TRUE;
        // The loop also stops if get_EOF itself fails, so an error cannot spin it forever.
        while (rs->get_EOF(&eof) == S_OK && eof == VARIANT_FALSE) {
            // These Variants own their BSTRs. Get() passes the raw VARIANT by value for the member
            // to read.
            Variant name("NAME"), amount("Amount");
            VARIANT a, b, c;
            VariantInit(&a), VariantInit(&b), VariantInit(&c);
            EXPECT_EQ(rs->GetField(Number(1), &a), S_OK);
            EXPECT_EQ(rs->GetField(name.Get(), &b), S_OK);
            EXPECT_EQ(rs->GetField(amount.Get(), &c), S_OK);
            byTable.push_back(Take(a).Text() + "|" + Take(b).Text() + "|" + Take(c).Text());
            ASSERT_EQ(rs->MoveNext(), S_OK);
        }
        rs->Release();
        parameter->Release();
        parameters->Release();
        command->Release();
        root->Release();
    }
    // Amount 3 reads back as "3" and 4.25 as "4.25", with no padding to the column's scale.
    EXPECT_EQ(byName, (std::vector<std::string>{"2|bob|3", "3|cy|4.25"}));
    EXPECT_EQ(byTable, byName);
}

// The command was already executed by Query, so it is in the state where its text is refused.
TEST_F(AutomationObjects, FailuresGiveHResultErrorInformationTraceAndDriverError) {
    AutomationObject command;
    AutomationObject rs = Query("select id, name from " + Table() + " order by id", &command);
    IESqlCommand* c = As<IESqlCommand>(command);

    // A null out pointer.
    EXPECT_EQ(c->get_CommandText(nullptr), E_POINTER);
    ThreadError e = TakeThreadError();
    EXPECT_EQ(e.text, "Invalid pointer");
    EXPECT_EQ(e.guid, IID_IESqlCommand);
    EXPECT_TRUE(HasLine(s().TraceLines(), "[COM] Error(-2147467261): Invalid pointer"));

    // A refused put, by name: the program gets the member's HRESULT and text.
    CallResult put = command.Put("CommandText", "select 1");
    EXPECT_EQ(put.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(put.scode, E_FAIL);
    EXPECT_EQ(put.error, "CommandText can't be set after Prepare");
    EXPECT_EQ(LastDriverError(), "CommandText can't be set after Prepare");

    // A closed record set, through the function table.
    IESqlRecordSet* r = As<IESqlRecordSet>(rs);
    ASSERT_EQ(r->Close(), S_OK);
    VARIANT value;
    VariantInit(&value);
    // After Close, GetField fails with E_FAIL. The same text reaches the thread error, the driver
    // error and the trace, where the HRESULT is printed signed.
    EXPECT_EQ(r->GetField(Number(1), &value), E_FAIL);
    e = TakeThreadError();
    EXPECT_EQ(e.text, "RecordSet is closed");
    EXPECT_EQ(e.guid, IID_IESqlRecordSet);
    EXPECT_EQ(LastDriverError(), "RecordSet is closed");
    EXPECT_TRUE(HasLine(s().TraceLines(), "[COM] Error(-2147467259): RecordSet is closed"));
    // ActiveResult still answers with a dispatch type, but its object is empty once the record set
    // it held is closed.
    EXPECT_EQ(command.Get("ActiveResult").value.Type(), VT_DISPATCH);
    EXPECT_FALSE(AutomationObject(command.Get("ActiveResult").value)) << "a closed active result is forgotten";

    // The call trace: the member, its prefix, the HRESULT and the argument.
    AutomationObject fresh = Object(esqlRoot_.Call("CreateCommand"));
    ASSERT_TRUE(fresh.Put("CommandText", "select 42").ok());
    const auto lines = s().TraceLines();
    EXPECT_TRUE(HasLine(lines, "[COM] IESqlCommand::put_CommandText [HRESULT=0]"));
    EXPECT_TRUE(HasLine(lines, "-> Param[1]: Type="));
    EXPECT_TRUE(HasLine(lines, "[COM] IESqlInterface::CreateCommand [HRESULT=0]"));
    // Gives back the references that As took.
    r->Release();
    c->Release();
}

TEST_F(AutomationObjects, CollectionItemsByNumberAndName) {
    AutomationObject rs = Query("select id, name, amount from " + Table() + " order by id");
    AutomationObject columns = Object(rs.Get("Columns"));
    struct Case {
        const char* what;
        Variant index;
        HRESULT scode;  // S_OK: found, with that name
        const char* name;
    };
    // Indexes are 1-based. A 64-bit 3 is taken as 3, while 0 and INT32_MIN are invalid arguments.
    // 4 is one past the three columns, and 0x80000000 (2147483648) is past any 32-bit column
    // number, so both are bad indexes. A double is refused even when whole, and so is an empty
    // VARIANT.
    const Case cases[] = {
        {"first", Variant(1), S_OK, "id"},
        {"last as 64 bits", Variant(int64_t(3)), S_OK, "amount"},
        {"name in capitals", Variant("NAME"), S_OK, "name"},
        {"name mixed", Variant("Name"), S_OK, "name"},
        {"zero", Variant(0), E_INVALIDARG, nullptr},
        {"lowest 32-bit", Variant(INT32_MIN), E_INVALIDARG, nullptr},
        {"past the end", Variant(4), DISP_E_BADINDEX, nullptr},
        {"beyond 32 bits", Variant(int64_t(0x80000000LL)), DISP_E_BADINDEX, nullptr},
        {"no such name", Variant("nope"), DISP_E_BADINDEX, nullptr},
        {"a double", Variant(1.0), E_INVALIDARG, nullptr},
        {"empty", Variant(), E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        CallResult r = columns.Get("Item", {c.index});
        if (c.scode == S_OK) {
            ASSERT_TRUE(r.ok()) << c.what << " " << r.error;
            EXPECT_EQ(AutomationObject(r.value).Get("Name").value.Text(), c.name) << c.what;
        } else {
            EXPECT_EQ(r.hr, DISP_E_EXCEPTION) << c.what;
            EXPECT_EQ(r.scode, c.scode) << c.what;
        }
    }
    // Each kind of refusal carries its own text.
    EXPECT_EQ(columns.Get("Item", {Variant(1.0)}).error, "Index must be either an integer or string");
    EXPECT_EQ(columns.Get("Item", {Variant(0)}).error, "The parameter is incorrect.");

    // A command without parameters has an empty collection.
    AutomationObject command = Object(esqlRoot_.Call("CreateCommand"));
    // Parameters fails until the command is prepared.
    EXPECT_EQ(command.Get("Parameters").scode, E_FAIL) << "not prepared yet";
    ASSERT_TRUE(command.Put("CommandText", "select 1").ok());
    ASSERT_TRUE(command.Call("Prepare").ok());
    AutomationObject none = Object(command.Get("Parameters"));
    // The collection is made once: asking again gives the same object.
    EXPECT_EQ(Object(command.Get("Parameters")).Get(), none.Get());
    EXPECT_EQ(none.Get("Count").value.Number(), 0);
    EXPECT_EQ(none.Get("Item", {Variant(1)}).scode, DISP_E_BADINDEX);

    // The enumerator keeps its items after the collection and record set go.
    IUnknown* unknown = nullptr;
    // As took a reference, released as soon as the enumerator is out.
    IESqlColumnCollection* typed = As<IESqlColumnCollection>(columns);
    ASSERT_EQ(typed->get__NewEnum(&unknown), S_OK);
    typed->Release();
    // Dropping the collection and the record set before enumerating shows that the enumerator
    // holds its items itself.
    columns = AutomationObject();
    rs = AutomationObject();
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
    unknown->Release();
    std::vector<std::string> names;
    VARIANT item;
    VariantInit(&item);
    // Fetches one item at a time with no fetched-count pointer. Take frees each item after its
    // name is read.
    while (items->Next(1, &item, nullptr) == S_OK)
        names.push_back(AutomationObject(Take(item)).Get("Name").value.Text());
    items->Release();
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "amount"}));
}

TEST_F(AutomationObjects, GetRowAndGetFieldChooseColumns) {
    AutomationObject rs = Query("select id, name, amount from " + Table() + " order by id");
    // Before any move the record set is at BOF, and GetField says so.
    EXPECT_EQ(rs.Call("GetField", {Variant(1)}).error, "RecordSet is at BOF");
    ASSERT_TRUE(rs.Call("MoveFirst").ok());
    struct RowCase {
        const char* what;
        Variant fields;
        std::vector<std::string> row;  // empty: refused with `error`
        const char* error;
    };
    // An array the program passes by reference is read where it lies.
    Variant held = TypedArray<LONG>(VT_I4, {2});
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_ARRAY | VT_I4;
    reference.pparray = &held.Get().parray;
    // An empty VARIANT or an empty array gives every column. {3, 1} gives amount then id, "1.5"
    // and "1". 0x100000001 has low 32 bits of 1 but is refused as a whole, as is an unsigned
    // 0x80000000, which is above INT32_MAX. Item numbers in the texts count from 1.
    const RowCase rows[] = {
        {"by reference", Take(reference), {"ann"}, nullptr},
        {"empty", Variant(), {"1", "ann", "1.5"}, nullptr},
        {"no elements", TypedArray<LONG>(VT_I4, {}), {"1", "ann", "1.5"}, nullptr},
        {"3 and 1", TypedArray<LONG>(VT_I4, {3, 1}), {"1.5", "1"}, nullptr},
        {"name and 2", VariantArray({Variant("NAME"), Variant(2)}), {"ann", "ann"}, nullptr},
        {"64-bit numbers", TypedArray<LONGLONG>(VT_I8, {2, 2}), {"ann", "ann"}, nullptr},
        {"second item 0", TypedArray<LONG>(VT_I4, {1, 0}), {}, "Fields array item #2 is incorrect"},
        {"low bits would pass", TypedArray<LONGLONG>(VT_I8, {0x100000001LL}), {}, "Fields array item #1 is incorrect"},
        {"unsigned top bit", TypedArray<ULONG>(VT_UI4, {0x80000000u}), {}, "Fields array item #1 is incorrect"},
        {"double inside", VariantArray({Variant(1), Variant(2.0)}), {}, "Fields array item #2 is incorrect"},
        {"two dimensions", TypedArray<LONG>(VT_I4, {1}, 2), {}, "Fields array must be one dementional"},
        {"doubles", TypedArray<double>(VT_R8, {1.0}), {}, "Fields array must contain either integers or strings"},
        {"plain integer", Variant(1), {}, "Fields parameter must be an array"},
    };
    for (const RowCase& c : rows) {
        CallResult r = rs.Call("GetRow", {c.fields});
        if (c.error) {
            EXPECT_EQ(r.scode, E_INVALIDARG) << c.what;
            EXPECT_EQ(r.error, c.error) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << " " << r.error;
            EXPECT_EQ(RowTexts(r.value), c.row) << c.what;
        }
    }
    struct FieldCase {
        Variant index;
        HRESULT scode;
    };
    // Unlike Item on the columns, GetField answers INT32_MIN with DISP_E_BADINDEX rather than
    // E_INVALIDARG. A double stays an invalid argument.
    const FieldCase fields[] = {
        {Variant(0), DISP_E_BADINDEX},      {Variant(4), DISP_E_BADINDEX},
        {Variant("nope"), DISP_E_BADINDEX}, {Variant(1.5), E_INVALIDARG},
        {Variant(INT32_MIN), DISP_E_BADINDEX}, {Variant(int64_t(0x80000001LL)), DISP_E_BADINDEX},
    };
    for (const FieldCase& c : fields) EXPECT_EQ(rs.Call("GetField", {c.index}).scode, c.scode) << c.index.Text();

    // A column read before Close keeps answering; one never read does not.
    AutomationObject columns = Object(rs.Get("Columns"));
    AutomationObject read = Object(columns.Get("Item", {Variant(1)}));
    AutomationObject unread = Object(columns.Get("Item", {Variant(2)}));
    EXPECT_EQ(read.Get("Name").value.Text(), "id");
    EXPECT_EQ(read.Get("ActualSize").scode, E_NOTIMPL);
    EXPECT_EQ(rs.Call("Supports", {Variant(1)}).scode, E_NOTIMPL);
    // After Close, only the column whose name was read before keeps answering. Everything else
    // gives "RecordSet is closed".
    ASSERT_TRUE(rs.Call("Close").ok());
    EXPECT_EQ(read.Get("Name").value.Text(), "id");
    EXPECT_EQ(unread.Get("Name").error, "RecordSet is closed");
    EXPECT_EQ(rs.Call("GetField", {Variant(1)}).error, "RecordSet is closed");
    EXPECT_EQ(rs.Call("GetRow", {Variant()}).error, "RecordSet is closed");
}

// A stored function's parameters found by name in any case, and its cursor
// argument read back as a record-set object.
TEST_F(AutomationObjects, StoredFunctionParametersAndCursorValue) {
    AutomationObject command = Object(esqlRoot_.Call("CreateCommand"));
    // A stored-function command names the function by its argument types. Its type, like its text,
    // is fixed by Prepare.
    ASSERT_TRUE(command.Put("CommandType", Variant(ESQL_COMMAND_TYPE_SF)).ok());
    ASSERT_TRUE(command.Put("CommandText", schema_ + ".cur(integer)").ok());
    ASSERT_TRUE(command.Call("Prepare").ok());
    EXPECT_EQ(command.Put("CommandType", Variant(ESQL_COMMAND_TYPE_ESQL)).error,
              "CommandType can't be set after Prepare");
    AutomationObject parameters = Object(command.Get("Parameters"));
    // The in argument k and the out cursor c. Lookup ignores case: "K" finds k.
    EXPECT_EQ(parameters.Get("Count").value.Number(), 2);
    AutomationObject k = Object(parameters.Get("Item", {Variant("K")}));
    EXPECT_EQ(k.Get("Position").value.Number(), 1);
    ASSERT_TRUE(k.Put("Value", Variant(2)).ok());
    AutomationObject c = Object(parameters.Get("Item", {Variant("c")}));
    EXPECT_EQ(c.Get("Type").value.Number(), 3);
    // The out argument is read only, so putting a value is refused with that text.
    EXPECT_EQ(c.Put("Value", Variant(1)).error, "Parameter is read only");
    ASSERT_TRUE(command.Call("Execute").ok());
    // After Execute, the cursor argument's value is a record set. With k = 2 its last row has
    // twice = 3 * 2 = 6, and its rows come from generate_series(1, 3).
    AutomationObject rows = Object(c.Get("Value"));
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows.Call("MoveLast").ok());
    EXPECT_EQ(rows.Call("GetField", {Variant("TWICE")}).value.Number(), 6);
    EXPECT_EQ(rows.Get("RowCount").value.Number(), 3);
}

// A command that fails inside the program's transaction makes the server
// roll that transaction back, with the records saved before it: the commit
// must say so instead of passing, whichever step of the command failed.
TEST_F(AutomationObjects, AFailedCommandInsideTheProgramsTransactionFailsItsCommit) {
    // `lost` returns the name of a cursor that was never opened, so reading it fails on the
    // server.
    admin_.Exec("create function " + schema_ +
                ".lost(out c refcursor) language plpgsql as $$begin c := 'no_such_cursor'; end$$");
    struct Case {
        const char* what;
        ESQL_COMMAND_TYPE type;
        std::string text;
        const char* message;
    };
    // Three ways to fail: at run time (1/0), on a statement that cannot be parsed, and on reading
    // back a cursor that does not exist.
    for (const Case& c : {Case{"execute", ESQL_COMMAND_TYPE_ESQL, "select 1/0", "division by zero"},
                          Case{"prepare", ESQL_COMMAND_TYPE_ESQL, "selec 1", "syntax error"},
                          Case{"cursor", ESQL_COMMAND_TYPE_SF, schema_ + ".lost()", "no_such_cursor"}}) {
        SCOPED_TRACE(c.what);
        const int32_t file = s().Open(Direct("t", 3));
        ASSERT_NE(file, 0) << s().LastErrorText();
        // Clears the record so each save inserts a new row with the given id.
        const auto save = [&](const std::string& id) {
            s().Clear(file);
            s().PutField(file, 1, id);
            s().PutField(file, 2, "saved");
            s().Save(file);
            Ok("save " + id);
        };
        s().Begin();
        ASSERT_NO_FATAL_FAILURE(save("10"));
        AutomationObject command = Object(esqlRoot_.Call("CreateCommand"));
        ASSERT_TRUE(command.Put("CommandType", Variant(c.type)).ok());
        ASSERT_TRUE(command.Put("CommandText", c.text).ok());
        const CallResult failed = command.Call("Execute");
        EXPECT_FALSE(failed.ok());
        EXPECT_NE(failed.error.find(c.message), std::string::npos) << failed.error;
        // Errors are cleared first, so only what the commit reports is checked below.
        s().ClearErrors();
        s().Commit();
        ASSERT_FALSE(s().Errors().empty()) << "the commit passed over a transaction the server rolled back";
        EXPECT_EQ(s().Errors().back().number, 25000);
        const std::string text = s().Errors().back().text;
        EXPECT_NE(text.find("was rolled back"), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // Row 10, saved before the failed command, is gone: the whole transaction was rolled back.
        EXPECT_EQ(admin_.Value("select count(*) from " + Table() + " where id = 10"), "0");

        // The next transaction is whole again.
        s().ClearErrors();
        s().Begin();
        ASSERT_NO_FATAL_FAILURE(save("11"));
        s().Commit();
        EXPECT_TRUE(s().Errors().empty()) << s().Errors().back().text;
        EXPECT_EQ(admin_.Value("select count(*) from " + Table() + " where id = 11"), "1");
        // Removes rows 10 and 11, so the next case starts with neither present.
        admin_.Exec("delete from " + Table() + " where id >= 10");
        s().Close(file);
    }
}

// An object of the program's own stored as the active result is kept as it
// is: only the driver's own record sets are asked whether they are closed.
class ForeignRecordSet final : public IESqlRecordSet {
public:
    // Answers as itself for IUnknown, IDispatch and IESqlRecordSet, adding a reference each time.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IESqlRecordSet) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    // Only counts references, never deleting, so `count` shows how many the driver still holds.
    ULONG Release() override { return --count; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT get_Columns(IESqlColumnCollection**) override { return E_NOTIMPL; }
    HRESULT Close() override { return E_NOTIMPL; }
    HRESULT MoveFirst() override { return E_NOTIMPL; }
    HRESULT MoveLast() override { return E_NOTIMPL; }
    HRESULT MoveNext() override { return E_NOTIMPL; }
    HRESULT MovePrevious() override { return E_NOTIMPL; }
    HRESULT Move(LONG) override { return E_NOTIMPL; }
    HRESULT get_AbsolutePosition(LONGLONG*) override { return E_NOTIMPL; }
    HRESULT put_AbsolutePosition(LONGLONG) override { return E_NOTIMPL; }
    HRESULT get_EOF(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_BOF(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT GetRow(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetField(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_FieldCount(LONG*) override { return E_NOTIMPL; }
    HRESULT get_RowCount(LONGLONG*) override { return E_NOTIMPL; }
    HRESULT Supports(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    ULONG count = 0;
};

TEST_F(AutomationObjects, ActiveResultKeepsAForeignObjectAndForgetsAClosedOne) {
    AutomationObject command;
    AutomationObject rs = Query("select 1", &command);
    IESqlCommand* c = As<IESqlCommand>(command);
    ForeignRecordSet foreign;
    // The driver takes the foreign object as it is, and get_ActiveResult hands back the same
    // pointer with a reference that is released at once.
    ASSERT_EQ(c->putref_ActiveResult(&foreign), S_OK);
    IESqlRecordSet* got = nullptr;
    ASSERT_EQ(c->get_ActiveResult(&got), S_OK);
    EXPECT_EQ(got, &foreign);
    got->Release();
    // GetNextResult with nothing pending empties it.
    IESqlRecordSet* next = nullptr;
    // Query already took the only result, so nothing is pending and the answer is null.
    ASSERT_EQ(c->GetNextResult(&next), S_OK);
    EXPECT_EQ(next, nullptr);
    // Zero means every reference the command took on the foreign object was released when it
    // emptied ActiveResult.
    EXPECT_EQ(foreign.count, 0u) << "the command let go of it";
    c->Release();
}

// Commands made and dropped many times leave no statement on the server.
TEST_F(AutomationObjects, ReleasedCommandsLeaveNoServerStatements) {
    // Each Query replaces lastCommand_, dropping the command made on the previous pass.
    for (int i = 0; i < 1000; ++i) {
        AutomationObject rs = Query("select id from " + Table() + " where id = 1");
        ASSERT_TRUE(rs.Call("MoveFirst").ok());
        ASSERT_EQ(rs.Call("GetField", {Variant(1)}).value.Number(), 1);
    }
    // pg_prepared_statements lists this session's prepared statements. After 1000 dropped
    // commands, the count must be 1.
    AutomationObject rs = Query("select count(*) from pg_prepared_statements");
    ASSERT_TRUE(rs.Call("MoveFirst").ok());
    EXPECT_EQ(rs.Call("GetField", {Variant(1)}).value.Number(), 1) << "only the counting statement itself";
}

// A thread of the program running queries through the objects while another
// thread ends the driver: each query runs before the teardown or fails after
// it (its login is gone), never on freed objects.
TEST_F(AutomationObjects, QueriesOfAnotherThreadAroundDeinitializeRunOrFail) {
    // The cross join makes each query count 3 * 2000 rows, so queries take long enough to meet the
    // teardown.
    const std::string sql = "select count(*) from " + Table() + ", generate_series(1, 2000)";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Deinitialize in the previous round ended the login, so it is made again.
        if (round > 0) {
            ASSERT_NO_FATAL_FAILURE(LoginSession(host_));
        }
        std::atomic<int> queries{0}, queriesAfter{0}, failedAfter{0};
        std::atomic<bool> ended{false};
        // The thread keeps querying until five queries have started after it saw the teardown end.
        std::thread program([&] {
            while (queriesAfter < 5) {
                // Read before the query starts, so a query counted as after began only once
                // Deinitialize had returned. Queries that overlap the teardown count as before,
                // and their outcome is not checked.
                const bool after = ended;
                bool ok = false;
                {
                    const CallResult created = esqlRoot_.Call("CreateCommand");
                    if (created.ok()) {
                        AutomationObject command(created.value);
                        ok = command.Put("CommandText", sql).ok() && command.Call("Execute").ok();
                        if (ok) {
                            const CallResult rs = command.Call("GetNextResult");
                            ok = rs.ok() && AutomationObject(rs.value).Call("MoveFirst").ok();
                        }
                    }
                }
                ++queries;
                if (!after) continue;
                ++queriesAfter;
                if (!ok) ++failedAfter;
            }
        });
        while (queries < 5 + round * 5) std::this_thread::yield();
        s().Deinitialize();
        ended = true;
        program.join();
        // Every query that started after the teardown must have failed.
        EXPECT_EQ(failedAfter.load(), queriesAfter.load()) << "no query runs once the login is gone";
    }
}

}  // namespace
