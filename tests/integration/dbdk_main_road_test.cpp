// The main road of a DataFlex program through the loaded driver and the
// test host: log in, open by ".int" and by direct name, clear, put fields,
// save (insert), find, change, save (update), delete, inside and outside
// transactions, over two logins; and the command trace it leaves names the
// same calls in the same order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using kvxhost::FindMode;

using kvx_test::Env;

// A program's session with cust in a schema of the test's own: RECNUM from
// the table's sequence, name (unique index 1), city, amount. The ".int"
// names the first login's server, the direct name the second one's.
class MainRoad : public kvx_test::SessionSchemaTest {
protected:
    MainRoad() : SessionSchemaTest("kvx_d5_road_", "kvx_d5_r_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root_ / "ints");
        CreateRecnumTable("cust", ", name varchar(20) not null, city varchar(10), amount numeric(8,2)");
        admin_.Exec("create unique index on " + schema_ + ".cust (name)");
        std::ofstream(root_ / "ints" / "cust.int")
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << server1_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
            << schema_ << "\nPG_NAMESPACE " << schema_
            << "\nTABLE_NAME cust\nNUMBER_DF_FIELDS 3\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
               "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";

        StartSession();
        s_->EnableTrace(0);
        s_->runtime().SetOpenPath((root_ / "ints").string());
    }

    std::string Direct() const { return "//" + server2_ + "/" + database_ + "*" + schema_ + "*cust=3"; }
    std::string City(const std::string& name) {
        return admin_.Value("select coalesce(city, '<null>') || '|' || coalesce(amount::text, '<null>') from " +
                            schema_ + ".cust where name = '" + name + "'");
    }
    // Every step of the program expects no error; the calls the command
    // trace must name are kept.
    void Ok(const char* step) { EXPECT_EQ(s().LastError(), 0) << step << ": " << s().LastErrorText(); }
    void Save(int32_t h) {
        s().Save(h);
        calls_.push_back("saverecord " + std::to_string(h));
    }
    void Delete(int32_t h) {
        s().Delete(h);
        calls_.push_back("delete " + std::to_string(h));
    }
    void FindEq(int32_t h, const std::string& name) {
        s().Clear(h);
        s().PutField(h, 1, name);
        s().Find(h, 1, FindMode::EQ);
        calls_.push_back("vfind " + std::to_string(h) + " 1 2");
    }
    // A field as the program reads it, without the blanks that fill an
    // ASCII field to its length.
    std::string Field(int32_t h, int32_t k) {
        std::string value = s().GetField(h, k);
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    // A value put is read back: the road can be driven.
    bool FieldPutBuilt(int32_t h) {
        s().Clear(h);
        s().PutField(h, 2, "probe");
        const bool built = Field(h, 2) == "probe";
        s().Clear(h);
        return built;
    }

    std::vector<std::string> calls_;
    const std::string server1_ = Env("PGHOST", "localhost");
    // The same server under another name: a login of its own.
    const std::string server2_ = server1_ == "localhost" ? "127.0.0.1" : "localhost";
};

TEST_F(MainRoad, ProgramOverTwoLoginsAndItsCommandTrace) {
    const std::string user = Env("PGUSER", "postgres"), password = Env("PGPASSWORD", "");
    s().Login(server1_ + "//" + database_, user, password);
    Ok("login 1");
    s().Login(server2_ + "//" + database_, user, password);
    Ok("login 2");
    ASSERT_EQ(s().GetServerName(0), 2);

    const int32_t a = s().Open("cust");  // by its ".int", first login
    Ok("open by .int");
    const int32_t b = s().Open(Direct());  // by direct name, second login
    Ok("open by direct name");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_TRUE(FieldPutBuilt(a));

    // Insert.
    s().Clear(a);
    s().PutField(a, 1, "Ada");
    s().PutField(a, 2, "Oslo");
    s().PutField(a, 3, "10.5");
    Save(a);
    Ok("insert");
    EXPECT_EQ(City("Ada"), "Oslo|10.50");
    const std::string recnum = admin_.Value("select \"RECNUM\" from " + schema_ + ".cust where name = 'Ada'");
    EXPECT_EQ(Field(a, 0), recnum);

    // Find through the other login, change, update.
    FindEq(b, "Ada");
    Ok("find");
    EXPECT_EQ(Field(b, 2), "Oslo");
    EXPECT_EQ(Field(b, 0), recnum);
    s().PutField(b, 2, "Rome");
    Save(b);
    Ok("update");
    EXPECT_EQ(City("Ada"), "Rome|10.50");

    // Two programs on the same record: the first still holds the record it
    // inserted and changes another field; neither change is lost.
    s().PutField(a, 3, "20");
    Save(a);
    Ok("second update");
    EXPECT_EQ(City("Ada"), "Rome|20.00");

    // A transaction over both logins: aborted, nothing stays; committed,
    // both rows are in.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        s().Begin();
        Ok("begin");
        s().Clear(a);
        s().PutField(a, 1, "Bea");
        Save(a);
        Ok("insert in transaction");
        s().Clear(b);
        s().PutField(b, 1, "Cal");
        s().PutField(b, 2, "Nice");
        Save(b);
        Ok("insert in transaction (second login)");
        if (commit)
            s().Commit();
        else
            s().Abort();
        Ok("end");
        EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".cust where name in ('Bea', 'Cal')"),
                  commit ? "2" : "0");
    }

    // Delete, inside a transaction and outside.
    s().Begin();
    FindEq(a, "Bea");
    Ok("find Bea");
    Delete(a);
    Ok("delete in transaction");
    s().Commit();
    Ok("commit");
    EXPECT_EQ(City("Bea"), "");
    EXPECT_EQ(Field(a, 0), "0");
    FindEq(b, "Ada");
    Delete(b);
    Ok("delete");
    EXPECT_EQ(admin_.Value("select string_agg(name, ',') from " + schema_ + ".cust"), "Cal");
    // A deleted record found again is not there.
    FindEq(b, "Ada");
    EXPECT_EQ(s().LastError(), 25);

    // The command trace names the finds, saves and deletes as they were made.
    std::vector<std::string> traced;
    for (const std::string& line : s().CommandTraceLines()) {
        if (line.rfind("saverecord ", 0) == 0 || line.rfind("delete ", 0) == 0 || line.rfind("vfind ", 0) == 0)
            traced.push_back(line);
    }
    EXPECT_EQ(traced, calls_);
}

}  // namespace
