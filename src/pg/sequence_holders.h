// Which tables draw from a sequence, as far as the catalogue shows: a table
// that owns it (OWNED BY, an identity column), a column default that names
// it (as a relation or by text, also inside an expression or through a
// function), a column of a domain whose default does, a trigger whose
// function does, a rule. What C or internal code a program declared draws
// cannot be seen: the columns such code fills bound how far a sequence is
// set back. Not seen at all: names a function builds while it runs, and
// programs that call nextval themselves; a sequence is therefore set back
// or dropped only when the catalogue shows no other table drawing from it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CDBMS;
class CPgSqlApi;

// The tables other than table that hold the sequence, each as the server
// writes its name; none when no such sequence exists. sequence and table are
// written as statements write them (quoted, qualified) and travel as values.
// False when the question failed: the login's error record tells why.
bool OtherSequenceHolders(CDBMS* dbms, const std::string& sequence, const std::string& table,
                          std::vector<std::string>* holders);

// The same for the login's own operations; throws CDBMSException when the
// question failed.
std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table);

// A column that code the driver cannot read (a C or internal function a
// program declared, or a function that calls one) may fill with a number
// drawn from any sequence: number when the column holds numbers, else it
// holds text.
struct UnreadDrawer {
    std::string table;  // as the server writes its name
    std::string column;
    bool number = false;
};

// What one question tells of sequence: the tables other than table seen
// drawing from it, and the columns of other tables that unreadable code
// fills. Throws CDBMSException when the question failed.
struct SequenceDrawers {
    std::vector<std::string> others;
    std::vector<UnreadDrawer> unread;
};
SequenceDrawers AskSequenceDrawers(CPgSqlApi& api, const std::string& sequence, const std::string& table);

// The highest whole number the unread columns hold (0 for none), below
// which sequence is never set back. False with *refusal when it cannot be
// known (a text column, or a value beyond a sequence's range). Throws
// CDBMSException when the question failed.
bool UnreadDrawersFloor(CPgSqlApi& api, const std::string& sequence, const std::vector<UnreadDrawer>& unread,
                        int64_t* floor, std::string* refusal);

// Whether table is the only table seen drawing from sequence: only then
// may the driver drop it. Throws CDBMSException when the question failed.
bool SequenceOnlyFor(CPgSqlApi& api, const std::string& sequence, const std::string& table);
// The same through the login: 1 when only table draws from it, 0 when it
// does not, -1 when the question failed (the login's error record tells).
int32_t SequenceOnlyFor(CDBMS* dbms, const std::string& sequence, const std::string& table);

// The statements that keep the sequences another table draws from when
// table, or its column when one is named, is dropped: those it owns go
// with it, so they are set OWNED BY NONE first. An identity's sequence
// cannot be parted from its column: *refusal then names the other table,
// and no statement is given. Throws CDBMSException when the question failed.
std::vector<std::string> KeepSharedSequences(CPgSqlApi& api, const std::string& table, const std::string& column,
                                             std::string* refusal);
// The same through the login: false with the refusal or the failure in its
// error record.
bool KeepSharedSequences(CDBMS* dbms, const std::string& table, const std::string& column,
                         std::vector<std::string>* statements);
