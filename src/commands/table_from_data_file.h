// Tables of this driver made from a file the runtime reaches through another
// driver (normally one of its data files): CALL_DRIVER 30 copies its
// structure, 32 converts it (the table without indexes, the records, then
// the indexes, in one transaction). The source is read only through the
// runtime's attributes; the table is built with the driver's own
// structure-edit entry points, as a program would build it.
#pragma once
#include <cstdint>
#include <functional>

#include "kvx/host_types.h"

// Modes of the structure copy.
enum TableFromDataFileMode : int32_t {
    kWholeTable = 0,
    kColumnsOnly = 1,   // the structure end gets 0x08 (no indexes)
    kIndexesOnly = 2,   // on the table mode 1 made; the structure end gets 0x10
};

// Flag of the structure end that the copy carries out itself, field by
// field: every column NOT NULL.
inline constexpr int32_t kAllColumnsNotNull = 0x80;
// Flag of the copy itself (not passed on to the structure end): a table of
// the new table's name that exists already is replaced. Without it the copy
// is refused with the name setter's warning and nothing is dropped.
inline constexpr int32_t kReplaceExistingTable = 0x200;

// Fills the new table (open under table, inside the transaction that makes
// it) from the source; false with the error raised.
using TableRowsFill = std::function<bool(int32_t source, int32_t table)>;

// The structure copy: 0, or -1 with the error pending. With rows (a whole
// table), the table is filled between its columns and its indexes, in the
// same transaction.
int16_t CreateTableFromDatStructure(int32_t source, int32_t mode, int32_t flags, const char* name,
                                    const TableRowsFill& rows = {});
// The structure copy with the source opened when needed, refused when it is
// a table of this driver, and the progress messages.
int16_t doCreateTableFromDATFile(int32_t source, int32_t mode, ProgressCallback callback, int32_t flags,
                                 const char* name, const TableRowsFill& rows = {});
// The conversion: columns, records by COPY, then indexes, in one server
// transaction, the ".int" written after its commit. A failure (a copy that
// failed, an index the records break) ends the conversion with -1 and
// leaves nothing of it.
int16_t doConvertDATFile(int32_t source, ProgressCallback callback, int32_t flags, const char* name);
