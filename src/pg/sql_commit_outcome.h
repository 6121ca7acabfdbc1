// The commit of a transaction the program began with its own SQL
// statements, sent as one of them: the transaction's id is asked before it
// goes, so that an answer the lost connection takes is learned from the
// server instead of being guessed.
#pragma once
#include <string>

class CPgSqlApi;

struct SqlCommitAhead {
    bool commit = false;  // the statement commits the program's transaction
    std::string id;       // its id; "null": it wrote nothing; empty: not learned
};

// Asks the id when statement commits the program's open transaction on the
// current connection (sqlTransaction: one is open). False when the
// connection was lost on the way: the commit never left, and the error
// says that the server rolled the transaction back.
bool AskIdAheadOfSqlCommit(CPgSqlApi& api, const char* statement, bool sqlTransaction, SqlCommitAhead* ahead);

// After the connection was lost while that commit was on its way (why, in
// the server's or libpq's words): the connection is made again and the
// server asked. True when it committed; else the error says it rolled the
// transaction back, or that the outcome is unknown.
bool LearnLostSqlCommit(CPgSqlApi& api, const SqlCommitAhead& ahead, const char* statement, const std::string& why);
