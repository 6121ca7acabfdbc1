// A table kept open while another program changes a column's type: the
// statements the driver prepared for its finds were planned for the old row
// shape, and the server refuses to run them as they are (SQLSTATE 0A000).
// The next find is refused with a text that names the change (the open
// definition could cut what the column now holds), in a transaction and out
// of one, and leaves the transaction whole; a save after it inserts nothing,
// and once the table is opened again the finds and saves go on.
#include <unistd.h>

#include <string>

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
                    " (code int primary key, name varchar(20) not null, city varchar(20) not null)");
        admin_.Exec("insert into " + customer_ +
                    " select g, 'name ' || g, 'city ' || g from generate_series(1, 10) g");
        // A clerk's login, no superuser, that may read and write the table.
        role_ = "kvx_ctc_r_" + std::to_string(getpid());
        admin_.Exec("drop role if exists " + role_);
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role_);
        admin_.Exec("grant select, insert, update, delete on " + customer_ + " to " + role_);
        kvx_test::WriteIntFile(data_.File("customer.int"), host_, database_, schema_, "customer", 3, {{1}});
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
// be prepared; another program widens the city column, or makes the code a
// bigint. The next find is refused with the change named, and nothing else
// is lost; the table opened again finds and saves as the server holds it.
TEST_F(ColumnTypeChangeKeptOpen, FindsAfterAColumnTypeChangeAreRefusedUntilTheTableIsOpenedAgain) {
    int32_t h = s().Open("customer");
    ASSERT_NE(h, 0) << s().LastErrorText();
    struct Change {
        const char* what;
        const char* alter;
        bool inTransaction;
    };
    const Change changes[] = {
        {"city widened", "alter column city type varchar(60)", false},
        {"code made a bigint, in a transaction", "alter column code type bigint", true},
        {"city made text, in a transaction", "alter column city type text", true},
        {"name widened", "alter column name type varchar(40)", false},
    };
    int32_t next = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        for (int32_t k = 0; k < 8; ++k) ASSERT_EQ(FindCode(h, k % 10 + 1), std::to_string(k % 10 + 1));
        admin_.Exec("alter table " + customer_ + " " + change.alter);
        const int32_t code = next++;
        if (change.inTransaction) s().Begin();
        const std::string refused = FindCode(h, code);
        EXPECT_NE(refused.find("error 25000 The table customer was changed by another program"), std::string::npos)
            << refused;
        EXPECT_NE(refused.find("close the table and open it again"), std::string::npos) << refused;
        // A save of the record the refused find left is refused too (the
        // definition is older than the table), and the program's
        // transaction, which met the refusal, is rolled back as it asks.
        s().ClearErrors();
        s().PutField(h, 2, "after refusal");
        s().Save(h);
        EXPECT_NE(s().LastError(), 0);
        s().ClearErrors();
        if (change.inTransaction) {
            s().Abort();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        EXPECT_EQ(Rows(), "10");
        EXPECT_EQ(admin_.Value("select count(*) from " + customer_ + " where name = 'after refusal'"), "0");

        s().Close(h);
        h = s().Open("customer");
        ASSERT_NE(h, 0) << s().LastErrorText();
        if (change.inTransaction) s().Begin();
        EXPECT_EQ(FindCode(h, code), std::to_string(code));
        EXPECT_EQ(Trimmed(s().GetField(h, 3)), "city " + std::to_string(code));
        s().PutField(h, 2, std::string("saved ") + change.what[0]);
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        if (change.inTransaction) {
            s().Commit();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        EXPECT_EQ(admin_.Value("select name from " + customer_ + " where code = " + std::to_string(code)),
                  std::string("saved ") + change.what[0]);
        EXPECT_EQ(Rows(), "10");
    }

    // Values longer than the city of the definition first opened (20
    // characters): whole or refused, never cut, and a save of the record
    // leaves them as the server holds them.
    for (const int32_t length : {40, 300}) {
        SCOPED_TRACE(length);
        const std::string whole(static_cast<size_t>(length), 'w');
        admin_.Exec("update " + customer_ + " set city = '" + whole + "' where code = 7");
        ASSERT_EQ(FindCode(h, 7), "7");
        const std::string read = Trimmed(s().GetField(h, 3));
        if (s().LastError() == 0) {
            EXPECT_EQ(read, whole) << "read cut without an error";
        }
        s().ClearErrors();
        s().PutField(h, 2, "after long");
        s().Save(h);
        EXPECT_EQ(admin_.Value("select city from " + customer_ + " where code = 7"), whole);
        EXPECT_EQ(Rows(), "10");
    }
    s().Close(h);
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
