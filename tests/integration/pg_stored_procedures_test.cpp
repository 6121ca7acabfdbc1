// PostgreSQL functions called as stored procedures against the real server:
// the lookup by qualified name and along the search path, the typing of the
// parameter list from the catalogue, return values and output arguments
// handed back, and refcursors fetched inside and outside a transaction.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/type_mapping.h"
#include "pg/cursor_key.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

constexpr int32_t kMode = 15;  // the stored-procedure command's statement mode

class StoredProcedures : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_p1_sp_");
        other_ = schema_ + "_path";
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create schema " + other_);
        admin_.Exec("create function " + schema_ + ".addorder(a int, b int) returns int language sql as 'select a + b'");
        admin_.Exec("create function " + other_ + ".onpath(t text) returns text language sql as $$select 'path ' || t$$");
        admin_.Exec("create function " + schema_ +
                    ".split(in n int, out half int, out note text) language sql as $$select n / 2, 'of ' || n$$");
        admin_.Exec("create function " + schema_ + ".nothing() returns void language sql as 'select null::void'");
        // Two cursors, one of them with a quote in its name.
        admin_.Exec("create function " + schema_ +
                    ".two() returns setof refcursor language plpgsql as $$"
                    " declare a refcursor := 'c_one'; b refcursor := 'c\"two'; begin"
                    " open a for select 1 as x; return next a;"
                    " open b for select 2 as y, 3 as z; return next b; end $$");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
    }
    void TearDown() override {
        api_.Logout(true);
        g_DriverSettings.m_ProcedureResults.clear();
        if (!schema_.empty()) {
            admin_.Exec("drop schema if exists " + schema_ + " cascade");
            admin_.Exec("drop schema if exists " + other_ + " cascade");
        }
    }

    // Entry 0 for the return value, then one input per text.
    static CFieldValueList Arguments(const std::vector<std::string>& inputs) {
        CFieldValueList list;
        list.AppendFieldValue(CFieldValueBuffer());
        int32_t place = 0;
        for (const std::string& text : inputs) {
            CFieldValueBuffer entry;
            entry.parameterIndex = place++;
            std::snprintf(entry.placeholder, sizeof entry.placeholder, "$%d", place);
            entry.SetBytes(text.data(), static_cast<uint32_t>(text.size()));
            list.AppendFieldValue(std::move(entry));
        }
        // As the command layer leaves it: the number of placeholders.
        list.count = static_cast<uint32_t>(inputs.size());
        return list;
    }
    static std::string Text(const CFieldValueBuffer& entry) {
        return entry.data ? std::string(entry.data, entry.length) : "";
    }
    struct Prepared {
        bool ok = false;
        std::string name;
        int32_t inputs = -1;
        uint32_t returned = 0;
        bool output = false;
    };
    Prepared Prepare(const std::string& statement, CFieldValueList* list) {
        Prepared p;
        p.ok = api_.PrepareProcedureCall(statement.c_str(), list, kMode, &p.name, &p.inputs, &p.returned, &p.output);
        return p;
    }
    std::string CurrentValue(int32_t column) {
        const char* value = api_.GetValue(column, nullptr);
        return value ? value : "<none>";
    }

    Admin admin_;
    std::string schema_;
    std::string other_;
    CPgSqlApi api_;
};

TEST_F(StoredProcedures, FindsTheProcedureByQualifiedNameOrAlongTheSearchPath) {
    CFieldValueList add = Arguments({"2", "40"});
    const Prepared qualified = Prepare(schema_ + ".addorder(1, 2)", &add);
    ASSERT_TRUE(qualified.ok) << api_.m_ErrorText;
    EXPECT_EQ(qualified.name, "\"" + schema_ + "\".\"addorder\"");
    EXPECT_EQ(qualified.inputs, 2);
    EXPECT_EQ(qualified.returned, kPgInt4);
    EXPECT_FALSE(qualified.output);
    ASSERT_EQ(add.Size(), 3u);
    for (size_t e = 0; e < 3; ++e) EXPECT_EQ(add[e].typeOid, kPgInt4) << e;
    // pg_proc gives no modes when every argument is an input.
    EXPECT_EQ(add[1].parameterMode, kParamInput);
    EXPECT_EQ(add[2].parameterMode, kParamInput);
    EXPECT_TRUE(api_.CallProcedure((qualified.name + "($1, $2)").c_str(), &add, kMode, qualified.returned));
    EXPECT_STREQ(api_.m_ErrorText, "");
    EXPECT_EQ(Text(add[0]), "42");
    EXPECT_EQ(g_DriverSettings.m_CommandState[1], 2);

    // Unqualified: the first schema of the search path that holds it;
    // "$user" stands for the login user (no such schema here).
    const std::string path = "set search_path to \"$user\", " + schema_ + ", " + other_ + ", public";
    ASSERT_TRUE(api_.ExecuteSQL(path.c_str(), kCursorStatement, true, nullptr, nullptr, -1, -1)) << api_.m_ErrorText;
    std::string found;
    EXPECT_TRUE(api_.GetProcedureSchema("onpath", &found));
    EXPECT_EQ(found, other_);
    CFieldValueList onPath = Arguments({"x"});
    const Prepared unqualified = Prepare("onpath('x')", &onPath);
    ASSERT_TRUE(unqualified.ok) << api_.m_ErrorText;
    EXPECT_EQ(unqualified.name, "\"onpath\"");
    EXPECT_TRUE(api_.CallProcedure("\"onpath\"($1)", &onPath, kMode, unqualified.returned));
    EXPECT_EQ(Text(onPath[0]), "path x");

    // Nowhere on the path: the default schema is asked, which lacks it.
    std::string none;
    EXPECT_FALSE(api_.GetProcedureSchema("nosuchproc", &none));
    EXPECT_TRUE(none.empty());
    CFieldValueList missing = Arguments({});
    EXPECT_FALSE(Prepare("nosuchproc()", &missing).ok);
    EXPECT_STREQ(api_.m_ErrorText, "The stored procedure doesn't exist");

    // No parentheses, or a name of more than three parts.
    for (const char* bad : {"myproc", "a.b.c.d()"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Prepare(bad, &missing).ok);
        EXPECT_EQ(api_.m_ErrorCode, 122);
        EXPECT_STREQ(api_.m_ErrorText, "Number of parameters does not match");
    }
}

TEST_F(StoredProcedures, OutputArgumentsAndVoidResults) {
    // "i o o": the entries are typed by the modes; the outputs take no
    // placeholder.
    CFieldValueList split = Arguments({"9"});
    split.AppendFieldValue(CFieldValueBuffer());
    split.AppendFieldValue(CFieldValueBuffer());
    split.count = 1;
    const Prepared p = Prepare(schema_ + ".split(9)", &split);
    ASSERT_TRUE(p.ok) << api_.m_ErrorText;
    EXPECT_EQ(p.inputs, 1);
    EXPECT_EQ(p.returned, kPgRecord);
    EXPECT_TRUE(p.output);
    const uint32_t modes[] = {kParamInput, kParamOutput, kParamOutput};
    const uint32_t types[] = {kPgInt4, kPgInt4, kPgText};
    for (size_t e = 1; e < 4; ++e) {
        EXPECT_EQ(split[e].parameterMode, modes[e - 1]) << e;
        EXPECT_EQ(split[e].typeOid, types[e - 1]) << e;
    }
    EXPECT_TRUE(api_.CallProcedure((p.name + "($1)").c_str(), &split, kMode, p.returned));
    EXPECT_STREQ(api_.m_ErrorText, "");
    EXPECT_EQ(Text(split[0]), "1");
    EXPECT_EQ(Text(split[1]), "9");
    EXPECT_EQ(Text(split[2]), "4");
    EXPECT_EQ(Text(split[3]), "of 9");

    // A caller list shorter than the inputs gets empty varchar entries.
    CFieldValueList shortList = Arguments({});
    ASSERT_TRUE(Prepare(schema_ + ".addorder()", &shortList).ok) << api_.m_ErrorText;
    ASSERT_EQ(shortList.Size(), 3u);
    EXPECT_EQ(shortList.count, 2u);
    EXPECT_EQ(shortList[2].parameterIndex, -1);

    CFieldValueList nothing = Arguments({});
    const Prepared v = Prepare(schema_ + ".nothing()", &nothing);
    ASSERT_TRUE(v.ok) << api_.m_ErrorText;
    EXPECT_EQ(v.returned, 2278u);
    EXPECT_TRUE(api_.CallProcedure((v.name + "()").c_str(), &nothing, kMode, v.returned));
    EXPECT_EQ(Text(nothing[0]), "1");
}

TEST_F(StoredProcedures, ReturnedCursorsAreFetchedInTheirTransaction) {
    CFieldValueList list = Arguments({});
    const Prepared p = Prepare(schema_ + ".two()", &list);
    ASSERT_TRUE(p.ok) << api_.m_ErrorText;
    EXPECT_EQ(p.returned, kPgRefcursor);
    const std::string call = p.name + "()";
    std::deque<std::string>& queue = g_DriverSettings.m_ProcedureResults;

    ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
    EXPECT_TRUE(api_.CallProcedure(call.c_str(), &list, kMode, p.returned));
    EXPECT_STREQ(api_.m_ErrorText, "");
    // The first is the current result set; the other waits.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front(), "c\"two");
    ASSERT_TRUE(api_.FetchNextRow(nullptr)) << api_.m_ErrorText;
    EXPECT_EQ(CurrentValue(0), "1");
    ASSERT_TRUE(api_.FetchRefCursor(&queue, kMode)) << api_.m_ErrorText;
    EXPECT_TRUE(queue.empty());
    ASSERT_TRUE(api_.FetchNextRow(nullptr)) << api_.m_ErrorText;
    EXPECT_EQ(CurrentValue(0), "2");
    EXPECT_EQ(CurrentValue(1), "3");
    EXPECT_EQ(g_DriverSettings.m_CommandState[1], 0);
    EXPECT_FALSE(api_.FetchRefCursor(&queue, kMode));  // nothing left
    ASSERT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;

    // Outside a transaction the cursors close with the call: the call still
    // answers true and the error is recorded.
    EXPECT_TRUE(api_.CallProcedure(call.c_str(), &list, kMode, p.returned));
    EXPECT_NE(std::string(api_.m_ErrorText).find("does not exist"), std::string::npos) << api_.m_ErrorText;
    EXPECT_TRUE(api_.ExecuteSQL("select 1", kCursorStatement, true, nullptr, nullptr, -1, -1)) << api_.m_ErrorText;
}

}  // namespace
