// Fixture steps of the tests that call the driver's entry points in this
// process with the test host's runtime: the private registry naming the
// server's port, the host's table, the login and the file opens.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "runtime/driver_state.h"
#include "support/test_env.h"

namespace kvx_test {

// The driver takes the port from a registry below root and calls back into
// the test host's runtime.
inline void StartHostDriver(const std::filesystem::path& root) {
    WriteSavedPort(root);
    setenv("KVX_REGISTRY_ROOT", root.c_str(), 1);
    g_LoaderGlobals = kvxhost::Runtime::Table();
}

// Logs out, unloads the driver's state and forgets the host and registry.
inline void StopHostDriver() {
    DBDK_Logout("");
    DBDK_Deinitialize();
    g_LoaderGlobals = nullptr;
    unsetenv("KVX_REGISTRY_ROOT");
}

// DBDK_Login to host//database as the PG* user.
inline void LoginDriver(const std::string& host, const std::string& database) {
    DBDK_Login((host + "//" + database).c_str(), Env("PGUSER", "postgres").c_str(), Env("PGPASSWORD", "").c_str());
}

// DBDK_FileOpen on a fresh handle, kept in handles for the release.
inline int32_t OpenDriverFile(kvxhost::Runtime& runtime, const std::string& name, std::vector<int32_t>& handles) {
    runtime.ClearError();
    const int32_t handle = runtime.AllocateHandle();
    handles.push_back(handle);
    int32_t passed = handle;
    DBDK_FileOpen(name.c_str(), 0, &passed);
    return handle;
}

}  // namespace kvx_test
