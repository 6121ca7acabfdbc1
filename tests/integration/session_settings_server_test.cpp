// Session settings a program changes through its own embedded SQL (SET,
// RESET ALL, DISCARD ALL, DEALLOCATE ALL) beside the record roads: dates and
// floats keep reading as the server holds them, a put-back saves them
// unchanged, and a find after DISCARD ALL or DEALLOCATE ALL does not fail on
// its forgotten statements, also
// where the program's transaction around the driver's restore rolls back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/flat_sql.h"
#include "support/session_schema_fixture.h"

namespace {

using kvxhost::FindMode;
using namespace kvx_test;

class SessionSettings : public SessionSchemaTest {
protected:
    SessionSettings() : SessionSchemaTest("kvx_sset_", "kvx_sset_s_") {}

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        // A database whose own defaults read dates day first in the SQL
        // style and floats rounded: what RESET ALL brings back.
        db_ = NewDatabase();
        admin_.Exec("alter database " + db_ + " set DateStyle = 'SQL, DMY'");
        admin_.Exec("alter database " + db_ + " set extra_float_digits = 0");
        Admin(db_).Exec("create table t (id int not null primary key, d date, ts timestamp, r real, name varchar(10))");
        Admin(db_).Exec("insert into t values (1, '2024-03-05', '2024-05-24 07:08:09', 12345.67, 'first')");
        StartSession();
        LoginSession(host_, db_);
        if (HasFatalFailure()) return;
        h_ = s().Open("//" + host_ + "/" + db_ + "*public*t=5");
        ASSERT_NE(h_, 0) << s().LastErrorText();
    }

    int32_t Sql(const std::string& text) { return FlatSql(s(), text); }

    // The record of id 1 as the program reads it: date, timestamp, real.
    std::vector<std::string> Read() {
        s().Clear(h_);
        s().PutField(h_, 1, "1");
        s().Find(h_, 1, FindMode::EQ);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        return {s().GetField(h_, 2), s().GetField(h_, 3), s().GetField(h_, 4)};
    }
    // The row as the server holds it, in texts the database's own defaults
    // do not change.
    std::string Held() {
        return Admin(db_).Value("select coalesce(to_char(d, 'YYYY-MM-DD'), 'null') || '|' ||"
                                " coalesce(to_char(ts, 'YYYY-MM-DD HH24:MI:SS'), 'null') || '|' ||"
                                " (r = 12345.67::real)::text || '|' || name from t where id = 1");
    }

    std::string db_;
    int32_t h_ = 0;
};

TEST_F(SessionSettings, ProgramStatementsChangingTheSessionLeaveRecordValuesWhole) {
    const std::vector<std::string> before = Read();
    ASSERT_FALSE(before[0].empty());
    ASSERT_EQ(before[2], "12345.67");
    const std::string held = "2024-03-05|2024-05-24 07:08:09|true|";
    ASSERT_EQ(Held(), held + "first");
    struct Case {
        const char* statement;
        bool inTransaction;  // run after the program's begin, and rolled back after the find
    };
    const Case cases[] = {
        {"SET DateStyle TO German", false},      {"RESET ALL", false},
        {"SET extra_float_digits = 0", false},   {"DISCARD ALL", false},
        {"DEALLOCATE ALL", false},               {"DEALLOCATE ALL", true},
        {"SET extra_float_digits = 0", true},    {"SET DateStyle TO German", true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.statement) + (c.inTransaction ? " in the program's transaction" : ""));
        const std::string name = "n" + std::to_string(++round);
        ASSERT_EQ(Sql(c.statement), 0);
        if (c.inTransaction) {
            // Changed outside the transaction, read inside it: the driver's
            // restore goes with the rollback, the program's change does not.
            ASSERT_EQ(Sql("begin"), 0);
            EXPECT_EQ(Read(), before);
            ASSERT_EQ(Sql("rollback"), 0);
        }
        EXPECT_EQ(Read(), before);
        // Every field moved back, as programs do before a save.
        const std::vector<std::string> read = Read();
        s().PutField(h_, 2, read[0]);
        s().PutField(h_, 3, read[1]);
        s().PutField(h_, 4, read[2]);
        s().PutField(h_, 5, name);
        s().Save(h_);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(Held(), held + name);
    }
}

// The program's DEALLOCATE of the statement the driver's last find ran (its
// name read where a program can read it): the next find answers the row
// instead of failing on the statement, also inside the program's own
// transaction, which goes on and commits what it wrote.
TEST_F(SessionSettings, AFindGoesOnAfterTheProgramDeallocatedItsStatement) {
    Admin(db_).Exec("create table dealt (id int not null primary key, n int)");
    Admin(db_).Exec("insert into dealt values (1, 11)");
    const int32_t d = s().Open("//" + host_ + "/" + db_ + "*public*dealt=2");
    ASSERT_NE(d, 0) << s().LastErrorText();
    const auto find = [&] {
        s().Clear(d);
        s().PutField(d, 1, "1");
        s().Find(d, 1, FindMode::EQ);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(s().GetField(d, 2), "11");
    };
    struct Case {
        const char* deallocate;
        bool inTransaction;  // the program's own, which writes a row and commits after the find
    };
    const Case cases[] = {
        {"DEALLOCATE ", false},
        {"DEALLOCATE ", true},
        {"DEALLOCATE PREPARE ", false},
        {"DEALLOCATE PREPARE ", true},
    };
    int round = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deallocate) + (c.inTransaction ? "in the program's transaction" : ""));
        const std::string id = std::to_string(++round);
        find();
        const std::string name = FlatSqlValue(
            s(), "select name from pg_prepared_statements where statement ilike 'select%dealt%' "
                 "order by prepare_time desc limit 1");
        ASSERT_FALSE(name.empty());
        if (c.inTransaction) {
            ASSERT_EQ(Sql("begin"), 0);
            ASSERT_EQ(Sql("insert into dealt values (" + id + ", 0)"), 0);
        }
        ASSERT_EQ(Sql(c.deallocate + name), 0) << s().LastErrorText();
        find();
        if (c.inTransaction) {
            EXPECT_EQ(Sql("commit"), 0);
            EXPECT_EQ(Admin(db_).Value("select count(*) from dealt where id = " + id), "1");
        }
        find();
    }
}

}  // namespace

// A walk through a group of equal keys larger than a block, held by a server
// cursor, goes on after the program's DISCARD ALL (or CLOSE ALL) closed that
// cursor: every row once.
TEST_F(SessionSettings, AWalkThroughALargeGroupGoesOnAfterTheProgramClosedItsCursors) {
    Admin(db_).Exec("create table g (k int not null, v int not null)");
    Admin(db_).Exec("insert into g select 1, v from generate_series(1, 2500) v");
    Admin(db_).Exec("create index on g (k)");
    Admin(db_).Exec("analyze g");
    const int32_t g = s().Open("//" + host_ + "/" + db_ + "*public*g=2");
    ASSERT_NE(g, 0) << s().LastErrorText();
    for (const char* closing : {"DISCARD ALL", "CLOSE ALL"}) {
        SCOPED_TRACE(closing);
        std::vector<std::string> met;
        s().Clear(g);
        s().PutField(g, 1, "1");
        s().Find(g, 1, FindMode::GE);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        met.push_back(s().GetField(g, 2));
        for (int i = 0; i < 1200; ++i) {
            s().Find(g, 1, FindMode::GT);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            met.push_back(s().GetField(g, 2));
        }
        ASSERT_EQ(Sql(closing), 0) << s().LastErrorText();
        for (;;) {
            s().Find(g, 1, FindMode::GT);
            if (s().LastError() != 0 || s().GetField(g, 1) != "1") break;
            met.push_back(s().GetField(g, 2));
        }
        EXPECT_EQ(s().LastErrorText().find("does not exist"), std::string::npos) << s().LastErrorText();
        std::vector<std::string> sorted = met;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(met.size(), 2500u);
    }
}
