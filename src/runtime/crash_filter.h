// The crash filter (setting DisableExceptionHandler=YES): on a fault nobody
// handles (SIGSEGV, SIGBUS, SIGILL, SIGFPE) it writes "Unhandled exception.
// Driver crashing. Code: " with the fault's Windows code (low 16 bits) and
// " address: " with the faulting instruction (low 32 bits, signed) to the
// trace, then lets the signal end the process as it would have.
#pragma once
#include <cstddef>
#include <cstdint>

void InstallCrashFilter();
// Puts back the handlers that were there before (de-initialisation).
void RemoveCrashFilter();
bool CrashFilterInstalled();

// The crash line for a signal and its si_code (without the time stamp),
// into buffer; answers its length. Uses nothing but the buffer: the signal
// handler calls it.
size_t FormatCrashLine(int signal, int signalCode, uintptr_t address, char* buffer, size_t size);
