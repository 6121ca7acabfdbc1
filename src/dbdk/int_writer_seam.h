// Test seam of the ".int" writer: the step of the next writes that fails
// (1 creating the temporary file, 2 writing, 3 closing, 4 renaming); 0 none.
#pragma once

void SetIntWriteFailure(int step);
