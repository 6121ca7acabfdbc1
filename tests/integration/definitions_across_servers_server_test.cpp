// A table definition the driver keeps (the process's cache, or a ".td" file
// beside the ".int") serves only the server it was read from. Two servers of
// the test's own, each with a table cust whose second field is another
// column (a on the first, zz on the second, which has an a further on): a
// program that reads cust on one and then on the other finds and saves the
// second server's columns there, whether the ".int" names no server (the
// program's current login) or names the host and the Port setting chooses
// the server.
//
// KVX_TEST_MODULE runs the program on another build's module.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/private_server.h"
#include "support/test_env.h"
#include "support/runtime_test_support.h"

namespace {

using kvxhost::FindMode;
using runtime_test::TempDir;

using kvx_test::Trimmed;

// One of the two servers: its administrator's connection and its cust.
struct Server {
    std::unique_ptr<kvx_test::PrivateServer> server;
    std::unique_ptr<kvx_test::Admin> admin;

    // cust with RECNUM, code (index 1) and the columns given.
    void Make(const std::string& columns, const std::string& row) {
        {
            const std::string port = std::to_string(server->Port());
            kvx_test::ScopedEnv host("PGHOST", "127.0.0.1"), at("PGPORT", port.c_str()),
                user("PGUSER", "postgres"), password("PGPASSWORD", server->Password().c_str());
            admin = std::make_unique<kvx_test::Admin>("postgres");
        }
        ASSERT_TRUE(admin->Ok()) << admin->Error();
        admin->Exec("create sequence public.cust_dfseq");
        admin->Exec("create table public.cust (\"RECNUM\" int8 not null default nextval('public.cust_dfseq'), "
                    "code int, " + columns + ")");
        admin->Exec("create unique index on public.cust (\"RECNUM\")");
        admin->Exec("create unique index on public.cust (code)");
        admin->Exec("insert into public.cust values (1, 1, " + row + ")");
    }
    std::string Row() { return admin->Value("select row(cust.*)::text from public.cust"); }
};

struct Mode {
    const char* name;
    const char* setting;  // TableDefinition in the settings file
};

class DefinitionsAcrossServers : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        // Made side by side: each takes a few seconds.
        std::thread making([this] { two_.server = std::make_unique<kvx_test::PrivateServer>(); });
        one_.server = std::make_unique<kvx_test::PrivateServer>();
        making.join();
        ASSERT_TRUE(one_.server->Ok()) << one_.server->Log();
        ASSERT_TRUE(two_.server->Ok()) << two_.server->Log();
        one_.Make("a varchar(10), b varchar(10)", "'a1', 'b1'");
        two_.Make("zz varchar(10), a varchar(10)", "'zz2', 'a2'");
        if (HasFatalFailure()) return;
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        before_ = before;
        // The driver reads its settings file from the current folder.
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=" << GetParam().setting << "\n";
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        const char* other = std::getenv("KVX_TEST_MODULE");
        s_ = std::make_unique<kvxhost::Session>(other && *other ? other : KVX_PG_MODULE_PATH);
        s_->runtime().SetOpenPath(data_.Path());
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

    // Logged in to a server under a name, the Port setting choosing it.
    void Login(const std::string& name, Server& server) {
        s_->SetAttribute(1230, 0, 0, 0, server.server->Port(), 0);
        s_->Login(name + "//postgres", "postgres", server.server->Password());
        ASSERT_EQ(s_->LastError(), 0) << s_->LastErrorText();
    }
    void WriteCustInt(const std::string& serverName) {
        std::ofstream(data_.File("cust.int"))
            << "DRIVER_NAME KVX_PG\n"
            << (serverName.empty() ? "" : "SERVER_NAME " + serverName + "\n")
            << "DB_NAME postgres\nPG_NAMESPACE public\nTABLE_NAME cust\nNUMBER_DF_FIELDS 3\n\n"
            << "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n\n";
    }
    // cust opened and its row found by code: the texts of fields 2 and 3.
    std::string Read(int32_t* h) {
        if (*h == 0) *h = s_->Open(data_.File("cust.int"));
        if (*h == 0) return "not opened: " + s_->LastErrorText();
        s_->ClearErrors();
        s_->Clear(*h);
        s_->PutField(*h, 1, "1");
        s_->Find(*h, 1, FindMode::EQ);
        if (s_->LastError() != 0) return "not found: " + s_->LastErrorText();
        return Trimmed(s_->GetField(*h, 2)) + " " + Trimmed(s_->GetField(*h, 3));
    }
    // Field 2 of the record found by Read set and saved.
    void Save(int32_t h, const std::string& value) {
        s_->PutField(h, 2, value);
        s_->Save(h);
        EXPECT_EQ(s_->LastError(), 0) << s_->LastErrorText();
    }
    // The definition was stored beside the ".int" (TdFile) or in the cache.
    void ExpectStored() {
        if (std::string(GetParam().setting) == "TdFile") {
            EXPECT_TRUE(std::filesystem::exists(data_.File("cust.td")));
        }
    }

    Server one_, two_;
    TempDir settings_, data_;
    std::string before_;
    std::unique_ptr<kvxhost::Session> s_;
};

// An ".int" without SERVER_NAME: the program's current login is the
// table's server. Logged in to the first, then also to the second. Then an
// ".int" naming the host, two servers on it: the Port setting at the login
// chooses one.
TEST_P(DefinitionsAcrossServers, EachServersOwnColumns) {
    WriteCustInt("");
    Login("127.0.0.1", one_);
    int32_t first = 0;
    EXPECT_EQ(Read(&first), "a1 b1");
    ExpectStored();

    Login("localhost", two_);
    int32_t second = 0;
    EXPECT_EQ(Read(&second), "zz2 a2");
    Save(second, "saved");
    EXPECT_EQ(two_.Row(), "(1,1,saved,a2)");
    EXPECT_EQ(one_.Row(), "(1,1,a1,b1)");
    // Each handle keeps its own server's table.
    EXPECT_EQ(Read(&first), "a1 b1");
    s_->Close(second);
    second = 0;
    EXPECT_EQ(Read(&second), "saved a2");
    s_->Logout("");

    WriteCustInt("127.0.0.1");
    Login("127.0.0.1", one_);
    int32_t h = 0;
    EXPECT_EQ(Read(&h), "a1 b1");
    ExpectStored();
    s_->Close(h);
    s_->Logout("127.0.0.1");

    Login("127.0.0.1", two_);
    h = 0;
    EXPECT_EQ(Read(&h), "saved a2");
    Save(h, "again");
    EXPECT_EQ(two_.Row(), "(1,1,again,a2)");
    EXPECT_EQ(one_.Row(), "(1,1,a1,b1)");
}

INSTANTIATE_TEST_SUITE_P(Modes, DefinitionsAcrossServers,
                         ::testing::Values(Mode{"Cached", "Cached"}, Mode{"TdFile", "TdFile"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
