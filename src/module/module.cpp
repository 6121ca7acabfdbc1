// The loadable module: process attach and detach. All driver code comes from
// the static library linked in whole.
#include "kvx/driver_entries.h"
#include "platform/process_info.h"
#include "platform/shared_load_block.h"
#include "runtime/registry_watcher.h"

namespace {

__attribute__((constructor)) void OnProcessAttach() {
    RecordProcessAttach(HostExecutablePath().c_str());
}

__attribute__((destructor)) void OnProcessDetach() {
    DBDK_Deinitialize();
    // Also when the driver was never initialised or its start failed: the
    // watcher's thread must not run on in code that is being unloaded.
    StopRegistryWatcher();
    RecordProcessDetach();
}

}  // namespace

// The loader (kvx_pg.so) names itself: its path is the one the program
// knows the driver by (its folder, its name).
extern "C" __attribute__((visibility("default"))) void kvxLoaderModulePath(const char* path) {
    SetLoaderModulePath(path);
}
