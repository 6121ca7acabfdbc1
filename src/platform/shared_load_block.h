// Data shared by every process that loads the driver: a load count and the
// executable path of the first process (POSIX shared memory).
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
// Process attach: count the load and record the first host path.
void RecordProcessAttach(const char* hostPath);
