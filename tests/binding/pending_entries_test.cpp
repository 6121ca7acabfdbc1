// The empty entries the runtime calls as a matter of course stay silent, and
// settings the driver does not keep follow the unsupported-attribute rule.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"

namespace {

constexpr int32_t kNotSupported = 4285;

class PendingEntries : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = ::testing::TempDir() + "kvx_pending_" + std::to_string(getpid());
        setenv("KVX_REGISTRY_ROOT", registry_.c_str(), 1);
        session_.emplace(KVX_PG_MODULE_PATH);
        session_->EnableTrace(1);
        session_->Initialize();
        ASSERT_EQ(session_->LastError(), 0);
    }
    void TearDown() override {
        session_.reset();
        unsetenv("KVX_REGISTRY_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(registry_, ignored);
    }
    kvxhost::Session& s() { return *session_; }
    const DriverEntries& calls() { return session_->calls(); }

    std::string registry_;
    std::optional<kvxhost::Session> session_;
};

TEST_F(PendingEntries, RoutineCallsStaySilent) {
    // Empty by design, an abort that has nothing to undo, attribute settings
    // (the runtime sets some on every start) and the driver command the
    // runtime uses as a probe.
    char string1[8] = "", string2[8] = "";
    s().ClearErrors();
    calls().FileLock();
    calls().FileUnlock();
    calls().FileSort();
    calls().StructureCopy();
    calls().StructureAbort(1);
    calls().AttributeSetNumeric(0, 0, 0, 1148, 1, 0);
    calls().AttributeSetString(0, 0, 0, 1150, "1", 0);
    EXPECT_EQ(calls().Driver(0, "KVX_PG", string1, string2, 0, nullptr, 1000), 0);
    EXPECT_TRUE(s().Errors().empty());
}

// A setting the driver does not keep is named in the trace, and raised as
// 4285 when the program asks the runtime to report unsupported attributes.
TEST_F(PendingEntries, AttributeSettingsFollowTheUnsupportedAttributeRule) {
    constexpr int32_t kReportUnsupported = 14;  // DF_REPORT_UNSUPPORTED_ATTRIBUTES
    s().runtime().SetAttribute(kReportUnsupported, 1);
    s().ClearErrors();
    calls().AttributeSetNumeric(0, 0, 0, 1150, 1, 0);
    calls().AttributeSetString(0, 0, 0, 1150, "1", 0);
    ASSERT_EQ(s().Errors().size(), 2u);
    EXPECT_EQ(s().Errors()[0].number, kNotSupported);
    EXPECT_EQ(s().Errors()[1].number, kNotSupported);
    std::vector<std::string> lines = s().TraceLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("WARNING: Unsupported Attribute (set):DF_DRIVER_DEFAULT_MAP_TO_RECNUM") != std::string::npos;
                           }),
              lines.end());
}

}  // namespace
