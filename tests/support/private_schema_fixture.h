// Base fixture of the integration tests that run the driver against the
// test server: a private registry folder naming the server's port and a
// schema of the test's own, and the databases it makes, all removed
// afterwards. A test's SetUp calls
// this one's first and returns on a fatal failure.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace kvx_test {

class PrivateSchemaTest : public ::testing::Test {
protected:
    // The prefixes name the registry folder and the schema.
    PrivateSchemaTest(const char* rootPrefix, const char* schemaPrefix)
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
        unsetenv("KVX_REGISTRY_ROOT");
        // With force: a login of the test may still hold one.
        for (const std::string& database : databases_)
            admin_.Exec("drop database if exists " + database + " with (force)");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // An empty database of the test's own.
    std::string NewDatabase() {
        std::string name = UniqueName((std::string(schemaPrefix_) + "db_").c_str());
        admin_.Exec("create database " + name + " template template0");
        databases_.push_back(name);
        return name;
    }

    Admin admin_;
    std::filesystem::path root_;
    std::string schema_;
    std::vector<std::string> databases_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
    const std::string user_ = Env("PGUSER", "postgres");
    const std::string password_ = Env("PGPASSWORD", "");

private:
    const char* rootPrefix_;
    const char* schemaPrefix_;
};

}  // namespace kvx_test
