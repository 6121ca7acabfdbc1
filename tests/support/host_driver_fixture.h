// Fixture of the integration tests that call the driver's entry points in
// this process with the test host's runtime: a private registry naming the
// server's port, an ".int" folder on the open path, failed asserts into the
// test's own file and a schema of the test's own, dropped afterwards. A
// test's SetUp calls this one's first and returns on a fatal failure.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime.h"
#include "model/driver_file.h"
#include "runtime/trace.h"
#include "support/admin_connection.h"
#include "support/driver_test_support.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace kvx_test {

class HostDriverSchemaTest : public ::testing::Test {
protected:
    // The prefixes name the registry folder and the schema.
    HostDriverSchemaTest(const char* rootPrefix, const char* schemaPrefix)
        : rootPrefix_(rootPrefix), schemaPrefix_(schemaPrefix) {}

    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        root_ = std::filesystem::path(::testing::TempDir()) / UniqueName(rootPrefix_);
        StartHostDriver(root_);
        setenv("KVX_ASSERT_FILE", (root_ / "assert.tra").c_str(), 1);
        ints_ = root_ / "ints";
        std::filesystem::create_directories(ints_);
        runtime_.SetOpenPath(ints_.string());
        schema_ = UniqueName(schemaPrefix_);
        admin_.Exec("create schema " + schema_);
    }
    void TearDown() override {
        g_Tracer.Close();
        for (int32_t handle : handles_) runtime_.ReleaseHandle(handle);
        StopHostDriver();
        unsetenv("KVX_ASSERT_FILE");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Opens name on a fresh handle (into *handleOut): the record, or none.
    CDriverFile* Open(const std::string& name, int32_t* handleOut) {
        const int32_t handle = OpenDriverFile(runtime_, name, handles_);
        *handleOut = handle;
        return static_cast<CDriverFile*>(runtime_.FileData(handle));
    }

    kvxhost::Runtime runtime_;
    Admin admin_;
    std::filesystem::path root_, ints_;
    std::string schema_;
    std::vector<int32_t> handles_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");

private:
    const char* rootPrefix_;
    const char* schemaPrefix_;
};

}  // namespace kvx_test
