// Which tables draw from a sequence, as far as the catalogue shows: a table
// that owns it (OWNED BY, an identity column), a column default that names
// it (as a relation or by text, also inside an expression or through a
// function), a column of a domain whose default does, a trigger whose
// function does or whose arguments name it, a rule. Not seen: what C or
// internal code draws, names a function builds while it runs, and programs
// that call nextval themselves; a sequence is therefore set back or dropped
// only when the catalogue shows no other table drawing from it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CDBMS;
class CPgSqlApi;

// The texts of the text constants of a stored tree (an expression's stored
// form, as pg_attrdef.adbin), read as the server printed their bytes: a
// FROM item "LATERAL (...) AS alias" with the columns value (the text) and
// at (its place in the tree, from 1). tree is the SQL expression of the
// tree's text; the question binds kTreeConstantPattern as $3.
std::string TreeTextConstants(const std::string& tree, const std::string& alias);
extern const char* const kTreeConstantPattern;
// A text of a name's form as the server reads one (parts of quoted or
// unquoted identifiers, blanks around them, at most three): only such a
// text may be given to parse_ident, which refuses anything else with an
// error.
extern const char* const kNameTextPattern;

// The tables other than table that hold the sequence, each as the server
// writes its name; none when no such sequence exists. sequence and table are
// written as statements write them (quoted, qualified) and travel as values.
// False when the question failed: the login's error record tells why.
bool OtherSequenceHolders(CDBMS* dbms, const std::string& sequence, const std::string& table,
                          std::vector<std::string>* holders);

// The same for the login's own operations; throws CDBMSException when the
// question failed.
std::vector<std::string> OtherSequenceHolders(CPgSqlApi& api, const std::string& sequence, const std::string& table);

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
