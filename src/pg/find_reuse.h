// What CPgSqlApi::ReuseFindCursor answers: what a find can take from the
// cursors already there.
#pragma once
#include <cstdint>

enum FindReuse : int32_t {
    kReuseRows = 1,       // the current result set holds the answer
    kReuseRebuild = 2,    // the statement must be built anew
    kReuseRerun = 3,      // the prepared statement runs again with the new key
    kReuseExhausted = 4,  // as 3, for a sequential read at the end of its rows
};
