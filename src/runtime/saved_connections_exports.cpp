// The connectionInfo_* exports over the process-wide saved-connection record.
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kvx/connection_info.h"
#include "runtime/entry_lock.h"
#include "runtime/saved_connections.h"

namespace {

// At most 255 characters are copied, with the terminator in the last byte; a null buffer is
// skipped, so a caller can leave out any field.
void CopyOut(char* buffer, const std::string& text) {
    if (!buffer) return;
    size_t length = std::min(text.size(), kConnectionInfoTextSize - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// A null argument becomes an empty string, which clears the field it is stored in.
std::string In(const char* text) {
    return text ? std::string(text) : std::string();
}

}  // namespace

// The automatic login reads and changes the same record inside an entry
// point: each of these holds the entry lock too (entry_lock.h).

extern "C" int32_t connectionInfo_numSavedConnections(void) {
    EntryLock entry;
    return static_cast<int32_t>(g_ConnectionInfo.savedConnections.size());
}

extern "C" int32_t connectionInfo_getConnectionName(int32_t position, char* name) {
    EntryLock entry;
    CopyOut(name, GetSavedConnectionName(position));
    return 0;
}

extern "C" int32_t connectionInfo_activateEntry(int32_t position) {
    EntryLock entry;
    ActivateSavedConnection(position);
    return 0;
}

extern "C" int32_t connectionInfo_getInfo(const char* token, char* server, int32_t* port, char* unixPort,
                                          char* database, int32_t* savePassword, int32_t* trusted,
                                          char* user, char* password, char* extra1, char* extra2) {
    EntryLock entry;
    // The token is checked before any buffer is written, so a refused call leaves every output
    // untouched.
    if (!IsConnectionInfoToken(token)) return kConnectionInfoAccessDenied;
    const CConnectionInfo& info = g_ConnectionInfo;
    CopyOut(server, info.server);
    if (port) *port = info.port;
    CopyOut(unixPort, info.unixPort);
    CopyOut(database, info.databaseName);
    if (savePassword) *savePassword = info.savePassword;
    if (trusted) *trusted = info.trusted ? 1 : 0;
    CopyOut(user, info.userName);
    // The clear password lives only in this local string and is zeroed once copied out; the record
    // keeps the cipher text.
    std::string clear = DecryptPassword();
    CopyOut(password, clear);
    if (!clear.empty()) mbedtls_platform_zeroize(clear.data(), clear.size());
    CopyOut(extra1, info.extra1);
    CopyOut(extra2, info.extra2);
    return 0;
}

extern "C" int32_t connectionInfo_setInfo(const char* token, const char* server, int32_t port,
                                          const char* unixPort, const char* database, int32_t savePassword,
                                          int32_t trusted, const char* user, const char* password,
                                          const char* extra1, const char* extra2) {
    EntryLock entry;
    if (!IsConnectionInfoToken(token)) return kConnectionInfoAccessDenied;
    CConnectionInfo& info = g_ConnectionInfo;
    info.server = In(server);
    info.port = port;
    info.unixPort = In(unixPort);
    info.databaseName = In(database);
    info.savePassword = savePassword;
    // Only 1 counts as trusted; any other value clears it.
    info.trusted = trusted == 1;
    info.userName = In(user);
    // May leave the cipher empty when no key is configured or the password is too long; the call
    // still returns 0.
    EncryptPassword(password);
    info.extra1 = In(extra1);
    info.extra2 = In(extra2);
    return 0;
}

extern "C" int32_t connectionInfo_saveConnectionList(void) {
    EntryLock entry;
    // Always returns 0: a registry write that fails is only traced.
    SaveConnectionList();
    return 0;
}
