// The dynamic structure change: overlap fields added to an open table
// without a restructure (CALL_DRIVER 101). Between the begin and the end
// the field and index entry points and the attribute setters change the
// open record itself; nothing reaches the server.
#pragma once
#include <cstdint>

struct CDriverFile;

// 0, or -1 (raised): a table opened through an ".int" file is refused.
int16_t BeginDynamicStructureChange(CDriverFile* file);
// Rebuilds the table's definitions from the changed record: 0, or -1
// (raised) when a field other than an overlap was added.
int16_t EndDynamicStructureChange(CDriverFile* file);
