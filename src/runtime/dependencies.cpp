#include "runtime/dependencies.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <cstdlib>
#include <mutex>

#include "platform/process_info.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

// ICU's functions carry its version in their exported names
// (ucasemap_open is ucasemap_open_72); the macros give the real names.
#define KVX_NAME_TEXT(name) #name
#define KVX_ICU_NAME(name) KVX_NAME_TEXT(name)

const std::string kIcuName = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);

struct Library {
    const std::string name;
    const std::vector<std::string> functions;
};

const Library& LibraryOf(Dependency library) {
    static const Library libraries[kDependencyCount] = {
        {kIcuName,
         {KVX_ICU_NAME(ucasemap_open), KVX_ICU_NAME(ucasemap_close), KVX_ICU_NAME(ucasemap_utf8ToUpper),
          KVX_ICU_NAME(ucasemap_utf8ToLower), KVX_ICU_NAME(ucnv_open), KVX_ICU_NAME(ucnv_close),
          KVX_ICU_NAME(ucnv_fromUChars), KVX_ICU_NAME(ucnv_toUChars), KVX_ICU_NAME(u_strToUTF8WithSub),
          KVX_ICU_NAME(unorm2_getNFDInstance)}},
        {"libpq.so.5",
         {"PQconnectdb", "PQstatus", "PQerrorMessage", "PQfinish", "PQreset", "PQexec", "PQexecParams",
          "PQprepare", "PQexecPrepared", "PQresultStatus", "PQntuples", "PQnfields", "PQgetvalue",
          "PQgetisnull", "PQclear", "PQsetClientEncoding", "PQparameterStatus", "PQputCopyData",
          "PQputCopyEnd", "lo_open"}},
        {"libpgtypes.so.3", {"PGTYPEStimestamp_from_asc"}},
    };
    return libraries[static_cast<int>(library)];
}

std::mutex g_LoadLock;
void* g_Handles[kDependencyCount] = {};

std::string LoadedPath(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0]) return map->l_name;
    return fallback;
}

// The driver file's name without ".so" (compared without regard to case);
// any other name is taken whole.
std::string DriverFolderName(const std::string& driverPath) {
    std::string leaf = LeafName(driverPath);
    if (leaf.size() > 3 && strcasecmp(leaf.c_str() + leaf.size() - 3, ".so") == 0) leaf.resize(leaf.size() - 3);
    return leaf;
}

// A library in a folder that another user can change could be replaced by
// theirs: such a folder is passed over, as such an INI file is. Other users
// may write it when it grants its group or everyone write rights or belongs
// to another user (root aside), the rule the module's loader applies.
bool OthersCanWriteFolder(const std::string& path) {
    std::string folder = ParentDirectory(path);
    if (folder.empty()) folder = "/";
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return false;  // nothing there to load either
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != geteuid() && info.st_uid != 0);
}

}  // namespace

const char* DependencyName(Dependency library) {
    return LibraryOf(library).name.c_str();
}

const std::vector<std::string>& DependencyFunctions(Dependency library) {
    return LibraryOf(library).functions;
}

std::vector<std::string> DependencyCandidates(const std::string& driverPath, const char* name) {
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("KVX_DEPENDENCY_DIR"); dir && *dir)
        candidates.push_back(std::string(dir) + "/" + name);
    if (!driverPath.empty() && driverPath.find('/') != std::string::npos) {
        std::string folder = ParentDirectory(driverPath);
        std::string stem = DriverFolderName(driverPath);
        if (!stem.empty()) candidates.push_back(folder + "/" + stem + "/" + name);
        candidates.push_back(folder + "/" + name);
    }
    candidates.push_back(name);
    return candidates;
}

bool LoadDelayedDll(Dependency library) {
    std::lock_guard<std::mutex> lock(g_LoadLock);
    void*& slot = g_Handles[static_cast<int>(library)];
    if (slot) return true;
    const Library& wanted = LibraryOf(library);

    // The driver is linked against the library: the one it calls is the one
    // the dynamic linker bound with it. A candidate is taken only when it is
    // that very file (RTLD_NOLOAD loads nothing): another file would run its
    // constructors in the program and then never be called.
    void* handle = nullptr;
    std::string tried;
    for (const std::string& candidate : DependencyCandidates(DriverModulePath(), wanted.name.c_str())) {
        if (candidate.find('/') != std::string::npos && OthersCanWriteFolder(candidate)) {
            TraceLine(0, "WARNING: ",
                      ("The dependency folder of " + candidate +
                       " can be changed by other users and is not used").c_str());
            continue;
        }
        handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) {
            tried = candidate;
            break;
        }
    }
    if (!handle) {
        TraceLine(-1, "FATAL: Error loading the dependency DLL ", wanted.name.c_str());
        return false;
    }
    TraceLine(-1, "Loading the dependency DLL: ", LoadedPath(handle, tried).c_str());

    bool complete = true;
    for (const std::string& function : wanted.functions) {
        dlerror();
        if (!dlsym(handle, function.c_str())) {
            TraceLine(-1, "FATAL: Failed to get the function ", function.c_str());
            complete = false;
        }
    }
    if (!complete) {
        dlclose(handle);  // the next initialisation searches again
        return false;
    }
    slot = handle;
    return true;
}

bool LoadDependencies(std::string* failed) {
    for (int i = 0; i < kDependencyCount; ++i) {
        auto library = static_cast<Dependency>(i);
        if (!LoadDelayedDll(library)) {
            if (failed) *failed = DependencyName(library);
            return false;
        }
    }
    return true;
}

void* DependencyFunction(Dependency library, const char* name) {
    std::lock_guard<std::mutex> lock(g_LoadLock);
    void* handle = g_Handles[static_cast<int>(library)];
    return handle && name ? dlsym(handle, name) : nullptr;
}

bool DependencyLoaded(Dependency library) {
    std::lock_guard<std::mutex> lock(g_LoadLock);
    return g_Handles[static_cast<int>(library)] != nullptr;
}
