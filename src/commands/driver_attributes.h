// The driver's own attributes (ids 1201 and up): driver-wide switches, the
// attributes of a login, and those of one table, column or index. The four
// attribute entry points hand on every id they do not serve themselves.
#pragma once
#include <cstdint>

// Each writes its own command-trace and trace lines, finds the record of
// the handle (the working copy with structureEdit 1) and routes the id; an
// id none of them serves is reported unsupported (the readers answer 0 or
// the empty text).
int32_t kvx_attributes_get_numeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t structureEdit);
void kvx_attributes_get_string(int32_t handle, int32_t item, int32_t sub, int32_t id, char* buffer, int32_t size,
                               int32_t structureEdit);
void kvx_attributes_set_numeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value,
                                int32_t structureEdit);
void kvx_attributes_set_string(int32_t handle, int32_t item, int32_t sub, int32_t id, const char* text,
                               int32_t structureEdit);

// The embedded-SQL database of the login the selector chooses (the
// attribute kvx_esql_db_name). The getter writes at most size bytes.
void GetEsqlDatabase(int32_t selector, char* buffer, int32_t size);
void SetEsqlDatabase(int32_t selector, const char* text);
