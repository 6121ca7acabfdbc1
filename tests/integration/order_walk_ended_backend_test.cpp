// The lines of an order without a unique key walked on from the record
// (GT, or LT from the order's end) after the program's backend was ended
// while it sat idle, then Begin, Reread (and a Delete or a Save) and Abort:
// each line of the order is met once, none passed over, none repeated, and
// the rolled-back change leaves every row as it was.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvxhost::FindMode;
using namespace kvx_test;

class OrderWalkEndedBackend : public SessionSchemaTest {
protected:
    OrderWalkEndedBackend() : SessionSchemaTest("kvx_owe_", "kvx_owe_s_") {}
};

TEST_F(OrderWalkEndedBackend, EachLineOnceAfterTheBackendEnded) {
    const std::string table = schema_ + ".ob";
    admin_.Exec("create table " + table + " (order_no int not null, line int not null, qty int not null)");
    admin_.Exec("insert into " + table +
                " select o, g, 0 from generate_series(6, 8) o, generate_series(1, 300) g order by (o * 7919 + g * 104729) % 1009");
    admin_.Exec("create index on " + table + " (order_no)");
    const fs::path ints = root_ / "ints";
    fs::create_directories(ints);
    {
        std::ofstream out(ints / "ob.int");
        out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
            << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME ob\nNUMBER_DF_FIELDS 3\nINDEX_NUMBER 1\n"
            << "INDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
    }
    // The program logs in as a role of its own, so that its backends (all
    // of them, as an outage ends them) are known from the server's view.
    const std::string role = UniqueName("kvx_owe_app_");
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("grant usage on schema " + schema_ + " to " + role);
    admin_.Exec("grant select, insert, update, delete on " + table + " to " + role);
    StartSession();
    s().Login(host_ + "//" + database_, role, "pw_" + role);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().CallDriver(0, 93, schema_, std::nullopt, 1);
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    s().runtime().SetOpenPath(ints.string());
    const int32_t h = s().Open("ob");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto field = [&](int32_t k) { return std::atoi(s().GetField(h, k).c_str()); };
    const auto endBackend = [&] {
        admin_.Value("select count(pg_terminate_backend(pid, 5000)) from pg_stat_activity where usename = '" + role +
                     "'");
    };
    struct Case {
        const char* name;
        FindMode first, next;
        int change;  // 0 reread only, 1 delete, 2 save
    };
    const Case cases[] = {{"GT, reread", FindMode::EQ, FindMode::GT, 0},  {"GT, delete", FindMode::EQ, FindMode::GT, 1},
                          {"GT, save", FindMode::EQ, FindMode::GT, 2},    {"LT, reread", FindMode::LE, FindMode::LT, 0},
                          {"LT, delete", FindMode::LE, FindMode::LT, 1},  {"LT, save", FindMode::LE, FindMode::LT, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s().Clear(h);
        s().PutField(h, 1, "7");
        s().Find(h, 1, c.first);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        std::map<int, int> met;
        std::string failure;
        // At most 400 steps: a walk that comes round again
        // stops there.
        for (int n = 1; s().LastError() == 0 && field(1) == 7 && n <= 400; ++n) {
            ++met[field(2)];
            if (n % 3 == 0) endBackend();
            s().Begin();
            s().calls().FileReread(h);
            if (s().LastError() == 0 && c.change == 1) s().Delete(h);
            if (s().LastError() == 0 && c.change == 2) {
                s().PutField(h, 3, "9");
                s().Save(h);
            }
            s().Abort();
            s().ClearErrors();
            s().Find(h, 1, c.next);
            if (s().LastError() != 0 && failure.empty()) failure = s().LastErrorText();
        }
        int repeated = 0;
        for (const auto& [line, times] : met) repeated += times > 1;
        EXPECT_EQ(met.size(), 300u) << "the walk stopped at " << field(1) << "/" << field(2) << " " << failure;
        EXPECT_EQ(repeated, 0);
        EXPECT_EQ(admin_.Value("select count(*) || ',' || sum(qty) from " + table), "900,0");
    }
    s().Close(h);
    s().Logout(host_);
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

}  // namespace
