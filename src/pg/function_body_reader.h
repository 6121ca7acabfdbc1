// A function's body read as the server's scanner reads SQL text (what a
// language sql or plpgsql body is): comments, nested ones too, string
// literals of every form (standard, E'' with backslash escapes,
// dollar-quoted, continued over a line break), quoted identifiers. Only what
// tells whether the body reaches a sequence is kept: the texts of its string
// literals (an EXECUTE's text is read again the same way) and the names it
// calls. And names given as text, read as parse_ident reads them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct BodyReading {
    // The texts of its string literals (U& and E'' escapes read), and of
    // literals joined by || ('ww' || '_dfseq' gives ww_dfseq too).
    std::vector<std::string> literals;
    std::vector<std::vector<std::string>> calls;  // the name parts of each name followed by "("
    // It builds texts the reading cannot tell: a || that joins more than
    // literals, or a call of format, concat or concat_ws.
    bool buildsText = false;
};

// Reads body. A plain string's backslash is read by the setting the body
// runs under (standard_conforming_strings), which the body does not tell:
// where it holds one, both readings are kept. False when no reading is
// whole (an unterminated string, comment or quoted identifier): the body
// cannot be read surely.
bool ReadFunctionBody(std::string_view body, BodyReading* reading);

// The parts of a name given as text, as parse_ident reads it and a name
// keeps it (unquoted parts folded to lower case, each cut to the server's
// 63 bytes, at a character's end where utf8): false for a text that is no
// name.
bool ParseNameText(std::string_view text, bool utf8, std::vector<std::string>* parts);
// A name part as the scanner keeps an identifier: folded when unquoted, cut
// to 63 bytes.
std::string KeptNamePart(std::string part, bool quoted, bool utf8);

// Whether text names name as a whole name, alone or qualified by schema,
// never as a part of a longer word or qualified by another schema, letters
// of any case: what counts in a body that cannot be read surely.
bool NamesAsWholeName(std::string_view text, const std::string& schema, const std::string& name);
