// The attribute number space: the trace name of every id the runtime or the
// driver defines.
#pragma once
#include <cstdint>

// The trace name of an id: the name of an id inside one of the named ranges
// (empty for a gap or a nameless id), else its decimal digits. The digits
// live in a per-thread buffer that the thread's next unnamed id overwrites.
const char* AttributeName(int32_t id);
