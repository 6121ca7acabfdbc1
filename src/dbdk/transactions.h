// The driver transaction: begin, commit and abort on every logged-in server,
// newest login first. Errors go to the runtime. Nothing happens while the
// scripting mode is on.
#pragma once

struct CDriverFile;
struct CServerLogin;

void BeginTransaction();
void CommitTransaction();
void RollBackTransaction();

// A change of file's record (a save or a delete) failed inside the driver
// transaction (why: the failure's text): the transaction has lost its work,
// as after a statement the server refused, which aborts the server's
// transaction. The commit then keeps nothing and says why. Outside a
// transaction nothing happens.
void FailTransactionOfRefusedChange(CDriverFile* file, const char* why);

// A file opened lazily was first used (its table read) while its login's
// transaction is open: it takes part from here as the files open at the
// begin do, its finds locking and its record buffer kept as it is now, so
// that an abort puts it back so.
void JoinTransactionAtFirstUse(CDriverFile* file);

// A logout (or the de-initialisation, deinitializing) ends login, whose
// connection ends its server transaction: work of the program's open
// transaction is rolled back. Kept for the process, past a
// de-initialisation, until the program's next begin, commit or abort: the
// commit then keeps nothing on the other logins and says so, rather than
// answer done for work the server no longer holds.
void NoteTransactionEndedByLogout(const CServerLogin* login, bool deinitializing);
