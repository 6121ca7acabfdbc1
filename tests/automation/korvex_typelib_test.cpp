// The driver's compiled-in type library holds its entries as published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kvx::automation::View;

// Returns the documented name of entry index, where -1 names the library itself. The BSTR from
// GetDocumentation is copied into a std::u16string and then freed, so the caller owns nothing.
std::u16string Name(ITypeLib* lib, INT index) {
    BSTR name = nullptr;
    lib->GetDocumentation(index, &name, nullptr, nullptr, nullptr);
    std::u16string out(View(name));
    SysFreeString(name);
    return out;
}

// SetUp asserts that the load succeeded, so a failed load ends the test before lib_ is used.
// TearDown releases the library only if one was obtained.
class Korvex : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LoadTypeLib(u"ignored.dll", &lib_), S_OK); }
    void TearDown() override {
        if (lib_) lib_->Release();
    }
    // On a failed lookup, EXPECT records the error but the test goes on with a null result, so
    // callers that dereference it assert first (as at 69 and 206). Callers own the returned
    // reference and must Release it.
    ITypeInfo* Info(REFGUID guid) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(lib_->GetTypeInfoOfGuid(guid, &info), S_OK);
        return info;
    }
    ITypeLib* lib_ = nullptr;
};

TEST_F(Korvex, LibraryAndEntriesInOrder) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_Korvex);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->syskind, SYS_WIN64);
    // The attribute block belongs to the library and is handed back through ReleaseTLibAttr, not
    // freed.
    lib_->ReleaseTLibAttr(attr);
    EXPECT_EQ(Name(lib_, -1), u"Korvex");
    // StringFromGUID2 returns the number of characters written including the terminator: 38 for
    // the braced GUID plus 1, hence 39 both for the buffer and for the expected result.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(LIBID_Korvex, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{75579F5E-A2F4-4D07-96CC-1BB1095D2164}");

    // Order matters: the hreftype values checked later (2 for ESQL_COMMAND_TYPE, 9 for
    // IESqlColumn) line up with these positions.
    const std::vector<std::pair<std::u16string, TYPEKIND>> expected = {
        {u"IESqlInterface", TKIND_DISPATCH}, {u"IESqlCommand", TKIND_DISPATCH},
        {u"ESQL_COMMAND_TYPE", TKIND_ENUM},  {u"ESQL_CURSOR_TYPE", TKIND_ENUM},
        {u"IESqlParameterCollection", TKIND_DISPATCH}, {u"IESqlParameter", TKIND_DISPATCH},
        {u"ESQL_PARAMETER_TYPE", TKIND_ENUM}, {u"IESqlRecordSet", TKIND_DISPATCH},
        {u"IESqlColumnCollection", TKIND_DISPATCH}, {u"IESqlColumn", TKIND_DISPATCH},
        {u"ESqlTimestamp", TKIND_RECORD},
    };
    // The count is asserted first, so the loop never asks for an index past the library's entries.
    ASSERT_EQ(lib_->GetTypeInfoCount(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Name(lib_, INT(i)), expected[i].first);
        TYPEKIND kind;
        lib_->GetTypeInfoType(UINT(i), &kind);
        EXPECT_EQ(kind, expected[i].second) << i;
    }
    // These seven are exactly the TKIND_DISPATCH entries of the table above.
    const IID* iids[] = {&IID_IESqlInterface, &IID_IESqlCommand, &IID_IESqlParameterCollection, &IID_IESqlParameter,
                         &IID_IESqlRecordSet, &IID_IESqlColumnCollection, &IID_IESqlColumn};
    for (const IID* iid : iids) {
        ITypeInfo* info = Info(*iid);
        ASSERT_NE(info, nullptr);
        TYPEATTR* ta = nullptr;
        info->GetTypeAttr(&ta);
        // Masking with the three flags and comparing the result to all three requires each flag to
        // be set, while any other flags may or may not be present.
        EXPECT_EQ(ta->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION),
                  TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION);
        info->ReleaseTypeAttr(ta);
        info->Release();
    }
    // Reuses the text buffer from the library GUID check.
    ASSERT_EQ(StringFromGUID2(IID_IESqlRecordSet, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{19100CF4-0FED-493D-A0F3-2EE947F31C57}");
}

// Walks IESqlCommand's functions by table index. A property's get and its put (or putref, for
// ActiveResult) share one DISPID, so 20 entries cover 14 DISPIDs.
TEST_F(Korvex, CommandMembersInFunctionTableOrder) {
    ITypeInfo* info = Info(IID_IESqlCommand);
    struct Member {
        DISPID id;
        INVOKEKIND kind;
        const char16_t* name;
    };
    const Member expected[] = {
        {10, INVOKE_PROPERTYGET, u"CommandText"}, {10, INVOKE_PROPERTYPUT, u"CommandText"},
        {30, INVOKE_PROPERTYGET, u"DatabaseName"}, {30, INVOKE_PROPERTYPUT, u"DatabaseName"},
        {40, INVOKE_PROPERTYGET, u"CommandType"}, {40, INVOKE_PROPERTYPUT, u"CommandType"},
        {50, INVOKE_PROPERTYGET, u"CursorType"}, {50, INVOKE_PROPERTYPUT, u"CursorType"},
        {60, INVOKE_PROPERTYGET, u"FetchRows"}, {60, INVOKE_PROPERTYPUT, u"FetchRows"},
        {70, INVOKE_PROPERTYGET, u"Parameters"}, {80, INVOKE_FUNC, u"Prepare"},
        {90, INVOKE_PROPERTYGET, u"Prepared"}, {100, INVOKE_FUNC, u"Execute"},
        {110, INVOKE_FUNC, u"GetNextResult"}, {120, INVOKE_PROPERTYGET, u"ActiveResult"},
        {120, INVOKE_PROPERTYPUTREF, u"ActiveResult"}, {130, INVOKE_PROPERTYGET, u"ReturnValue"},
        {135, INVOKE_PROPERTYGET, u"RowCount"}, {140, INVOKE_FUNC, u"Close"},
    };
    TYPEATTR* ta = nullptr;
    info->GetTypeAttr(&ta);
    // cFuncs is asserted, so the loop only indexes functions that exist.
    ASSERT_EQ(ta->cFuncs, std::size(expected));
    info->ReleaseTypeAttr(ta);
    for (UINT i = 0; i < std::size(expected); ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
        EXPECT_EQ(fd->memid, expected[i].id) << i;
        EXPECT_EQ(fd->invkind, expected[i].kind) << i;
        // With 8-byte pointers, CommandText's get (i = 0) sits at 7*8 = 56 bytes and Close (i =
        // 19) at 26*8 = 208.
        EXPECT_EQ(fd->oVft, SHORT((7 + i) * sizeof(void*)));  // after the seven IDispatch entries
        BSTR name = nullptr;
        // On ITypeInfo, GetDocumentation takes the member id, not the table index, so the get and
        // put of one property report the same name.
        info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr);
        EXPECT_EQ(View(name), expected[i].name);
        SysFreeString(name);
        info->ReleaseFuncDesc(fd);
    }
    // RowCount's result is a 64-bit integer, CommandType's the enumeration.
    FUNCDESC* fd = nullptr;
    // Index 18 is RowCount's get and index 4 is CommandType's get. Element 0 is each one's only
    // parameter, which carries the returned value.
    info->GetFuncDesc(18, &fd);
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_I8);
    info->GetFuncDesc(4, &fd);
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_USERDEFINED);
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.hreftype, 2u);  // ESQL_COMMAND_TYPE

    // DispGetIDsOfNames matches names regardless of case, so the all-lowercase spelling still
    // yields DISPID 10.
    OLECHAR lower[] = u"commandtext";
    LPOLESTR names[] = {lower};
    DISPID id = 0;
    EXPECT_EQ(DispGetIDsOfNames(info, names, 1, &id), S_OK);
    EXPECT_EQ(id, 10);
    info->Release();
}

// A property with both get and put appears twice with one id (Value, Type, AbsolutePosition).
// Collections use -4 for _NewEnum and 0 for Item, the standard enumerator and default-member ids.
TEST_F(Korvex, CollectionsRecordSetAndColumnDispids) {
    struct Check {
        const IID* iid;
        std::vector<std::pair<DISPID, const char16_t*>> members;
    };
    const Check checks[] = {
        {&IID_IESqlInterface, {{10, u"CreateCommand"}}},
        {&IID_IESqlParameterCollection, {{-4, u"_NewEnum"}, {0, u"Item"}, {10, u"Count"}}},
        {&IID_IESqlColumnCollection, {{-4, u"_NewEnum"}, {0, u"Item"}, {10, u"Count"}}},
        {&IID_IESqlParameter,
         {{10, u"Name"}, {20, u"Position"}, {30, u"Value"}, {30, u"Value"}, {40, u"Type"}, {40, u"Type"}}},
        {&IID_IESqlRecordSet,
         {{10, u"Columns"}, {20, u"Close"}, {30, u"MoveFirst"}, {40, u"MoveLast"}, {50, u"MoveNext"},
          {60, u"MovePrevious"}, {70, u"Move"}, {80, u"AbsolutePosition"}, {80, u"AbsolutePosition"},
          {90, u"EOF"}, {100, u"BOF"}, {110, u"GetRow"}, {120, u"GetField"}, {125, u"FieldCount"},
          {130, u"RowCount"}, {140, u"Supports"}}},
        {&IID_IESqlColumn,
         {{10, u"Name"}, {20, u"Type"}, {30, u"Precision"}, {40, u"Scale"}, {50, u"DefinedSize"},
          {60, u"ActualSize"}}},
    };
    for (const Check& c : checks) {
        ITypeInfo* info = Info(*c.iid);
        TYPEATTR* ta = nullptr;
        info->GetTypeAttr(&ta);
        ASSERT_EQ(ta->cFuncs, c.members.size());
        for (UINT i = 0; i < c.members.size(); ++i) {
            FUNCDESC* fd = nullptr;
            info->GetFuncDesc(i, &fd);
            EXPECT_EQ(fd->memid, c.members[i].first);
            BSTR name = nullptr;
            UINT n = 0;
            // A name buffer of one receives only the member's own name, not its parameter names.
            info->GetNames(fd->memid, &name, 1, &n);
            EXPECT_EQ(View(name), c.members[i].second);
            SysFreeString(name);
        }
        info->Release();
    }
    // Item takes its index as a VARIANT named Index and gives the element.
    ITypeInfo* info = Info(IID_IESqlColumnCollection);
    FUNCDESC* item = nullptr;
    info->GetFuncDesc(1, &item);
    // The two parameters are the VARIANT index going in and the element coming out. The element
    // points by hreftype to IESqlColumn's entry.
    ASSERT_EQ(item->cParams, 2);
    EXPECT_EQ(item->lprgelemdescParam[0].tdesc.vt, VT_VARIANT);
    // The flags are compared for equality, so an optional or out flag on the index would fail the
    // check.
    EXPECT_EQ(item->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
    EXPECT_EQ(item->lprgelemdescParam[1].tdesc.hreftype, 9u);  // IESqlColumn
    info->Release();
}

// Fetches the enumeration by library index 6 rather than by GUID, then reads its four constants in
// table order.
TEST_F(Korvex, EnumerationValues) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib_->GetTypeInfo(6, &info), S_OK);  // ESQL_PARAMETER_TYPE
    const std::pair<const char16_t*, LONG> expected[] = {{u"ESQL_PARAMETER_TYPE_IN", 0},
                                                         {u"ESQL_PARAMETER_TYPE_OUT", 1},
                                                         {u"ESQL_PARAMETER_TYPE_INOUT", 2},
                                                         {u"ESQL_PARAMETER_TYPE_RSET", 3}};
    for (UINT i = 0; i < 4; ++i) {
        VARDESC* vd = nullptr;
        ASSERT_EQ(info->GetVarDesc(i, &vd), S_OK);
        EXPECT_EQ(vd->varkind, VAR_CONST);
        // Each constant holds its value in a VARIANT, read here as a 32-bit lVal.
        EXPECT_EQ(vd->lpvarValue->lVal, expected[i].second);
        BSTR name = nullptr;
        UINT n = 0;
        info->GetNames(vd->memid, &name, 1, &n);
        EXPECT_EQ(View(name), expected[i].first);
        SysFreeString(name);
    }
    info->Release();
    // Checks the header's compiled enumerator values directly, alongside the library's
    // description.
    EXPECT_EQ(ESQL_CURSOR_TYPE_CLIENT, 2);
    EXPECT_EQ(ESQL_COMMAND_TYPE_SF, 2);
}

// Builds a record description from the type info, then uses it to copy, read and write an
// ESqlTimestamp through VARIANTs.
TEST_F(Korvex, TimestampRecordThroughItsDescription) {
    const GUID record = {0x324DFC92, 0x0228, 0x492C, {0x9B, 0x49, 0x8F, 0x4A, 0x5D, 0xCF, 0x68, 0xEB}};
    ITypeInfo* info = Info(record);
    ASSERT_NE(info, nullptr);
    IRecordInfo* ri = nullptr;
    // The type info is released right away while ri stays in use, so ri must not depend on the
    // test's type info reference.
    ASSERT_EQ(GetRecordInfoFromTypeInfo(info, &ri), S_OK);
    info->Release();
    ULONG size = 0;
    ri->GetSize(&size);
    // One 2-byte signed field and five 2-byte unsigned fields make 12 bytes, plus the 4-byte
    // Fraction gives 16. This matches the seven fields listed below with no padding.
    EXPECT_EQ(size, 16u);
    BSTR name = nullptr;
    ri->GetName(&name);
    EXPECT_EQ(View(name), u"ESqlTimestamp");
    SysFreeString(name);
    ULONG count = 0;
    // A null name array asks only for the count.
    ri->GetFieldNames(&count, nullptr);
    EXPECT_EQ(count, 7u);

    // A negative Year checks that the signed field survives the copies.
    ESqlTimestamp ts{-5, 12, 31, 23, 59, 59, 500000000};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_RECORD;
    // RecordCreateCopy allocates a new record holding ts's values. The VARIANT then owns that
    // record and, per the note, ri's reference, so ri is not released on its own.
    ASSERT_EQ(ri->RecordCreateCopy(&ts, &v.pvRecord), S_OK);
    v.pRecInfo = ri;  // the VARIANT holds the description's one reference
    VARIANT copy;
    VariantInit(&copy);
    // The pointers differ, so clearing v afterwards leaves copy's fields readable.
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);  // a record of its own
    EXPECT_NE(copy.pvRecord, v.pvRecord);
    VariantClear(&v);

    struct Field {
        const char16_t* name;
        const char* shown;
    };
    const Field fields[] = {{u"Year", "I2:-5"},    {u"Month", "UI2:12"},  {u"Day", "UI2:31"},
                            {u"Hour", "UI2:23"},   {u"Minute", "UI2:59"}, {u"Second", "UI2:59"},
                            {u"Fraction", "UI4:500000000"}};
    VARIANT field;
    VariantInit(&field);
    for (const Field& f : fields) {
        // The same field VARIANT is reused on every pass; each field is a number, so there is no
        // text to free between reads.
        ASSERT_EQ(copy.pRecInfo->GetField(copy.pvRecord, f.name, &field), S_OK);
        EXPECT_EQ(automation_test::Show(field), f.shown);
    }
    // Field names are matched exactly, so lowercase "year" is not found.
    EXPECT_EQ(copy.pRecInfo->GetField(copy.pvRecord, u"year", &field), TYPE_E_ELEMENTNOTFOUND);
    VARIANT text = automation_test::Text("2024");
    // The text "2024" is converted to the field's I2 type before it is stored, as the read-back
    // through the raw struct shows.
    ASSERT_EQ(copy.pRecInfo->PutField(INVOKE_PROPERTYPUT_FLAG, copy.pvRecord, u"Year", &text), S_OK);
    VariantClear(&text);
    EXPECT_EQ(static_cast<ESqlTimestamp*>(copy.pvRecord)->Year, 2024);
    VariantClear(&copy);
}

}  // namespace
