// The libraries the driver depends on (ICU common, libpq, libpgtypes). The
// driver is linked against them, so the dynamic linker loads them with it
// (the driver module's run path is its own folder, which the loader lets it
// search only when no other user can write it); initialisation finds the
// loaded one and checks it: named by $KVX_DEPENDENCY_DIR when set, by the
// folder beside the driver named after its file (kvx_pg.so: <dir>/kvx_pg/),
// beside the driver, or by the standard search, and never loads another
// file under the name (one the driver would not call). A folder that other
// users can change is passed over with a warning. A library must have every
// function the driver uses; a library stays noted once it passed, and a
// failed initialisation tries the others again next time.
#pragma once
#include <string>
#include <vector>

enum class Dependency { IcuCommon = 0, Pq = 1, PgTypes = 2 };
constexpr int kDependencyCount = 3;

// The library's file name as the system knows it ("libpq.so.5"; ICU's
// carries the major version ICU was built with).
const char* DependencyName(Dependency library);
// The functions the driver needs of it.
const std::vector<std::string>& DependencyFunctions(Dependency library);

// Where a library is looked for, in order, for a driver at driverPath.
// The last entry is the bare name (the standard search).
std::vector<std::string> DependencyCandidates(const std::string& driverPath, const char* name);

// Finds the library unless found before: true when it is loaded and has
// every function. Traces "Loading the dependency DLL: " with the loaded file, or
// "FATAL: Error loading the dependency DLL " / "FATAL: Failed to get the
// function " at level -1.
bool LoadDelayedDll(Dependency library);

// Loads the three in order; on the first failure answers false with the
// library's name in *failed.
bool LoadDependencies(std::string* failed);

// A function of a loaded library (null when not loaded or absent).
void* DependencyFunction(Dependency library, const char* name);
bool DependencyLoaded(Dependency library);
