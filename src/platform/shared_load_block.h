// Data shared by every process that has the driver loaded: a load count and
// the executable path of the first process (POSIX shared memory standing in
// for a shared data section of the module).
#pragma once
#include <cstdint>

struct SharedLoadBlock {
    uint32_t loadCount;        // changed atomically
    char firstHostPath[256];
};

// The block, mapped on first use ($KVX_SHM_NAME names it, default
// "/kvx_pg_load_block"). Never null: a private block stands in when the
// shared one cannot be mapped.
SharedLoadBlock* GetSharedLoadBlock();
// Process attach: count the load and record the first host path. Like a
// shared section, which lives only while some process has the module loaded,
// the block starts afresh (count 0, no path) when no other process has the
// driver loaded, whether the others unloaded it or died.
void RecordProcessAttach(const char* hostPath);
// Process detach: this process no longer holds the block. The count is not
// lowered (a later program must not take the trace name of one still running).
void RecordProcessDetach();
