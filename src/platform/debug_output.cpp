/*
 * Writes debugger trace text to standard error, ignoring null text.
 */
#include "platform/debug_output.h"

#include <cstdio>

void DebugOutput(const char* text) {
    if (text) std::fputs(text, stderr);
}
