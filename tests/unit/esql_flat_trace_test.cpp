// The flat embedded-SQL functions write their own trace lines (level 0 and
// up), here on a statement of a process with no login: nothing reaches a
// server, and preparing is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/esql.h"
#include "support/runtime_test_support.h"

namespace {

using Lines = std::vector<std::string>;

TEST(ESqlFlatTrace, EachOperationTracesItsLine) {
    runtime_test::TempDir dir;
    // At level 0 every call below still writes its line, as the final comparison of the whole body
    // shows.
    runtime_test::FileTrace trace(dir.File("trace.txt"), 0);
    int32_t id = 0;
    ASSERT_EQ(ESqlOpenCommand(&id), 0);
    // Every line after the opening one carries the statement id, so the expected lines are built
    // from its text.
    const std::string n = std::to_string(id);
    EXPECT_EQ(ESqlSetStatement(id, "select "), 0);
    EXPECT_EQ(ESqlAppendStatement(id, "$1"), 0);
    EXPECT_EQ(ESqlSetServer(id, "srv"), 0);
    EXPECT_EQ(ESqlSetDatabase(id, ""), 0);
    // Parameter 2 is traced as 1 and the read of parameter 1 as 0: the traced number is one below
    // the one passed, and the read returns nothing between the brackets.
    EXPECT_EQ(ESqlSetParameter(id, 2, "two"), 0);
    const char* text = nullptr;
    EXPECT_EQ(ESqlGetParameter(id, 1, &text), 0);
    // Index 0 is refused with 6, and only the result line is traced, with its message empty after
    // the dash.
    EXPECT_EQ(ESqlSetParameter(id, 0, "x"), 6);
    EXPECT_EQ(ESqlExecuteStatement(id, 3), 2);
    // Preparing traces its own line before the result 9, so this one call writes two lines.
    EXPECT_EQ(ESqlPrepareStatement(id, 1), 9);
    EXPECT_EQ(ESqlGetNextResultSet(id), 14);
    EXPECT_EQ(ESqlCloseStatement(id), 0);

    EXPECT_EQ(trace.Body(), (Lines{
                                "ESQL Statement opened, assigned ID: " + n + ", server: , database: ",
                                "ESQL " + n + " statement set to: select ",
                                "ESQL " + n + " append to statement: $1",
                                "ESQL " + n + " set server to: srv",
                                "ESQL " + n + " set database to: ",
                                "ESQL " + n + " set parameter 1 data: [two]",
                                "ESQL " + n + " get parameter 0: []",
                                "ESQL " + n + " setting last result to: 6 - ",
                                "ESQL " + n + " setting last result to: 2 - Cannot execute, statement not prepared.",
                                "ESQL " + n + " preparing statement.",
                                "ESQL " + n + " setting last result to: 9 - Not logged in",
                                "ESQL " + n + " setting last result to: 14 - Not valid for this driver.",
                                "ESQL " + n + " closed.",
                            }));
}

}  // namespace
