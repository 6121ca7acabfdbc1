// Where the driver's own files go on Linux.
#pragma once
#include <string>

// The assertion log: $KVX_ASSERT_FILE, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/kvx_pg/dfassert.tra. Empty when the
// path cannot be formed or does not fit the driver's 260-byte path limit.
std::string AssertFilePath();
// Creates the folders above a path (best effort).
void EnsureParentFolder(const std::string& path);
