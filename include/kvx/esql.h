// The flat embedded-SQL functions: numbered statements that run a program's
// own SQL on the driver's connection. Every function but ESqlOpenCommand
// answers a result code (0 success, 1 no such statement, ...) and keeps the
// code and text of its last result per statement (ESqlGetLastError). Texts
// are 8-bit, in the connection's client encoding; returned text pointers
// stay valid until the statement changes them.
#pragma once
#include <stdint.h>
#include "kvx/driver_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

KVX_EXPORT int32_t ESqlOpenCommand(int32_t* id);
KVX_EXPORT int32_t ESqlSetStatement(int32_t id, const char* text);
KVX_EXPORT int32_t ESqlAppendStatement(int32_t id, const char* text);
KVX_EXPORT int32_t ESqlSetServer(int32_t id, const char* text);
KVX_EXPORT int32_t ESqlSetDatabase(int32_t id, const char* text);
KVX_EXPORT int32_t ESqlGetServer(int32_t id, const char** out);
KVX_EXPORT int32_t ESqlGetDatabase(int32_t id, const char** out);
KVX_EXPORT int32_t ESqlSetParameter(int32_t id, int32_t number, const char* text);
KVX_EXPORT int32_t ESqlGetParameter(int32_t id, int32_t number, const char** out);
KVX_EXPORT int32_t ESqlPrepareStatement(int32_t id, int32_t mode);
KVX_EXPORT int32_t ESqlExecuteStatement(int32_t id, int32_t count);
KVX_EXPORT int32_t ESqlGetNextRow(int32_t id);
KVX_EXPORT int32_t ESqlGetColumnCount(int32_t id, int64_t* out);
KVX_EXPORT int32_t ESqlGetRowCount(int32_t id, int64_t* out);
KVX_EXPORT int32_t ESqlGetColumnData(int32_t id, int32_t column, const char** out);
KVX_EXPORT int32_t ESqlGetLastError(int32_t id, const char** out);
KVX_EXPORT int32_t ESqlGetNextResultSet(int32_t id);
KVX_EXPORT int32_t ESqlCloseStatement(int32_t id);

#ifdef __cplusplus
}
#endif
