// Overloaded routines on the object model's routine road, against the real
// server: the routine that runs is the one whose signature the command names
// (same name with integer and text, integer and bigint, other argument
// counts, a procedure beside a function, another schema). Each routine
// writes its own signature into a calls table, which shows what ran. A name
// without a signature that several routines share is refused by name.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "esql/esql_results.h"
#include "support/pg_test_support.h"
#include "support/variant_holder.h"

namespace {

using kvx::automation::ToUtf16;
using kvx::automation::ToUtf8;
using kvx::automation::Utf8FromBstr;
using kvx_test::UniqueName;
using kvx_test::Thrown;
using kvx_test::Variant;

class ESqlRoutineOverloads : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        schema_ = UniqueName("kvx_e11_");
        other_ = schema_ + "_b";
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create schema " + other_);
        admin_.Exec("create table " + schema_ + ".calls (n serial, sig text)");
        for (const char* args : {"integer", "text"}) {
            Function(schema_, "ov", args);
            Procedure("del", args);
            Function(schema_, "f2", args);
        }
        Function(schema_, "g", "integer");
        Function(schema_, "g", "bigint");
        Function(schema_, "c", "");
        Function(schema_, "c", "integer");
        Function(schema_, "c", "integer, integer");
        Procedure("pf", "integer");
        Function(schema_, "pf", "text");
        Function(schema_, "one", "integer");
        Function(other_, "ov", "integer");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
        g_ESqlInterface->AttachDatabase(&api_);
    }
    void TearDown() override {
        g_ESqlInterface->DetachDatabase();
        api_.Logout(true);
        if (admin_.Ok() && !schema_.empty()) {
            admin_.Exec("drop schema if exists " + schema_ + " cascade");
            admin_.Exec("drop schema if exists " + other_ + " cascade");
        }
    }

    // A function that notes its signature (its own schema's name before it
    // when that is not the fixture's) and answers it.
    void Function(const std::string& schema, const std::string& name, const std::string& args) {
        const std::string sig = (schema == schema_ ? "" : "other.") + name + "(" + args + ")";
        admin_.Exec("create function " + schema + "." + name + "(" + args + ") returns text language sql as $$insert into " +
                    schema_ + ".calls (sig) values ('" + sig + "'); select '" + sig + "'::text$$");
    }
    void Procedure(const std::string& name, const std::string& args) {
        admin_.Exec("create procedure " + schema_ + "." + name + "(" + args + ") language sql as $$insert into " +
                    schema_ + ".calls (sig) values ('" + name + "(" + args + ")')$$");
    }
    // What ran since the last look, oldest first.
    std::string Calls() {
        const std::string ran = admin_.Value("select coalesce(string_agg(sig, ';' order by n), '') from " + schema_ + ".calls");
        admin_.Exec("delete from " + schema_ + ".calls");
        return ran;
    }
    std::unique_ptr<CESqlCommand> Command(const std::string& text, ESQL_COMMAND_TYPE type) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(ToUtf16(text));
        command->SetCommandType(type);
        return command;
    }

    kvx_test::Admin admin_;
    CPgSqlApi api_;
    std::string schema_;
    std::string other_;
};

TEST_F(ESqlRoutineOverloads, TheRoutineThatRunsIsTheOneTheSignatureNames) {
    const std::string s = schema_ + ".";
    struct Case {
        std::string text;
        ESQL_COMMAND_TYPE type;
        std::string ran;
    };
    const Case cases[] = {
        {s + "ov(integer)", ESQL_COMMAND_TYPE_SP, "ov(integer)"},
        {s + "ov(text)", ESQL_COMMAND_TYPE_SP, "ov(text)"},
        {s + "ov(integer)", ESQL_COMMAND_TYPE_SF, "ov(integer)"},
        {s + "del(integer)", ESQL_COMMAND_TYPE_SP, "del(integer)"},
        {s + "del(text)", ESQL_COMMAND_TYPE_SP, "del(text)"},
        {s + "f2(integer)", ESQL_COMMAND_TYPE_SF, "f2(integer)"},
        {s + "f2(text)", ESQL_COMMAND_TYPE_SF, "f2(text)"},
        {s + "g(integer)", ESQL_COMMAND_TYPE_SF, "g(integer)"},
        {s + "g(bigint)", ESQL_COMMAND_TYPE_SF, "g(bigint)"},
        {s + "g(int8)", ESQL_COMMAND_TYPE_SF, "g(bigint)"},
        {s + "c()", ESQL_COMMAND_TYPE_SF, "c()"},
        {s + "c(integer)", ESQL_COMMAND_TYPE_SF, "c(integer)"},
        {s + "c(integer, integer)", ESQL_COMMAND_TYPE_SF, "c(integer, integer)"},
        {s + "pf(integer)", ESQL_COMMAND_TYPE_SP, "pf(integer)"},
        {s + "pf(text)", ESQL_COMMAND_TYPE_SF, "pf(text)"},
        {other_ + ".ov(integer)", ESQL_COMMAND_TYPE_SF, "other.ov(integer)"},
        {s + "one", ESQL_COMMAND_TYPE_SF, "one(integer)"},  // one routine of the name: no signature needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.type == ESQL_COMMAND_TYPE_SP ? " (procedure)" : " (function)"));
        auto command = Command(c.text, c.type);
        ASSERT_EQ(Thrown([&] { command->Prepare(); }), "<nothing thrown>");
        for (int32_t i = 0; i < command->GetParameterCount(); ++i) {
            Variant ten;
            ten.v.vt = VT_I4;
            ten.v.lVal = 10;
            command->GetParameter(i)->SetValue(ten.v);
        }
        ASSERT_EQ(Thrown([&] { command->Execute(); }), "<nothing thrown>");
        EXPECT_EQ(Calls(), c.ran);
        if (command->ReturnValue()) {
            Variant answer;
            command->ReturnValue()->GetValue(&answer.v);
            ASSERT_EQ(answer.v.vt, VT_BSTR);
            EXPECT_EQ(Utf8FromBstr(answer.v.bstrVal), c.ran);
        }
    }

    // The unqualified name goes by the search path, to the first schema's routine.
    Command("set search_path to " + schema_ + ", " + other_, ESQL_COMMAND_TYPE_ESQL)->Execute();
    auto onPath = Command("ov(integer)", ESQL_COMMAND_TYPE_SF);
    onPath->Prepare();
    Variant ten;
    ten.v.vt = VT_I4;
    ten.v.lVal = 10;
    onPath->GetParameter(0)->SetValue(ten.v);
    onPath->Execute();
    EXPECT_EQ(Calls(), "ov(integer)");
}

TEST_F(ESqlRoutineOverloads, ANameSeveralRoutinesShareIsRefusedByName) {
    struct Case {
        std::string text;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {schema_ + ".g", {"g(integer)", "g(bigint)"}},
        {schema_ + ".c", {"c()", "c(integer)", "c(integer,integer)"}},
        {schema_ + ".pf", {"pf(integer)", "pf(text)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string error = Thrown([&] { Command(c.text, ESQL_COMMAND_TYPE_SF)->Prepare(); });
        EXPECT_NE(error.find("not unique"), std::string::npos) << error;
        for (const std::string& routine : c.named) EXPECT_NE(error.find(routine), std::string::npos) << error;
    }
    EXPECT_EQ(Thrown([&] { Command(schema_ + ".nosuch", ESQL_COMMAND_TYPE_SF)->Prepare(); }), "Stored function not found");
    EXPECT_EQ(Calls(), "");
}

}  // namespace
