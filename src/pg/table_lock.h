// Table locks that other programs' work does not queue behind for long:
// taken in tries (CDBMS::LockTablesInTries) before the statements that need
// them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/dbms.h"

class CPgSqlApi;

// A table lock: the table (as the server reads its name), the mode
// ("ACCESS EXCLUSIVE", "SHARE ROW EXCLUSIVE", ...), and the tables its
// foreign keys link it to that the lock takes too, where the login may lock
// them (kLockReferencingTables, kLockReferencedTables), in the same mode:
// where columns are named, only those linked by keys over one of them (a
// name the table has no column of links them all).
enum LinkedTables : int32_t { kLockReferencingTables = 1, kLockReferencedTables = 2 };
struct TableLockRequest {
    std::string table;
    const char* mode;
    int32_t linked;
    std::vector<std::string> columns = {};
};

// The locks taken in the open transaction in tries, so that what other
// programs ask of the tables while a lock waits (a read behind a waiting
// ACCESS EXCLUSIVE, say) is held up no longer than one try rather than
// queueing behind it until the lock is given. Requests come strongest
// first. The tries are given up once the server's limit on lock waits
// (lock_timeout, statement_timeout) has passed, or the driver's bound when
// it sets none or a longer one, and at once where waiting would close a
// circle with another program's transaction (one that holds such a table
// and waits for this transaction). kLocked: held until the transaction
// ends. kGaveUp: nothing is held, the transaction is whole, and the error
// record says which lock was not given and why (*waitedMs: how long it was
// asked for). kFailed: the error recorded.
CDBMS::TableLock LockTablesInTries(CPgSqlApi& api, const std::vector<TableLockRequest>& requests, int64_t* waitedMs);

// The table held in mode in the open transaction, its lock taken in tries.
// Throws CDBMSException with the refusal (which lock, why) or the failure.
void HoldTable(CPgSqlApi& api, const std::string& table, const char* mode);

// Runs text (one or more statements) with the table held in mode: inside
// the program's transaction in it, the lock then held to its end; outside
// one, in a transaction of its own begun and committed here, so that the
// lock is taken in tries before text asks for anything. False: the error
// recorded; a lock not given leaves everything as it was (*locked, when
// asked, tells whether the lock was given).
bool RunHoldingTable(CPgSqlApi& api, const std::string& table, const char* mode, const std::string& text,
                     bool* locked = nullptr);
