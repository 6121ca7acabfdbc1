// Table-model code that reads the login through the database interface,
// run against a fake login: no server is involved in what is tested here.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/dbms.h"
#include "model/driver_field.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "runtime/driver_state.h"
#include "support/neutral_dbms.h"

namespace {

std::vector<std::pair<int, std::string>> g_raised;
void RecordError(int32_t number, const char* text) { g_raised.emplace_back(number, text ? text : ""); }

class ScopedRuntime {
public:
    ScopedRuntime() {
        g_raised.clear();
        globals_.ReportError = RecordError;
        g_LoaderGlobals = &globals_;
    }
    ~ScopedRuntime() { g_LoaderGlobals = nullptr; }

private:
    LoaderGlobals globals_{};
};

// A login whose connection state and reconnection the test decides.
struct ConnectionDbms : NeutralDbms {
    bool lost = false;
    bool reconnects = false;
    int attempts = 0;
    bool IsConnectionLost() override { return lost; }
    bool ReconnectAfterFailover() override {
        ++attempts;
        if (reconnects) lost = false;
        return reconnects;
    }
};

TEST(EnsureLoginConnection, ReconnectsALostConnectionOrRaises4245) {
    ScopedRuntime runtime;
    struct Case {
        bool lost, reconnects;
        bool usable;
        int attempts;
    };
    const Case cases[] = {
        {false, false, true, 0},  // a live connection is not touched
        {true, true, true, 1},    // restored: nothing raised
        {true, false, false, 1},  // stays lost
    };
    for (const Case& c : cases) {
        g_raised.clear();
        ConnectionDbms dbms;
        dbms.lost = c.lost;
        dbms.reconnects = c.reconnects;
        EXPECT_EQ(EnsureLoginConnection(&dbms), c.usable) << c.lost << c.reconnects;
        EXPECT_EQ(dbms.attempts, c.attempts);
        if (c.usable) {
            EXPECT_TRUE(g_raised.empty());
        } else {
            ASSERT_EQ(g_raised.size(), 1u);
            EXPECT_EQ(g_raised[0], (std::pair<int, std::string>{4245, "Connection has been lost"}));
        }
    }
    g_raised.clear();
    EXPECT_TRUE(EnsureLoginConnection(nullptr));  // no login: nothing to test
    EXPECT_TRUE(g_raised.empty());
}

// A login whose server DateStyle the test sets.
struct DateStyleDbms : NeutralDbms {
    int32_t style = 2;
    int32_t GetDateStyle() override { return style; }
};

TEST(ServerDateFormat, EmptyDatesFollowTheServersDateStyle) {
    DateStyleDbms dbms;
    CDriverField field{};
    field.dataType = kDfDate;
    struct Case {
        int32_t style;
        const char* text;
        int32_t empty;
    };
    const Case cases[] = {
        {2, "0001-01-01", 1}, {2, "01-01-0001", 0}, {0, "01-01-0001", 1},
        {0, "0001-01-01", 0}, {1, "01-01-0001", 1}, {2, "2023-01-05", 0},
    };
    for (const Case& c : cases) {
        dbms.style = c.style;
        EXPECT_EQ(ServerDateFormat(&dbms), c.style);
        EXPECT_EQ(IsEmptyFieldValue(&dbms, &field, c.text, 10), c.empty) << c.style << " " << c.text;
    }
    // Without a login the year-first form is the empty one.
    EXPECT_EQ(ServerDateFormat(nullptr), 2);
    EXPECT_EQ(IsEmptyFieldValue(nullptr, &field, "0001-01-01", 10), 1);
}

}  // namespace
