// The module the runtime loads (kvx_pg.so) is only this loader: it looks at
// its folder before anything is loaded from there, then loads the driver
// (kvx_pg_driver.so beside it) and hands each call on to it. It has no run
// path: what it needs itself (the C and C++ runtime) comes from the system.
//
// The driver and the libraries shipped with it find each other by their run
// path, their own folder. The dynamic linker searches that folder before any
// code of the driver runs, so a library another user put there (libpq.so.5
// beside the driver in a folder everyone may write) would be loaded and its
// constructor run in the program, as root perhaps. The loader looks first:
//  - a folder no one else can write (owned by this user or root, neither
//    group nor others may write it): the driver is loaded from it by name,
//    and the libraries beside it with it, as a kit lays them out;
//  - any other folder: nothing is searched there. The driver and its
//    automation library are taken only as files of this user or root that no
//    one else can write, opened without following a link and loaded through
//    the open descriptor, so their run path names no folder at all; every
//    other library comes from the system's own folders, or the driver does
//    not load. A line on standard error says so; the driver's trace says
//    which file of each library it uses.
// The driver learns the loader's path: it is the path the runtime knows.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/loader_exports.h"

namespace {

constexpr const char* kDriverFile = "kvx_pg_driver.so";
constexpr const char* kAutomationFile = "libkvx_automation.so";
constexpr const char* kPathSetter = "kvxLoaderModulePath";

void* g_Driver = nullptr;

// The call every export leads to while no driver is loaded: 0 (the module
// type 0 is no driver the runtime knows).
extern "C" __attribute__((visibility("hidden"))) long kvx_loader_missing() { return 0; }

std::string OwnPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&kvx_loader_missing), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

// Another user may change what it holds or is: it belongs to neither this
// user nor root, or its group or everyone may write it.
bool OthersMayWrite(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != geteuid() && info.st_uid != 0);
}

void Say(const std::string& text) { std::fprintf(stderr, "kvx_pg: %s\n", text.c_str()); }

// A file of the folder loaded through its descriptor; none when it is a
// link, not a regular file, or another user may change it. The descriptor
// stays open in *fd (-1 without one) until the caller has loaded all it
// loads so: the dynamic linker knows a loaded file by that name, which a
// later descriptor of the same number would take for it.
void* LoadTrusted(const std::string& path, int* fd) {
    *fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) {
        Say(path + " is not loaded: " + std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    if (fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode) || OthersMayWrite(info)) {
        Say(path + " is not loaded: another user may change it");
        return nullptr;
    }
    void* handle = dlopen(("/proc/self/fd/" + std::to_string(*fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) Say(path + " is not loaded: " + dlerror());
    return handle;
}

void* LoadDriver(const std::string& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0 && !OthersMayWrite(info)) {
        void* handle = dlopen((folder + "/" + kDriverFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) Say(std::string("the driver is not loaded: ") + dlerror());
        return handle;
    }
    Say("the folder " + folder +
        " can be changed by other users: no library is searched there, the system's own are used");
    // Loaded first, it is the one the driver's need of it names (by its
    // soname); the handle stays open with the driver's. A program that
    // loaded the layer itself keeps its copy (the driver shares it).
    int automationFd = -1, driverFd = -1;
    void* driver = nullptr;
    if (dlopen(kAutomationFile, RTLD_NOW | RTLD_NOLOAD) || LoadTrusted(folder + "/" + kAutomationFile, &automationFd))
        driver = LoadTrusted(folder + "/" + kDriverFile, &driverFd);
    for (int fd : {automationFd, driverFd})
        if (fd >= 0) close(fd);
    return driver;
}

__attribute__((constructor)) void LoadOnAttach() {
    const std::string path = OwnPath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    g_Driver = LoadDriver(slash == 0 ? "/" : path.substr(0, slash));
    if (!g_Driver) return;
    using PathSetter = void (*)(const char*);
    if (auto setter = reinterpret_cast<PathSetter>(dlsym(g_Driver, kPathSetter))) setter(path.c_str());
    for (int i = 0; i < kvx_loader_count; ++i)
        if (void* function = dlsym(g_Driver, kvx_loader_names[i])) kvx_loader_slots[i] = function;
}

__attribute__((destructor)) void UnloadOnDetach() {
    if (!g_Driver) return;
    for (int i = 0; i < kvx_loader_count; ++i) kvx_loader_slots[i] = reinterpret_cast<void*>(&kvx_loader_missing);
    dlclose(g_Driver);
    g_Driver = nullptr;
}

}  // namespace
