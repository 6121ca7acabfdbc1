// Names a program hands over "by address" in a 32-bit attribute argument.
//
// The runtime passes the address of a server or database name in an item or
// sub-item of an attribute call. A 64-bit address does not fit there, and
// the driver never turns an integer into a pointer: the host registers the
// names it passes and gives each a token above kFirstCallerTextToken, and
// the driver asks the host for the text behind a token through a resolver
// the host installs (none installed: no token resolves).
#pragma once
#include <cstdint>
#include <string>

// Tokens start here; smaller values are never addresses.
inline constexpr int32_t kFirstCallerTextToken = 100001;

// Copies the text of token into buffer (size bytes, NUL included) and
// answers its length, or -1 when the token is unknown or the text does not
// fit.
using CallerTextResolver = int32_t (*)(int32_t token, char* buffer, int32_t size);

// The host's resolver, or none.
void InstallCallerTextResolver(CallerTextResolver resolver);

// The text behind token: false when there is no resolver, the token is
// below kFirstCallerTextToken or the host does not know it.
bool ResolveCallerText(int32_t token, std::string* text);
