// The entry-point frame's trace mechanics and its connection test.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/entry_frame.h"
#include "kvx/loader_globals.h"
#include "runtime/driver_state.h"
#include "runtime/trace.h"
#include "support/test_env.h"

namespace {

// The separator line: 89 dashes between two bars.
const std::string kSeparator = "|" + std::string(89, '-') + "|";

class FrameTrace : public ::testing::Test {
protected:
    // Each test writes its own file, named after the test. The trace lock is held while the sink
    // and switches change, and SeparatorWritten is reset so the test's first frame writes a
    // separator.
    void Open(int level) {
        path_ = ::testing::TempDir() + "frame_trace_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        std::remove(path_.c_str());  // left by an earlier run: the sink writes no header to know it by
        g_Tracer.m_MainSink = MakeTraceSink(path_.c_str());
        ASSERT_NE(g_Tracer.m_MainSink, nullptr);
        g_Tracer.m_On = true;
        g_Tracer.m_Level = level;
        SeparatorWritten = false;
    }
    // The sink is flushed so the file holds every line before it is read back.
    std::vector<std::string> Lines() {
        g_Tracer.m_MainSink->Flush();
        return kvx_test::TraceLinesWithoutStamps(path_);
    }
    void TearDown() override { g_Tracer.Close(); }
    std::string path_;
};

// At level 3 every frame writes its own separator, then Begin and End.
TEST_F(FrameTrace, Level3SeparatorBeginEndPerCall) {
    Open(3);
    { EntryFrame frame("RecordSave", true); }
    { EntryFrame frame("RecordSave", true); }
    EXPECT_EQ(Lines(), (std::vector<std::string>{kSeparator, "RecordSave - Begin", "RecordSave - End",
                                                 kSeparator, "RecordSave - Begin", "RecordSave - End"}));
}

// At level 1 frames write no Begin or End; consecutive silent frames share one separator, and a
// new one comes only after some other line was written.
TEST_F(FrameTrace, Level1SharesOneSeparatorBetweenSilentCalls) {
    Open(1);
    { EntryFrame frame("RecordSave", true); }
    { EntryFrame frame("RecordSave", true); }
    TraceLine(1, "a line", "");
    { EntryFrame frame("RecordSave", true); }
    EXPECT_EQ(Lines(), (std::vector<std::string>{kSeparator, "a line", kSeparator}));
}

TEST_F(FrameTrace, FindWritesTheSeparatorAgainAfterItsEnd) {
    Open(3);
    {
        EntryFrame frame("RecordFind", true);
        frame.SeparatorAfterEnd();
    }
    { EntryFrame frame("RecordFind", true); }
    EXPECT_EQ(Lines(), (std::vector<std::string>{kSeparator, "RecordFind - Begin", "RecordFind - End",
                                                 kSeparator, "RecordFind - Begin", "RecordFind - End"}));
}

// With no command sink CommandTrace must return before reading its arguments; reaching SUCCEED
// shows the bad pointer was not touched.
TEST(CommandTraceLine, NothingIsFormattedWithoutASink) {
    ASSERT_EQ(g_Tracer.m_CommandSink, nullptr);
    // A pointer that cannot be read: formatting it would crash.
    CommandTrace("vfind %s\n", reinterpret_cast<const char*>(8));
    SUCCEED();
}

}  // namespace
