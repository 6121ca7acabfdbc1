// A statement whose answer a lost connection took: the server had it whole
// and may have done it, or not. Such a statement is never run again on the
// connection made anew; the program is told that its outcome is unknown.
#pragma once
#include <string>

// what names the work ("the statement \"...\"", "the commit on X"); why is
// the loss in libpq's or the server's words (its first line is kept).
std::string OutcomeUnknownText(const std::string& what, const std::string& why);

// A transaction the program began with its own SQL statements went with
// its connection while a statement was on its way: the server rolled all of
// it back. why as above.
std::string SqlTransactionLostText(const std::string& why);

// A statement text shortened to name it in such a text.
std::string StatementForText(const char* statement);

// Whether a server error of this SQLSTATE, as a statement's answer on a
// connection that then ended, means that the server ended the session
// before the statement's transaction could commit: a termination
// (pg_terminate_backend, a fast shutdown) or the idle-session timeout. The
// server acts on them only where it checks for interrupts, never between a
// commit and its answer, which it sends before it reads on; a crash
// (57P02) can strike after the commit and is none of them.
bool EndedBeforeCommit(const char* sqlState);
