// Debugger output ("debug://" traces): standard error on Linux.
#pragma once
void DebugOutput(const char* text);
