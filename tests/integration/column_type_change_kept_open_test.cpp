// A table kept open while another program changes a column's type: the
// statements the driver prepared for its finds were planned for the old row
// shape, and the server refuses to run them as they are (SQLSTATE 0A000).
// They are prepared again, and a find answers where every value it hands of
// the changed column is held whole by the program's field; where one would
// be cut, rounded or not converted the find is refused with a text that
// names the change. A save through the old definition is refused, in a
// transaction and out of one, and stores nothing cut; once the table is
// opened again the finds and saves go on as the server holds the table.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/entry_point_reads.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvx_test::Trimmed;
using kvxhost::FindMode;
using runtime_test::TempDir;

class ColumnTypeChangeKeptOpen : public kvx_test::SessionSchemaTest {
protected:
    ColumnTypeChangeKeptOpen() : SessionSchemaTest("kvx_ctc_", "kvx_ctc_s_") {}

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        customer_ = schema_ + ".customer";
        admin_.Exec("create table " + customer_ +
                    " (code int primary key, name varchar(20) not null, city varchar(20) not null, "
                    "price numeric(8,2), qty int, lot int)");
        admin_.Exec("insert into " + customer_ +
                    " select g, 'name ' || g, 'city ' || g, g + 0.5, g, g from generate_series(1, 10) g");
        // A clerk's login, no superuser, that may read and write the table.
        role_ = "kvx_ctc_r_" + std::to_string(getpid());
        admin_.Exec("drop role if exists " + role_);
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role_);
        admin_.Exec("grant select, insert, update, delete on " + customer_ + " to " + role_);
        kvx_test::WriteIntFile(data_.File("customer.int"), host_, database_, schema_, "customer", 6, {{1}});
        StartSession();
        s().Login(host_ + "//" + database_, role_, "pw_" + role_);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().runtime().SetOpenPath(data_.Path());
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        SessionSchemaTest::TearDown();
        admin_.Exec("drop owned by " + role_);
        admin_.Exec("drop role if exists " + role_);
    }

    // The code found EQ on index 1, or the error the find met.
    std::string FindCode(int32_t h, int32_t code) {
        s().ClearErrors();
        s().Clear(h);
        s().PutField(h, 1, std::to_string(code));
        s().Find(h, 1, FindMode::EQ);
        if (s().LastError() != 0) return "error " + std::to_string(s().LastError()) + " " + s().LastErrorText();
        return Trimmed(s().GetField(h, 1));
    }
    std::string Rows() { return admin_.Value("select count(*) from " + customer_); }

    TempDir data_;
    std::string customer_, role_;
};

// The clerk has found customers often enough for the finds' statements to
// be prepared; another program changes a column's type and stores in one
// row a value the clerk's field holds whole, in another one it would not.
// The first row is found whole (again after the other was refused), the
// other's find is refused with the change named, and a save is refused
// with nothing stored; the table opened again finds and saves both.
TEST_F(ColumnTypeChangeKeptOpen, FindsAnswerWhereTheChangedColumnsValuesFitAndSavesAreRefused) {
    struct Change {
        const char* what;
        const char* alter;
        int32_t field;
        const char* column;
        // Stored in the row of code 2 (held whole) and of code 3 (not):
        // none where every value of the new type fits.
        const char* fits;
        const char* notHeld;
        bool inTransaction;
    };
    const Change changes[] = {
        {"varchar widened", "alter column city type varchar(60)", 3, "city", "twenty characters ok",
         "thirty characters do not fit!!", false},
        {"numeric scale widened", "alter column price type numeric(12,4)", 4, "price", "2.71", "2.7182", true},
        {"int made numeric", "alter column qty type numeric(10,2)", 5, "qty", "7.00", "7.25", false},
        {"int made text", "alter column lot type text", 6, "lot", "7", "x", true},
        {"code made a bigint", "alter column code type bigint", 1, "code", nullptr, nullptr, true},
    };
    // Texts compared as the server's, numbers by their value.
    const auto same = [](const std::string& field, const std::string& server) {
        char* end = nullptr;
        const double number = std::strtod(server.c_str(), &end);
        if (!server.empty() && end && *end == '\0') return std::strtod(field.c_str(), nullptr) == number;
        return field == server;
    };
    const auto value = [&](const Change& change, int32_t code) {
        return admin_.Value("select " + std::string(change.column) + " from " + customer_ +
                            " where code = " + std::to_string(code));
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        int32_t h = s().Open("customer");
        ASSERT_NE(h, 0) << s().LastErrorText();
        for (int32_t k = 0; k < 8; ++k) ASSERT_EQ(FindCode(h, k % 10 + 1), std::to_string(k % 10 + 1));
        admin_.Exec("alter table " + customer_ + " " + change.alter);
        if (change.fits) {
            admin_.Exec("update " + customer_ + " set " + change.column + " = '" + change.fits + "' where code = 2");
            admin_.Exec("update " + customer_ + " set " + change.column + " = '" + change.notHeld +
                        "' where code = 3");
        }
        const std::string held = value(change, 2);
        if (change.inTransaction) s().Begin();

        EXPECT_EQ(FindCode(h, 2), "2");
        EXPECT_TRUE(same(Trimmed(s().GetField(h, change.field)), held))
            << s().GetField(h, change.field) << ", the server holds " << held;
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        if (change.notHeld) {
            const std::string refused = FindCode(h, 3);
            EXPECT_NE(refused.find("error 25000 The table customer was changed by another program"),
                      std::string::npos)
                << refused;
            EXPECT_NE(refused.find("its column " + std::string(change.column) + " is "), std::string::npos)
                << refused;
            EXPECT_NE(refused.find("close the table and open it again"), std::string::npos) << refused;
            EXPECT_EQ(FindCode(h, 2), "2");
        }
        // The record found is saved through the old definition: refused
        // with the change named, and the transaction rolled back as the
        // refusal asks.
        s().ClearErrors();
        s().PutField(h, 2, "after change");
        s().Save(h);
        EXPECT_NE(s().LastError(), 0);
        EXPECT_NE(s().LastErrorText().find("changed by another program"), std::string::npos)
            << s().LastErrorText();
        s().ClearErrors();
        if (change.inTransaction) {
            s().Abort();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        EXPECT_EQ(Rows(), "10");
        EXPECT_EQ(admin_.Value("select count(*) from " + customer_ + " where name = 'after change'"), "0");
        EXPECT_EQ(value(change, 2), held);

        // Opened again: the table as the server holds it, read and saved.
        s().Close(h);
        h = s().Open("customer");
        ASSERT_NE(h, 0) << s().LastErrorText();
        const int32_t code = change.notHeld ? 3 : 2;
        const std::string whole = value(change, code);
        EXPECT_EQ(FindCode(h, code), std::to_string(code));
        EXPECT_TRUE(same(Trimmed(s().GetField(h, change.field)), whole))
            << s().GetField(h, change.field) << ", the server holds " << whole;
        s().PutField(h, 2, "saved again");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select name from " + customer_ + " where code = " + std::to_string(code)),
                  "saved again");
        EXPECT_EQ(value(change, code), whole);
        EXPECT_EQ(Rows(), "10");
        s().Close(h);
    }
}

// A record saved through the old definition, with no find in between to
// show the change, at once or a moment after another program widened a
// column: the save is refused and nothing is stored, so the runtime's cut
// of the put to the old field's length never reaches the server. At once
// the stamp the login knows is still fresh: the statement itself holds
// the columns to the definition.
TEST_F(ColumnTypeChangeKeptOpen, ARecordSavedAfterTheChangeIsRefused) {
    struct Road {
        const char* what;
        bool found;  // the record found before the change, else a new one
        bool inTransaction;
        int32_t pauseMs;
        bool byName = false;  // opened by its server name, with no ".int"
        // The record saved once before the change: the save's statement
        // was prepared for the old columns.
        bool savedBefore = false;
    };
    const Road roads[] = {
        {"new record, at once", false, false, 0},
        {"new record, at once, in a transaction", false, true, 0},
        {"new record, a moment after", false, false, 1300},
        {"found record, at once", true, false, 0},
        {"found record, at once, in a transaction", true, true, 0},
        {"found record, a moment after", true, false, 1300},
        {"new record, opened by its name, at once", false, false, 0, true},
        {"found record, opened by its name, a moment after", true, false, 1300, true},
        {"found record saved before, at once", true, false, 0, false, true},
        {"found record saved before, at once, in a transaction", true, true, 0, false, true},
        {"new record after another saved, at once", false, false, 0, false, true},
    };
    int width = 30;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // Each road from the same rows, whatever the one before left.
        admin_.Exec("delete from " + customer_ + " where code > 10");
        const std::string rows = road.savedBefore ? "11" : "10";
        admin_.Exec("update " + customer_ + " set city = 'city 2' where code = 2");
        const int32_t h = s().Open(road.byName ? "//" + host_ + "/" + database_ + "*" + schema_ + "*customer=6"
                                               : std::string("customer"));
        ASSERT_NE(h, 0) << s().LastErrorText();
        ASSERT_EQ(FindCode(h, 1), "1");
        if (road.savedBefore) {
            // A record saved as it is: the statements of both saves made.
            s().Clear(h);
            s().PutField(h, 1, "12");
            s().PutField(h, 2, "saved before");
            s().PutField(h, 3, "city 12");
            s().Save(h);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            ASSERT_EQ(FindCode(h, 12), "12");
            s().PutField(h, 3, "city 12");
            s().Save(h);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        if (road.found) ASSERT_EQ(FindCode(h, 2), "2");
        const std::string before = admin_.Value("select city from " + customer_ + " where code = 2");
        admin_.Exec("alter table " + customer_ + " alter column city type varchar(" + std::to_string(width++) + ")");
        if (road.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(road.pauseMs));
        s().ClearErrors();
        if (road.inTransaction) s().Begin();
        if (!road.found) {
            s().Clear(h);
            s().PutField(h, 1, "11");
            s().PutField(h, 2, "new customer");
        }
        s().PutField(h, 3, "a city of more than twenty characters");
        s().Save(h);
        EXPECT_NE(s().LastError(), 0);
        EXPECT_NE(s().LastErrorText().find("changed by another program"), std::string::npos) << s().LastErrorText();
        s().ClearErrors();
        if (road.inTransaction) s().Abort();
        s().ClearErrors();
        EXPECT_EQ(Rows(), rows);
        EXPECT_EQ(admin_.Value("select city from " + customer_ + " where code = 2"), before);
        s().Close(h);
    }
}

// A find the server refuses (here: the clerk's right to read the table
// taken away) leaves no record that a save would insert as new: on a table
// whose rows the server numbers nothing else would stop the duplicate.
TEST_F(ColumnTypeChangeKeptOpen, ASaveAfterARefusedFindInsertsNothing) {
    CreateRecnumTable("ledger", ", entry varchar(20)");
    const std::string ledger = schema_ + ".ledger";
    admin_.Exec("insert into " + ledger + " (entry) select 'e' || g from generate_series(1, 5) g");
    admin_.Exec("grant select, insert, update on " + ledger + " to " + role_);
    admin_.Exec("grant usage, select on " + ledger + "_dfseq to " + role_);
    kvx_test::WriteIntFile(data_.File("ledger.int"), host_, database_, schema_, "ledger", 1, {});
    const int32_t h = s().Open("ledger");
    ASSERT_NE(h, 0) << s().LastErrorText();
    auto find = [&] {
        s().ClearErrors();
        s().Clear(h);
        s().PutField(h, 0, "3");
        s().Find(h, 0, FindMode::EQ);
        return s().LastError();
    };
    ASSERT_EQ(find(), 0) << s().LastErrorText();
    admin_.Exec("revoke select on " + ledger + " from " + role_);
    EXPECT_NE(find(), 0);
    s().ClearErrors();
    s().PutField(h, 1, "after refusal");
    s().Save(h);
    EXPECT_EQ(admin_.Value("select count(*) from " + ledger), "5");
    s().Close(h);
}

}  // namespace
