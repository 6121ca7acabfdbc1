// De-initialisation: releases what the first-call initialisation made, so
// that the next entry-point call initialises the driver again.
#include <cstdlib>

#include "dbdk/export_alias.h"
#include "runtime/driver_state.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

extern "C" void DBDK_Deinitialize(void) {
    DriverState* state = GetDriverState();
    if (!state) return;
    CommandTrace("deinitialize \n");
    CloseMainTrace();
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        delete g_Tracer.m_CommandSink;
        g_Tracer.m_CommandSink = nullptr;
        g_Tracer.m_CommandName[0] = '\0';
        CommandTraceTarget.reset();
    }
    g_DriverFuncTable.state = nullptr;
    std::free(state);
    SqlTextBufferFree(&g_SqlTextBuffer);
}

KVX_PGSQL_ALIAS(Deinitialize);
