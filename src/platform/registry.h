// The registry stand-in: a file-backed key store.
//
// Layout under the root ($KVX_REGISTRY_ROOT, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/kvx_pg/registry):
//   HKCU/ and HKLM/      the two hives
//   a key                a folder (mode 0700); "\" or "/" separate key names
//   a value              a file (mode 0600) in its key's folder: the type name
//                        ("REG_SZ" or "REG_DWORD") on the first line, then the
//                        data (REG_SZ: the text as it stands, without a
//                        terminating zero; REG_DWORD: decimal text)
// Key and value names are matched without regard to case; a new name keeps
// the spelling it was created with. Value file names escape "%", "/", control
// characters and a leading "." as %XX; the unnamed (default) value is "%00".
// Writes go to a temporary file that is renamed over the value, so a reader
// sees the old value or the new one, never half of one. The root must be an
// absolute path; a relative KVX_REGISTRY_ROOT is ignored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class RegHive { CurrentUser, LocalMachine };

// Value types, numbered as on Windows.
enum RegType : uint32_t { kRegNone = 0, kRegSz = 1, kRegDword = 4 };

enum class RegStatus {
    Ok,
    NotFound,      // no such key or value
    InvalidName,   // an empty, ".", ".." or otherwise unusable name
    InvalidData,   // a value file of another type or a broken DWORD
    HasSubkeys,    // a key with subkeys cannot be deleted
    IoError,       // the store could not be read or written
};

struct RegValue {
    uint32_t type = kRegNone;
    std::string data;  // REG_SZ: the text; REG_DWORD: the number as decimal text
    uint32_t dword = 0;
};

// The store's root folder ("" when neither the variable nor a home folder
// gives one).
std::string RegistryRoot();

class RegistryKey {
public:
    RegistryKey() = default;

    // Opens a key; Create also creates it and the keys above it.
    static RegStatus Open(RegHive hive, std::string_view subKey, RegistryKey* key);
    static RegStatus Create(RegHive hive, std::string_view subKey, RegistryKey* key);

    bool IsOpen() const { return !m_Folder.empty(); }
    const std::string& Folder() const { return m_Folder; }

    RegStatus Read(std::string_view name, RegValue* value) const;
    RegStatus WriteString(std::string_view name, std::string_view text) const;
    RegStatus WriteDword(std::string_view name, uint32_t number) const;
    RegStatus DeleteValue(std::string_view name) const;
    // Names of the subkeys directly below, in the spelling they were made
    // with, sorted without regard to case.
    std::vector<std::string> Subkeys() const;

private:
    explicit RegistryKey(std::string folder) : m_Folder(std::move(folder)) {}
    RegStatus Write(std::string_view name, const std::string& contents) const;
    std::string m_Folder;
};

// A lock across processes on a key (flock on a hidden file in its folder):
// writers of a group of values take it exclusive, readers shared, so a
// reader sees one writer's group whole. Not held when the key is not open or
// the file cannot be made (the caller goes on unlocked, as before).
class RegistryKeyLock {
public:
    RegistryKeyLock(const RegistryKey& key, bool exclusive);
    ~RegistryKeyLock();
    RegistryKeyLock(const RegistryKeyLock&) = delete;
    RegistryKeyLock& operator=(const RegistryKeyLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The values one key of a group is to hold (ReplaceSubkeys).
class RegistryKeyImage {
public:
    void WriteString(std::string_view name, std::string_view text);
    void WriteDword(std::string_view name, uint32_t number);
    // Value file names and their contents, in the order written.
    const std::vector<std::pair<std::string, std::string>>& Files() const { return files_; }
    bool Valid() const { return valid_; }

private:
    std::vector<std::pair<std::string, std::string>> files_;
    bool valid_ = true;  // false once a value name could not be used
};

// Replaces a group of subkeys of `parent` in one step: the key names[i]
// gets exactly the values of images[i]; the names past images.size() are
// deleted. The new keys are written aside in a hidden folder of the parent,
// which one rename then commits; only then are they moved in, the old ones
// out. A program killed before that rename leaves the old group, one killed
// after it the new group as soon as FinishSubkeyReplacement has run (every
// reader of the group runs it first). The caller holds the parent's
// RegistryKeyLock exclusively. Old keys go with their subkeys.
RegStatus ReplaceSubkeys(const RegistryKey& parent, const std::vector<std::string>& names,
                         const std::vector<RegistryKeyImage>& images);
// Whether a committed replacement waits to be finished (its writer was
// killed), under either lock of the parent.
bool SubkeyReplacementPending(const RegistryKey& parent);
// Finishes a committed replacement and removes what killed writers left
// aside; under the parent's exclusive lock.
RegStatus FinishSubkeyReplacement(const RegistryKey& parent);

// Deletes a key and its values; a key that still has subkeys is kept
// (HasSubkeys). NotFound when the key does not exist.
RegStatus DeleteRegistryKey(RegHive hive, std::string_view subKey);

// A value read as text: REG_SZ as it stands, REG_DWORD as its decimal text.
// NotFound when absent; InvalidData for a value that is neither.
RegStatus ReadRegistryText(const RegistryKey& key, std::string_view name, std::string* text);
