// Every exchange with the server goes through these calls, so that the
// number of round trips a DataFlex operation costs can be counted: per
// connection (CConnectionState::roundTrips) and for the whole process.
#pragma once
#include <cstdint>
#include <string>

#include <libpq-fe.h>

#include "pg/connection_state.h"

// Round trips of every connection of the process since it started.
uint64_t PgRoundTripTotal();

// Counts one exchange on the state's connection (for libpq calls that have
// no wrapper below, such as the large-object and COPY functions).
void CountRoundTrip(CConnectionState& state);

// Opens the state's connection from a connection text. The text is never
// traced: it holds the password.
PGconn* PgConnect(CConnectionState& state, const char* connectionText);
// Connects the state's connection anew (the old one closed first).
void PgReset(CConnectionState& state);
// Closes the state's connection; the state keeps none.
void PgFinish(CConnectionState& state);

// A forked child inherits its parent's connections: their sockets are the
// parent's sessions, shared. A statement, the Terminate message of a close,
// or a reset sent on one would run in, end or hang the parent's session, so
// the child lets go of them at once: each socket is swapped in the child
// for one whose other end is closed, which libpq finds ended at its next use
// (the lost-connection road then connects anew, in the child's own name),
// and to which a close sends its Terminate harmlessly. The parent's socket is
// left alone. The calls of this file let go of them too, for a child made
// without the fork handlers (a raw clone).
// Whether the state's connection was opened by another process.
bool PgOpenedElsewhere(const CConnectionState& state);
// Lets go of the state's connection when another process opened it.
void PgLetGoIfInherited(CConnectionState& state);
PGresult* PgExec(CConnectionState& state, const char* statement);
PGresult* PgPrepare(CConnectionState& state, const char* name, const char* statement, int parameterCount,
                    const Oid* parameterTypes);
PGresult* PgExecPrepared(CConnectionState& state, const char* name, int parameterCount,
                         const char* const* values, const int* lengths, const int* formats, int resultFormat);
PGresult* PgExecParams(CConnectionState& state, const char* statement, int parameterCount,
                       const Oid* parameterTypes, const char* const* values, const int* lengths,
                       const int* formats, int resultFormat);
// Sends begin, statement and end (none with parameters) at once in
// pipeline mode, one round trip, and hands back their results in that order;
// after a failed one the server skipped the rest (PGRES_PIPELINE_ABORTED).
// A result the connection did not give is null. The connection leaves
// pipeline mode on every way out, or is left lost (CONNECTION_BAD) for the
// caller to make again: a connection that cannot leave it serves nothing.
void PgExecBetween(CConnectionState& state, const char* begin, const char* statement, const char* end,
                   PGresult* results[3]);
// PgExecBetween with the prepared statement name run in the middle, its
// parameters as PgExecPrepared's.
void PgExecPreparedBetween(CConnectionState& state, const char* begin, const char* name, int parameterCount,
                           const char* const* values, const int* lengths, const int* formats, const char* end,
                           PGresult* results[3]);
// Sends "select txid_current_if_assigned()", a flush and the statement (no
// parameters) at once in pipeline mode, one round trip, inside the open
// transaction: the transaction's id leaves the server before the statement
// runs, so that a connection lost with the statement's answer can still
// learn what became of it. Results as PgExecBetween's: [0] the id's, [1] the
// statement's.
void PgExecTakingId(CConnectionState& state, const char* statement, PGresult* results[2]);
// Whether the connection is known lost before anything is sent on it:
// broken already, or ended by the server while it was idle (the FATAL of a
// terminated backend and the end of the connection wait on the socket). It
// reads only what has arrived, without waiting: no round trip. A statement
// sent after a true answer has surely not run; reason (when given) takes
// the server's words and libpq's. False for a connection busy with results.
bool PgLostWhileIdle(PGconn* connection, std::string* reason = nullptr);
// Notes on the state whose connection this is which transaction is open on
// it (CConnectionState::programTransactionOpen), while libpq still tells it:
// called before every exchange and before the end of an idle connection is
// read.
void PgNoteTransaction(CConnectionState& state);
void PgNoteTransactionOf(PGconn* connection);
PGresult* PgDescribePrepared(CConnectionState& state, const char* name);
int PgSetClientEncoding(CConnectionState& state, const char* encoding);
