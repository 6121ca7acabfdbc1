// Why the last open of a runtime handle failed, kept until the handle is
// opened or closed again: a program that goes on with the handle (clears,
// field moves, saves, finds) is told that its table was not opened, and
// why, rather than only that no file is open.
#pragma once
#include <cstdint>
#include <string>

// After the open of name on handle (> 0): a failure (the runtime's pending
// error, its number and text) is kept; a success forgets it.
void NoteOpenOutcome(int32_t handle, const std::string& name);
void ForgetOpenFailure(int32_t handle);
// Raises DataFlex error 72 for a handle without a driver record, with the
// kept failure of its open as its text.
void RaiseNoOpenTable(int32_t handle);
