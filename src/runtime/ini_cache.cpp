// The process-wide cache of parsed INI files, keyed by the lower-cased path.
#include <pthread.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/immortal.h"
#include "runtime/ini_file.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

// Never destroyed: de-initialisation at process detach may still empty it
// after the static objects are gone.
std::mutex& IniCacheLock() {
    static ImmortalObject<std::mutex> lock;
    return lock.Get();
}
__attribute__((constructor)) void InstallIniCacheLockForkHandler() {
    pthread_atfork(nullptr, nullptr, [] { RenewInForkedChild(IniCacheLock()); });
}

std::map<std::string, std::unique_ptr<CIniFile>>& IniCache() {
    static ImmortalObject<std::map<std::string, std::unique_ptr<CIniFile>>> cache;
    return cache.Get();
}

// What tells a changed file from the one that failed: its status change
// time moves with its contents and with its owner and rights, and its
// folder's with the folder's rights (which decide whether it is read).
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec changed;
    struct timespec folderChanged;
    bool operator==(const FileIdentity& other) const {
        auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(changed, other.changed) && same(folderChanged, other.folderChanged);
    }
};

std::optional<FileIdentity> IdentityOf(const char* path) {
    struct stat info {}, folder {};
    std::string parent = ParentDirectory(path);
    if (parent.empty()) parent = path[0] == '/' ? "/" : ".";
    if (stat(path, &info) != 0 || stat(parent.c_str(), &folder) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_ctim, folder.st_ctim};
}

std::map<std::string, FileIdentity>& FailedFiles() {
    static ImmortalObject<std::map<std::string, FileIdentity>> failed;
    return failed.Get();
}

}  // namespace

bool GetIniFile(const char* path, CIniFile** result) {
    *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(IniCacheLock());
        std::string key = ToLowerCopy(path);
        auto found = IniCache().find(key);
        if (found != IniCache().end()) {
            *result = found->second.get();
        } else {
            // A file that failed stays failed until it changes: each reader
            // of the settings asks, and a large file is read once, not once
            // each (a repaired file is read again).
            auto failed = FailedFiles().find(key);
            const std::optional<FileIdentity> identity = IdentityOf(path);
            if (failed != FailedFiles().end() && identity && failed->second == *identity) return false;
            auto record = std::make_unique<CIniFile>(path);
            if (!ParseIniSettings(record.get())) {
                if (identity) FailedFiles()[key] = *identity;
                return false;
            }
            FailedFiles().erase(key);
            *result = record.get();
            IniCache().emplace(key, std::move(record));
        }
    }
    if (IsTraceLevel(0))  // one stamped write that carries its own line end
        TraceBeginLine((std::string("INI file ") + path + " was successfully processed.\n").c_str());
    return true;
}

void ClearIniFileCache() {
    std::lock_guard<std::mutex> lock(IniCacheLock());
    IniCache().clear();
    FailedFiles().clear();
}
