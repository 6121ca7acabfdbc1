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

}  // namespace kvxdeploy
