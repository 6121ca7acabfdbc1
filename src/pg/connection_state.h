// One database connection of a login.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

// An open large-object descriptor and the offset it stands at (-1 when not
// known), so that a read where the last one ended needs no seek first.
struct COpenLob {
    int descriptor = -1;
    int64_t position = -1;
};

// Every state is listed among the process's connections while it lives, so
// that a forked child can let go of what it inherited (connection_calls.h).
struct CConnectionState {
    CConnectionState();
    ~CConnectionState();
    CConnectionState(const CConnectionState&) = delete;
    CConnectionState& operator=(const CConnectionState&) = delete;

    PGconn* connection = nullptr;   // null when closed
    // The process that opened the connection (0: not opened through the
    // driver's calls). Only that process may use, close or log it out: a
    // forked child shares its socket and makes a connection of its own.
    pid_t process = 0;
    int32_t transactionCount = 0;   // 1 while a server transaction is open
    // The driver transaction open now joined the program's own SQL
    // transaction as a savepoint in it: its commit releases the savepoint,
    // its rollback goes back to it, and the program's end decides.
    bool joinedProgramTransaction = false;
    // A COPY ran in the driver's transaction open now: one begun for the
    // copy alone and ended right after it (a copy is refused inside the
    // program's). Cleared when a driver transaction starts.
    bool copyTransaction = false;
    int32_t citextFlag = -1;        // -1 unknown, 0 no citext extension, 1 installed
    std::string citextSchema;       // schema of the citext extension, empty when none
    int32_t standardStrings = -1;   // standard_conforming_strings: -1 unknown, 0 off, 1 on
    uint64_t roundTrips = 0;        // message exchanges with the server on this connection
    // Of them, the questions of the tables' stamps, which a find asks at
    // most once a moment whatever else it does.
    uint64_t stampTrips = 0;
    // Set when a failed statement or a change the driver refused made the
    // server transaction roll back and begin again: why ("a statement in it
    // failed: " and the server's message). The driver transaction has then
    // lost its work and must not commit as if it had not.
    std::string lostTransactionReason;
    // The program's own transaction (begun by its SQL statements, outside
    // any of the driver's) went with a lost connection: the statements of
    // it that follow fail until the program ends it. Kept across the
    // reconnect, which makes the connection again in this same state.
    bool sqlTransactionLost = false;
    // Whether the server transaction open on the connection is the
    // program's own (begun outside any of the driver's), as seen before
    // the driver's last exchange on it: libpq stops telling the
    // transaction once it has found the connection lost, and the program's
    // statements that begin one do not pass the driver's calls.
    bool programTransactionOpen = false;
    bool transactionSeenOpen = false;   // at the last exchange
    // Counts the server transactions seen begun, so that what is known of
    // the transaction open now (a table it has locked) is told from what
    // was known of an earlier one.
    uint64_t transactionsSeen = 0;
    int32_t driverCountSeen = 0;        // transactionCount at the last exchange
    // Open large-object descriptors by object number. A descriptor is valid
    // only on this connection and inside the transaction that opened it.
    std::map<Oid, COpenLob> openLobs;
    // What table definitions are held to (td_file_dbms.cpp): the server's
    // identity, asked once for the connection's database, and the stamps of
    // the tables the program opened by schema and name, each with when it
    // was asked. A stamp serves for a moment; then the next open or call
    // of one of the tables asks again, for all of them that are as old.
    // All are asked anew after the connection was made anew, once a
    // statement met a table whose shape was not the one the driver held
    // (stampsKnown false), or the driver forgot stored definitions since.
    struct TableStamp {
        std::string stamp;  // empty: no such table
        std::chrono::steady_clock::time_point asked;
    };
    bool stampsKnown = false;
    uint64_t stampsForgotten = 0;  // StoredDefinitionsForgotten() when they were asked
    std::string serverIdentity;
    std::map<std::pair<std::string, std::string>, TableStamp> tableStamps;
    // The names of a table's columns by their numbers (by the table's oid),
    // asked where a result showed a column another program changed.
    struct ColumnNames {
        std::vector<std::string> byNumber;  // number - 1; empty for a dropped column
        std::chrono::steady_clock::time_point asked;
    };
    std::map<Oid, ColumnNames> columnNames;
};
