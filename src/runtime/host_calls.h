// Calls into the runtime's callback table that tolerate a missing table or
// slot, so that driver code can run before binding (and in unit tests).
#pragma once
#include <cstdint>
#include "runtime/driver_state.h"

inline void HostReportError(int32_t code, const char* text) {
    if (g_LoaderGlobals && g_LoaderGlobals->ReportError) g_LoaderGlobals->ReportError(code, text);
}
inline uint16_t HostGetLastError() {
    return (g_LoaderGlobals && g_LoaderGlobals->GetLastError) ? g_LoaderGlobals->GetLastError() : 0;
}
inline void HostClearError() {
    if (g_LoaderGlobals && g_LoaderGlobals->ClearError) g_LoaderGlobals->ClearError();
}
inline int32_t HostAttributeGetNumeric(int32_t id) {
    return (g_LoaderGlobals && g_LoaderGlobals->AttributeGetNumeric)
               ? g_LoaderGlobals->AttributeGetNumeric(0, 0, 0, id) : 0;
}
