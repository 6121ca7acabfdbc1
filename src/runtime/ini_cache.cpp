// The process-wide cache of parsed INI files, keyed by the lower-cased path.
#include <map>
#include <memory>
#include <mutex>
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

std::map<std::string, std::unique_ptr<CIniFile>>& IniCache() {
    static ImmortalObject<std::map<std::string, std::unique_ptr<CIniFile>>> cache;
    return cache.Get();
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
            auto record = std::make_unique<CIniFile>(path);
            if (!ParseIniSettings(record.get())) return false;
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
}
