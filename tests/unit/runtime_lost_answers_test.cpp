// Which server ends, answering the begin of a statement sent with its
// begin and commit, mean that nothing of it ran: only a termination or an
// idle-session end (never a crash, which can strike after a commit).
#include <gtest/gtest.h>

#include "runtime/lost_answers.h"

namespace {

TEST(LostAnswersRules, OnlyATerminationEndsASessionBeforeItsCommit) {
    EXPECT_TRUE(EndedBeforeCommit("57P01"));
    EXPECT_TRUE(EndedBeforeCommit("57P05"));
    for (const char* state : {"57P02", "57P03", "08006", "40001", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(EndedBeforeCommit(state)) << (state ? state : "null");
}

}  // namespace
