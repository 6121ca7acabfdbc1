#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

// A value file larger than this is no value the driver wrote.
constexpr size_t kMaxValueFileBytes = 1 << 20;
// File names on Linux file systems.
constexpr size_t kMaxFileName = 255;

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

std::string HomeFolder() {
    if (const char* home = NonEmptyEnv("HOME")) return home;
    // Services often run without HOME; the password database still knows it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

char FoldCase(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return FoldCase(x) < FoldCase(y); });
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates a folder and the folders above it that are missing, each 0700.
bool MakeFolders(const std::string& path) {
    if (IsDirectory(path)) return true;
    size_t slash = path.find('/', 1);
    for (;;) {
        std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
        if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        slash = path.find('/', slash + 1);
    }
    return IsDirectory(path);
}

// Key names: the parts between "\" or "/"; empty parts (a trailing "\")
// are skipped. A part that would leave its folder is refused.
bool SplitKeyPath(std::string_view subKey, std::vector<std::string>* parts) {
    size_t start = 0;
    while (start <= subKey.size()) {
        size_t end = subKey.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = subKey.size();
        std::string_view part = subKey.substr(start, end - start);
        if (!part.empty()) {
            if (part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
                part.size() > kMaxFileName || part[0] == '.')
                return false;
            parts->emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = FoldCase(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> EncodeValueName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.empty()) return std::string("%00");
    std::string file;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
            file += '%';
            file += HexDigit(c >> 4);
            file += HexDigit(c);
        } else {
            file += static_cast<char>(c);
        }
    }
    if (file.size() > kMaxFileName) return std::nullopt;
    return file;
}

// The value name a file stands for; none for temporary files and names that
// no writer made.
std::optional<std::string> DecodeValueName(std::string_view file) {
    if (file.empty() || file[0] == '.') return std::nullopt;
    if (file == "%00") return std::string();
    std::string name;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '%') {
            name += file[i];
            continue;
        }
        if (i + 2 >= file.size()) return std::nullopt;
        int high = HexValue(file[i + 1]);
        int low = HexValue(file[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return name;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The entry of a folder that stands for a key (a folder) or a value (a file)
// of the given name, without regard to case; an exact spelling wins.
std::optional<std::string> FindEntry(const std::string& folder, std::string_view name, bool key) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::optional<std::string> match;
    while (dirent* entry = readdir(dir.get())) {
        std::string_view file = entry->d_name;
        if (file == "." || file == "..") continue;
        std::optional<std::string> entryName =
            key ? (file[0] == '.' ? std::nullopt : std::optional<std::string>(file))
                : DecodeValueName(file);
        if (!entryName || !EqualNoCase(*entryName, name)) continue;
        if (IsDirectory(folder + "/" + std::string(file)) != key) continue;
        if (*entryName == name) return std::string(file);
        if (!match || file < *match) match = std::string(file);
    }
    return match;
}

RegStatus ResolveKey(RegHive hive, std::string_view subKey, bool create, std::string* folder) {
    std::vector<std::string> parts;
    if (!SplitKeyPath(subKey, &parts)) return RegStatus::InvalidName;
    std::string root = RegistryRoot();
    if (root.empty()) return RegStatus::IoError;
    std::string path = root + (hive == RegHive::CurrentUser ? "/HKCU" : "/HKLM");
    if (create ? !MakeFolders(path) : !IsDirectory(path))
        return create ? RegStatus::IoError : RegStatus::NotFound;
    for (const std::string& part : parts) {
        std::optional<std::string> existing = FindEntry(path, part, true);
        if (!existing && create) {
            if (mkdir((path + "/" + part).c_str(), 0700) != 0 && errno != EEXIST)
                return RegStatus::IoError;
            existing = FindEntry(path, part, true);  // another writer may have won
            if (!existing) return RegStatus::IoError;
        }
        if (!existing) return RegStatus::NotFound;
        path += "/" + *existing;
    }
    *folder = path;
    return RegStatus::Ok;
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
    // Only a regular file is a value: a FIFO or a device there would hold
    // the reader (and the watcher, and the de-initialisation that waits for
    // it) for ever. Decided on what was opened, without waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    contents->clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || contents->size() + static_cast<size_t>(n) > kMaxValueFileBytes) {
            ok = false;
            break;
        }
        if (n == 0) break;
        contents->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ParseDword(std::string_view text, uint32_t* number) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// The type line, then the data. REG_SZ data is followed by one line end,
// which reading removes again; a hand-made file without it reads the same.
RegStatus ParseValueFile(const std::string& contents, RegValue* value) {
    size_t lineEnd = contents.find('\n');
    std::string_view type(contents.data(), lineEnd == std::string::npos ? contents.size() : lineEnd);
    if (!type.empty() && type.back() == '\r') type.remove_suffix(1);
    std::string_view data;
    if (lineEnd != std::string::npos) data = std::string_view(contents).substr(lineEnd + 1);
    if (type == "REG_SZ") {
        if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
        // A text ends at its terminating zero as on Windows; a zero inside
        // it would make the value name something else to every reader that
        // takes it as a C string (a file name cut short), so it is no value.
        while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
        if (data.find('\0') != std::string_view::npos) return RegStatus::InvalidData;
        value->type = kRegSz;
        value->data = std::string(data);
        value->dword = 0;
        return RegStatus::Ok;
    }
    if (type == "REG_DWORD") {
        uint32_t number = 0;
        if (!ParseDword(data, &number)) return RegStatus::InvalidData;
        value->type = kRegDword;
        value->dword = number;
        value->data = std::to_string(number);
        return RegStatus::Ok;
    }
    return RegStatus::InvalidData;
}

// Temporary value files: "/.~value.<writer's pid>.XXXXXX".
constexpr std::string_view kTempPrefix = "/.~value.";

// Whether a file or folder named "<prefix><pid>.<anything>" belongs to a
// program that still runs.
bool IsLiveWritersEntry(const std::string& file, std::string_view prefix) {
    if (file.compare(0, prefix.size(), prefix) != 0) return false;
    const char* digits = file.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0) return false;  // an older writer's: never renamed now
    return pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool IsLiveWritersTemporary(const std::string& file) {
    return IsLiveWritersEntry(file, kTempPrefix.substr(1));
}

// A group replacement (ReplaceSubkeys) in the parent key's folder:
//   .~stage.<pid>.XXXXXX   being written; "new/<key>" the new keys, "names"
//                          the group ("p<key>" put, "d<key>" delete a line)
//   .~replace              the same folder once committed by its rename
//   .~discard.<pid>.<n>    a finished one on its way out
// The names start with ".", which no key or value file does.
constexpr std::string_view kStagePrefix = ".~stage.";
constexpr std::string_view kDiscardPrefix = ".~discard.";
constexpr const char* kReplaceFolder = "/.~replace";

bool IsSingleKeyName(const std::string& name) {
    std::vector<std::string> parts;
    return SplitKeyPath(name, &parts) && parts.size() == 1 && parts[0] == name &&
           name.find('\n') == std::string::npos;
}

bool IsFolderNoFollow(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;  // what cannot be removed now goes with the next replacement
    std::filesystem::remove_all(path, ignored);
}

// Syncs a file or folder, so that a committed group is on disk before its
// commit is.
bool SyncPath(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool WriteNewFile(const std::string& path, const std::string& contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, contents) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    return ok;
}

std::string ValueFileContents(const char* type, std::string_view data) {
    return std::string(type) + "\n" + std::string(data) + "\n";
}


}  // namespace

RegistryKeyLock::RegistryKeyLock(const RegistryKey& key, bool exclusive) {
    if (!key.IsOpen()) return;
    fd_ = open((key.Folder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int result;
    do {
        result = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RegistryKeyLock::~RegistryKeyLock() {
    if (fd_ >= 0) close(fd_);  // drops the lock
}

std::string RegistryRoot() {
    // A relative root would put the store under whatever folder the program
    // happens to be in: ignored, as a relative XDG_CONFIG_HOME is.
    if (const char* root = NonEmptyEnv("KVX_REGISTRY_ROOT"); root && root[0] == '/') return root;
    std::string config;
    const char* xdg = NonEmptyEnv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {  // relative values are to be ignored
        config = xdg;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return {};
        config = home + "/.config";
    }
    return config + "/kvx_pg/registry";
}

RegStatus RegistryKey::Open(RegHive hive, std::string_view subKey, RegistryKey* key) {
    std::string folder;
    RegStatus status = ResolveKey(hive, subKey, false, &folder);
    *key = status == RegStatus::Ok ? RegistryKey(folder) : RegistryKey();
    return status;
}

RegStatus RegistryKey::Create(RegHive hive, std::string_view subKey, RegistryKey* key) {
    std::string folder;
    RegStatus status = ResolveKey(hive, subKey, true, &folder);
    *key = status == RegStatus::Ok ? RegistryKey(folder) : RegistryKey();
    return status;
}

RegStatus RegistryKey::Read(std::string_view name, RegValue* value) const {
    if (!IsOpen()) return RegStatus::NotFound;
    if (!EncodeValueName(name)) return RegStatus::InvalidName;
    std::optional<std::string> file = FindEntry(m_Folder, name, false);
    if (!file) return RegStatus::NotFound;
    std::string contents;
    if (!ReadWholeFile(m_Folder + "/" + *file, &contents))
        return errno == ENOENT ? RegStatus::NotFound : RegStatus::IoError;
    return ParseValueFile(contents, value);
}

RegStatus RegistryKey::Write(std::string_view name, const std::string& contents) const {
    if (!IsOpen()) return RegStatus::NotFound;
    std::optional<std::string> encoded = EncodeValueName(name);
    if (!encoded) return RegStatus::InvalidName;
    // Keep the spelling of a value that exists; a subkey of that name blocks.
    std::optional<std::string> existing = FindEntry(m_Folder, name, false);
    std::string target = m_Folder + "/" + (existing ? *existing : *encoded);
    if (IsDirectory(target)) return RegStatus::InvalidName;

    std::string temp = m_Folder + std::string(kTempPrefix) + std::to_string(getpid()) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return RegStatus::IoError;
    bool written = WriteAll(fd, contents);
    if (close(fd) != 0) written = false;
    if (!written || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return RegStatus::IoError;
    }
    return RegStatus::Ok;
}

RegStatus RegistryKey::WriteString(std::string_view name, std::string_view text) const {
    return Write(name, ValueFileContents("REG_SZ", text));
}

RegStatus RegistryKey::WriteDword(std::string_view name, uint32_t number) const {
    return Write(name, ValueFileContents("REG_DWORD", std::to_string(number)));
}

RegStatus RegistryKey::DeleteValue(std::string_view name) const {
    if (!IsOpen()) return RegStatus::NotFound;
    if (!EncodeValueName(name)) return RegStatus::InvalidName;
    std::optional<std::string> file = FindEntry(m_Folder, name, false);
    if (!file) return RegStatus::NotFound;
    if (unlink((m_Folder + "/" + *file).c_str()) != 0)
        return errno == ENOENT ? RegStatus::NotFound : RegStatus::IoError;
    return RegStatus::Ok;
}

std::vector<std::string> RegistryKey::Subkeys() const {
    std::vector<std::string> names;
    if (!IsOpen()) return names;
    std::unique_ptr<DIR, DirCloser> dir(opendir(m_Folder.c_str()));
    if (!dir) return names;
    while (dirent* entry = readdir(dir.get())) {
        std::string file = entry->d_name;
        if (file[0] == '.') continue;
        if (IsDirectory(m_Folder + "/" + file)) names.push_back(file);
    }
    std::sort(names.begin(), names.end(), LessNoCase);
    return names;
}

RegStatus DeleteRegistryKey(RegHive hive, std::string_view subKey) {
    std::vector<std::string> parts;
    if (!SplitKeyPath(subKey, &parts)) return RegStatus::InvalidName;
    if (parts.empty()) return RegStatus::InvalidName;  // a hive is never deleted
    std::string folder;
    RegStatus status = ResolveKey(hive, subKey, false, &folder);
    if (status != RegStatus::Ok) return status;

    std::vector<std::string> files;
    {
        std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
        if (!dir) return RegStatus::IoError;
        while (dirent* entry = readdir(dir.get())) {
            std::string file = entry->d_name;
            if (file == "." || file == "..") continue;
            if (IsDirectory(folder + "/" + file)) return RegStatus::HasSubkeys;
            files.push_back(file);
        }
    }
    // Another writer's temporary is its value on the way in: left alone
    // while that writer lives (the key then stays), removed when it is gone.
    for (const std::string& file : files)
        if (!IsLiveWritersTemporary(file)) unlink((folder + "/" + file).c_str());
    if (rmdir(folder.c_str()) != 0) return errno == ENOENT ? RegStatus::NotFound : RegStatus::IoError;
    return RegStatus::Ok;
}

RegStatus ReadRegistryText(const RegistryKey& key, std::string_view name, std::string* text) {
    RegValue value;
    RegStatus status = key.Read(name, &value);
    if (status == RegStatus::Ok) *text = value.data;
    return status;
}

void RegistryKeyImage::WriteString(std::string_view name, std::string_view text) {
    std::optional<std::string> file = EncodeValueName(name);
    if (!file) {
        valid_ = false;
        return;
    }
    files_.emplace_back(*file, ValueFileContents("REG_SZ", text));
}

void RegistryKeyImage::WriteDword(std::string_view name, uint32_t number) {
    std::optional<std::string> file = EncodeValueName(name);
    if (!file) {
        valid_ = false;
        return;
    }
    files_.emplace_back(*file, ValueFileContents("REG_DWORD", std::to_string(number)));
}

bool SubkeyReplacementPending(const RegistryKey& parent) {
    return parent.IsOpen() && IsFolderNoFollow(parent.Folder() + kReplaceFolder);
}

RegStatus FinishSubkeyReplacement(const RegistryKey& parent) {
    if (!parent.IsOpen()) return RegStatus::NotFound;
    const std::string& folder = parent.Folder();
    const std::string replace = folder + kReplaceFolder;
    RegStatus status = RegStatus::Ok;
    std::string names;
    if (IsFolderNoFollow(replace) && ReadWholeFile(replace + "/names", &names)) {
        // Each step can be taken again: a program killed while finishing
        // leaves the rest to the next one.
        size_t line = 0;
        for (size_t start = 0; start < names.size(); ++line) {
            size_t end = names.find('\n', start);
            if (end == std::string::npos) end = names.size();
            const char kind = names[start];
            const std::string name = names.substr(start + 1, end - start - 1);
            start = end + 1;
            if ((kind != 'p' && kind != 'd') || !IsSingleKeyName(name)) continue;
            const std::string staged = replace + "/new/" + name;
            if (kind == 'p' && !IsFolderNoFollow(staged)) continue;  // already in place
            // Every spelling of the name goes (key names match without regard to case).
            for (int n = 0; std::optional<std::string> existing = FindEntry(folder, name, true); ++n) {
                const std::string aside = replace + "/old/" + std::to_string(line) + "." + std::to_string(n);
                RemoveTree(aside);
                if (rename((folder + "/" + *existing).c_str(), aside.c_str()) != 0) {
                    status = RegStatus::IoError;
                    break;
                }
            }
            if (status == RegStatus::Ok && kind == 'p' && rename(staged.c_str(), (folder + "/" + name).c_str()) != 0)
                status = RegStatus::IoError;
            if (status != RegStatus::Ok) return status;
        }
        static std::atomic<unsigned> discards{0};
        const std::string discard = folder + "/" + std::string(kDiscardPrefix) + std::to_string(getpid()) + "." +
                                    std::to_string(discards++);
        if (rename(replace.c_str(), discard.c_str()) != 0) return RegStatus::IoError;
        RemoveTree(discard);
    } else if (IsFolderNoFollow(replace)) {
        return RegStatus::IoError;  // committed without its list of names: no writer of ours leaves that
    }
    // What killed writers left aside: groups never committed, finished ones
    // not yet removed.
    std::vector<std::string> leftovers;
    {
        std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
        if (!dir) return status;
        while (dirent* entry = readdir(dir.get())) {
            const std::string file = entry->d_name;
            if ((file.compare(0, kStagePrefix.size(), kStagePrefix) == 0 && !IsLiveWritersEntry(file, kStagePrefix)) ||
                (file.compare(0, kDiscardPrefix.size(), kDiscardPrefix) == 0 &&
                 !IsLiveWritersEntry(file, kDiscardPrefix)))
                leftovers.push_back(file);
        }
    }
    for (const std::string& file : leftovers) RemoveTree(folder + "/" + file);
    return status;
}

RegStatus ReplaceSubkeys(const RegistryKey& parent, const std::vector<std::string>& names,
                         const std::vector<RegistryKeyImage>& images) {
    if (!parent.IsOpen()) return RegStatus::NotFound;
    if (images.size() > names.size()) return RegStatus::InvalidName;
    for (const std::string& name : names)
        if (!IsSingleKeyName(name)) return RegStatus::InvalidName;
    for (const RegistryKeyImage& image : images)
        if (!image.Valid()) return RegStatus::InvalidName;
    if (RegStatus status = FinishSubkeyReplacement(parent); status != RegStatus::Ok) return status;

    const std::string& folder = parent.Folder();
    std::string stage = folder + "/" + std::string(kStagePrefix) + std::to_string(getpid()) + ".XXXXXX";
    if (!mkdtemp(stage.data())) return RegStatus::IoError;
    bool ok = mkdir((stage + "/new").c_str(), 0700) == 0 && mkdir((stage + "/old").c_str(), 0700) == 0;
    std::string list;
    for (size_t i = 0; ok && i < names.size(); ++i) {
        const bool put = i < images.size();
        list += (put ? "p" : "d") + names[i] + "\n";
        if (!put) continue;
        const std::string key = stage + "/new/" + names[i];
        ok = mkdir(key.c_str(), 0700) == 0;
        for (const auto& [file, contents] : images[i].Files()) ok = ok && WriteNewFile(key + "/" + file, contents);
        ok = ok && SyncPath(key);
    }
    ok = ok && WriteNewFile(stage + "/names", list) && SyncPath(stage + "/new") && SyncPath(stage);
    // The commit: before it the old group stands, after it the new one.
    if (!ok || rename(stage.c_str(), (folder + kReplaceFolder).c_str()) != 0) {
        RemoveTree(stage);
        return RegStatus::IoError;
    }
    (void)SyncPath(folder);  // the commit on disk; it stands in this run's view whatever the answer
    return FinishSubkeyReplacement(parent);
}
