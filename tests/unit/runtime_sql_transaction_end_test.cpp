// How a statement's first words are read for the end of the open
// transaction: past comments and whitespace, in any case.
#include <gtest/gtest.h>

#include "runtime/sql_transaction_end.h"

namespace {

// Each case pairs a statement with its expected end: "abort" and "end" count as rollback and
// commit, savepoint or prepared forms give kNone, and a longer word such as "rollbacks" does not
// match.
TEST(SqlTransactionEnd, FirstWordsAreReadAsTheServerReadsThem) {
    using End = SqlTransactionEnd;
    const struct Case {
        const char* text;
        End end;
    } cases[] = {
        {"rollback", End::kRollback},
        {"  ABORT work;", End::kRollback},
        {"/* end */ rollback", End::kRollback},
        {"-- note\nrollback", End::kRollback},
        {"/* a /* nested */ still */\t-- x\r\n Rollback Transaction", End::kRollback},
        {"rollback and chain", End::kRollback},
        {"commit", End::kCommit},
        {"End", End::kCommit},
        {"/**/COMMIT;", End::kCommit},
        {"rollback to savepoint a", End::kNone},
        {"rollback work to a", End::kNone},
        {"commit prepared 'x'", End::kNone},
        {"rollback prepared 'x'", End::kNone},
        {"/* rollback */ select 1", End::kNone},
        {"-- rollback", End::kNone},
        {"/* unclosed rollback", End::kNone},
        {"rollbacks", End::kNone},
        {"committed", End::kNone},
        {"", End::kNone},
        {nullptr, End::kNone},
    };
    // The streamed text names the failing case, with "<null>" in place of a null pointer, which
    // cannot be streamed.
    for (const Case& c : cases) EXPECT_EQ(TransactionEndOf(c.text), c.end) << (c.text ? c.text : "<null>");
}

// True only when the statement reads as a commit and the answer is "ROLLBACK"; a "COMMIT" answer,
// a rollback statement or a null answer give false.
TEST(SqlTransactionEnd, OnlyACommitAnsweredRollbackWasRolledBack) {
    EXPECT_TRUE(CommitRolledBack("commit", "ROLLBACK"));
    EXPECT_TRUE(CommitRolledBack("/* x */ end", "ROLLBACK"));
    EXPECT_FALSE(CommitRolledBack("commit", "COMMIT"));
    EXPECT_FALSE(CommitRolledBack("rollback", "ROLLBACK"));
    EXPECT_FALSE(CommitRolledBack("commit", nullptr));
}

}  // namespace
