// What a statement does to the open transaction, read from its first words
// as the server reads them.
#pragma once

enum class SqlTransactionEnd { kNone, kCommit, kRollback };

// kCommit for COMMIT or END, kRollback for ROLLBACK or ABORT (in any case,
// past whitespace and comments: "--" to the end of the line and nested
// slash-star ones); kNone for anything else, a rollback to a savepoint and
// the end of a prepared transaction (neither ends the open one).
SqlTransactionEnd TransactionEndOf(const char* statement);

// The failure of a commit the server answered with ROLLBACK.
extern const char kCommitRolledBackText[];

// Whether commandTag, the server's answer to statement, says that the
// statement was a commit the server made a rollback of (the transaction
// had failed): the server tells no error there.
bool CommitRolledBack(const char* statement, const char* commandTag);
