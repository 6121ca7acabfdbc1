// CALL_DRIVER through the loaded driver, as a DataFlex program calls it:
// its texts handed over in buffers of exactly their length plus one byte,
// the progress callback a plain function. Against the real server: the
// command trace, the id table, the connection a command works on, answers
// that do not fit, settings round trips, table existence, the current
// database with its callback lines, a transaction, the trace switch and a
// fault thrown inside a command.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "lib/trace_files.h"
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
using Text = std::optional<std::string>;

// A text of n spaces: the driver takes a buffer of blanks as room for an answer, and its length is
// how many bytes the answer may take, so four blanks hold at most four bytes, as the cut answer
// "KVX_" shows.
std::string Blanks(size_t n) { return std::string(n, ' '); }

// Each test gets its own schema with an item table keyed uniquely on id and a session already
// started; every test that needs a connection logs in for itself.
class CallDriverServer : public kvx_test::SessionSchemaTest {
protected:
    CallDriverServer() : SessionSchemaTest("kvx_a2_cd_", "kvx_a2_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        // When the base setup failed fatally, the table is not created, so the test ends on that
        // first failure.
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".item (id int not null, name varchar(20))");
        admin_.Exec("create unique index on " + schema_ + ".item (id)");
        StartSession(2);
    }
    // A nullopt text passes no buffer at all (the command trace shows it as an empty VarStr); a
    // given text goes in as the program's buffer, and the answer's string1 and string2 hold what
    // the driver left in those buffers. The handle defaults to 0 and the progress callback is
    // passed only when progress is true.
    kvxhost::Session::DriverCall Call(int32_t function, Text string1 = std::nullopt, Text string2 = std::nullopt,
                                      int64_t number = 0, int32_t handle = 0, bool progress = false) {
        return s().CallDriver(handle, function, string1, string2, number, progress);
    }

    // Both names reach the one server under test; server2_ is built from this one, so server1_
    // must be declared first.
    const std::string server1_ = host_;
    // The same server under another name: a login of its own.
    const std::string server2_ = server1_ == "localhost" ? "127.0.0.1" : "localhost";
};

TEST_F(CallDriverServer, CommandTraceFormsAndTheApplicationLine) {
    LoginSession(server1_);
    Call(17, std::string("marker line"), Blanks(3));
    // Function 99 with Long 1 does get a CALL_DRIVER trace line, with each buffer shown between
    // braces, blanks included.
    Call(99, Blanks(3), Blanks(1), 1);
    Call(99, std::string(" "), std::nullopt, 1);

    // The command trace renders each call as DataFlex source: blanks in VarStr2 become repeat(),
    // one blank in VarStr1 does too, while several blanks in VarStr1 stay a quoted text.
    std::vector<std::string> commands = s().CommandTraceLines();
    EXPECT_TRUE(HasLine(commands, "move \"marker line\" to VarStr1"));
    EXPECT_TRUE(HasLine(commands, "move (repeat(\" \", 3)) to VarStr2"));
    EXPECT_TRUE(HasLine(commands, "move \"   \" to VarStr1")) << "several blanks in VarStr1 stay plain";
    EXPECT_TRUE(HasLine(commands, "move (repeat(\" \", 1)) to VarStr1"));
    EXPECT_TRUE(HasLine(commands, "move \"\" to VarStr2"));
    // With no progress callback the call line shows Callback 0; the handle and the Long are 0 here
    // as well.
    EXPECT_TRUE(HasLine(commands, "call_driver 0 'KVX_PG' Function 17 Callback 0 Passing VarStr1 VarStr2 0 Result VarInt"));

    std::vector<std::string> lines = s().TraceLines();
    EXPECT_TRUE(HasLine(lines, "marker line"));
    EXPECT_FALSE(HasLine(lines, "CALL_DRIVER Function ID=17"));
    EXPECT_TRUE(HasLine(lines, "CALL_DRIVER Function ID=99 Long=1 String1={   } String2={ }"));
}

TEST_F(CallDriverServer, IdTable) {
    // Before any login, function 1000 still answers 0 and leaves no error.
    EXPECT_EQ(Call(1000).result, 0) << "before any login";
    EXPECT_TRUE(s().Errors().empty());
    LoginSession(server1_);
    struct Case {
        int32_t id;
        int32_t result;
        std::vector<int32_t> errors;
    };
    // Ids the driver does not serve answer -1 with no error; 8 refuses the empty texts with 4099;
    // the others accept them and answer 0.
    const std::vector<Case> cases = {
        {59, -1, {}}, {10, -1, {}}, {117, -1, {}}, {121, -1, {}}, {-3, -1, {}}, {5000, -1, {}},
        {8, -1, {4099}}, {38, 0, {}}, {44, 0, {}}, {109, 0, {}}, {1000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The errors are cleared for each case, so the list compared holds only that call's
        // errors.
        s().ClearErrors();
        EXPECT_EQ(Call(c.id, std::string(""), std::string("")).result, c.result);
        EXPECT_EQ(Numbers(s().Errors()), c.errors);
    }
    // The -1 answers also leave an error line in the driver's trace.
    EXPECT_TRUE(HasLine(s().TraceLines(), "ERROR: CALL_DRIVER returning -1"));
}

TEST_F(CallDriverServer, WithoutLoginLastErrorRefusesWithoutAskingForOne) {
    // Function 14 without a login answers -1 and reports 4206; the server name check that follows
    // shows no login was made to get that answer.
    auto call = Call(14, std::nullopt, Blanks(10));
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4206});
    EXPECT_EQ(s().GetServerName(0), 0);
    // A command that needs a connection runs the automatic login first; the
    // saved connection names no server and a headless host cancels the
    // dialog: -1, and still no login.
    s().ClearErrors();
    EXPECT_EQ(Call(3, std::string("select 1")).result, -1);
    EXPECT_FALSE(s().Errors().empty()) << "the automatic login was tried";
    EXPECT_EQ(s().GetServerName(0), 0);
}

TEST_F(CallDriverServer, CommandsWorkOnTheChosenLogin) {
    const std::string first = NewDatabase(), second = NewDatabase();
    LoginSession(server1_, first);
    LoginSession(server2_, second);
    // Function 9 with Long 1 reads the current database name into 40 blanks; an empty answer
    // becomes "".
    auto current = [&] { return Call(9, Blanks(40), std::nullopt, 1).string1.value_or(""); };
    EXPECT_EQ(current(), second) << "the newest login";
    EXPECT_EQ(Call(99, server1_, std::nullopt, 0).result, 0);
    EXPECT_EQ(current(), first) << "the embedded-SQL server's login";
    EXPECT_EQ(Call(99, std::string(""), std::nullopt, 0).result, 0);

    // A handle the runtime holds for another driver is no table of ours.
    const int32_t other = s().runtime().AllocateHandle("DATAFLEX");
    int marker = 0;
    kvxhost::Runtime::Table()->SetFileData(other, &marker);
    EXPECT_EQ(Call(9, Blanks(40), std::nullopt, 1, other).string1.value_or(""), second);
    s().ClearErrors();
    EXPECT_EQ(Call(62, std::nullopt, std::nullopt, 0, other).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{72});
    // The handle is given back so the runtime's table holds no foreign entry for the lines that
    // follow.
    s().runtime().ReleaseHandle(other);

    // A table's own login wins over the newest.
    const int32_t h = s().Open("//" + server1_ + "/" + database_ + "*" + schema_ + "*item=2");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(Call(9, Blanks(40), std::nullopt, 1, h).string1.value_or(""), database_);
    s().Close(h);
}

TEST_F(CallDriverServer, AnswersAreCutToTheProgramsTextWith4101) {
    LoginSession(server1_);
    // Function 0 answers with the driver name and version text, which fits in 40 blanks without
    // error.
    auto full = Call(0, std::nullopt, Blanks(40), 0);
    EXPECT_EQ(full.result, 0);
    EXPECT_EQ(full.string2, std::string("KVX_PG ") + KVX_VERSION_TEXT);
    EXPECT_TRUE(s().Errors().empty());

    s().ClearErrors();
    auto cut = Call(0, std::nullopt, Blanks(4), 0);
    EXPECT_EQ(cut.string2, std::string("KVX_"));
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4101});

    // The embedded-SQL server must name a login: the commands after it run there.
    EXPECT_EQ(Call(99, server1_, std::nullopt, 0).result, 0);
    s().ClearErrors();
    // Reading the embedded-SQL server name into four blanks keeps its first four bytes and reports
    // 4101.
    auto name = Call(99, Blanks(4), std::nullopt, 1);
    EXPECT_EQ(name.string1, server1_.substr(0, 4));
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4101});
    Call(99, std::string(""), std::nullopt, 0);

    // Escaping: a quote doubled, a backslash escaped; room for all or nothing.
    auto escaped = Call(60, std::string("it's a\\b"), Blanks(20));
    EXPECT_EQ(escaped.result, 10);
    EXPECT_EQ(escaped.string2, std::string("it''s a\\\\b"));
    s().ClearErrors();
    // "it's" escapes to 5 bytes, one more than the 4 blanks: nothing is written, the buffer comes
    // back empty and the answer is -1.
    auto tight = Call(60, std::string("it's"), Blanks(4));
    EXPECT_EQ(tight.result, -1);
    EXPECT_EQ(tight.string2, std::string(""));
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4101});
}

TEST_F(CallDriverServer, SettingsRoundTrip) {
    LoginSession(server1_);
    struct Case {
        const char* what;
        int32_t id;
        int64_t set;
        int64_t get;
        std::string value;
    };
    // Each case writes its value with Long set, then reads it into 30 blanks with Long get and
    // expects the same text and no error.
    const std::vector<Case> cases = {
        {"database-attribute server", 6, 0, 1, "someserver"},
        {"database-attribute server (19)", 19, 0, 1, "otherserver"},
        {"embedded-SQL database", 9, 2, 3, "esqldb"},
        {"schema", 93, 1, 0, "myschema"},
        {"tools schema", 115, 1, 0, "tools"},
        {"default tablespace", 97, 0, 1, "space1"},
        {"default index tablespace", 97, 2, 3, "space2"},
        {"embedded-SQL server", 99, 0, 1, server1_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s().ClearErrors();
        EXPECT_EQ(Call(c.id, c.value, std::nullopt, c.set).result, 0);
        auto read = Call(c.id, Blanks(30), std::nullopt, c.get);
        EXPECT_EQ(read.string1, c.value);
        EXPECT_TRUE(s().Errors().empty());
    }
    // The values outlive the session in this process: back to none.
    for (const Case& c : cases)
        if (c.id != 99) Call(c.id, std::string(""), std::nullopt, c.set);
    Call(99, std::string(""), std::nullopt, 0);
    // The database override keeps one blank of a text of blanks, and trailing blanks go.
    Call(9, std::string("dbx   "), std::nullopt, 0);
    EXPECT_EQ(Call(9, Blanks(10), std::nullopt, 1).string1, std::string("dbx"));
    Call(9, std::string(""), std::nullopt, 0);

    // Numeric values that come back directly.
    EXPECT_EQ(Call(102, std::nullopt, std::nullopt, 777).result, 0);
    EXPECT_EQ(Call(103).result, 777);
    EXPECT_EQ(Call(96, std::string("1"), std::nullopt, 1).result, 0);
    EXPECT_EQ(Call(96).result, 1);
    s().ClearErrors();
    // Function 96 takes "1" but refuses "3" with 4097.
    EXPECT_EQ(Call(96, std::string("3"), std::nullopt, 1).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4097});
    EXPECT_EQ(Call(79, std::string("1"), std::nullopt, 1).result, 0);
    EXPECT_EQ(Call(79).result, 1);
    s().ClearErrors();
    EXPECT_EQ(Call(90, std::string("0"), std::nullopt, 0).result, -1) << "locked while FORCE_FIELDS_NOT_NULL is on";
    EXPECT_EQ(Call(79, std::string("0"), std::nullopt, 1).result, 0);
    EXPECT_EQ(Call(90, std::string("2"), std::string("1"), 1).result, 0);
    EXPECT_EQ(Call(90, std::string("2"), std::nullopt, 0).result, 1);
    EXPECT_EQ(Call(5, std::nullopt, std::nullopt, 1).result, 1);
    EXPECT_EQ(Call(5, std::nullopt, std::nullopt, 0).result, 1);
    s().ClearErrors();
    // Function 5 answers 1 for Long 1 and Long 0, but for Long 2 it answers 0 and reports 77.
    EXPECT_EQ(Call(5, std::nullopt, std::nullopt, 2).result, 0);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{77});
    EXPECT_EQ(Call(26, server1_, std::string("1")).result, 150);
    EXPECT_EQ(Call(91, std::string(""), std::nullopt, 1).result, 0);
    // The user name and the password come back exactly as the program gave them when it logged in.
    EXPECT_EQ(Call(50, std::string(""), Blanks(40)).string2, user_);
    EXPECT_EQ(Call(89, std::string(""), Blanks(40)).string2, password_) << "the program gave it";
    EXPECT_EQ(Call(45, server1_, std::nullopt, 0).result, 15);
    EXPECT_EQ(Call(45, std::string("nosuchserver"), std::nullopt, 6).result, 0);
}

TEST_F(CallDriverServer, TwoCallRecordHandsOutTheScriptText) {
    LoginSession(server1_);
    // A script is empty until DDL runs in scripting mode: the length is 0
    // and the buffer receives the empty text.
    ASSERT_EQ(Call(98, std::nullopt, std::nullopt, 0).result, 0);
    unsigned char record[14] = {};
    // The driver fills a 14-byte record at the address passed as Long, with the script's length as
    // four bytes at offset 10; starting length at 99 makes sure a field the driver never writes
    // cannot pass as 0.
    ASSERT_EQ(Call(118, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record)).result, 0);
    uint32_t length = 99;
    std::memcpy(&length, record + 10, sizeof length);
    EXPECT_EQ(length, 0u);
    Call(98, std::nullopt, std::nullopt, 1);
    s().ClearErrors();
    // Addresses below 65536 are refused with 4099 rather than being read.
    EXPECT_EQ(Call(119, std::nullopt, std::nullopt, 4096).result, -1) << "no address below 65536";
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4099});
}

TEST_F(CallDriverServer, TableExistsInADatabase) {
    LoginSession(server1_);
    const std::string database = database_;
    // Function 4 reads the database name at the address given as Long, so the string is held in a
    // local that lives across every call using it.
    const auto address = reinterpret_cast<intptr_t>(database.c_str());
    EXPECT_EQ(Call(4, std::string("item"), schema_, address).result, 1);
    EXPECT_EQ(Call(4, std::string("nosuch"), schema_, address).result, 0);
    EXPECT_TRUE(s().Errors().empty());
    const std::string missing = "kvx_no_such_database";
    EXPECT_EQ(Call(4, std::string("item"), schema_, reinterpret_cast<intptr_t>(missing.c_str())).result, -1);
    EXPECT_FALSE(s().Errors().empty());
    s().ClearErrors();
    // Every Long up to 100000 is a number: the default database, as 0 is.
    const int32_t byDefault = Call(4, std::string("item"), schema_, 0).result;
    for (const intptr_t small : {1, 100, 65535, 100000}) {
        EXPECT_EQ(Call(4, std::string("item"), schema_, small).result, byDefault) << small;
        EXPECT_TRUE(s().Errors().empty()) << small;
    }
    // A name the server would cut to 63 bytes names another database.
    const std::string longer = database_ + std::string(64 - database_.size(), 'x');
    EXPECT_EQ(Call(4, std::string("item"), schema_, reinterpret_cast<intptr_t>(longer.c_str())).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4097});
    // So does a table name cut to a table the schema has.
    s().ClearErrors();
    // A 63-byte table name is kept whole and found; adding "xy" makes a name the server would cut
    // back to this same table, so it is refused with 4097.
    const std::string table(63, 't');
    admin_.Exec("create table " + schema_ + "." + table + " (id int)");
    EXPECT_EQ(Call(4, table, schema_, address).result, 1);
    EXPECT_EQ(Call(4, table + "xy", schema_, address).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4097});
}

TEST_F(CallDriverServer, SetCurrentDatabaseTellsTheCallback) {
    const std::string other = NewDatabase();
    LoginSession(server1_);
    // Function 18 with a callback reports two progress lines, kinds 0 and 6, and makes the named
    // database the current one.
    EXPECT_EQ(Call(18, other, std::nullopt, 0, 0, true).result, 0);
    std::vector<kvxhost::ProgressLine> expected = {{"Set Current Database", 0},
                                                   {"Current Database now is : " + other, 6}};
    EXPECT_EQ(s().runtime().ProgressLines(), expected);
    EXPECT_EQ(Call(9, Blanks(40), std::nullopt, 1).string1, other);

    // A name holding connection keywords is one database name, not a new target.
    s().runtime().ClearProgressLines();
    // A text holding connection keywords is quoted whole in a failure line of kind 9, and the
    // current database stays as it was.
    EXPECT_EQ(Call(18, std::string("host=nowhere.invalid dbname=") + database_, std::nullopt, 0, 0, true).result,
              -1);
    const auto& lines = s().runtime().ProgressLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (kvxhost::ProgressLine{"Set Current Database", 0}));
    EXPECT_EQ(lines[1].kind, 9);
    EXPECT_NE(lines[1].text.find("\"host=nowhere.invalid dbname=" + database_ + "\""), std::string::npos)
        << "taken as one database name: " << lines[1].text;
    EXPECT_EQ(Call(9, Blanks(40), std::nullopt, 1).string1, other) << "the database stays";
}

TEST_F(CallDriverServer, RolledBackTransactionLeavesNoRow) {
    LoginSession(server1_);
    const int32_t h = s().Open("//" + server1_ + "/" + database_ + "*" + schema_ + "*item=2");
    ASSERT_NE(h, 0) << s().LastErrorText();
    // Function 57 with Long 0 opens a transaction and with Long 2 rolls it back; the admin
    // connection's count then shows the saved row is gone.
    EXPECT_EQ(Call(57, std::nullopt, std::nullopt, 0).result, 0);
    s().Clear(h);
    s().PutField(h, 1, "7");
    s().PutField(h, 2, "seven");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(Call(57, std::nullopt, std::nullopt, 2).result, 0);
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".item"), "0");
    s().Close(h);
}

TEST_F(CallDriverServer, TraceMovesToAnotherFileAndLevel) {
    LoginSession(server1_);
    const fs::path moved = root_ / "moved.trace";
    // Function 15 moves the trace to the file named in string1 at the level given in string2; the
    // trailing blanks are dropped, as the old trace's line naming the new file shows.
    EXPECT_EQ(Call(15, moved.string() + "  ", std::string("1"), 0).result, 0);
    Call(17, std::string("after the move"));
    Call(99, std::string(""), std::nullopt, 0);
    // While another program has the driver loaded (tests run side by side)
    // the trace goes to the name with the load count behind it.
    const auto movedLines = [&] {
        for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("moved.trace", 0) == 0 &&
                name.find_first_not_of("0123456789", sizeof "moved.trace" - 1) == std::string::npos)
                return kvxhost::ReadTraceLines(entry.path().string());
        }
        return std::vector<std::string>();
    };
    std::vector<std::string> lines = movedLines();
    EXPECT_TRUE(HasLine(lines, "after the move"));
    // At level 1 the CALL_DRIVER lines are no longer written, while function 17's text still is.
    EXPECT_FALSE(HasLine(lines, "CALL_DRIVER Function ID=")) << "level 1 now";
    EXPECT_TRUE(HasLine(s().TraceLines(), "Application changing trace file to: " + moved.string()));

    // After function 15 with no texts and Long 1, function 17's text no longer reaches the moved
    // file.
    EXPECT_EQ(Call(15, std::nullopt, std::nullopt, 1).result, 0);
    Call(17, std::string("not traced"));
    EXPECT_FALSE(HasLine(movedLines(), "not traced"));
}

TEST_F(CallDriverServer, AFaultInsideACommandBecomesAnError) {
    LoginSession(server1_);
    // The program's callback throws what no driver code knows.
    ProgressCallback thrower = [](const char*, int16_t) -> int { throw 42; };
    s().ClearErrors();
    // Driver is called directly so the callback can be the throwing one; the int it throws inside
    // function 18 is caught and comes back as -1 with a single error 25000 that names the
    // function.
    int32_t result = s().calls().Driver(0, "KVX_PG", const_cast<char*>(database_.c_str()), nullptr, 0, thrower, 18);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(s().Errors().size(), 1u);
    EXPECT_EQ(s().Errors()[0].number, 25000);
    EXPECT_NE(s().Errors()[0].text.find("CALL_DRIVER function 18"), std::string::npos);
    s().ClearErrors();
    // After the fault the driver still answers function 0 with Long 4.
    EXPECT_EQ(Call(0, std::nullopt, Blanks(40), 4).string2, std::string("17")) << "the driver goes on";
}

TEST_F(CallDriverServer, ClientEncodingNamesAreChecked) {
    LoginSession(server1_);
    // Function 73 refuses an encoding name holding quotes and semicolons with 4099, sends nothing
    // to the server for it, and leaves the setting as it was; a plain name such as UTF8 is taken
    // and read back with Long 0.
    EXPECT_EQ(Call(73, server1_, std::string("'; drop table x; --"), 1).result, -1);
    EXPECT_EQ(Numbers(s().Errors()), std::vector<int32_t>{4099});
    s().ClearErrors();
    EXPECT_EQ(Call(73, server1_, std::string("UTF8"), 1).result, 0);
    EXPECT_EQ(Call(73, server1_, Blanks(20), 0).string2, std::string("UTF8"));
    EXPECT_TRUE(s().Errors().empty());
}

}  // namespace
