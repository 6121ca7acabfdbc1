// Process and module services: the stand-ins for the Windows module and
// process queries the driver needs.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

// Full path of the running executable ("" when it cannot be read).
std::string HostExecutablePath();
// Full path of the module the program loaded: the loader's, which hands it
// on, or else the module that holds the driver code ("" when unknown).
std::string DriverModulePath();
// The loader's path, as the loader hands it on before any other call.
void SetLoaderModulePath(const char* path);

// Local wall-clock time with milliseconds, for trace stamps.
struct LocalTimeMs {
    int hour, minute, second, millisecond;
};
LocalTimeMs CurrentLocalTime();

// This process's id. The kernel is asked once per process, not on every
// call: a forked child, whatever made the fork (also one that runs no fork
// handlers), starts with the kept id wiped and asks again.
pid_t CurrentProcessId();
