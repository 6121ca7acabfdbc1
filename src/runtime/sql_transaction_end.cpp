/*
 * Classifies a statement as a commit, a rollback or neither from its first words, reading past
 * whitespace and comments the way the server does. That classification is then used to spot a
 * commit that the server answered with a rollback. Word returns one lower-cased, identifier-like
 * word after SkipBlanks, and TransactionEndOf reads at most three of them.
 */
#include "runtime/sql_transaction_end.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Moves text past whitespace and comments. An unclosed comment runs to the
// end, as the server reads it.
void SkipBlanks(const char*& text) {
    for (;;) {
        while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
        if (text[0] == '-' && text[1] == '-') {
            while (*text && *text != '\n') ++text;
        } else if (text[0] == '/' && text[1] == '*') {
            int depth = 0;
            do {
                if (text[0] == '/' && text[1] == '*') {
                    ++depth;
                    text += 2;
                } else if (text[0] == '*' && text[1] == '/') {
                    --depth;
                    text += 2;
                } else {
                    ++text;
                }
            } while (*text && depth > 0);
        } else {
            return;
        }
    }
}

// The statement's next word, lower-cased; text moves past it.
std::string Word(const char*& text) {
    SkipBlanks(text);
    std::string word;
    // Only letters, digits and underscores make up a word. A quoted name or any other character
    // gives an empty word, which matches none of the keywords.
    while (*text && (std::isalnum(static_cast<unsigned char>(*text)) || *text == '_'))
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(*text++)));
    return word;
}

}  // namespace

SqlTransactionEnd TransactionEndOf(const char* statement) {
    if (!statement) return SqlTransactionEnd::kNone;
    const std::string first = Word(statement);
    const bool commit = first == "commit" || first == "end";
    const bool rollback = first == "rollback" || first == "abort";
    if (!commit && !rollback) return SqlTransactionEnd::kNone;
    std::string next = Word(statement);
    // For example, COMMIT PREPARED 'x' and ROLLBACK WORK TO s both answer kNone, while ABORT
    // TRANSACTION answers kRollback and END answers kCommit.
    if (next == "prepared") return SqlTransactionEnd::kNone;
    if (next == "work" || next == "transaction") next = Word(statement);
    if (rollback && next == "to") return SqlTransactionEnd::kNone;
    return commit ? SqlTransactionEnd::kCommit : SqlTransactionEnd::kRollback;
}

const char kCommitRolledBackText[] =
    "Can not commit transaction: a statement in it had failed, and the server rolled the transaction back.";

bool CommitRolledBack(const char* statement, const char* commandTag) {
    return commandTag && std::strcmp(commandTag, "ROLLBACK") == 0 &&
           TransactionEndOf(statement) == SqlTransactionEnd::kCommit;
}
