// The server's limit on names: what it would cut is refused where it is set.
#pragma once
#include <string_view>

// Whether name fits the server's 63 bytes (counted in bytes, so a character
// across the limit is refused too). When it does not, raises 4097 with a text
// that names what the name is, its length and the limit.
bool ServerNameFits(std::string_view name, const char* what);
