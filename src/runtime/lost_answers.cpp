/*
 * Builds the texts shown when a statement, commit or transaction is lost along with its
 * connection, and picks out the server error states that mean the session ended before commit.
 * Each text quotes only the first line of the given reason, trimmed by Reason.
 */
#include "runtime/lost_answers.h"

#include <cstring>

namespace {

constexpr size_t kLongestStatementNamed = 160;

// The first line of a loss's words, without its end.
std::string Reason(const std::string& why) {
    // Without a newline, find gives npos and the whole text is kept. Trailing blanks, dots and
    // carriage returns are then dropped, so "gone.\r" before the newline gives "gone".
    std::string reason = why.substr(0, why.find('\n'));
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.' || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

}  // namespace

std::string OutcomeUnknownText(const std::string& what, const std::string& why) {
    const std::string reason = Reason(why);
    std::string text = "Outcome unknown: the connection to the server was lost after " + what +
                       " was sent and before its answer came";
    if (!reason.empty()) text += " (" + reason + ")";
    return text + "; the server may have done it. Check on the server whether it was done before doing it again.";
}

std::string SqlTransactionLostText(const std::string& why) {
    const std::string reason = Reason(why);
    return "The connection to the server was lost inside the open transaction" +
           (reason.empty() ? std::string() : " (" + reason + ")") + ", and the server rolled the transaction back.";
}

std::string StatementForText(const char* statement) {
    std::string text = statement ? statement : "";
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    // A 200-character statement keeps its first 160 characters plus "...".
    if (text.size() > kLongestStatementNamed) text = text.substr(0, kLongestStatementNamed) + "...";
    return "the statement \"" + text + "\"";
}

bool EndedBeforeCommit(const char* sqlState) {
    return sqlState && (std::strcmp(sqlState, "57P01") == 0 || std::strcmp(sqlState, "57P05") == 0);
}
