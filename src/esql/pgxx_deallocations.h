// Server statements that could not be freed when their owner let go: the
// transaction of their session had failed, and the server refuses every
// statement until it ends. They are freed at a later use of that session,
// once no failed transaction is open on it.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <string>

namespace pgxx {

// Keeps the statement of the session (the connection with its backend) to
// be freed later.
void DeferDeallocation(PGconn* connection, int backendPid, std::string name);
// Frees the kept statements of the connection's session when no failed
// transaction is open on it (inside a transaction, those the server still
// holds, as it says); those of a session the connection no longer holds are
// dropped (the server freed them with it). Costs nothing when none is kept.
void DeallocateDeferred(PGconn* connection);
// Keeps a name no longer: a statement of that name is being prepared anew.
void ForgetDeferred(PGconn* connection, const std::string& name);
// Whether the connection's session still holds the statement of that name,
// prepared when the connection had seen *seen DEALLOCATEs of one statement
// by the program: after a later one the server is asked (one round trip),
// and *seen brought up to date while it holds it. Taken as held where it
// cannot be asked (a failed transaction refuses the question, as it would
// the statement): asked again at a later use.
bool HeldAfterDeallocations(PGconn* connection, const std::string& name, uint64_t* seen);

}  // namespace pgxx
