#include "platform/process_info.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <cstdio>
#include <vector>

std::string HostExecutablePath() {
    std::vector<char> buffer(PATH_MAX + 1);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // cut short: try again with more room
    }
}

namespace {

// Set once, before the loader hands on any call. No heap block: it would be
// left behind when the module is unloaded.
char g_LoaderPath[PATH_MAX] = {};

}  // namespace

void SetLoaderModulePath(const char* path) {
    std::snprintf(g_LoaderPath, sizeof g_LoaderPath, "%s", path ? path : "");
}

std::string DriverModulePath() {
    if (g_LoaderPath[0]) return g_LoaderPath;
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&DriverModulePath), &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP))
        return {};
    // Linked into the executable itself (tests, static hosts): the loader
    // gives no usable name for the main program.
    if (!map || !map->l_name || map->l_name[0] == '\0') return HostExecutablePath();
    char* resolved = realpath(map->l_name, nullptr);
    if (!resolved) return map->l_name;
    std::string path(resolved);
    free(resolved);
    return path;
}

LocalTimeMs CurrentLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000)};
}

namespace {

// A page of its own that the kernel hands every forked child zeroed
// (MADV_WIPEONFORK): an id kept in it is this process's while it is not
// zero. A page of the module's zeroed data, not a mapping of its own, so
// that an unloaded module leaves nothing behind.
constexpr size_t kIdPageSize = 4096;
alignas(kIdPageSize) char g_IdPage[kIdPageSize];

// The kept id's place, or null where the page cannot be wiped at a fork
// (pages larger than it): then every call asks the kernel.
std::atomic<pid_t>* KeptId() {
    static std::atomic<pid_t>* const kept = []() -> std::atomic<pid_t>* {
        if (sysconf(_SC_PAGESIZE) != static_cast<long>(kIdPageSize)) return nullptr;
        if (madvise(g_IdPage, kIdPageSize, MADV_WIPEONFORK) != 0) return nullptr;
        return new (g_IdPage) std::atomic<pid_t>(0);
    }();
    return kept;
}

}  // namespace

pid_t CurrentProcessId() {
    std::atomic<pid_t>* kept = KeptId();
    if (!kept) return getpid();
    pid_t id = kept->load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        kept->store(id, std::memory_order_relaxed);
    }
    return id;
}
