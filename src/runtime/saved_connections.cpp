/*
 * Keeps the process-wide connection record and its most-recently-used list in step with the
 * registry and the INI file. Initialisation loads the cipher key, reads the list keys in order,
 * makes entry 0 active and then lets the INI file override the active fields. Saving moves the
 * active connection to the front and rewrites every list key under an exclusive registry lock,
 * while loading reads under a shared one. Passwords stay enciphered in the record and are
 * deciphered or enciphered only on request, with the key loaded once on first use.
 */
#include "runtime/saved_connections.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/shared_load_block.h"
#include "runtime/file_search.h"
#include "runtime/ini_file.h"
#include "runtime/password_cipher.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

CConnectionInfo g_ConnectionInfo;

CConnectionInfo::~CConnectionInfo() = default;

namespace {

// The key is read at every initialisation; an export called before the
// first one reads it on its own.
std::atomic<bool> g_KeyRead{false};

void EnsureKeyRead() {
    // exchange lets only the first caller load the key; InitializeSavedConnections sets the flag
    // and loads the key itself, so each initialisation reads it again.
    if (!g_KeyRead.exchange(true)) g_PasswordCipher.LoadKey();
}

bool ReadDword(const RegistryKey& key, const char* name, int32_t* out) {
    RegValue value;
    if (key.Read(name, &value) != RegStatus::Ok || value.type != kRegDword) return false;
    *out = static_cast<int32_t>(value.dword);
    return true;
}

bool ReadText(const RegistryKey& key, const char* name, size_t maxChars, std::string* out) {
    RegValue value;
    // A value longer than maxChars is rejected whole rather than cut, and so is a value of the
    // wrong type; in both cases out keeps what it held.
    if (key.Read(name, &value) != RegStatus::Ok || value.type != kRegSz || value.data.size() > maxChars)
        return false;
    *out = std::move(value.data);
    return true;
}

bool IsHexText(const std::string& text) {
    // An odd length cannot be pairs of digits: "abc" fails here before any character is checked.
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool FirstHostIsKorvex() {
    const SharedLoadBlock* block = GetSharedLoadBlock();
    std::string first(block->firstHostPath, strnlen(block->firstHostPath, sizeof block->firstHostPath));
    return first.find("korvex.exe") != std::string::npos;
}

SavedConnection ActiveAsRecord(const CConnectionInfo& info) {
    SavedConnection record;
    record.server = info.server;
    record.databaseName = info.databaseName;
    record.defaultOwner = info.defaultOwner;
    record.port = info.port;
    record.unixPort = info.unixPort;
    record.trusted = info.trusted;
    record.userName = info.userName;
    record.passwordCipher = info.passwordCipher;
    record.extra1 = info.extra1;
    record.extra2 = info.extra2;
    record.savePassword = info.savePassword;
    return record;
}

RegistryKeyImage SavedConnectionImage(const SavedConnection& entry) {
    RegistryKeyImage image;
    image.WriteDword("Port", static_cast<uint32_t>(entry.port));
    image.WriteDword("SavePassword", static_cast<uint32_t>(entry.savePassword));
    image.WriteDword("UseTrustedConnection", entry.trusted ? 1 : 0);
    image.WriteString("Server", entry.server);
    image.WriteString("UserName", entry.userName);
    image.WriteString("DatabaseName", entry.databaseName);
    if (entry.savePassword != 0) image.WriteString("Password", HexEncode(entry.passwordCipher));
    return image;
}

std::string SavedConnectionName(uint32_t position) {
    return "SavedConnection" + std::to_string(position);
}

}  // namespace

std::string SavedConnectionKey(uint32_t position) {
    std::string key = DriverRegistryKey();
    // Drops one trailing backslash so the joined key has a single separator: a key ending in "\"
    // and position 2 give that key without it plus "\SavedConnection2".
    if (!key.empty() && key.back() == '\\') key.pop_back();
    return key + "\\" + SavedConnectionName(position);
}

bool LoadSavedConnection(uint32_t position, SavedConnection* record) {
    RegistryKey key;
    if (RegistryKey::Open(RegHive::CurrentUser, SavedConnectionKey(position), &key) != RegStatus::Ok)
        return false;
    ReadDword(key, "Port", &record->port);
    // Only DWORD values count, so a "Port" stored as text leaves the field at its default of 0.
    ReadDword(key, "MYSQL_TCP_PORT", &record->port);  // read after "Port": it wins
    ReadText(key, "MYSQL_UNIX_PORT", kSavedTextMax, &record->unixPort);
    ReadDword(key, "SavePassword", &record->savePassword);
    int32_t trusted = 0;
    // Only the value 1 counts as trusted; a missing value leaves the record's field as it was.
    if (ReadDword(key, "UseTrustedConnection", &trusted)) record->trusted = trusted == 1;
    ReadText(key, "Server", kSavedTextMax, &record->server);
    ReadText(key, "UserName", kSavedTextMax, &record->userName);
    std::string hex;
    // The hex text is decoded only when it passes the check; a bad value leaves the field empty.
    if (ReadText(key, "Password", kSavedPasswordHexMax, &hex) && IsHexText(hex))
        record->passwordCipher = HexDecode(hex);
    ReadText(key, "DatabaseName", kSavedTextMax, &record->databaseName);
    // Set whenever the key opens, even if none of its values could be read.
    g_ConnectionInfo.sourceMask |= kSourceRegistry;
    return true;
}

void LoadSavedConnections() {
    RegistryKey driverKey;
    (void)RegistryKey::Open(RegHive::CurrentUser, DriverRegistryKey(), &driverKey);
    // A list a killed program committed but did not put in place is put in
    // place first, so that it is read whole.
    if (SubkeyReplacementPending(driverKey)) {
        RegistryKeyLock exclusive(driverKey, true);
        if (FinishSubkeyReplacement(driverKey) != RegStatus::Ok)
            TraceLine(0, "WARNING: ", "The saved connection list a stopped program left could not be put in place");
    }
    RegistryKeyLock shared(driverKey, false);  // a list being written is read once it is whole
    for (uint32_t position = 0; position < kSavedConnectionsMax; ++position) {
        SavedConnection record;
        // Reading stops at the first missing key: with position 2 missing, keys 3 and 4 are never
        // read even when present.
        if (!LoadSavedConnection(position, &record)) break;
        g_ConnectionInfo.savedConnections.push_back(std::move(record));
    }
}

void ReadIniConnection() {
    CConnectionInfo& info = g_ConnectionInfo;
    if (FirstHostIsKorvex()) return;
    char path[kSearchPathMax + 1];
    if (!FindDriverFile("orvane.ini", path, sizeof path)) return;
    CIniFile* ini = nullptr;
    if (!GetIniFile(path, &ini) || !ini) return;

    if (!ini->Server.empty()) info.server = ini->Server;
    if (!ini->Database.empty()) info.databaseName = ini->Database;
    if (!ini->User.empty()) info.userName = ini->User;
    if (!ini->Password.empty()) info.passwordCipher = ini->Password;
    // -1 means the INI file gave no port, so the active one is kept.
    if (ini->Port != -1) info.port = ini->Port;

    // A partial INI file still overrides the fields it gives, but only all four make it count as a
    // source and record its path.
    if (!ini->Server.empty() && !ini->Database.empty() && !ini->User.empty() && !ini->Password.empty()) {
        info.sourceMask |= kSourceIniFile;
        info.iniComplete = true;
        info.iniPath = path;
    } else {
        info.iniComplete = false;
    }
}

bool ActivateSavedConnection(int32_t position) {
    CConnectionInfo& info = g_ConnectionInfo;
    // A position outside the list, such as 0 on an empty list, skips the copy, yet the INI file is
    // still read.
    if (position >= 0 && static_cast<size_t>(position) < info.savedConnections.size()) {
        const SavedConnection& entry = info.savedConnections[static_cast<size_t>(position)];
        info.port = entry.port;
        info.unixPort = entry.unixPort;
        info.savePassword = entry.savePassword;
        info.trusted = entry.trusted;
        info.server = entry.server;
        info.userName = entry.userName;
        info.passwordCipher = entry.passwordCipher;
        info.databaseName = entry.databaseName;
        info.extra1 = entry.extra1;
        info.extra2 = entry.extra2;
    }
    // Runs after the copy, so any value the INI file gives wins over the list entry.
    ReadIniConnection();
    return true;
}

std::string GetSavedConnectionName(int32_t position) {
    const auto& list = g_ConnectionInfo.savedConnections;
    if (position < 0 || static_cast<size_t>(position) >= list.size()) return std::string();
    return list[static_cast<size_t>(position)].server;
}

std::string DecryptPassword() {
    const std::string& cipher = g_ConnectionInfo.passwordCipher;
    // An empty cipher returns "" without loading the key or warning.
    if (cipher.empty()) return std::string();
    EnsureKeyRead();
    std::string password;
    if (!g_PasswordCipher.Decrypt(cipher, &password)) {
        TraceLine(0, "WARNING: ",
                  "No key for saved passwords is configured (KVX_SAVED_PASSWORD_KEY): the saved "
                  "password cannot be deciphered");
        return std::string();
    }
    return password;
}

bool SavedPasswordKeyConfigured() {
    EnsureKeyRead();
    return g_PasswordCipher.HasKey();
}

void EncryptPassword(const char* password) {
    std::string_view text = password ? password : "";
    std::string& cipher = g_ConnectionInfo.passwordCipher;
    // The cipher is emptied rather than left with the last password, so an over-long password
    // never leaves an older one behind.
    if (text.size() > kPasswordMax) {
        cipher.clear();
        TraceLine(0, "WARNING: ", "A password longer than 247 characters cannot be saved: none is kept");
        return;
    }
    EnsureKeyRead();
    if (!g_PasswordCipher.Encrypt(text, &cipher)) {
        cipher.clear();
        // Without a key an empty password raises no warning, since there is nothing to lose.
        if (!text.empty())
            TraceLine(0, "WARNING: ",
                      "No key for saved passwords is configured (KVX_SAVED_PASSWORD_KEY): the password is "
                      "not saved");
    }
}

void SaveConnectionList() {
    CConnectionInfo& info = g_ConnectionInfo;
    auto& list = info.savedConnections;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // A match needs the same server and either both trusted or the same user name: {A, u}
        // replaces {A, u}, while {A, v} is kept. Only the first match is removed.
        if (it->server == info.server &&
            ((it->trusted && info.trusted) || it->userName == info.userName)) {
            list.erase(it);
            break;
        }
    }
    list.push_front(ActiveAsRecord(info));
    while (list.size() > kSavedConnectionsMax) list.pop_back();

    // The list is written whole while other programs wait: with two
    // programs saving at once, each reader sees one list or the other, never
    // a mix of both or an entry half written. It is written aside and put in
    // place in one step, so a program killed while saving leaves the old
    // list or the new one; keys past the end go too, so a longer list
    // written before leaves none of its entries behind.
    RegistryKey driverKey;
    (void)RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &driverKey);
    RegistryKeyLock exclusive(driverKey, true);
    std::vector<std::string> names;
    std::vector<RegistryKeyImage> images;
    for (uint32_t position = 0; position < kSavedConnectionsMax; ++position) {
        names.push_back(SavedConnectionName(position));
        // Names cover all five positions but images only the list's entries, so the names past the
        // list are the keys that go.
        if (position < list.size()) images.push_back(SavedConnectionImage(list[position]));
    }
    if (ReplaceSubkeys(driverKey, names, images) != RegStatus::Ok)
        TraceLine(0, "WARNING: ", "The saved connection list could not be put in place");
}

void InitializeSavedConnections() {
    g_KeyRead = true;
    g_PasswordCipher.LoadKey();
    // Emptied first, since LoadSavedConnections appends and a second initialisation would
    // otherwise double the list.
    g_ConnectionInfo.savedConnections.clear();
    LoadSavedConnections();
    ActivateSavedConnection(0);
    g_ConnectionInfo.loaded = true;
}

bool IsConnectionInfoToken(const char* text) {
    std::string token;
    // A missing or empty token turns every check down silently; only a malformed one is traced.
    if (!ReadSetting("KVX_CONNINFO_TOKEN", &token, nullptr) || token.empty()) return false;
    bool wellFormed = token.size() == 16;
    for (char c : token) wellFormed = wellFormed && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!wellFormed) {
        TraceLine(0, "WARNING: ", "KVX_CONNINFO_TOKEN is not 16 lowercase hexadecimal digits and is not used");
        return false;
    }
    // strnlen with a limit of 17 rejects both shorter texts and longer ones without reading past
    // the 17th byte.
    if (!text || strnlen(text, 17) != 16) return false;
    // Every byte compared, whatever the first difference.
    unsigned difference = 0;
    for (size_t i = 0; i < 16; ++i) difference |= static_cast<unsigned char>(text[i] ^ token[i]);
    return difference == 0;
}
