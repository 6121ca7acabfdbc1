// Embedded SQL through CALL_DRIVER against the real server, as a DataFlex
// program drives it: statements run on their own and inside the program's
// transaction, result sets read column by column or into a table's record
// buffer, parameters, procedure calls with output arguments and returned
// cursors, and the numbered statement cursors.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/day_numbers.h"
#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::HasLine;
using kvx_test::Numbers;
using kvx_test::UniqueName;
using kvxhost::FindMode;
using Text = std::optional<std::string>;

// Builds the blank text that stands as the program's VarStr for an answer: its length is the room
// the driver may fill, so Blanks(4) lets at most four characters come back, as the cut read
// further down shows.
std::string Blanks(size_t n = 40) { return std::string(n, ' '); }

// Each test runs against its own schema on the real server, through a session started and logged
// in during SetUp; admin_ is a separate connection used to prepare tables and to check what a
// command committed.
class CallDriverEsql : public kvx_test::SessionSchemaTest {
protected:
    CallDriverEsql() : SessionSchemaTest("kvx_a5_cd_", "kvx_a5_s_") {}

    // The item table with its unique index on id must exist before the session starts, so that
    // OpenItem and the fetches into a record buffer find a table with an index to work on.
    void SetUp() override {
        SessionSchemaTest::SetUp();
        // A fatal failure in the base SetUp leaves no schema to build on, so the rest is skipped
        // rather than run against nothing.
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".item (id int not null, name varchar(20))");
        admin_.Exec("create unique index on " + schema_ + ".item (id)");
        StartSession(2);
        LoginSession(host_);
    }
    // Forwards one CALL_DRIVER command to the session: the handle picks the table (0 for none),
    // the function is the command id, the two optional texts stand as String1 and String2 (nullopt
    // passes no text at all), and number is Long. The returned DriverCall holds the result
    // together with the texts as the command left them.
    kvxhost::Session::DriverCall Call(int32_t function, Text string1 = std::nullopt, Text string2 = std::nullopt,
                                      int64_t number = 0, int32_t handle = 0) {
        return s().CallDriver(handle, function, string1, string2, number);
    }
    // Id 1 and id 3: the text run on its own.
    int32_t Run(const std::string& statement) {
        // Id 1 takes the statement text in String2, and id 3 then runs it; only id 3's result says
        // whether the statement ran.
        Call(1, std::nullopt, statement);
        return Call(3).result;
    }
    // Id 22 item 7: column n of the current row into a VarStr2 of blanks.
    kvxhost::Session::DriverCall Value(int32_t column, size_t room = 40) {
        // String1 names the column as a decimal text and String2 gives the room, so with room 4 a
        // longer value comes back cut to its first four characters.
        return Call(22, std::to_string(column), Blanks(room), 7);
    }
    // The count is read on the admin connection, outside the session's transaction, so it shows
    // only what the session has committed; the answer is the server's text, such as "1".
    std::string Count(const std::string& table) { return admin_.Value("select count(*) from " + schema_ + "." + table); }
    // The open path joins host, database, schema and table; the handles it returns are checked
    // against 0 before use.
    int32_t OpenItem() { return s().Open("//" + host_ + "/" + database_ + "*" + schema_ + "*item=2"); }
};

TEST_F(CallDriverEsql, StatementsRunOnTheirOwnAndAFailureIsRolledBack) {
    EXPECT_EQ(Run("create table " + schema_ + ".made (n int)"), 0) << s().LastErrorText();
    EXPECT_EQ(Run("insert into " + schema_ + ".made values (1)"), 0);
    EXPECT_EQ(Count("made"), "1") << "committed at once";

    s().ClearErrors();
    // A text where an int belongs makes the server refuse the insert; the driver answers -1 and
    // reports exactly one error, 25000, carrying the server's message.
    EXPECT_EQ(Run("insert into " + schema_ + ".made values ('not a number')"), -1);
    ASSERT_EQ(Numbers(s().Errors()), std::vector<int32_t>{25000});
    EXPECT_NE(s().Errors()[0].text.find("invalid input syntax"), std::string::npos) << s().Errors()[0].text;
    // The failed statement's transaction is gone: the next one runs.
    s().ClearErrors();
    // Had the failed statement left its transaction open and aborted, this insert would fail too;
    // its success, and the count of 2, show the failure was rolled back.
    EXPECT_EQ(Run("insert into " + schema_ + ".made values (2)"), 0) << s().LastErrorText();
    EXPECT_EQ(Count("made"), "2");
    EXPECT_TRUE(HasLine(s().TraceLines(), "ExecuteStatement: insert into " + schema_ + ".made values (2)"));
}

TEST_F(CallDriverEsql, InsideTheProgramsTransactionTheStatementIsPartOfIt) {
    s().Begin();
    // Between Begin and Abort the command runs inside the program's transaction, so the admin
    // connection still counts 0 until that transaction ends.
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (1, 'one')"), 0) << s().LastErrorText();
    EXPECT_EQ(Count("item"), "0") << "not committed by the command";
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (2, 'two')"), 0);
    s().Abort();
    EXPECT_EQ(Count("item"), "0") << "the abort undoes both statements";

    s().Begin();
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (3, 'three')"), 0);
    s().Commit();
    EXPECT_EQ(Count("item"), "1");
}

TEST_F(CallDriverEsql, ALostConnectionIsTriedOnceMoreThenReported) {
    // The server ends the session's connection between two statements.
    auto endSession = [&] {
        // Item 0 takes the statement text, item 5 runs it and item 6 fetches the first row; column
        // 1 of that row is then the process id of the server backend serving this session.
        ASSERT_EQ(Call(22, std::nullopt, std::string("select pg_backend_pid()"), 0).result, 0);
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
        const std::string pid = *Value(1).string2;
        Call(22, std::nullopt, std::nullopt, 4);
        // Gone before the next call: the loss is seen before it sends.
        admin_.Exec("select pg_terminate_backend(" + pid + ", 5000)");
    };
    endSession();
    s().ClearErrors();
    // Outside a transaction the command tries once more on a new connection, so the insert
    // succeeds and is counted.
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (1, 'after')"), 0) << s().LastErrorText();
    EXPECT_EQ(Count("item"), "1");

    // Inside the program's transaction the work before the loss is gone:
    // the command says so instead of running the rest on its own.
    s().Begin();
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (2, 'in')"), 0);
    endSession();
    s().ClearErrors();
    // Inside the program's transaction the insert of id 2 was lost with the connection, so running
    // on would commit only part of the work; the command answers -1 with 4245 instead, and after
    // the abort only the row from before stays.
    EXPECT_EQ(Run("insert into " + schema_ + ".item values (3, 'in')"), -1);
    EXPECT_EQ(Numbers(s().Errors()).back(), 4245);
    s().Abort();
    EXPECT_EQ(Count("item"), "1");
}

TEST_F(CallDriverEsql, ResultReadColumnByColumnWithoutATable) {
    // Four columns over three rows: a label padded with three blanks to check that they are cut,
    // the zero date to check that it reads as empty, and an ordinary date whose text depends on
    // the date form in use.
    const std::string query =
        "select n, ('v' || n || '   ')::varchar as label, date '0001-01-01' as zero, date '2024-03-05' as day"
        " from generate_series(1, 3) n order by n";
    ASSERT_EQ(Call(22, std::nullopt, query, 0).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    // Ids 39 and 40 are expected to answer 4 and 3, matching this result's four columns and three
    // rows.
    EXPECT_EQ(Call(39).result, 4);
    EXPECT_EQ(Call(40).result, 3);

    std::vector<std::string> labels;
    // Item 6 answers 0 while it fetches a row and something else once the rows run out, which ends
    // the loop after the third row.
    while (Call(22, std::nullopt, std::nullopt, 6).result == 0) {
        labels.push_back(*Value(2).string2);
        EXPECT_EQ(*Value(3).string2, "") << "the zero date reads as empty";
        EXPECT_EQ(Value(3).result, 0);
        const std::string day = *Value(4).string2;
        // No date form is set in this test, so any of the three orders of day, month and year is
        // accepted.
        EXPECT_TRUE(day == "03/05/2024" || day == "05/03/2024" || day == "2024/03/05") << day;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"v1", "v2", "v3"})) << "trailing blanks cut";
    // Column 0 and column 5 lie outside the four columns: each answers -1, and column 0 also
    // leaves String2 empty.
    const auto none = Value(0);
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(*none.string2, "");
    EXPECT_EQ(Value(5).result, -1);

    // Column information: the name by a blank item, then items 6, 8 and 9.
    const auto name = Call(41, Blanks(10), std::string(" "), 2);
    EXPECT_EQ(*name.string1, "label");
    EXPECT_EQ(*Call(41, Blanks(10), std::string("6"), 1).string1, "23");
    EXPECT_EQ(*Call(41, Blanks(10), std::string("8"), 1).string1, "1");
    // Column 5 lies past the last of the four, so item 9 answers "-1" instead of failing.
    EXPECT_EQ(*Call(41, Blanks(10), std::string("9"), 5).string1, "-1") << "past the last column";
    std::vector<std::string> lines = s().TraceLines();
    EXPECT_TRUE(HasLine(lines, "SQL_FETCH_NEXT_ROW [FOUND]"));
    EXPECT_TRUE(HasLine(lines, "SQL_FETCH_NEXT_ROW [NOT FOUND]"));
    EXPECT_TRUE(HasLine(lines, "GetFetchedValue[1] : \"v1\""));

    // An answer longer than the program's text is cut with 4101.
    ASSERT_EQ(Call(22, std::nullopt, std::string("select 'a long value'"), 0).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
    s().ClearErrors();
    // With room for 4 characters the value "a long value" comes back as "a lo"; the command
    // answers -1 and reports 4101 alone.
    const auto cut = Value(1, 4);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(*cut.string2, "a lo");
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4101});
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 4).result, 0);
    s().ClearErrors();
    // Item 10 is refused as a whole with 4099.
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 10).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4099});
}

TEST_F(CallDriverEsql, RowsFetchedIntoTheRecordBuffer) {
    admin_.Exec("insert into " + schema_ + ".item values (7, 'seven'), (8, 'eight')");
    const int32_t h = OpenItem();
    ASSERT_NE(h, 0) << s().LastErrorText();
    // Passing the table's handle makes the statement work on the item table's record buffer rather
    // than on a result read column by column.
    ASSERT_EQ(Call(22, std::nullopt, "select id, name from " + schema_ + ".item order by id", 0, h).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 2, h).result, 0);
    // Item 3 takes String1 "-1" here, and is refused below when String1 is "9" on the table and
    // when no table is given.
    ASSERT_EQ(Call(22, std::string("-1"), std::nullopt, 3, h).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5, h).result, 0) << s().LastErrorText();
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6, h).result, 0) << s().LastErrorText();
    // After item 6 the fetched row sits in the record buffer, so it is read with GetField; the
    // name field is read by its first five characters only.
    EXPECT_EQ(s().GetField(h, 1), "7");
    EXPECT_EQ(s().GetField(h, 2).substr(0, 5), "seven");
    EXPECT_EQ(s().GetAttribute(101, h), 1);
    EXPECT_EQ(s().GetAttribute(114, h), 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6, h).result, 0);
    EXPECT_EQ(s().GetField(h, 1), "8");
    // After the rows 7 and 8 a third fetch finds none and answers -1.
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 6, h).result, -1);

    s().ClearErrors();
    EXPECT_EQ(Call(22, std::string("9"), std::nullopt, 3, h).result, -1);
    // String1 "9" is refused with error 77 alone.
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{77});
    EXPECT_EQ(Call(22, std::string("1"), std::nullopt, 3).result, -1) << "no table";
    s().Close(h);
}

TEST_F(CallDriverEsql, ParametersBoundByPlaceholder) {
    // The type code that marks a bound value as numeric; the overload test below calls the same
    // value kNumeric.
    const int64_t integer = int64_t{1} << 24;
    // Id 22 item 0 resets the statement kind: id 86 follows it.
    ASSERT_EQ(Call(22, std::nullopt, std::string("select $1::int + $2::int"), 0).result, 0);
    // Id 86 must follow id 22 item 0, which resets the statement kind; id 114 then reads back the
    // same 65536.
    ASSERT_EQ(Call(86, std::nullopt, std::nullopt, 65536).result, 0);
    EXPECT_EQ(Call(114).result, 65536);
    // Id 23 binds the value in String1 to the placeholder named in String2, with Long as its type;
    // binding $2 a second time replaces the 99, so the sum is 2 + 40 = 42.
    ASSERT_EQ(Call(23, std::string("2"), std::string("$1"), integer).result, 0);
    ASSERT_EQ(Call(23, std::string("99"), std::string("$2"), integer).result, 0);
    ASSERT_EQ(Call(23, std::string("40"), std::string("$2"), integer).result, 0) << "the same entry again";
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
    EXPECT_EQ(*Value(1).string2, "42");
    // Id 24 takes the column from the upper bits of Long: 1 << 16 shifted right by 16 is column 1.
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 1 << 16).string1, "42") << "a column by Long >> 16";
    EXPECT_TRUE(HasLine(s().TraceLines(), "BindParameter:$2= '40'"));

    // Without id 86 the same text is taken as a routine call.
    ASSERT_EQ(Call(22, std::nullopt, std::string("select $1::int + $2::int"), 0).result, 0);
    EXPECT_EQ(Call(114).result, 0);
    ASSERT_EQ(Call(23, std::string("2"), std::string("$1"), integer).result, 0);
    s().ClearErrors();
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{25000});
}

TEST_F(CallDriverEsql, ProcedureCallsWithOutputArgumentsAndCursors) {
    admin_.Exec("create function " + schema_ +
                ".split(in n int, out half int, out note text) language sql as $$select n / 2, 'of ' || n$$");
    admin_.Exec("create function " + schema_ +
                ".two() returns setof refcursor language plpgsql as $$"
                " declare a refcursor := 'c_one'; b refcursor := 'c_two'; begin"
                " open a for select 1 as x; return next a;"
                " open b for select 2 as y, 3 as z; return next b; end $$");

    // The routine's name followed by empty parentheses is the statement text, and id 94 marks it
    // as a routine call; the arguments are bound afterwards by their names.
    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".split()", 0).result, 0);
    ASSERT_EQ(Call(94).result, 0);
    ASSERT_EQ(Call(23, std::string("10"), std::string("n"), int64_t{1} << 24).result, 0);
    // The output arguments, bound with direction 2 (id 61), are left out
    // of the call and receive its results.
    ASSERT_EQ(Call(61, std::string(" "), std::nullopt, 2).result, 0);
    ASSERT_EQ(Call(23, std::string(""), std::string("half"), int64_t{1} << 24).result, 0);
    ASSERT_EQ(Call(61, std::string(" "), std::nullopt, 2).result, 0);
    ASSERT_EQ(Call(23, std::string(""), std::string("note"), 0).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    // The list: the return value, n, then the output arguments.
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 2).string1, "10");
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 3).string1, "5");
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 4).string1, "of 10");
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 9).string1, "") << "past the list: empty, no error";
    EXPECT_TRUE(HasLine(s().TraceLines(), "GetBindParameter: [3]='5'"));

    // Returned cursors live as long as the transaction they were opened in.
    s().Begin();
    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".two()", 0).result, 0);
    // Id 94 with Long 2 takes the routine's answer as cursors, each read as a result set of its
    // own.
    ASSERT_EQ(Call(94, std::nullopt, std::nullopt, 2).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0) << s().LastErrorText();
    EXPECT_EQ(*Value(1).string2, "1");
    // Item 8 moves to the next result set: 0 moves from the cursor returning x to the one
    // returning y and z, where column 2 is z = 3; -1 means no set is left.
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 8).result, 0) << s().LastErrorText();
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
    EXPECT_EQ(*Value(2).string2, "3");
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 8).result, -1);
    s().Commit();
    std::vector<std::string> lines = s().TraceLines();
    EXPECT_TRUE(HasLine(lines, "SQL_NEXT_RESULT_SET [FOUND]"));
    EXPECT_TRUE(HasLine(lines, "SQL_NEXT_RESULT_SET [NOT FOUND]"));

    // Setting the text and marking it as a routine call both succeed for a routine that does not
    // exist; only running it fails, with 25000.
    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".nosuch()", 0).result, 0);
    ASSERT_EQ(Call(94).result, 0);
    s().ClearErrors();
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, -1);
    EXPECT_EQ(Numbers(s().Errors()).back(), 25000);
}

// A PostgreSQL procedure (not a function) is called with CALL, its output
// arguments passed as NULL; the values CALL answers come back through the
// list as a function's output arguments do.
TEST_F(CallDriverEsql, ProceduresAreCalledWithCall) {
    admin_.Exec("create procedure " + schema_ + ".put(k int, v text) language sql as $$insert into " + schema_ +
                ".item values (k, v)$$");
    admin_.Exec("create procedure " + schema_ +
                ".twice(inout n int, out note text) language plpgsql as $$begin note := 'of ' || n; n := n * 2; end$$");

    // A procedure whose arguments are all inputs; the call succeeds with no errors at all, and its
    // insert is seen on the admin connection.
    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".put()", 0).result, 0);
    ASSERT_EQ(Call(94).result, 0);
    ASSERT_EQ(Call(23, std::string("7"), std::string("k"), int64_t{1} << 24).result, 0);
    ASSERT_EQ(Call(23, std::string("seven"), std::string("v"), 0).result, 0);
    s().ClearErrors();
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    EXPECT_TRUE(s().Errors().empty()) << s().Errors().back().text;
    EXPECT_EQ(admin_.Value("select name from " + schema_ + ".item where id = 7"), "seven");

    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".twice()", 0).result, 0);
    ASSERT_EQ(Call(94).result, 0);
    ASSERT_EQ(Call(23, std::string("21"), std::string("n"), int64_t{1} << 24).result, 0);
    // n is bound as an input with 21 and note as an output; after the call, slot 2 holds the
    // doubled n (42) and slot 3 the note written from the old n, "of 21".
    ASSERT_EQ(Call(61, std::string(" "), std::nullopt, 2).result, 0);
    ASSERT_EQ(Call(23, std::string(""), std::string("note"), 0).result, 0);
    EXPECT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 2).string1, "42");
    EXPECT_EQ(*Call(24, Blanks(10), std::nullopt, 3).string1, "of 21");
    // The traced statement shows CALL with the inout argument bound as $1 and the pure output
    // passed as NULL.
    EXPECT_TRUE(HasLine(s().TraceLines(), "Execute : CALL \"" + schema_ + "\".\"twice\"($1, NULL)"));
}

// Overloads of one name: the call runs the one that takes the arguments the
// program bound (their number, then their kind); when none or several do,
// the call is refused by name and nothing runs. Each routine notes its own
// signature in a calls table.
TEST_F(CallDriverEsql, ProcedureCallsRunTheOverloadTheArgumentsChoose) {
    const std::string q = schema_ + ".";
    admin_.Exec("create table " + q + "calls (n serial, sig text)");
    // Each routine, function or procedure, inserts its own signature into calls when it runs, so
    // the table tells which overload a call reached; a function also returns that signature as
    // text.
    auto routine = [&](const std::string& kind, const std::string& name, const std::string& args) {
        const std::string note = "insert into " + q + "calls (sig) values ('" + name + "(" + args + ")')";
        if (kind == "procedure")
            admin_.Exec("create procedure " + q + name + "(" + args + ") language sql as $$" + note + "$$");
        else
            admin_.Exec("create function " + q + name + "(" + args + ") returns text language sql as $$" + note +
                        "; select '" + name + "(" + args + ")'::text$$");
    };
    for (const char* args : {"integer", "text"}) {
        routine("function", "ov", args);
        routine("procedure", "del", args);
    }
    routine("function", "g", "integer");
    routine("function", "g", "bigint");
    routine("function", "c", "");
    routine("function", "c", "integer");
    routine("function", "c", "integer, integer");
    routine("procedure", "pf", "integer");
    routine("function", "pf", "text");
    // Reads the signatures in the order they were noted, joined by ';', or "" when nothing ran,
    // and empties the table so each case starts with none.
    auto calls = [&] {
        const std::string ran = admin_.Value("select coalesce(string_agg(sig, ';' order by n), '') from " + q + "calls");
        admin_.Exec("delete from " + q + "calls");
        return ran;
    };
    constexpr int64_t kNumeric = int64_t{1} << 24;
    constexpr int64_t kAscii = 0;
    struct Case {
        std::string name;
        std::vector<int64_t> arguments;  // the bound values' types
        std::string ran;                 // empty: refused, naming the overloads in refusal
        std::vector<std::string> refusal;
    };
    // ov and del split by kind (integer or text), c by the number of arguments and pf across a
    // procedure and a function of one name; g with integer and bigint both fit a numeric value,
    // and no g takes nothing and no ov takes two, so those three cases are refused.
    const Case cases[] = {
        {"ov", {kNumeric}, "ov(integer)", {}},
        {"ov", {kAscii}, "ov(text)", {}},
        {"del", {kNumeric}, "del(integer)", {}},
        {"del", {kAscii}, "del(text)", {}},
        {"c", {}, "c()", {}},
        {"c", {kNumeric}, "c(integer)", {}},
        {"c", {kNumeric, kNumeric}, "c(integer, integer)", {}},
        {"pf", {kNumeric}, "pf(integer)", {}},
        {"pf", {kAscii}, "pf(text)", {}},
        {"g", {kNumeric}, "", {"g(integer)", "g(bigint)"}},
        {"g", {}, "", {"g(integer)", "g(bigint)"}},
        {"ov", {kNumeric, kNumeric}, "", {"ov(integer)", "ov(text)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.arguments.size()) + " arguments");
        ASSERT_EQ(Call(22, std::nullopt, q + c.name + "()", 0).result, 0);
        ASSERT_EQ(Call(94).result, 0);
        for (size_t i = 0; i < c.arguments.size(); ++i)
            ASSERT_EQ(Call(23, std::string("10"), "a" + std::to_string(i), c.arguments[i]).result, 0);
        s().ClearErrors();
        const int32_t result = Call(22, std::nullopt, std::nullopt, 5).result;
        EXPECT_EQ(calls(), c.ran);
        if (!c.ran.empty()) {
            EXPECT_EQ(result, 0) << s().LastErrorText();
            continue;
        }
        EXPECT_EQ(result, -1);
        // A refused call reports 25000 last, and its text must name each overload of the name it
        // could not choose between.
        ASSERT_FALSE(s().Errors().empty());
        EXPECT_EQ(s().Errors().back().number, 25000);
        for (const std::string& routine : c.refusal)
            EXPECT_NE(s().Errors().back().text.find(routine), std::string::npos) << s().Errors().back().text;
    }
}

TEST_F(CallDriverEsql, StatementCursors) {
    // Id 51 makes a numbered cursor and answers its handle, which is then the current one as id 54
    // reports; id 53 makes a handle current.
    const int32_t h = Call(51).result;
    ASSERT_GE(h, 0) << s().LastErrorText();
    EXPECT_EQ(Call(54).result, h);
    EXPECT_EQ(Call(53, std::nullopt, std::nullopt, h).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::string("select 'on the cursor'"), 0).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0) << s().LastErrorText();
    EXPECT_EQ(*Value(1).string2, "on the cursor");
    EXPECT_GT(Call(56).result, 0);
    s().ClearErrors();
    // Id 55 with Long 0 is refused with 4099.
    EXPECT_EQ(Call(55, std::nullopt, std::nullopt, 0).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4099});
    // Id 52 closes the cursor, after which id 54 answers -1 as no cursor is current.
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, h).result, 0);
    EXPECT_EQ(Call(54).result, -1);

    s().ClearErrors();
    // A handle that was never made is refused with 25000 and the text "Invalid Cursor Handle".
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, 77).result, -1);
    ASSERT_EQ(Numbers(s().Errors()), std::vector<int32_t>{25000});
    EXPECT_EQ(s().Errors()[0].text, "Invalid Cursor Handle");
    std::vector<std::string> lines = s().TraceLines();
    EXPECT_TRUE(HasLine(lines, "EmbeddedSQLCursor[" + std::to_string(h) + "] - Open"));
    EXPECT_TRUE(HasLine(lines, "EmbeddedSQLCursor[" + std::to_string(h) + "] - Active"));
    EXPECT_TRUE(HasLine(lines, "EmbeddedSQLCursor[" + std::to_string(h) + "] - Close"));
}

// Each read finds the result its statement left, whatever the program did
// since the last one: a find on a table of this database or of another one,
// another numbered cursor made current, a statement run for a table.
TEST_F(CallDriverEsql, ReadsFollowTheirResultAcrossOtherWork) {
    admin_.Exec("insert into " + schema_ + ".item values (7, 'seven'), (8, 'eight')");
    // A second database holding its own item table, so a find can run on a table outside the
    // session's first database.
    const std::string other = NewDatabase();
    Admin there(other);
    there.Exec("create schema " + schema_);
    there.Exec("create table " + schema_ + ".item (id int not null, name varchar(20))");
    there.Exec("create unique index on " + schema_ + ".item (id)");
    there.Exec("insert into " + schema_ + ".item values (1, 'elsewhere')");
    const int32_t here = OpenItem();
    const int32_t away = s().Open("//" + host_ + "/" + other + "*" + schema_ + "*item=2");
    ASSERT_TRUE(here != 0 && away != 0) << s().LastErrorText();
    // Clears the table's record buffer, finds on index 1 with GE and checks the leading characters
    // of field 2 against the expected name.
    auto find = [&](int32_t h, const char* name) {
        s().Clear(h);
        s().Find(h, 1, FindMode::GE);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(s().GetField(h, 2).substr(0, std::strlen(name)), name);
    };
    // Sets the text, runs it and fetches its first row, for the given table or, with 0, for no
    // table.
    auto execute = [&](const std::string& text, int32_t h = 0) {
        ASSERT_EQ(Call(22, std::nullopt, text, 0, h).result, 0);
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5, h).result, 0) << s().LastErrorText();
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6, h).result, 0) << s().LastErrorText();
    };

    execute("select 'a' || n from generate_series(1, 3) n order by n");
    EXPECT_EQ(*Value(1).string2, "a1");
    find(here, "seven");
    // A find on a table of this database, and then one of the other database, must leave the read
    // without a table on its row: column 1 still reads "a1", and the next fetch gives "a2".
    EXPECT_EQ(*Value(1).string2, "a1");
    find(away, "elsewhere");
    EXPECT_EQ(*Value(1).string2, "a1");
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
    EXPECT_EQ(*Value(1).string2, "a2");

    // A statement for the table fills its record buffer; the reads without
    // a table stay on the result they were reading.
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 2, here).result, 0);
    ASSERT_EQ(Call(22, std::string("-1"), std::nullopt, 3, here).result, 0);
    execute("select id, name from " + schema_ + ".item order by id desc", here);
    EXPECT_EQ(s().GetField(here, 1), "8");
    EXPECT_EQ(*Value(1).string2, "a2");
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0);
    EXPECT_EQ(*Value(1).string2, "a3");
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6, here).result, 0);
    EXPECT_EQ(s().GetField(here, 1), "7");
    EXPECT_EQ(*Value(1).string2, "a3");

    // Each execute runs on the cursor made just before it, so cursor one holds 'one' and cursor
    // two holds 'two'.
    const int32_t one = Call(51).result;
    execute("select 'one'");
    const int32_t two = Call(51).result;
    execute("select 'two'");
    ASSERT_TRUE(one >= 0 && two >= 0 && one != two);
    // Two rounds, so that switching back to a cursor, after a find on each table in turn, still
    // reads its own result.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Call(53, std::nullopt, std::nullopt, one).result, 0);
        EXPECT_EQ(*Value(1).string2, "one");
        find(away, "elsewhere");
        EXPECT_EQ(*Value(1).string2, "one");
        EXPECT_EQ(Call(53, std::nullopt, std::nullopt, two).result, 0);
        EXPECT_EQ(*Value(1).string2, "two");
        find(here, "seven");
        EXPECT_EQ(*Value(1).string2, "two");
    }
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, one).result, 0);
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, two).result, 0);
    s().Close(away);
    s().Close(here);
}

// A value is read by its own result's column type: a date column is written
// in the program's date form, a text column holding the same characters as
// they stand, whichever result the column before it came from: the same
// cursor run again, the next result set of a procedure, another numbered
// cursor made current.
TEST_F(CallDriverEsql, AValueIsReadByItsOwnResultsColumnType) {
    const std::string date = "date '2024-03-05' as v";
    const std::string text = "'2024-03-05'::text as v";
    const std::string program = "03/05/2024";
    auto execute = [&](const std::string& select) {
        ASSERT_EQ(Call(22, std::nullopt, "select " + select + ", 1 as w", 0).result, 0);
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0) << s().LastErrorText();
    };
    auto read = [&] {
        const auto value = Value(1);
        EXPECT_EQ(value.result, 0);
        return *value.string2;
    };
    // With the month-day-year form set, a date column reads as "03/05/2024", while a text column
    // holding "2024-03-05" keeps those characters as they stand.
    s().runtime().SetAttribute(DF_DATE_FORMAT, kvxhost::kDateMdy);

    execute(date);
    EXPECT_EQ(read(), program);
    execute(text);
    EXPECT_EQ(read(), "2024-03-05");
    // The same cursor run again with the date after the text: the value must follow the new
    // result's column type, not the type the previous text result had.
    execute(date);
    EXPECT_EQ(read(), program);

    admin_.Exec("create function " + schema_ +
                ".mixed() returns setof refcursor language plpgsql as $$"
                " declare a refcursor := 'c_date'; b refcursor := 'c_text'; c refcursor := 'c_again'; begin"
                " open a for select " + date + "; return next a;"
                " open b for select " + text + "; return next b;"
                " open c for select " + date + "; return next c; end $$");
    s().Begin();
    ASSERT_EQ(Call(22, std::nullopt, schema_ + ".mixed()", 0).result, 0);
    ASSERT_EQ(Call(94, std::nullopt, std::nullopt, 2).result, 0);
    ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 5).result, 0) << s().LastErrorText();
    // The three result sets arrive in the order the procedure returns them, date, text, date; item
    // 8 moves to the next set after each read.
    for (const std::string& expected : {program, std::string("2024-03-05"), program}) {
        ASSERT_EQ(Call(22, std::nullopt, std::nullopt, 6).result, 0) << s().LastErrorText();
        EXPECT_EQ(read(), expected);
        Call(22, std::nullopt, std::nullopt, 8);
    }
    s().Commit();

    // Each execute runs on the cursor made just before it, so dates holds a date result and texts
    // holds a text result.
    const int32_t dates = Call(51).result;
    execute(date);
    const int32_t texts = Call(51).result;
    execute(text);
    ASSERT_TRUE(dates >= 0 && texts >= 0 && dates != texts);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Call(53, std::nullopt, std::nullopt, dates).result, 0);
        EXPECT_EQ(read(), program);
        EXPECT_EQ(Call(53, std::nullopt, std::nullopt, texts).result, 0);
        EXPECT_EQ(read(), "2024-03-05");
    }
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, dates).result, 0);
    EXPECT_EQ(Call(52, std::nullopt, std::nullopt, texts).result, 0);
}

TEST_F(CallDriverEsql, StatementTextThroughTheTwoCallRecord) {
    // Id 1 sets "select " and id 2 adds "1", so the statement text is "select 1".
    Call(1, std::nullopt, std::string("select "));
    Call(2, std::nullopt, std::string("1"));
    // The two-call record: an eight-byte buffer address at byte 2 and a four-byte length at byte
    // 10, all zero here.
    unsigned char record[14] = {};
    // With no buffer in the record, the command only writes the length needed: 8 characters plus
    // the terminator makes 9.
    ASSERT_EQ(Call(63, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record)).result, 0);
    uint32_t length = 0;
    std::memcpy(&length, record + 10, sizeof length);
    EXPECT_EQ(length, 9u) << "the text and its terminator";

    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    std::memcpy(record + 2, &address, sizeof address);
    // The length left at 9 by the first call now comes with a buffer, so the whole text and its
    // terminator are copied into it.
    ASSERT_EQ(Call(63, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record)).result, 0);
    EXPECT_STREQ(buffer, "select 1");

    // A shorter buffer is never overrun.
    std::memset(buffer, 'x', sizeof buffer);
    // With room for 4 bytes the command writes "sel" and its terminator, answers -1 with 4101, and
    // buffer[4] keeps its 'x'.
    length = 4;
    std::memcpy(record + 10, &length, sizeof length);
    s().ClearErrors();
    EXPECT_EQ(Call(63, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record)).result, -1);
    EXPECT_STREQ(buffer, "sel");
    EXPECT_EQ(buffer[4], 'x');
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4101});
}

}  // namespace
