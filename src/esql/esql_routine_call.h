// The call of a stored routine on the object model's routine road. Every
// argument the call takes has a placeholder; an input argument the routine
// has a default for and the program left unset is left out of the call, so
// the server uses the routine's default instead of NULL.
#pragma once
#include "esql/pgxx.h"

#include <map>
#include <string>
#include <vector>

#include "esql/pgxx.h"

struct RoutineArgument {
    std::string name;        // the catalogue's, empty when unnamed
    Oid type = 0;            // of its placeholder; 0 lets the server decide
    bool defaulted = false;  // an input the routine has a default for
    bool variadic = false;   // the VARIADIC array: passed whole
};

class RoutineCall {
public:
    // head: "CALL " or "SELECT * FROM " and the quoted qualified name.
    RoutineCall(std::string head, std::vector<RoutineArgument> arguments)
        : head_(std::move(head)), arguments_(std::move(arguments)) {}

    // The call with every argument, positional.
    std::string FullText() const;
    std::vector<Oid> FullTypes() const;
    // The text of the call that runs with the values the full statement
    // holds now.
    std::string TextFor(pgxx::PreparedStatement& full) const;
    // The statement that runs with those values: the full one, or one
    // without the defaulted arguments left unset (prepared once per shape,
    // sharing the full statement's values). Throws when an unset argument
    // cannot be left out because a later one is set and has no name.
    pgxx::PreparedStatementPtr StatementFor(const pgxx::PreparedStatementPtr& full);

private:
    std::vector<bool> Sent(pgxx::PreparedStatement& full) const;
    // The text and, for each of its placeholders, the full call's index.
    std::string Text(const std::vector<bool>& sent, std::vector<size_t>* used) const;

    std::string head_;
    std::vector<RoutineArgument> arguments_;
    std::map<std::vector<bool>, pgxx::PreparedStatementPtr> shorter_;
};
