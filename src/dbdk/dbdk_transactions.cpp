// Transaction entry points: each acts on every logged-in server at once.
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/transactions.h"
#include "runtime/entry_lock.h"
#include "runtime/trace.h"

extern "C" {

// Start, commit and abort each take the entry lock, open a traced frame and write a command line
// before the transactions module begins, commits or rolls back.
void DBDK_TransactionStart(void) {
    EntryLock entry;
    EntryFrame frame("TransactionStart", true);
    CommandTrace("begin_transaction\n");
    BeginTransaction();
}

void DBDK_TransactionCommit(void) {
    EntryLock entry;
    EntryFrame frame("TransactionCommit", true);
    CommandTrace("end_transaction\n");
    CommitTransaction();
}

void DBDK_TransactionAbort(void) {
    EntryLock entry;
    EntryFrame frame("TransactionAbort", true);
    CommandTrace("abort_transaction\n");
    RollBackTransaction();
}

}  // extern "C"

KVX_PGSQL_ALIAS(TransactionStart);
KVX_PGSQL_ALIAS(TransactionCommit);
KVX_PGSQL_ALIAS(TransactionAbort);
