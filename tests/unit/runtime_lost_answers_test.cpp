// Which server ends and which statements let a statement whose session the
// server ended run again: only a termination or an idle-session end (never
// a crash, which can strike after a commit), and only a statement surely
// of one transaction.
#include <gtest/gtest.h>

#include "runtime/lost_answers.h"

namespace {

TEST(LostAnswersRules, OnlyATerminationEndsASessionBeforeItsCommit) {
    EXPECT_TRUE(EndedBeforeCommit("57P01"));
    EXPECT_TRUE(EndedBeforeCommit("57P05"));
    for (const char* state : {"57P02", "57P03", "08006", "40001", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(EndedBeforeCommit(state)) << (state ? state : "null");
}

TEST(LostAnswersRules, OnlyStatementsOfOneTransactionRunAgain) {
    const struct {
        const char* text;
        bool one;
    } cases[] = {
        {"insert into t values ($1) RETURNING id", true},
        {"  UPDATE t set a = 1;", true},
        {"delete from t where id = $1", true},
        {"truncate table t", true},
        {"with x as (delete from t returning *) select count(*) from x", true},
        {"select f()", true},
        {"call p()", false},
        {"do 'begin commit; end'", false},
        {"vacuum t", false},
        {"create index concurrently i on t (a)", false},
        {"select 1; commit; insert into t values (1)", false},
        {"insert into t values ('a;b')", false},
        {"-- a note\ninsert into t values (1)", false},
        {"inserting", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunsInOneTransaction(c.text), c.one) << '"' << (c.text ? c.text : "null") << '"';
}

}  // namespace
