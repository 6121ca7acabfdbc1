// The driver's login to the PG* server as the runtime makes it, through the
// test host's runtime in this process, with a private registry naming the
// server's port.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "runtime/driver_state.h"

namespace kvx_bench {

// Logs in; the registry folder it made (for the caller to remove).
inline std::filesystem::path LoginThroughHost(const std::string& prefix, kvxhost::Runtime& runtime) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
    const fs::path key = root / "HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0";
    fs::create_directories(key);
    std::ofstream(key / "Port") << "REG_DWORD\n" << Env("PGPORT", "5432") << "\n";
    setenv("KVX_REGISTRY_ROOT", root.c_str(), 1);
    g_LoaderGlobals = kvxhost::Runtime::Table();
    const std::string host = Env("PGHOST", "localhost"), database = Env("PGDATABASE", "postgres");
    runtime.ClearError();
    DBDK_Login((host + "//" + database).c_str(), Env("PGUSER", "postgres").c_str(), Env("PGPASSWORD", "").c_str());
    if (runtime.LastError() != 0) Fail("login: " + runtime.LastErrorText());
    return root;
}

// The end of a run: the run's schema dropped, the raw connection closed and
// the registry folder LoginThroughHost made removed.
inline void DropRunSchema(PGconn* raw, const std::string& schema, const std::filesystem::path& root) {
    DropSchemaAndClose(raw, schema);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The end of a run logged in by LoginThroughHost: logged out, the driver
// let go, then DropRunSchema.
inline void EndHostRun(PGconn* raw, const std::string& schema, const std::filesystem::path& root) {
    DBDK_Logout("");
    DBDK_Deinitialize();
    DropRunSchema(raw, schema, root);
}

}  // namespace kvx_bench
