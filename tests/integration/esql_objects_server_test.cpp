// The embedded-SQL object model against the real server, on the driver's own
// login attached to the root: commands on the text road and the routine road
// (catalogue lookup, quoted calls, parameter names and modes, output values,
// refcursors as record sets, procedures by CALL), record-set movement, column
// descriptions, the root's error record, a database that cannot be selected,
// server statements that go with their commands (also from a failed
// transaction), and a session the server ended.
#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "esql/esql_command.h"
#include "esql/esql_interface.h"
#include "esql/esql_results.h"
#include "runtime/trace.h"
#include "support/lines_sink.h"
#include "support/pg_test_support.h"
#include "support/variant_holder.h"

namespace {

using kvx::automation::ToUtf16;
using kvx::automation::ToUtf8;
using kvx::automation::Utf8FromBstr;
using kvx_test::UniqueName;

using kvx_test::Thrown;
using kvx_test::Variant;
using kvx_test::LinesSink;

class ESqlObjects : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        schema_ = UniqueName("kvx_e3_");
        admin_.Exec("create schema " + schema_);
        const std::string s = schema_ + ".";
        admin_.Exec("create table " + s + "t (id int primary key, name varchar(20), amount numeric(10,2), n int)");
        admin_.Exec("insert into " + s + "t select g, 'n' || g, g * 1.5, 0 from generate_series(1, 5) g");
        admin_.Exec("create function " + s + "add_one(n integer) returns integer language sql as 'select n + 1'");
        admin_.Exec("create function " + s + "over(integer) returns integer language sql as 'select 1'");
        admin_.Exec("create function " + s + "over(text) returns integer language sql as 'select 2'");
        admin_.Exec("create procedure " + s + "put(x integer) language sql as $$update " + s +
                    "t set n = x$$");
        admin_.Exec("create function " + s + "three() returns setof integer language sql as "
                    "'select generate_series(1, 3)'");
        admin_.Exec("create function " + s + "io(inout integer, out b text) language plpgsql as "
                    "$$begin $1 := $1 * 2; b := 'b' || $1; end$$");
        admin_.Exec("create function " + s + "cur(k integer, out c refcursor) language plpgsql as "
                    "$$begin open c for select g, g * k as twice from generate_series(1, 3) g; end$$");
        admin_.Exec("create procedure " + s + "p_inout(inout x integer) language plpgsql as $$begin x := x * 2; end$$");
        admin_.Exec("create procedure " + s + "p_out(out c text) language plpgsql as $$begin c := 'out'; end$$");
        admin_.Exec("create procedure " + s + "p_mixed(a integer, inout b integer, out c text) language plpgsql as "
                    "$$begin b := a + b; c := 'c' || b; end$$");
        admin_.Exec("create function " + s + "nothing() returns void language sql as ''");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;
        g_ESqlInterface->AttachDatabase(&api_);
    }
    void TearDown() override {
        g_ESqlInterface->DetachDatabase();
        api_.Logout(true);
        if (admin_.Ok() && !schema_.empty()) admin_.Exec("drop schema " + schema_ + " cascade");
    }
    std::unique_ptr<CESqlCommand> Command(const std::string& text, ESQL_COMMAND_TYPE type = ESQL_COMMAND_TYPE_ESQL) {
        std::unique_ptr<CESqlCommand> command = g_ESqlInterface->CreateCommand();
        command->SetCommandText(ToUtf16(text));
        command->SetCommandType(type);
        return command;
    }
    static void SetInt(CESqlPgParameter& parameter, int32_t value) {
        Variant v;
        v.v.vt = VT_I4;
        v.v.lVal = value;
        parameter.SetValue(v.v);
    }
    static std::string Shown(CESqlParameter& parameter) {
        Variant v;
        parameter.GetValue(&v.v);
        if (v.v.vt == VT_BSTR) return Utf8FromBstr(v.v.bstrVal);
        if (v.v.vt == VT_I4) return std::to_string(v.v.lVal);
        return "vt " + std::to_string(v.v.vt);
    }
    static int32_t IntField(CESqlPgRecordSet& rows, int32_t column) {
        Variant v;
        rows.GetFieldValue(column, &v.v);
        return v.v.vt == VT_I4 ? v.v.lVal : -999;
    }

    // "select $1::int + 1", prepared with n.
    std::unique_ptr<CESqlCommand> AddOneTo(int32_t n) {
        auto add = Command("select $1::int + 1");
        add->Prepare();
        SetInt(*add->GetParameter(0), n);
        return add;
    }
    // The command run, the first column of its first row.
    static int32_t FirstInt(CESqlCommand& command) {
        command.Execute();
        CESqlPgRecordSetPtr rows = command.GetNextResult();
        rows->MoveFirst();
        return IntField(*rows, 0);
    }
    // The server statements of the login's session, this count's own included.
    int32_t PreparedCount() { return FirstInt(*Command("select count(*)::int from pg_prepared_statements")); }
    // Ends the login's server session from outside, as an administrator would.
    void TerminateLoginBackend() {
        const int pid = PQbackendPID(api_.CurrentConnectionHandle());
        ASSERT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    }

    kvx_test::Admin admin_;
    CPgSqlApi api_;
    std::string schema_;
};

TEST_F(ESqlObjects, RoutineRoadResolvesQuotesAndNamesTheCall) {
    auto command = Command(schema_ + ".add_one(integer)", ESQL_COMMAND_TYPE_SF);
    EXPECT_EQ(Thrown([&] { command->GetParameterCount(); }), "Command is not prepared");
    command->Prepare();
    EXPECT_EQ(command->StatementText(), "SELECT * FROM \"" + schema_ + "\".\"add_one\"($1)");
    ASSERT_EQ(command->GetParameterCount(), 1);
    CESqlPgParameterPtr n = command->GetParameter(0);
    EXPECT_EQ(ToUtf8(n->Name()), "n");
    EXPECT_EQ(n->Type(), ESQL_PARAMETER_TYPE_IN);
    EXPECT_EQ(Thrown([&] { command->SetCommandText(u"x"); }), "CommandText can't be set after Prepare");
    SetInt(*n, 41);
    command->Execute();
    ASSERT_TRUE(command->ReturnValue());
    EXPECT_EQ(Shown(*command->ReturnValue()), "42");
    EXPECT_EQ(command->GetNextResult(), nullptr);  // a scalar function leaves no record set

    // Without the argument list: the one routine of the name; an overloaded
    // name is refused.
    auto plain = Command(schema_ + ".add_one", ESQL_COMMAND_TYPE_SF);
    plain->Prepare();
    EXPECT_EQ(plain->GetParameterCount(), 1);
    EXPECT_NE(Thrown([&] { Command(schema_ + ".over", ESQL_COMMAND_TYPE_SF)->Prepare(); }).find("not unique"),
              std::string::npos);
    EXPECT_EQ(Thrown([&] { Command("a.b.c(x)", ESQL_COMMAND_TYPE_SF)->Prepare(); }),
              "Unexpected procedure/function name format");
    // A quoted schema part stays as written; the unquoted name is quoted, so
    // its case is kept and nothing in it reaches SQL as code.
    auto quoted = Command("\"" + schema_ + "\".add_one(integer)", ESQL_COMMAND_TYPE_SF);
    quoted->Prepare();
    EXPECT_EQ(quoted->StatementText(), "SELECT * FROM \"" + schema_ + "\".\"add_one\"($1)");
    EXPECT_NE(Thrown([&] { Command(schema_ + ".ADD_ONE(integer)", ESQL_COMMAND_TYPE_SF)->Prepare(); }).find("does not exist"),
              std::string::npos);
    EXPECT_NE(Thrown([&] { Command(schema_ + ".x\"; drop table t; --(integer)", ESQL_COMMAND_TYPE_SF)->Prepare(); }),
              "<nothing thrown>");
}

TEST_F(ESqlObjects, ProceduresSetsAndOutputValues) {
    auto put = Command(schema_ + ".put(integer)", ESQL_COMMAND_TYPE_SP);
    put->Prepare();
    EXPECT_EQ(put->StatementText().rfind("CALL ", 0), 0u);
    EXPECT_FALSE(put->ReturnValue());
    SetInt(*put->GetParameter(0), 9);
    put->Execute();
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "45");

    auto three = Command(schema_ + ".three()", ESQL_COMMAND_TYPE_SF);
    three->Execute();  // prepares first
    CESqlPgRecordSetPtr rows = three->GetNextResult();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->GetRowCount(), 3);
    EXPECT_EQ(three->GetNextResult(), nullptr);
    EXPECT_TRUE(rows->IsClosed());

    auto io = Command(schema_ + ".io(integer)", ESQL_COMMAND_TYPE_SF);
    io->Prepare();
    ASSERT_EQ(io->GetParameterCount(), 2);
    EXPECT_EQ(io->GetParameter(0)->Type(), ESQL_PARAMETER_TYPE_INOUT);
    EXPECT_EQ(io->GetParameter(1)->Type(), ESQL_PARAMETER_TYPE_OUT);
    EXPECT_EQ(ToUtf8(io->GetParameter(0)->Name()), "$1");  // unnamed: keeps its position name
    EXPECT_EQ(ToUtf8(io->GetParameter(1)->Name()), "b");
    SetInt(*io->GetParameter(0), 21);
    io->Execute();
    EXPECT_EQ(Shown(*io->GetParameter(0)), "42");
    EXPECT_EQ(Shown(*io->GetParameter(1)), "b42");

    // A refcursor OUT argument: read back as rows, each reading its own cursor
    // over the same rows; the unnamed portal's name needs quoting.
    auto cur = Command(schema_ + ".cur(integer)", ESQL_COMMAND_TYPE_SF);
    cur->Prepare();
    ASSERT_EQ(cur->GetParameterCount(), 2);
    CESqlPgParameterPtr c = cur->GetParameter(1);
    EXPECT_EQ(c->Type(), ESQL_PARAMETER_TYPE_RSET);
    Variant any;
    any.v.vt = VT_I4;
    EXPECT_EQ(Thrown([&] { c->SetValue(any.v); }), "Parameter is read only");
    SetInt(*cur->GetParameter(0), 2);
    cur->Execute();
    CESqlPgRecordSetPtr first = c->CursorRecordSet();
    CESqlPgRecordSetPtr second = c->CursorRecordSet();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetRowCount(), 3);
    first->MoveLast();
    second->MoveFirst();
    EXPECT_EQ(IntField(*first, 1), 6);
    EXPECT_EQ(IntField(*second, 1), 2);
}

// Procedures (not functions) are called with CALL, whatever they return; the
// INOUT and OUT values come back from CALL's row. An IN-only procedure is in
// ProceduresSetsAndOutputValues.
TEST_F(ESqlObjects, ProceduresWithOutputArgumentsAreCalled) {
    Command("set search_path to " + schema_)->Execute();
    const std::string q = "\"" + schema_ + "\".";
    struct Case {
        std::string text;
        std::vector<int32_t> inputs;
        std::vector<ESQL_PARAMETER_TYPE> types;
        std::vector<std::string> shown;  // each parameter after the call
    };
    const Case cases[] = {
        {schema_ + ".p_inout(integer)", {21}, {ESQL_PARAMETER_TYPE_INOUT}, {"42"}},
        {schema_ + ".p_out()", {}, {ESQL_PARAMETER_TYPE_OUT}, {"out"}},
        {schema_ + ".p_out", {}, {ESQL_PARAMETER_TYPE_OUT}, {"out"}},
        {schema_ + ".p_mixed(integer, integer)",
         {1, 2},
         {ESQL_PARAMETER_TYPE_IN, ESQL_PARAMETER_TYPE_INOUT, ESQL_PARAMETER_TYPE_OUT},
         {"1", "3", "c3"}},
        {"p_mixed(integer, integer)",  // by the search path
         {10, 5},
         {ESQL_PARAMETER_TYPE_IN, ESQL_PARAMETER_TYPE_INOUT, ESQL_PARAMETER_TYPE_OUT},
         {"10", "15", "c15"}},
        {q + "p_inout(integer)", {4}, {ESQL_PARAMETER_TYPE_INOUT}, {"8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto call = Command(c.text, ESQL_COMMAND_TYPE_SP);
        ASSERT_EQ(Thrown([&] { call->Prepare(); }), "<nothing thrown>");
        EXPECT_EQ(call->StatementText().rfind("CALL ", 0), 0u) << call->StatementText();
        EXPECT_FALSE(call->ReturnValue());
        ASSERT_EQ(call->GetParameterCount(), static_cast<int32_t>(c.types.size()));
        for (size_t i = 0, k = 0; i < c.types.size(); ++i) {
            EXPECT_EQ(call->GetParameter(static_cast<int32_t>(i))->Type(), c.types[i]) << i;
            if (c.types[i] != ESQL_PARAMETER_TYPE_OUT) SetInt(*call->GetParameter(static_cast<int32_t>(i)), c.inputs[k++]);
        }
        for (int run = 0; run < 2; ++run) {  // the outputs of one call are no inputs of the next
            ASSERT_EQ(Thrown([&] { call->Execute(); }), "<nothing thrown>");
            for (size_t i = 0; i < c.shown.size(); ++i)
                EXPECT_EQ(Shown(*call->GetParameter(static_cast<int32_t>(i))), c.shown[i]) << i;
            EXPECT_EQ(call->GetNextResult(), nullptr);
            // An INOUT output is the next call's input: once is enough.
            if (std::count(c.types.begin(), c.types.end(), ESQL_PARAMETER_TYPE_INOUT) > 0) break;
        }
    }
    // A function returning nothing is still a function.
    auto nothing = Command(schema_ + ".nothing()", ESQL_COMMAND_TYPE_SP);
    ASSERT_EQ(Thrown([&] { nothing->Execute(); }), "<nothing thrown>");
    EXPECT_EQ(nothing->StatementText().rfind("SELECT * FROM ", 0), 0u);
    EXPECT_FALSE(nothing->ReturnValue());
}

// A database the login cannot select stops the command: the SQL never runs
// in the database that happens to be current.
TEST_F(ESqlObjects, ADatabaseThatCannotBeSelectedStopsTheCommand) {
    const std::string current = api_.GetCurrentDatabaseName();
    auto update = Command("update " + schema_ + ".t set n = 5");
    update->SetDatabaseName(u"kvx_e3_no_such_database");
    EXPECT_NE(Thrown([&] { update->Prepare(); }).find("kvx_e3_no_such_database"), std::string::npos);
    EXPECT_FALSE(update->IsPrepared());
    EXPECT_NE(Thrown([&] { update->Execute(); }).find("kvx_e3_no_such_database"), std::string::npos);
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "0");
    EXPECT_EQ(std::string(api_.GetCurrentDatabaseName()), current);

    // The login's own database by name is selected as usual.
    auto named = Command("update " + schema_ + ".t set n = 1");
    named->SetDatabaseName(ToUtf16(current));
    named->Execute();
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "5");
}

// A command that fails inside the program's transaction and goes before the
// rollback cannot free its server statement then (the server refuses every
// statement until the transaction ends); it is freed afterwards.
TEST_F(ESqlObjects, FailedCommandsInsideADriverTransactionLeaveNoServerStatements) {
    const int32_t before = PreparedCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(api_.BeginTransaction());
        {
            auto divide = Command("select 1 / $1::int");
            divide->Prepare();
            SetInt(*divide->GetParameter(0), 0);
            ASSERT_NE(Thrown([&] { divide->Execute(); }).find("division by zero"), std::string::npos);
        }
        ASSERT_TRUE(api_.RollbackTransaction()) << api_.m_ErrorText;
    }
    EXPECT_EQ(PreparedCount(), before);
}

// After the server ended the login's session, embedded SQL connects again
// and runs its prepared commands as before; inside the program's transaction
// the work is lost and said so, and the connection is back for what follows.
TEST_F(ESqlObjects, ADroppedConnectionIsMadeAgainOutsideADriverTransaction) {
    auto add = AddOneTo(41);
    const auto answer = [&] { return FirstInt(*add); };
    ASSERT_EQ(answer(), 42);
    const int before = PQbackendPID(api_.CurrentConnectionHandle());
    TerminateLoginBackend();
    EXPECT_EQ(Thrown([&] { EXPECT_EQ(answer(), 42); }), "<nothing thrown>");
    EXPECT_NE(PQbackendPID(api_.CurrentConnectionHandle()), before);
    auto fresh = Command("select 1");  // prepared on the new session
    EXPECT_EQ(Thrown([&] { fresh->Execute(); }), "<nothing thrown>");

    // A command made before the drop and prepared after it.
    auto later = Command("select 2");
    TerminateLoginBackend();
    EXPECT_EQ(Thrown([&] { later->Execute(); }), "<nothing thrown>");

    ASSERT_TRUE(api_.BeginTransaction());
    Command("update " + schema_ + ".t set n = 9")->Execute();
    TerminateLoginBackend();
    EXPECT_NE(Thrown([&] { answer(); }), "<nothing thrown>");
    api_.RollbackTransaction();
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "0");
    EXPECT_EQ(Thrown([&] { EXPECT_EQ(answer(), 42); }), "<nothing thrown>");
}

TEST_F(ESqlObjects, RecordSetsMoveWithinTheirRowsAndDescribeTheirColumns) {
    auto select = Command("select id as \"OrderId\", name, amount, n, amount::numeric as free from " + schema_ +
                          ".t where id <= $1 order by id");
    select->Prepare();
    SetInt(*select->GetParameter(0), 3);
    EXPECT_EQ(Thrown([&] { select->GetRowCount(); }), "Command is not executed");
    select->Execute();
    CESqlPgRecordSetPtr rows = select->GetNextResult();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->IsBOF());
    Variant v;
    EXPECT_EQ(Thrown([&] { rows->GetFieldValue(0, &v.v); }), "RecordSet is at BOF");
    for (int expected = 1; expected <= 3; ++expected) {
        rows->MoveNext();
        EXPECT_EQ(IntField(*rows, 0), expected);
    }
    rows->MoveNext();
    EXPECT_TRUE(rows->IsEOF());
    rows->MovePrevious();  // does not move from after the last row
    EXPECT_TRUE(rows->IsEOF());
    EXPECT_EQ(Thrown([&] { rows->GetFieldValue(0, &v.v); }), "RecordSet is at EOF");
    EXPECT_FALSE(rows->MoveLast());
    EXPECT_EQ(IntField(*rows, 0), 3);
    rows->MovePrevious();
    EXPECT_EQ(IntField(*rows, 0), 2);

    struct Column {
        int precision, scale, size;
    };
    const Column expected[] = {{0, 0, 4}, {20, 0, -1}, {10, 2, -1}, {0, 0, 4}, {65535, 65531, -1}};
    ASSERT_EQ(rows->GetFieldCount(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows->GetColumn(i)->Precision(), expected[i].precision);
        EXPECT_EQ(rows->GetColumn(i)->Scale(), expected[i].scale);
        EXPECT_EQ(rows->GetColumn(i)->DefinedSize(), expected[i].size);
    }
    EXPECT_EQ(rows->FindColumn(u"orderid"), 0);
    EXPECT_EQ(rows->FindColumn(u"ORDERID"), 0);
    EXPECT_EQ(rows->FindColumn(u"orderi"), -1);
    EXPECT_EQ(rows->FindColumn(u"NAME"), 1);
    EXPECT_EQ(rows->FindColumn(nullptr), -1);

    EXPECT_EQ(select->GetNextResult(), nullptr);
    EXPECT_EQ(Thrown([&] { rows->GetRowCount(); }), "RecordSet is closed");

    // An empty result: MoveFirst lands after the last row.
    SetInt(*select->GetParameter(0), 0);
    select->Execute();
    CESqlPgRecordSetPtr none = select->GetNextResult();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->MoveFirst());

    auto update = Command("update " + schema_ + ".t set n = n + 1");
    update->Execute();
    EXPECT_EQ(update->GetNextResult(), nullptr);
    EXPECT_EQ(update->GetRowCount(), 5);
}

TEST_F(ESqlObjects, ParametersConvertProgramValuesToTheirServerType) {
    auto select = Command("select $1::integer + 0, $2::date");
    select->Prepare();
    Variant text;
    text.v.vt = VT_BSTR;
    text.v.bstrVal = SysAllocString(u"42");
    select->GetParameter(0)->SetValue(text.v);
    EXPECT_EQ(Thrown([&] {
                  Variant bad;
                  bad.v.vt = VT_BSTR;
                  bad.v.bstrVal = SysAllocString(u"abc");
                  select->GetParameter(0)->SetValue(bad.v);
              }),
              "hr " + std::to_string(DISP_E_TYPEMISMATCH));
    Variant day;
    day.v.vt = VT_BSTR;
    day.v.bstrVal = SysAllocString(u"2024-03-05");
    select->GetParameter(1)->SetValue(day.v);  // a date parameter reads a text as an OLE date
    select->Execute();
    CESqlPgRecordSetPtr rows = select->GetNextResult();
    rows->MoveFirst();
    EXPECT_EQ(IntField(*rows, 0), 42);
    Variant out;
    rows->GetFieldValue(1, &out.v);
    ASSERT_EQ(out.v.vt, VT_RECORD);
    const auto& t = *static_cast<const ESqlTimestamp*>(out.v.pvRecord);
    EXPECT_EQ(t.Year * 10000 + t.Month * 100 + t.Day, 20240305);

    // Preparing again starts the parameters over.
    auto again = Command("select $1::int");
    again->Prepare();
    again->Prepare();
    EXPECT_EQ(again->GetParameterCount(), 1);
}

TEST_F(ESqlObjects, ExecutionRunsInItsOwnTransactionUnlessTheDriverHasOne) {
    ASSERT_TRUE(api_.BeginTransaction());
    EXPECT_TRUE(g_ESqlInterface->IsInTransaction());
    Command("update " + schema_ + ".t set n = 7")->Execute();
    ASSERT_TRUE(api_.RollbackTransaction());
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "0");
    // A failing statement rolls its own bracket back and leaves no transaction open.
    EXPECT_NE(Thrown([&] { Command("select 1/0")->Execute(); }), "<nothing thrown>");
    Command("update " + schema_ + ".t set n = 1")->Execute();
    EXPECT_EQ(admin_.Value("select sum(n) from " + schema_ + ".t"), "5");
    Command("vacuum " + schema_ + ".t")->Execute();
}

TEST_F(ESqlObjects, ServerStatementsGoWithTheirCommands) {
    for (int i = 0; i < 1000; ++i) {
        auto command = Command("select $1::int");
        command->Prepare();
        SetInt(*command->GetParameter(0), i);
        command->Execute();
    }
    auto count = Command("select count(*)::int from pg_prepared_statements");
    count->Execute();
    CESqlPgRecordSetPtr rows = count->GetNextResult();
    rows->MoveFirst();
    EXPECT_EQ(IntField(*rows, 0), 1);  // this one
}

TEST_F(ESqlObjects, RootFollowsTheLoginsAndRecordsErrorsIntoTheAttachedOne) {
    g_ESqlInterface->SetError(E_FAIL, nullptr);
    EXPECT_STREQ(api_.m_ErrorText, "Unspecified error");
    EXPECT_EQ(api_.m_ErrorCode, 25000);
    g_ESqlInterface->ClearError();
    EXPECT_STREQ(api_.m_ErrorText, "");

    g_ESqlInterface->DetachDatabase();
    g_ESqlInterface->SetError(E_FAIL, u"ignored");  // no login: nothing happens
    EXPECT_STREQ(api_.m_ErrorText, "");
    EXPECT_EQ(Thrown([&] { Command("select 1")->Prepare(); }), "Not logged in");
    EXPECT_EQ(Thrown([&] { g_ESqlInterface->IsInTransaction(); }), "Not logged in");
    // A command prepared before the detach asks for the login anew.
    g_ESqlInterface->AttachDatabase(&api_);
    auto command = Command("select 1");
    command->Prepare();
    g_ESqlInterface->DetachDatabase();
    EXPECT_EQ(Thrown([&] { command->Execute(); }), "Not logged in");
    g_ESqlInterface->AttachDatabase(&api_);
}

TEST_F(ESqlObjects, ExecutionTracesTheStatementAndItsParametersBothWays) {
    auto* sink = new LinesSink;
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_MainSink = sink;
        g_Tracer.m_On = true;
        g_Tracer.m_Level = 0;
    }
    auto add = Command(schema_ + ".add_one(integer)", ESQL_COMMAND_TYPE_SF);
    add->Prepare();
    SetInt(*add->GetParameter(0), 1);
    add->Execute();
    auto io = Command(schema_ + ".io(integer)", ESQL_COMMAND_TYPE_SF);
    io->Prepare();
    SetInt(*io->GetParameter(0), 21);
    io->Execute();
    const std::vector<std::string> lines = sink->lines;
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_On = false;
    }
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const std::string q = "\"" + schema_ + "\".";
    EXPECT_TRUE(has("[ESQL] SELECT * FROM " + q + "\"add_one\"($1)"));
    EXPECT_TRUE(has("-> Param[n]: Type=INTEGER, Value=1"));
    EXPECT_TRUE(has("<- Param[RETVAL]: Type=INTEGER, Value=2"));
    EXPECT_TRUE(has("-> Param[$1]: Type=INTEGER, Value=21"));  // unnamed: its position name
    EXPECT_TRUE(has("<- Param[$1]: Type=INTEGER, Value=42"));
    EXPECT_TRUE(has("<- Param[b]: Type=TEXT, Length=3, Value=b42"));
}

// The program's DEALLOCATE ALL drops the server statements of its commands
// too: one held prepared across it runs again, and inside the driver's
// transaction neither it nor the command that ran the DEALLOCATE ALL,
// let go there, fails the transaction.
TEST_F(ESqlObjects, CommandsGoOnAfterTheProgramsDeallocateAll) {
    auto add = AddOneTo(41);
    const auto answer = [&] { return FirstInt(*add); };
    Command("deallocate all")->Execute();
    EXPECT_EQ(Thrown([&] { EXPECT_EQ(answer(), 42); }), "<nothing thrown>");

    ASSERT_TRUE(api_.BeginTransaction());
    Command("update " + schema_ + ".t set n = 7")->Execute();
    {
        auto all = Command("deallocate all");
        all->Prepare();
        all->Execute();
    }
    EXPECT_EQ(Thrown([&] { EXPECT_EQ(answer(), 42); }), "<nothing thrown>");
    EXPECT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
    EXPECT_EQ(admin_.Value("select min(n) from " + schema_ + ".t"), "7");
}

// The program's DEALLOCATE of a command's server statement by name (read
// where a program can read it), outside and inside the driver's
// transaction: the command runs again, and a command let go of without
// running does not fail the transaction.
TEST_F(ESqlObjects, CommandsGoOnAfterTheProgramDeallocatedTheirStatement) {
    const auto nameOf = [&](const std::string& text) {
        PGresult* result = PQexecParams(api_.CurrentConnectionHandle(),
                                        "select name from pg_prepared_statements where statement = $1", 1, nullptr,
                                        std::vector<const char*>{text.c_str()}.data(), nullptr, nullptr, 0);
        const std::string name = PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return name;
    };
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in the driver's transaction" : "outside a transaction");
        auto add = AddOneTo(41);
        auto other = Command("select 2 + $1::int");
        other->Prepare();
        if (inTransaction) {
            ASSERT_TRUE(api_.BeginTransaction());
            Command("update " + schema_ + ".t set n = 8")->Execute();
        }
        for (const char* text : {"select $1::int + 1", "select 2 + $1::int"}) {
            const std::string name = nameOf(text);
            ASSERT_FALSE(name.empty()) << text;
            Command("deallocate \"" + name + "\"")->Execute();
        }
        EXPECT_EQ(Thrown([&] { EXPECT_EQ(FirstInt(*add), 42); }), "<nothing thrown>");
        other.reset();
        if (inTransaction) {
            EXPECT_TRUE(api_.CommitTransaction()) << api_.m_ErrorText;
            EXPECT_EQ(admin_.Value("select min(n) from " + schema_ + ".t"), "8");
        }
    }
}

}  // namespace
