// A statement text the program sets while its server is stopped: the text
// is taken all the same (it needs no server), so that the execute after the
// server is back runs the text the program set last, never the one it was
// told had failed. A private PostgreSQL of the test's own, stopped and
// started for real; the program drives the built module through the test
// host's Session.
//
// KVX_TEST_MODULE runs the program on another build's module.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "runtime/df_errors.h"
#include "support/admin_connection.h"
#include "support/private_server.h"
#include "support/test_env.h"

namespace {

constexpr const char* kServer = "127.0.0.1";

class StatementTextOutage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Ok()) << server_.Log();
        root_ = std::filesystem::path(::testing::TempDir()) / kvx_test::UniqueName("kvx_sto_");
        registry_.emplace("KVX_REGISTRY_ROOT", root_.c_str());
        {
            const std::string port = std::to_string(server_.Port());
            kvx_test::ScopedEnv host("PGHOST", kServer), at("PGPORT", port.c_str()), user("PGUSER", "postgres"),
                password("PGPASSWORD", server_.Password().c_str());
            admin_ = std::make_unique<kvx_test::Admin>("postgres");
        }
        ASSERT_TRUE(admin_->Ok()) << admin_->Error();
        admin_->Exec("create table public.t (c text, n int)");
        const char* other = std::getenv("KVX_TEST_MODULE");
        s_ = std::make_unique<kvxhost::Session>(other && *other ? other : KVX_PG_MODULE_PATH);
        s_->SetAttribute(1230, 0, 0, 0, server_.Port(), 0);
        s_->Login(std::string(kServer) + "//postgres", "postgres", server_.Password());
        ASSERT_EQ(s_->LastError(), 0) << s_->LastErrorText();
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        admin_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    int32_t Call(int32_t function, const std::optional<std::string>& text, int64_t number = 0) {
        s_->ClearErrors();
        return s_->CallDriver(0, function, std::nullopt, text, number).result;
    }
    bool Raised(uint16_t number) const {
        for (const kvxhost::RaisedError& error : s_->Errors())
            if (error.number == number) return true;
        return false;
    }
    // The admin's connection went with the stop: one anew.
    std::string Rows() {
        const std::string port = std::to_string(server_.Port());
        kvx_test::ScopedEnv host("PGHOST", kServer), at("PGPORT", port.c_str()), user("PGUSER", "postgres"),
            password("PGPASSWORD", server_.Password().c_str());
        kvx_test::Admin admin("postgres");
        return admin.Value("select coalesce(string_agg(c || n, ',' order by n), '') from public.t");
    }

    kvx_test::PrivateServer server_;
    std::filesystem::path root_;
    std::optional<kvx_test::ScopedEnv> registry_;
    std::unique_ptr<kvx_test::Admin> admin_;
    std::unique_ptr<kvxhost::Session> s_;
};

// An insert set by id 1 and refused by id 3 while the server is stopped;
// a new text set by id 22 (in one piece, and in two) while it is still
// stopped; the server back, id 22 executes: the new text runs, the insert
// never does.
TEST_F(StatementTextOutage, ATextSetWhileTheServerIsStoppedIsTheOneThatRuns) {
    struct Case {
        const char* name;
        const char* first;   // set with 22/0
        const char* second;  // appended with 22/1, or none
    };
    const Case cases[] = {
        {"set", "insert into public.t values ('S', 2)", nullptr},
        {"set and appended", "insert into public.t ", "values ('A', 3)"},
    };
    std::string kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Call(1, "insert into public.t values ('T', 1)"), 0) << s_->LastErrorText();
        ASSERT_TRUE(server_.Stop()) << server_.Log();
        EXPECT_EQ(Call(3, std::nullopt), -1);
        EXPECT_TRUE(Raised(kHostErrorConnectionLost)) << s_->LastErrorText();
        EXPECT_EQ(Call(22, c.first, 0), 0) << s_->LastErrorText();
        if (c.second) EXPECT_EQ(Call(22, c.second, 1), 0) << s_->LastErrorText();
        ASSERT_TRUE(server_.Start()) << server_.Log();
        EXPECT_EQ(Call(22, std::nullopt, 5), 0) << s_->LastErrorText();
        kept += std::string(kept.empty() ? "" : ",") + (c.second ? "A3" : "S2");
        EXPECT_EQ(Rows(), kept) << "the insert the program was told had failed ran, or the new text did not";
    }
}

}  // namespace
