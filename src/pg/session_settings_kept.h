// The session settings the driver set up on a connection, kept through what
// the program's own SQL statements do to the session. Every result made on
// a watched connection passes a libpq event procedure, those of the
// program's statements (which reach libpq past the driver's calls) too: the
// command tags that may have changed the session are noted with the
// connection, and the reported DateStyle tells the rest.
#pragma once
#include <cstdint>
#include <string>

#include <libpq-fe.h>

class CPgSqlApi;

// What statements on a connection did to the session: a SET or RESET may
// have changed a setting the server does not report (extra_float_digits,
// bytea_output); DISCARD ALL or DEALLOCATE ALL dropped every prepared
// statement; a DEALLOCATE of one statement (its tag does not name it) may
// have dropped one of the driver's; the driver's settings were last sent
// inside a transaction, whose rollback takes them back.
struct CSessionNotes {
    bool settingsTouched = false;
    bool statementsDiscarded = false;
    bool statementDeallocated = false;
    bool restoredInTransaction = false;
    bool cursorsClosed = false;  // DISCARD ALL or CLOSE ALL closed every cursor
    // The driver (or the embedded SQL) is letting go of statements of its
    // own: those DEALLOCATEs are not the program's (COwnDeallocations).
    bool ownDeallocations = false;
    // How many DISCARD ALL or DEALLOCATE ALL the connection has seen (kept
    // through ClearSessionNotes): a statement prepared before the last one
    // is gone from the server.
    uint64_t statementDrops = 0;
    // How many DEALLOCATEs of one statement the program sent (kept through
    // ClearSessionNotes): a statement prepared before the last one may be
    // gone, which only the server can tell.
    uint64_t singleDrops = 0;
};

// Watches a new connection (libpq keeps the watch across PQreset).
void WatchSessionCommands(PGconn* connection);
// The connection's notes; none for one not watched.
CSessionNotes* SessionNotesOf(PGconn* connection);
// Forgets the notes, once the driver's settings were sent on a new session.
void ClearSessionNotes(PGconn* connection);
// The connection's count of statements that dropped every prepared
// statement (0 for one not watched): the embedded-SQL statements compare it
// with the one they were prepared at.
uint64_t StatementDropsOf(PGconn* connection);
// The connection's count of DEALLOCATEs of one statement the program sent
// (0 for one not watched).
uint64_t SingleDropsOf(PGconn* connection);

// While it lives, the DEALLOCATEs answered on the connection are the
// caller's own, letting go of statements it prepared: they are not noted as
// the program's. The connection outlives it (it is made around a plain
// exchange, never around a reconnection).
class COwnDeallocations {
public:
    explicit COwnDeallocations(PGconn* connection);
    ~COwnDeallocations();
    COwnDeallocations(const COwnDeallocations&) = delete;
    COwnDeallocations& operator=(const COwnDeallocations&) = delete;

private:
    CSessionNotes* notes_;
    bool before_ = false;
};

// DateStyle, bytea and float output as the driver sets them, in one text.
std::string DriverSessionSettings(int32_t serverVersion);

// Before record work on the login's current connection: where a statement
// of the program changed the session (the reported DateStyle is not the
// driver's, or the notes say so) the driver's settings are sent again and
// the prepared statements the server dropped forgotten (after the
// program's DEALLOCATE of one statement the server is asked once which it
// still holds). The ordinary road reads the reported setting and the notes
// only: no round trip. False with
// the error recorded when the settings could not be sent again.
bool KeepSessionSettings(CPgSqlApi& api);
