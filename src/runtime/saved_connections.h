// Saved connections: the active connection and the most-recently-used list
// of at most five, kept below the driver's registry key in
// "SavedConnection0" (most recent) to "SavedConnection4". Passwords are kept
// only enciphered (password_cipher.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/settings.h"

constexpr size_t kSavedConnectionsMax = 5;
// Registry texts longer than this are not read; the "Password" value (the
// hexadecimal cipher text) may take up to kSavedPasswordHexMax.
constexpr size_t kSavedTextMax = 255;
constexpr size_t kSavedPasswordHexMax = 511;
// The exports' output buffers hold 256 bytes.
constexpr size_t kConnectionInfoTextSize = 256;
// The DataFlex error the token-checked exports answer with a wrong token.
constexpr int32_t kConnectionInfoAccessDenied = 4149;

struct SavedConnection {
    std::string server;
    std::string databaseName;
    std::string defaultOwner;
    int32_t port = 0;
    std::string unixPort;
    bool trusted = false;
    std::string userName;
    std::string passwordCipher;  // bytes: the cipher text and one zero byte
    std::string extra1;
    std::string extra2;
    int32_t savePassword = 0;   // 0 no, 1 store it, 2 store it and log on by itself
};

class CConnectionInfo : public CSettingsSource {
public:
    virtual ~CConnectionInfo();

    std::string server;
    std::string databaseName;
    std::string defaultOwner;
    int32_t port = 5432;
    std::string unixPort;
    bool trusted = false;
    std::string userName;
    std::string passwordCipher;
    std::string extra1;
    std::string extra2;
    int32_t savePassword = 0;
    bool iniComplete = false;
    bool loaded = false;
    std::deque<SavedConnection> savedConnections;
};

extern CConnectionInfo g_ConnectionInfo;

// The registry key of a list position, below HKEY_CURRENT_USER.
std::string SavedConnectionKey(uint32_t position);

// Reads the key of a position into record (values that are missing, of the
// wrong type or too long leave their field alone); false when the key is
// missing. Sets the registry bit of the source mask.
bool LoadSavedConnection(uint32_t position, SavedConnection* record);
// Appends positions 0, 1, ... up to the first missing key.
void LoadSavedConnections();
// The connection of orvane.ini's [PGSQL] section, when the INI file may be
// read: each value given replaces the active one; all four of server,
// database, user and password make the connection complete.
void ReadIniConnection();
// Makes a list entry the active connection (a position outside the list
// changes nothing), then lets the INI file override it. Always true.
bool ActivateSavedConnection(int32_t position);
// The entry's server, or "" outside the list.
std::string GetSavedConnectionName(int32_t position);
// The active password in clear ("" without a key, with a warning).
std::string DecryptPassword();
// Enciphers the active password. Without a key, or for a password longer
// than kPasswordMax, nothing is kept (the cipher is emptied) and a
// "WARNING: " line says so: a cut password is never stored.
void EncryptPassword(const char* password);
// Whether a key for saved passwords is configured (read on first use).
bool SavedPasswordKeyConfigured();
// Puts the active connection at the front of the list (replacing the entry
// for the same server and user, or the same server when both are trusted),
// keeps five, and rewrites the registry keys.
void SaveConnectionList();

// Initialisation: reads the cipher key, empties and reloads the list,
// activates its first entry and marks the record loaded.
void InitializeSavedConnections();
// The access token of the token-checked exports ($KVX_CONNINFO_TOKEN, else
// the value of that name in the driver's key: 16 lowercase hexadecimal
// digits). True when text is exactly the configured token.
bool IsConnectionInfoToken(const char* text);
