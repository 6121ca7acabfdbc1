// Overloaded routines on the object model's routine road, against the real
// server: the routine that runs is the one whose signature the command names
// (same name with integer and text, integer and bigint, other argument
// counts, a procedure beside a function, another schema). Each routine
// writes its own signature into a calls table, which shows what ran. A name
// without a signature that several routines share is refused by name.
// Arguments the program leaves unset take the routine's defaults, and a
// VARIADIC array is passed whole.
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

// Each test gets two fresh schemas, schema_ and other_ (schema_ plus "_b"), filled with overloaded
// routines through admin_. api_ is then logged in and attached to g_ESqlInterface, so every
// command the tests build runs on api_ while admin_ creates routines and reads the calls table.
class ESqlRoutineOverloads : public ::testing::Test {
protected:
    // The routines are all created before api_ logs in and is attached. Between them they cover
    // each way two routines of one name can differ: argument type, argument count, procedure
    // against function, and schema.
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        schema_ = UniqueName("kvx_e11_");
        other_ = schema_ + "_b";
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create schema " + other_);
        admin_.Exec("create table " + schema_ + ".calls (n serial, sig text)");
        // ov and f2 are functions and del is a procedure, each overloaded on integer and text. The
        // signature alone picks between them.
        for (const char* args : {"integer", "text"}) {
            Function(schema_, "ov", args);
            Procedure("del", args);
            Function(schema_, "f2", args);
        }
        // g(integer) beside g(bigint) lets the cases check that g(int8) reaches the bigint
        // overload.
        Function(schema_, "g", "integer");
        Function(schema_, "g", "bigint");
        // c takes zero, one or two arguments, so the overloads differ only in argument count.
        Function(schema_, "c", "");
        Function(schema_, "c", "integer");
        Function(schema_, "c", "integer, integer");
        // pf is a procedure for integer but a function for text, so the command type and the
        // signature together decide which one runs.
        Procedure("pf", "integer");
        Function(schema_, "pf", "text");
        // one is the only routine of its name, so naming it without a signature is not ambiguous.
        Function(schema_, "one", "integer");
        // This ov(integer) has the same name and signature as schema_'s. Only the schema tells
        // them apart, and it notes itself with an "other." prefix.
        Function(other_, "ov", "integer");
        // On failure the login's reason is in api_.m_ErrorText.
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
        g_ESqlInterface->AttachDatabase(&api_);
    }
    // The command layer is detached before the login it uses is closed.
    void TearDown() override {
        g_ESqlInterface->DetachDatabase();
        api_.Logout(true);
        // schema_ is still empty when SetUp stopped before naming it; then nothing is dropped.
        if (admin_.Ok() && !schema_.empty()) {
            admin_.Exec("drop schema if exists " + schema_ + " cascade");
            admin_.Exec("drop schema if exists " + other_ + " cascade");
        }
    }

    // A function that notes its signature (its own schema's name before it
    // when that is not the fixture's) and answers it.
    void Function(const std::string& schema, const std::string& name, const std::string& args) {
        // For schema_ and ("ov", "integer") sig is "ov(integer)"; for other_ it is
        // "other.ov(integer)". Args is pasted as given, so "integer, integer" keeps its space. The
        // body both inserts sig and returns it, so the calls table and the return value must
        // agree.
        const std::string sig = (schema == schema_ ? "" : "other.") + name + "(" + args + ")";
        admin_.Exec("create function " + schema + "." + name + "(" + args + ") returns text language sql as $$insert into " +
                    schema_ + ".calls (sig) values ('" + sig + "'); select '" + sig + "'::text$$");
    }
    // Procedures are always made in schema_ and only insert their note; they return nothing.
    void Procedure(const std::string& name, const std::string& args) {
        admin_.Exec("create procedure " + schema_ + "." + name + "(" + args + ") language sql as $$insert into " +
                    schema_ + ".calls (sig) values ('" + name + "(" + args + ")')$$");
    }
    // What ran since the last look, oldest first.
    std::string Calls() {
        // string_agg joins the notes with ';' in insert order (by the serial n). Over an empty
        // table it yields NULL, which coalesce turns into "". Deleting afterwards makes each call
        // report only what ran since the one before.
        const std::string ran = admin_.Value("select coalesce(string_agg(sig, ';' order by n), '') from " + schema_ + ".calls");
        admin_.Exec("delete from " + schema_ + ".calls");
        return ran;
    }
    // Wraps the number in a VT_I4 VARIANT before handing it to the parameter at index.
    static void SetInt(CESqlCommand& command, int32_t index, int32_t value) {
        Variant number;
        number.v.vt = VT_I4;
        number.v.lVal = value;
        command.GetParameter(index)->SetValue(number.v);
    }
    // The command is returned unprepared; callers call Prepare themselves, so a refusal shows up
    // there.
    std::unique_ptr<CESqlCommand> Command(const std::string& text, ESQL_COMMAND_TYPE type) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(ToUtf16(text));
        command->SetCommandType(type);
        return command;
    }

    // admin_ is a separate connection for DDL and for reading the calls table; api_ is the login
    // the embedded-SQL layer uses.
    kvx_test::Admin admin_;
    CPgSqlApi api_;
    std::string schema_;
    std::string other_;
};

// Every case is prepared, has each parameter set to 10, runs, and must leave exactly its expected
// note in the calls table and, when it has a return value, return the same text.
TEST_F(ESqlRoutineOverloads, TheRoutineThatRunsIsTheOneTheSignatureNames) {
    const std::string s = schema_ + ".";
    struct Case {
        std::string text;
        ESQL_COMMAND_TYPE type;
        std::string ran;
    };
    // text is the command text, type the command kind, and ran the note the chosen routine must
    // write. g(int8) expects g(bigint) because int8 is PostgreSQL's alias for bigint.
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
    // Calls() empties the table after each case, so a case whose routine does not run shows ""
    // rather than an earlier note.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.type == ESQL_COMMAND_TYPE_SP ? " (procedure)" : " (function)"));
        auto command = Command(c.text, c.type);
        // Thrown yields "<nothing thrown>" when the call succeeds, so a refusal shows up as its
        // message.
        ASSERT_EQ(Thrown([&] { command->Prepare(); }), "<nothing thrown>");
        // The integer 10 goes to every parameter, including the text overloads'. For c() the count
        // is zero and nothing is set.
        for (int32_t i = 0; i < command->GetParameterCount(); ++i) SetInt(*command, i, 10);
        ASSERT_EQ(Thrown([&] { command->Execute(); }), "<nothing thrown>");
        EXPECT_EQ(Calls(), c.ran);
        // Only functions are expected to return something; their answer must be the signature text
        // they noted.
        if (command->ReturnValue()) {
            Variant answer;
            command->ReturnValue()->GetValue(&answer.v);
            ASSERT_EQ(answer.v.vt, VT_BSTR);
            EXPECT_EQ(Utf8FromBstr(answer.v.bstrVal), c.ran);
        }
    }

    // The unqualified name goes by the search path, to the first schema's routine.
    Command("set search_path to " + schema_ + ", " + other_, ESQL_COMMAND_TYPE_ESQL)->Execute();
    // With schema_ first on the search path, the unqualified ov(integer) must resolve to schema_'s
    // routine, not other_'s.
    auto onPath = Command("ov(integer)", ESQL_COMMAND_TYPE_SF);
    onPath->Prepare();
    SetInt(*onPath, 0, 10);
    onPath->Execute();
    EXPECT_EQ(Calls(), "ov(integer)");
}

// A name without a signature that several routines share must be refused at Prepare. The message
// must say "not unique" and list each candidate.
TEST_F(ESqlRoutineOverloads, ANameSeveralRoutinesShareIsRefusedByName) {
    struct Case {
        std::string text;
        std::vector<std::string> named;
    };
    // The expected signatures are written without a space after the comma, as in
    // "c(integer,integer)", unlike the fixture's own notes.
    const Case cases[] = {
        {schema_ + ".g", {"g(integer)", "g(bigint)"}},
        {schema_ + ".c", {"c()", "c(integer)", "c(integer,integer)"}},
        {schema_ + ".pf", {"pf(integer)", "pf(text)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary command lives only for its Prepare call.
        const std::string error = Thrown([&] { Command(c.text, ESQL_COMMAND_TYPE_SF)->Prepare(); });
        EXPECT_NE(error.find("not unique"), std::string::npos) << error;
        for (const std::string& routine : c.named) EXPECT_NE(error.find(routine), std::string::npos) << error;
    }
    // A name no routine has gets this exact message instead.
    EXPECT_EQ(Thrown([&] { Command(schema_ + ".nosuch", ESQL_COMMAND_TYPE_SF)->Prepare(); }), "Stored function not found");
    // Refused commands ran nothing, so the calls table stays empty.
    EXPECT_EQ(Calls(), "");
}

// Routines whose trailing arguments have defaults, and VARIADIC ones: each
// notes the arguments it ran with, so the calls table shows whether an
// argument the program left unset took its default (never NULL in its
// place), and what the program's answer values hold.
TEST_F(ESqlRoutineOverloads, UnsetArgumentsTakeTheRoutinesDefaults) {
    // s is the schema prefix; note begins the insert that each routine below uses to record its
    // arguments.
    const std::string s = schema_ + ".";
    const std::string note = "insert into " + s + "calls (sig) values ";
    // coalesce(x::text, 'null') writes a NULL argument as "null", so a NULL sent in a default's
    // place is visible in the note.
    auto shown = [](const char* argument) { return "coalesce(" + std::string(argument) + "::text, 'null')"; };
    // The where clause divides 100 by a, so a = 0 raises an error in the same statement. The
    // failing-run check at the end relies on this.
    admin_.Exec("create function " + s + "fdef(a int, b int default 5) returns text language sql as $$" + note +
                "(format('fdef(%s,%s)', " + shown("a") + ", " + shown("b") + ")); select format('%s+%s', a, b) " +
                "where 100 / a > 0$$");
    admin_.Exec("create procedure " + s + "pdef2(a int, b int default 7) language sql as $$" + note +
                "(format('pdef2(%s,%s)', " + shown("a") + ", " + shown("b") + "))$$");
    // The third argument's name "c arg" has a space; the parameter's Name() must give it unquoted.
    admin_.Exec("create function " + s + "f3(a int, b int default 5, \"c arg\" int default 6) returns text language sql "
                "as $$" + note + "(format('f3(%s,%s,%s)', " + shown("a") + ", " + shown("b") + ", " +
                shown("\"c arg\"") + ")); select 'f3'::text$$");
    // The OUT argument c sits between the IN arguments and is not passed. For a = 1 the answer is
    // 1*100 + 7 = 107 from the default.
    admin_.Exec("create function " + s + "fout(a int, out c int, \"b arg\" int default 7) language sql as $$" + note +
                "(format('fout(%s,%s)', " + shown("a") + ", " + shown("\"b arg\"") + ")); select a * 100 + \"b arg\"$$");
    // The INOUT c is passed but only written; with a = 1 and b left at 7, c ends as 107.
    admin_.Exec("create procedure " + s + "pout(a int, inout c int, b int default 7) language plpgsql as $$begin " +
                note + "(format('pout(%s,%s,%s)', " + shown("a") + ", " + shown("c") + ", " + shown("b") +
                ")); c := a * 100 + b; end$$");
    admin_.Exec("create function " + s + "fv(variadic a int[]) returns int language sql as $$" + note +
                "(format('fv(%s)', " + shown("a") + ")); select cardinality(a)$$");
    // The variadic array has a default of '{}', so leaving it unset gives cardinality 0 and answer
    // a.
    admin_.Exec("create function " + s + "fvd(a int, variadic r int[] default '{}') returns int language sql as $$" +
                note + "(format('fvd(%s,%s)', " + shown("a") + ", " + shown("r") + ")); select a + cardinality(r)$$");

    struct Case {
        std::string text;
        ESQL_COMMAND_TYPE type;
        // By position; null: left unset; "NULL": set to SQL NULL; "EMPTY": an
        // empty VARIANT, which leaves it unset.
        std::vector<const char*> set;
        std::string ran;
        std::string answer;  // the return value, or the first output argument's value after the run
    };
    // For f3 with {"1", null, "3"}: b is left unset and takes 5, while "c arg" is set to 3, so the
    // note is f3(1,5,3). fdef(int4) names one argument yet still takes a second value, and
    // fdef(1,NULL) keeps the NULL rather than the default.
    const Case cases[] = {
        {s + "fdef", ESQL_COMMAND_TYPE_SF, {"1"}, "fdef(1,5)", "1+5"},
        {s + "fdef(integer)", ESQL_COMMAND_TYPE_SF, {"1"}, "fdef(1,5)", "1+5"},
        {s + "fdef(int4)", ESQL_COMMAND_TYPE_SF, {"2", "3"}, "fdef(2,3)", "2+3"},
        {s + "fdef(integer, integer)", ESQL_COMMAND_TYPE_SF, {"1", "NULL"}, "fdef(1,null)", ""},
        {s + "fdef", ESQL_COMMAND_TYPE_SF, {"1", "EMPTY"}, "fdef(1,5)", "1+5"},
        {s + "pdef2", ESQL_COMMAND_TYPE_SP, {"1"}, "pdef2(1,7)", ""},
        {s + "pdef2(integer)", ESQL_COMMAND_TYPE_SP, {"1"}, "pdef2(1,7)", ""},
        {s + "f3", ESQL_COMMAND_TYPE_SF, {"1", nullptr, "3"}, "f3(1,5,3)", "f3"},
        {s + "f3", ESQL_COMMAND_TYPE_SF, {"1", "2"}, "f3(1,2,6)", "f3"},
        {s + "fout", ESQL_COMMAND_TYPE_SF, {"1"}, "fout(1,7)", "107"},
        {s + "pout", ESQL_COMMAND_TYPE_SP, {"1", "NULL"}, "pout(1,null,7)", "107"},
        {s + "fv", ESQL_COMMAND_TYPE_SF, {"{1,2,3}"}, "fv({1,2,3})", "3"},
        {s + "fv(integer[])", ESQL_COMMAND_TYPE_SF, {"{4}"}, "fv({4})", "1"},
        {s + "fvd", ESQL_COMMAND_TYPE_SF, {"1"}, "fvd(1,{})", "1"},
        {s + "fvd", ESQL_COMMAND_TYPE_SF, {"1", "{2,3}"}, "fvd(1,{2,3})", "3"},
    };
    // A refused Prepare is reported and the loop goes on, so the remaining cases still run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto command = Command(c.text, c.type);
        const std::string refused = Thrown([&] { command->Prepare(); });
        if (refused != "<nothing thrown>") {
            ADD_FAILURE() << refused;
            continue;
        }
        // Values are set by position; a null entry skips that parameter, leaving it unset.
        for (size_t i = 0; i < c.set.size(); ++i) {
            if (!c.set[i]) continue;
            // A value for a parameter the command does not have fails the case.
            ASSERT_LT(static_cast<int32_t>(i), command->GetParameterCount());
            Variant value;
            if (std::string(c.set[i]) == "NULL") {
                value.v.vt = VT_NULL;
            } else if (std::string(c.set[i]) == "EMPTY") {
                value.v.vt = VT_EMPTY;
            } else {
                value.v.vt = VT_BSTR;
                // Numbers and array literals alike are sent as text BSTRs, such as "{2,3}".
                value.v.bstrVal = SysAllocString(ToUtf16(c.set[i]).c_str());
            }
            command->GetParameter(static_cast<int32_t>(i))->SetValue(value.v);
        }
        ASSERT_EQ(Thrown([&] { command->Execute(); }), "<nothing thrown>");
        EXPECT_EQ(Calls(), c.ran);
        // The last parameter's name, read back as UTF-8.
        const std::string last = ToUtf8(command->GetParameter(command->GetParameterCount() - 1)->Name());
        if (c.text == s + "f3") EXPECT_EQ(last, "c arg");
        // An empty expected answer means only the note is checked.
        if (c.answer.empty()) continue;
        Variant answer;
        // A function's answer is its return value. Otherwise it is the first parameter that is not
        // IN-only, such as pout's INOUT c.
        if (command->ReturnValue()) {
            command->GetReturnValue(&answer.v);
        } else {
            int32_t out = 0;
            while (out < command->GetParameterCount() && command->GetParameter(out)->Type() == ESQL_PARAMETER_TYPE_IN)
                ++out;
            ASSERT_LT(out, command->GetParameterCount());
            command->GetParameter(out)->GetValue(&answer.v);
        }
        Variant text;
        // Converting to BSTR lets integer answers such as 107 and text answers be compared as
        // text.
        if (VariantChangeType(&text.v, &answer.v, 0, VT_BSTR) == S_OK)
            EXPECT_EQ(Utf8FromBstr(text.v.bstrVal), c.answer);
        else
            ADD_FAILURE() << "no answer, VARIANT type " << answer.v.vt;
        // The VARIADIC array the program set stays as it set it.
        if (c.set.back()[0] == '{') {
            // When the last value set was an array literal, the parameter must still hold that
            // same text after the run.
            Variant array;
            command->GetParameter(static_cast<int32_t>(c.set.size() - 1))->GetValue(&array.v);
            EXPECT_EQ(array.v.vt, VT_BSTR);
            if (array.v.vt == VT_BSTR) EXPECT_EQ(Utf8FromBstr(array.v.bstrVal), c.set.back());
        }
    }

    // A run that fails leaves no answer of the run before it.
    auto command = Command(s + "fdef", ESQL_COMMAND_TYPE_SF);
    // A first run with a = 1 leaves a text answer. The second run with a = 0 hits the division by
    // zero and throws. Its return value must then be VT_NULL, not the earlier "1+5". The table
    // holds only the first run's note, since the failed insert did not stay.
    command->Prepare();
    SetInt(*command, 0, 1);
    command->Execute();
    Variant answer;
    command->GetReturnValue(&answer.v);
    ASSERT_EQ(answer.v.vt, VT_BSTR);
    SetInt(*command, 0, 0);
    EXPECT_NE(Thrown([&] { command->Execute(); }), "<nothing thrown>");
    command->GetReturnValue(&answer.v);
    EXPECT_EQ(answer.v.vt, VT_NULL);
    EXPECT_EQ(Calls(), "fdef(1,5)");

    // Signatures that name no routine say which, with the name's quotes once.
    for (const std::string name : {"fdef(text)", "fdef(integer, integer, integer)", "nosuch(integer)"}) {
        // Each refusal must name the routine, the part before '(' such as "fdef" or "nosuch". It
        // must not contain a doubled quote, which would show the name quoted twice.
        SCOPED_TRACE(name);
        const std::string error = Thrown([&] { Command(s + name, ESQL_COMMAND_TYPE_SF)->Prepare(); });
        EXPECT_NE(error.find(name.substr(0, name.find('('))), std::string::npos) << error;
        EXPECT_EQ(error.find("\"\""), std::string::npos) << error;
    }
    EXPECT_EQ(Calls(), "");
}

}  // namespace
