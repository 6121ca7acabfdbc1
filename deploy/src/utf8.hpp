// Reading UTF-8 text character by character, and the characters that are
// never drawn or logged as they are.
#pragma once

#include <string>

namespace kvxdeploy {

// The code point of the UTF-8 character at `i`, moving `i` past it; a
// stray byte counts as a character of its own.
char32_t nextChar(const std::string& text, size_t& i);

// The length of the well-formed UTF-8 character at `i`, 0 when the bytes
// there are not one (a stray or cut byte, an overlong form, a surrogate).
size_t utf8Length(const std::string& text, size_t i);

// Characters that change how the text around them reads without showing
// themselves: direction marks and overrides, zero-width characters, line
// and paragraph separators. A name holding them could show as another
// name or start a line of its own.
bool isFormatChar(char32_t code);

// An outside text (a file or folder name, a path, an error naming them) as
// this tool shows it on the screen, on stderr and in its logs: a backslash
// as "\\", a tab, line break and carriage return as "\t", "\n", "\r",
// other control characters and bytes that are not UTF-8 as "\xNN", C1
// controls and the characters of isFormatChar as "\uNNNN". A name shown so
// shows what it holds, stays on its line, takes the columns it is counted
// at, drives no terminal and reads one way only: "lit\\nback" is a
// backslash, "lit\nback" a line break. The text is escaped once, here;
// what shows it takes it as it is.
std::string visibleText(const std::string& text);
// A text written in that form, line by line (the deployment log): its lines
// and backslashes kept as they are, anything else escaped as above.
std::string visibleLines(const std::string& text);

}  // namespace kvxdeploy
