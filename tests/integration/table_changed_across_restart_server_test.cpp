// A program stays logged in (not as a superuser) while its server is
// stopped and started for maintenance and another program widens a column
// meanwhile: with the table closed and opened again, or kept open, the
// program's next find reads the value whole or is refused, and its save
// puts the value on the server as put or is refused; opened again, the
// table is as the server holds it. In each mode that keeps definitions.
//
// KVX_TEST_MODULE runs the program on another build's module.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/private_server.h"
#include "support/runtime_test_support.h"
#include "support/test_env.h"

namespace {

using kvxhost::FindMode;
using kvx_test::Trimmed;
using runtime_test::TempDir;

constexpr const char* kLong = "a-much-longer-value-here";

class TableChangedAcrossRestart : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
protected:
    void SetUp() override {
        server_ = std::make_unique<kvx_test::PrivateServer>();
        ASSERT_TRUE(server_->Ok()) << server_->Log();
        Connect();
        admin_->Exec("create role clerk login password 'clerk-pw'");
        admin_->Exec("create table public.t (code int primary key, a varchar(10), b int)");
        admin_->Exec("insert into public.t select i, 'a' || i, i from generate_series(1, 3) i");
        admin_->Exec("grant select, insert, update, delete on public.t to clerk");
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        before_ = before;
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=" << std::get<0>(GetParam()) << "\n";
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        std::ofstream(data_.File("t.int")) << "DRIVER_NAME KVX_PG\nDB_NAME postgres\nPG_NAMESPACE public\n"
                                           << "TABLE_NAME t\nNUMBER_DF_FIELDS 3\n\n"
                                           << "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n\n";
        const char* other = std::getenv("KVX_TEST_MODULE");
        s_ = std::make_unique<kvxhost::Session>(other && *other ? other : KVX_PG_MODULE_PATH);
        s_->runtime().SetOpenPath(data_.Path());
        s_->SetAttribute(1230, 0, 0, 0, server_->Port(), 0);
        s_->Login("127.0.0.1//postgres", "clerk", "clerk-pw");
        ASSERT_EQ(s_->LastError(), 0) << s_->LastErrorText();
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        if (!before_.empty()) {
            EXPECT_EQ(chdir(before_.c_str()), 0);
        }
    }
    void Connect() {
        const std::string port = std::to_string(server_->Port());
        kvx_test::ScopedEnv host("PGHOST", "127.0.0.1"), at("PGPORT", port.c_str()), user("PGUSER", "postgres"),
            password("PGPASSWORD", server_->Password().c_str());
        admin_ = std::make_unique<kvx_test::Admin>("postgres");
        ASSERT_TRUE(admin_->Ok()) << admin_->Error();
    }
    int32_t Open() {
        const int32_t h = s_->Open(data_.File("t.int"));
        EXPECT_NE(h, 0) << s_->LastErrorText();
        return h;
    }
    // Row 1 found: false where the find was refused (with a text).
    bool Find(int32_t h) {
        s_->ClearErrors();
        s_->Clear(h);
        s_->PutField(h, 1, "1");
        s_->Find(h, 1, FindMode::EQ);
        if (s_->LastError() == 0) return true;
        EXPECT_FALSE(s_->LastErrorText().empty()) << "refused without a text: " << s_->LastError();
        return false;
    }

    std::unique_ptr<kvx_test::PrivateServer> server_;
    std::unique_ptr<kvx_test::Admin> admin_;
    TempDir settings_, data_;
    std::string before_;
    std::unique_ptr<kvxhost::Session> s_;
};

TEST_P(TableChangedAcrossRestart, ValuesAreWholeOrRefused) {
    const bool keptOpen = std::get<1>(GetParam());
    int32_t h = Open();
    ASSERT_NE(h, 0);
    ASSERT_TRUE(Find(h)) << s_->LastErrorText();
    if (!keptOpen) s_->Close(h);

    admin_.reset();
    ASSERT_TRUE(server_->Stop()) << server_->Log();
    ASSERT_TRUE(server_->Start()) << server_->Log();
    Connect();
    admin_->Exec("alter table public.t alter column a type varchar(40)");
    admin_->Exec("update public.t set a = repeat('w', 30) where code = 1");

    if (!keptOpen) {
        h = Open();
        ASSERT_NE(h, 0);
    }
    // A find that meets the lost connection may answer that, once.
    if (!Find(h) && s_->LastErrorText().find("changed by another program") == std::string::npos) Find(h);
    if (s_->LastError() == 0) EXPECT_EQ(Trimmed(s_->GetField(h, 2)), std::string(30, 'w')) << "read cut";
    if (s_->LastError() == 0) {
        s_->PutField(h, 2, kLong);
        s_->Save(h);
        if (s_->LastError() == 0)
            EXPECT_EQ(admin_->Value("select a from public.t where code = 1"), kLong) << "saved cut with answer 0";
        else
            EXPECT_FALSE(s_->LastErrorText().empty());
    }
    s_->Close(h);

    // Opened again: the table as the server holds it.
    h = Open();
    ASSERT_NE(h, 0);
    ASSERT_TRUE(Find(h)) << s_->LastErrorText();
    s_->PutField(h, 2, kLong);
    s_->Save(h);
    EXPECT_EQ(s_->LastError(), 0) << s_->LastErrorText();
    EXPECT_EQ(admin_->Value("select a from public.t where code = 1"), kLong);
    s_->Close(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, TableChangedAcrossRestart,
                         ::testing::Combine(::testing::Values("Cached", "TdFile"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "KeptOpen" : "Reopened");
                         });

}  // namespace
