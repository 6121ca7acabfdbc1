// Test seams of the ".int" writer and of the end of a structure edit.
#pragma once

#include "dbdk/int_writer.h"

// The step of the next writes that fails (1 creating the temporary file,
// 2 writing, 3 closing, 4 renaming); 0 none.
void SetIntWriteFailure(int step);
// The hook called as the end of a structure edit reaches each of its steps
// (a test ends the process there, as a crash would); null for none.
void SetEndStepHook(void (*hook)(EndStep step));
// Makes the recovery of an End take every noted transaction as one the
// server no longer knows (as past its wraparound horizon), which a test
// server cannot be brought to; false for the server's own answer.
void SetForgetNotedTransactions(bool on);
