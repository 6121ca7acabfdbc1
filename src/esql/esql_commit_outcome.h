// The commit of a transaction the program began with its own embedded SQL,
// sent as one of its statements on either road (a flat statement, an object
// command): the transaction's id is asked before the commit leaves, so that
// an answer the lost connection takes is learned from the server instead of
// being guessed.
#pragma once
#include <string>

class CDBMS;
typedef struct pg_conn PGconn;  // the connection pgxx.h holds

class OwnSqlCommit {
public:
    // Asks the id when statement commits the program's transaction open on
    // connection (none of the driver's); otherwise it sends nothing.
    OwnSqlCommit(CDBMS* api, PGconn* connection, const char* statement);

    bool IsCommit() const { return commit_; }
    // The question itself lost the connection: the commit never left, and
    // the server rolled the transaction back, which ends it; *failure says so.
    bool LostAhead(std::string* failure) const;
    // After the connection was lost while the commit was on its way (why,
    // in the server's or libpq's words), once the road made it again: empty
    // when the server committed, else the failure to tell (rolled back, or
    // the outcome unknown when the server could not say).
    std::string Learn(const std::string& why) const;

private:
    CDBMS* api_;
    const char* statement_;
    bool commit_ = false;
    std::string id_;    // "null": the transaction wrote nothing; empty: not asked
    std::string lost_;  // the question lost the connection: why, in the failure's words
};
