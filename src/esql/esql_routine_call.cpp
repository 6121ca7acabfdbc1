/*
 * Builds the text and statements of a routine call so defaulted arguments the program left
 * unassigned are left out. Sent reads the full statement's values to choose the arguments that go,
 * Text writes the call for that choice, and StatementFor prepares one shorter statement per choice
 * and caches it. The shorter statement shares the full one's value objects, so values the program
 * sets on the full statement are what it sends.
 */
#include "esql/esql_routine_call.h"

#include <stdexcept>

#include "esql/pgxx_value.h"
#include "runtime/sql_text.h"

std::string RoutineCall::FullText() const { return Text(std::vector<bool>(arguments_.size(), true), nullptr); }

std::vector<Oid> RoutineCall::FullTypes() const {
    std::vector<Oid> types;
    for (const RoutineArgument& argument : arguments_) types.push_back(argument.type);
    return types;
}

std::vector<bool> RoutineCall::Sent(pgxx::PreparedStatement& full) const {
    const std::vector<pgxx::ValuePtr>& values = full.Parameters();
    std::vector<bool> sent(arguments_.size(), true);
    for (size_t i = 0; i < arguments_.size() && i < values.size(); ++i)
        sent[i] = !arguments_[i].defaulted || (values[i] && values[i]->IsAssigned());
    return sent;
}

std::string RoutineCall::Text(const std::vector<bool>& sent, std::vector<size_t>* used) const {
    size_t end = sent.size();
    while (end > 0 && !sent[end - 1]) --end;
    std::string text = head_ + "(";
    bool skipped = false;
    size_t placeholder = 0;
    for (size_t i = 0; i < end; ++i) {
        if (!sent[i]) {
            skipped = true;
            continue;
        }
        const RoutineArgument& argument = arguments_[i];
        // Past a left-out argument positions no longer line up: the rest go
        // by name.
        if (skipped && argument.name.empty())
            throw std::runtime_error("Argument " + std::to_string(i + 1) +
                                     " is set but has no name, so the arguments before it that were left for "
                                     "their defaults cannot be left out: set them as well");
        if (placeholder > 0) text += ", ";
        if (argument.variadic) text += "VARIADIC ";
        // Sent {1,0,1} with the third named c gives "head($1, c => $2)".
        if (skipped) text += QuoteSqlIdentifier(argument.name) + " => ";
        text += "$" + std::to_string(++placeholder);
        if (used) used->push_back(i);
    }
    return text + ")";
}

std::string RoutineCall::TextFor(pgxx::PreparedStatement& full) const { return Text(Sent(full), nullptr); }

pgxx::PreparedStatementPtr RoutineCall::StatementFor(const pgxx::PreparedStatementPtr& full) {
    const std::vector<bool> sent = Sent(*full);
    bool all = true;
    for (bool s : sent) all = all && s;
    // Nothing left out: the full statement runs as it is.
    if (all) return full;
    // The cache key is the sent pattern, so each shape is prepared only once per RoutineCall.
    auto found = shorter_.find(sent);
    if (found != shorter_.end()) return found->second;
    std::vector<size_t> used;
    std::string text = Text(sent, &used);
    std::vector<Oid> types;
    for (size_t i : used) types.push_back(arguments_[i].type);
    pgxx::PreparedStatementPtr statement =
        pgxx::PreparedStatement::Prepare(full->GetConnection(), std::move(text), std::move(types));
    // The program sets the full statement's values: this one sends them.
    std::vector<pgxx::ValuePtr>& values = statement->Parameters();
    // Placeholder j takes the full call's argument used[j]: for {1,0,1}, $2 shares the third
    // value.
    for (size_t j = 0; j < values.size() && j < used.size(); ++j) values[j] = full->Parameters()[used[j]];
    shorter_.emplace(sent, statement);
    return statement;
}
