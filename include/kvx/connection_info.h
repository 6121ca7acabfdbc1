// Saved connections as outside programs reach them. Text outputs go into
// caller buffers of 256 bytes and are cut at 255 characters. getInfo and
// setInfo take the installation's access token (16 lowercase hexadecimal
// digits) and answer 4149, changing nothing, when it is not that token.
#pragma once
#include <stdint.h>
#include "kvx/driver_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

KVX_EXPORT int32_t connectionInfo_numSavedConnections(void);
KVX_EXPORT int32_t connectionInfo_getConnectionName(int32_t position, char* name);
KVX_EXPORT int32_t connectionInfo_activateEntry(int32_t position);
KVX_EXPORT int32_t connectionInfo_getInfo(const char* token, char* server, int32_t* port, char* unixPort,
                                          char* database, int32_t* savePassword, int32_t* trusted,
                                          char* user, char* password, char* extra1, char* extra2);
KVX_EXPORT int32_t connectionInfo_setInfo(const char* token, const char* server, int32_t port,
                                          const char* unixPort, const char* database, int32_t savePassword,
                                          int32_t trusted, const char* user, const char* password,
                                          const char* extra1, const char* extra2);
KVX_EXPORT int32_t connectionInfo_saveConnectionList(void);

#ifdef __cplusplus
}
#endif
