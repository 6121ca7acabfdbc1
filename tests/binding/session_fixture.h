// The loaded driver in a session of the test host, with trace level 3 and a
// private registry naming the test server's port.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/pg_env.h"
#include "support/test_env.h"

class DriverSessionTest : public ::testing::Test {
protected:
    // registryName: the registry folder's name below the test's temporary
    // folder, per process so that test processes running at once differ.
    explicit DriverSessionTest(const char* registryName) : registryName_(registryName) {}
    void SetUp() override {
        REQUIRE_PG_SERVER();
        registry_ = ::testing::TempDir() + registryName_ + std::to_string(getpid());
        kvx_test::WriteSavedPort(registry_);
        root_.emplace("KVX_REGISTRY_ROOT", registry_.c_str());
        session_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH);
        session_->EnableTrace(3);
    }
    void TearDown() override {
        if (session_) session_->Logout("");
        session_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }
    kvxhost::Session& s() { return *session_; }

    std::string registryName_;
    std::string registry_;
    std::optional<kvx_test::ScopedEnv> root_;
    std::unique_ptr<kvxhost::Session> session_;
};
