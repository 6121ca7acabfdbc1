// How emptying a table and the record-number reset set the table's
// record-number sequence: what the login may do to it and to the table,
// asked of the server before anything changes, and the statements that set
// it. The record number never goes back under a number that is, or may
// still be, in a row: not under another program's insert (the table is held
// against other programs' writes while the number is read and set), and not
// under rows a rollback brings back (inside a transaction only the owner's
// restart in an emptying, which the rollback undoes, sets it back; the
// emptying holds the table until the commit all the same).
#pragma once
#include <string>

#include "pg/pg_result.h"

class CPgSqlApi;
class CTableDefinition;

struct SequenceSetting {
    std::string sequence;  // as statements write it: quoted, qualified
    std::string oid;       // the server's number for it; empty when there is no such sequence
    bool shared = false;   // another table is seen drawing from it: it never goes back
    bool owner = false;    // the login may alter it: a restart that a rollback undoes
    bool update = false;   // the login may set it (setval, which no rollback undoes)
    bool read = false;     // the login may read where it stands
    bool hold = false;     // the login may lock the table against other programs' writes
    // It hands out numbers ahead (a cache above 1): other programs' sessions
    // may hold numbers it counts as given out, and only a restart makes
    // them drop them; a setval below where it stands could hand them out
    // twice.
    bool cached = false;
};

// Asks which sequence the table's record number draws from, whether
// another table draws from it (traced), and what the login may do. Throws
// CDBMSException when a question failed.
SequenceSetting AskSequenceSetting(CPgSqlApi& api, CTableDefinition& table);

// Why a sequence with a cache is only moved on by a login that does not own
// it.
extern const char* const kCachedAhead;
// The owner's restart at number (at its start when empty), which makes
// every session drop the numbers it holds; it leaves the sequence without
// a cache.
std::string OwnerRestart(const SequenceSetting& setting, const std::string& number);

// Traces that the sequence is left where it stands, and why.
void TraceSequenceLeft(CPgSqlApi& api, const CTableDefinition& table, const SequenceSetting& setting,
                       const std::string& why);

// Whether the login's connection is in a transaction: the driver's, or one
// the program began itself through embedded SQL, which only the server
// knows of.
bool InAnyTransaction(CPgSqlApi& api);

// The statement that sets the sequence back after the table was emptied:
// the owner's restart (without a cache from then on), run in the
// emptying's transaction (which holds the table); else, for a sequence
// without a cache, a setval, run after the emptying's commit with the
// table held in SHARE mode. Empty when it stays where it stands (traced
// why).
std::string EmptyingSequenceStep(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting,
                                 bool inTransaction);

// A statement that sets the sequence to hand out the number after the
// table's highest next (an empty table's: the sequence's start); forward
// only: never lower than it stands.
std::string SetFromTableStatement(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting,
                                  bool forwardOnly);
// A question answering that number.
std::string NextFromTableQuestion(CPgSqlApi& api, CTableDefinition& table, const SequenceSetting& setting);

// Statements run in the program's open transaction under a savepoint: a
// refusal is taken back by it and leaves the program's work whole, and so
// does a savepoint never released (an exception on the way).
class NumberingSavepoint {
public:
    // Throws CDBMSException when the savepoint cannot be set.
    explicit NumberingSavepoint(CPgSqlApi& api);
    ~NumberingSavepoint();
    NumberingSavepoint(const NumberingSavepoint&) = delete;
    NumberingSavepoint& operator=(const NumberingSavepoint&) = delete;

    // Runs text; throws CDBMSException with the server's error, after the
    // savepoint took back what it did.
    PgResultHolder Run(const std::string& text);
    void Release();
    // Ends the savepoint taking back what was done under it, the locks it
    // took included; a setval stays (the server never takes one back).
    void TakeBack();

private:
    CPgSqlApi& api_;
    bool open_ = false;
};
