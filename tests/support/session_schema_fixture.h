// Fixture of the integration tests that drive the built module through the
// test host's Session: a private registry naming the server's port, a schema
// of the test's own (dropped afterwards) and the session, logged out at the
// end. A test's SetUp calls this one's first and returns on a fatal failure.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace kvx_test {

class SessionSchemaTest : public ::testing::Test {
protected:
    // The prefixes name the registry folder and the schema.
    SessionSchemaTest(const char* rootPrefix, const char* schemaPrefix)
        : rootPrefix_(rootPrefix), schemaPrefix_(schemaPrefix) {}

    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        root_ = std::filesystem::path(::testing::TempDir()) / UniqueName(rootPrefix_);
        WriteSavedPort(root_);
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        schema_ = UniqueName(schemaPrefix_);
        admin_.Exec("create schema " + schema_);
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        unsetenv("KVX_REGISTRY_ROOT");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A table of the schema whose RECNUM comes from its own sequence
    // (<table>_dfseq), with a unique index on it; columns follow RECNUM
    // (", name varchar(20), ...").
    void CreateRecnumTable(const std::string& table, const std::string& columns) {
        const std::string name = schema_ + "." + table;
        admin_.Exec("create sequence " + name + "_dfseq");
        admin_.Exec("create table " + name + " (\"RECNUM\" int8 not null default nextval('" + name + "_dfseq')" +
                    columns + ")");
        admin_.Exec("create unique index on " + name + " (\"RECNUM\")");
    }
    // The session on the built module, not logged in.
    void StartSession() { s_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH); }
    kvxhost::Session& s() { return *s_; }

    Admin admin_;
    std::filesystem::path root_;
    std::string schema_;
    std::unique_ptr<kvxhost::Session> s_;
    const std::string database_ = Env("PGDATABASE", "postgres");

private:
    const char* rootPrefix_;
    const char* schemaPrefix_;
};

}  // namespace kvx_test
