// Fixture of the integration tests that call the driver's entry points in
// this process with the test host's runtime, beside a private registry and
// schema: an ".int" folder on the open path and failed asserts into the
// test's own file.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/runtime.h"
#include "model/driver_file.h"
#include "runtime/trace.h"
#include "support/driver_test_support.h"
#include "support/private_schema_fixture.h"

namespace kvx_test {

class HostDriverSchemaTest : public PrivateSchemaTest {
protected:
    using PrivateSchemaTest::PrivateSchemaTest;

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        StartHostDriver(root_);
        setenv("KVX_ASSERT_FILE", (root_ / "assert.tra").c_str(), 1);
        ints_ = root_ / "ints";
        std::filesystem::create_directories(ints_);
        runtime_.SetOpenPath(ints_.string());
    }
    void TearDown() override {
        g_Tracer.Close();
        for (int32_t handle : handles_) runtime_.ReleaseHandle(handle);
        StopHostDriver();
        unsetenv("KVX_ASSERT_FILE");
        PrivateSchemaTest::TearDown();
    }

    // Opens name on a fresh handle (into *handleOut): the record, or none.
    CDriverFile* Open(const std::string& name, int32_t* handleOut) {
        const int32_t handle = OpenDriverFile(runtime_, name, handles_);
        *handleOut = handle;
        return static_cast<CDriverFile*>(runtime_.FileData(handle));
    }

    kvxhost::Runtime runtime_;
    std::filesystem::path ints_;
    std::vector<int32_t> handles_;
};

}  // namespace kvx_test
