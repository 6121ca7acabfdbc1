/*
 * Builds the path of the assertion log from the environment and creates the folders it needs.
 */
#include "platform/file_locations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The assertion file's path must fit a 260-byte buffer with its terminator.
constexpr size_t kMaxAssertPath = 259;

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

}  // namespace

std::string AssertFilePath() {
    // An explicit path that is too long yields an empty result rather than a fallback, and its
    // folders are not created.
    if (const char* explicitPath = NonEmptyEnv("KVX_ASSERT_FILE"))
        return std::string(explicitPath).size() <= kMaxAssertPath ? explicitPath : std::string();

    std::string base;
    const char* state = NonEmptyEnv("XDG_STATE_HOME");
    if (state && state[0] == '/') {  // relative values are to be ignored
        base = state;
    } else if (const char* home = NonEmptyEnv("HOME")) {
        base = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    std::string path = base + "/kvx_pg/dfassert.tra";
    if (path.size() > kMaxAssertPath) return {};
    EnsureParentFolder(path);
    return path;
}

void EnsureParentFolder(const std::string& path) {
    // Starting at index 1 skips the leading slash; each prefix is made with mode 0700, and the
    // walk stops at the first failure other than EEXIST.
    size_t slash = path.find('/', 1);
    while (slash != std::string::npos) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
        slash = path.find('/', slash + 1);
    }
}
