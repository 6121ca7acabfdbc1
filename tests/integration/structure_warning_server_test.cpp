// The restructure warning of DBDK_StructureStart, in this process so that
// the test answers the box: shown once per process, Cancel refuses the edit,
// never shown in service mode.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "platform/message_box.h"
#include "runtime/command_values.h"
#include "runtime/settings.h"
#include "support/host_driver_fixture.h"
#include "support/scripted_dialogs.h"

namespace {

// Fixture that logs the driver in, records message boxes and forces service mode off with the
// once-per-process warning flag cleared, then restores both in TearDown so later tests start from
// the same state.
class StructureWarning : public kvx_test::HostDriverSchemaTest {
protected:
    StructureWarning() : HostDriverSchemaTest("kvx_r1w_", "kvx_r1w_s_") {}
    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        boxes_ = kvx_test::RecordedBoxes::Install();
        // Saved here so TearDown can put back the service mode the process had before the test.
        savedServiceMode_ = g_ConfigSettings.ServiceMode;
        g_ConfigSettings.ServiceMode = false;
        // Cleared so the first Start in each test asks again instead of inheriting a prior answer.
        RestructureWarningShown = 0;
    }
    void TearDown() override {
        SetMessageBoxes(nullptr);
        g_ConfigSettings.ServiceMode = savedServiceMode_;
        RestructureWarningShown = 0;
        HostDriverSchemaTest::TearDown();
    }
    // The handle is passed by address to DBDK_StructureStart, and the returned error code is 0
    // when the start succeeded.
    uint16_t Start(int32_t handle) {
        runtime_.ClearError();
        DBDK_StructureStart(&handle, "KVX_PG");
        return runtime_.LastError();
    }

    kvx_test::RecordedBoxes* boxes_ = nullptr;
    bool savedServiceMode_ = false;
};

TEST_F(StructureWarning, ShownOnceCancelRefusesNeverInServiceMode) {
    // The recorded box answers Cancel here, so the start fails with 4110 and no file data is
    // attached to the handle.
    EXPECT_EQ(Start(-4), 4110);  // Cancel
    EXPECT_EQ(runtime_.FileData(-4), nullptr);
    ASSERT_EQ(boxes_->warnings.size(), 1u);
    EXPECT_EQ(boxes_->warnings[0],
              "Warning: Restructuring will modify your existing table permanently.\nIt is recommended that you back up "
              "your data before restructuring.\nDo you wish to continue?");

    boxes_->okCancelAnswer = MessageBoxAnswer::Ok;
    EXPECT_EQ(Start(-4), 0);
    EXPECT_NE(runtime_.FileData(-4), nullptr);
    DBDK_StructureAbort(-4);
    // The flag set after the Ok answer suppresses the box, so the count stays at 2.
    EXPECT_EQ(Start(-4), 0);  // not asked again in this process
    DBDK_StructureAbort(-4);
    EXPECT_EQ(boxes_->warnings.size(), 2u);

    // With the flag cleared, only service mode can skip the box, and Cancel would otherwise refuse
    // the start.
    RestructureWarningShown = 0;
    g_ConfigSettings.ServiceMode = true;
    boxes_->okCancelAnswer = MessageBoxAnswer::Cancel;
    EXPECT_EQ(Start(-4), 0);
    DBDK_StructureAbort(-4);
    EXPECT_EQ(boxes_->warnings.size(), 2u);
    EXPECT_EQ(runtime_.FileData(-4), nullptr);
}

}  // namespace
