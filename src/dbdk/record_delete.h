// The delete of the current record by the key it was found with.
#pragma once
#include <cstdint>

// The delete of DBDK_RecordDelete; errors are raised, never returned.
void RecordDelete(int32_t handle);
