// Why the last open of a runtime handle failed, kept until the handle is
// opened or closed again: a program that goes on with the handle (its
// saves, finds, deletes) is told that its table was not opened, and why,
// rather than only that no file is open.
#pragma once
#include <cstdint>

// After an open of handle (> 0): a failure (the runtime's pending error) is
// kept with its number and the driver's text for it; a success forgets it.
void NoteOpenOutcome(int32_t handle);
void ForgetOpenFailure(int32_t handle);
// Raises DataFlex error 72 for a handle without a table, with the kept
// failure of its open as its text, unless an error is pending already.
void RaiseNoOpenTable(int32_t handle);
