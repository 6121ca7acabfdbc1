// The one rule of both embedded-SQL roads (the flat functions and the
// objects) for a connection found lost before anything is sent.
#pragma once
#include <functional>
#include <string>

class CDBMS;
typedef struct pg_conn PGconn;  // the connection pgxx.h holds

// Before the statement is sent: a connection found lost (broken already, by
// an earlier call or a reconnect the server refused, or ended by the server
// while idle) is made again through its login, as the record roads do. A
// transaction open on it went with it and is told lost: the driver's (the
// login's reconnect says so), or one the program's own statements began
// (seen open before the end was read), whose every later statement fails
// until the program ends it (CDBMS::SqlTransactionLostFails). False with
// why.
bool MadeLiveAgain(CDBMS* api, PGconn* connection, const char* statement, std::string* why);
// The connection holds a transaction the program's own statements began,
// none of the driver's.
bool InOwnTransaction(CDBMS* api, PGconn* connection);
// Runs send, which sends what needs no answer on connection (a statement's
// DEALLOCATE): a connection lost on its way inside the program's own
// transaction took that transaction with it, which is noted lost, never
// left for the next statement to split on a connection made again.
void SendAnswerless(CDBMS* api, PGconn* connection, const std::function<void()>& send);
