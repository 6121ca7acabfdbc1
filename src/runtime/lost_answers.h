// A statement whose answer a lost connection took: the server had it whole
// and may have done it, or not. Such a statement is never run again on the
// connection made anew; the program is told that its outcome is unknown.
#pragma once
#include <string>

// what names the work ("the statement \"...\"", "the commit on X"); why is
// the loss in libpq's or the server's words (its first line is kept).
std::string OutcomeUnknownText(const std::string& what, const std::string& why);

// A statement text shortened to name it in such a text.
std::string StatementForText(const char* statement);
