// Fuzz target of the ".int" reader: any bytes as the file, read through
// the header and field stages into a record over a fixed customer table,
// then laid out as the open goes on to do. A reading that fails must leave
// a DataFlex error pending (the open decides by it), and the header's texts
// must stay terminated inside their fields.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dbdk/int_reader.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"

namespace {

uint16_t g_PendingError = 0;

void Report(int32_t number, const char*) {
    if (!g_PendingError) g_PendingError = static_cast<uint16_t>(number ? number : 1);
}
uint16_t LastError() { return g_PendingError; }
int16_t Compare(int32_t, const char* a, const char* b, int32_t) { return strcasecmp(a, b) == 0 ? 2 : 0; }

struct Column {
    const char* name;
    uint32_t typeOid, length, scale;
};

// Fields 1 to 8 after the four inverse-key columns leave; a citext column
// and a partial-overlap column among them.
const Column kColumns[] = {
    {"RECNUM", kPgInt4, 11, 0},   {"NAME", kPgVarchar, 30, 0},     {"CITY", kPgVarchar, 20, 0},
    {"AMOUNT", kPgNumeric, 10, 2}, {"BIRTH", kPgDate, 4, 0},       {"NOTES", kPgText, 16384, 0},
    {"CODE", kPgCitext, 20, 0},   {"AB", kPgVarchar, 5, 0},        {"STAMP", kPgTimestamp, 8, 0},
    {"NAME_INVD", kPgVarchar, 30, 0}, {"NAME_INVB", kPgVarchar, 30, 0}, {"NAME_INVC", kPgVarchar, 30, 0},
    {"CITY_INV", kPgVarchar, 20, 0},
};

void CheckTerminated(const char* text, size_t size) {
    if (strnlen(text, size) >= size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LoaderGlobals globals = [] {
        LoaderGlobals g{};
        g.ReportError = &Report;
        g.GetLastError = &LastError;
        g.CompareText = &Compare;
        return g;
    }();
    static DriverState state{};
    static CPgSqlApi api;
    g_LoaderGlobals = &globals;
    SetDriverState(&state);
    state = {};
    g_PendingError = 0;
    if (size == 0) return 0;  // fmemopen refuses an empty buffer

    auto table = std::make_unique<CTableDefinition>();
    table->loaded = 1;
    for (const Column& c : kColumns) {
        auto* column = new CColumnDefinition;
        std::strcpy(column->name, c.name);
        column->typeOid = c.typeOid;
        column->length = c.length;
        column->scale = c.scale;
        table->AddColumn(column);
    }
    CDriverFile* file = AllocateDriverFile();
    if (!file) return 0;
    file->dbms = &api;
    file->tableDefinition = table.get();
    file->maxRows = 10;
    file->rowCaching = 1;
    file->epochDay = -1;
    file->primaryKey = -1;
    if (BuildFieldArrayFromColumns(file) != 0) std::abort();
    file->hasRecnum = 1;

    std::vector<uint8_t> copy(data, data + size);
    {
        IntFileScope scope;
        if (!scope.Adopt(fmemopen(copy.data(), copy.size(), "rb"))) std::abort();
        IntFileHeader header;
        ClearIntFileHeader(&header);
        int32_t pending = ParseIntHeader(&header);
        for (const char* text : {header.serverName, header.databaseName, header.ownerName, header.pgNamespace,
                                 header.tableName, header.pendingKeyword, header.pendingValue})
            CheckTerminated(text, 256);
        if (pending == -1 && !g_PendingError) std::abort();
        if (pending >= 0) {
            uint16_t result =
                ParseIntFields(file, header.pendingKeyword, header.pendingValue, static_cast<uint16_t>(pending));
            if (result != 0 && !g_PendingError) std::abort();
            if (!g_PendingError) {
                // An accepted file goes on to the layout of the open.
                ComputeFieldOffsets(file, 0);
                ComputeOverlapLengths(file);
                RecomputeIndexes(file);
            }
        }
    }
    if (CurrentIntStream()) std::abort();  // the scope closed it
    FreeDriverFile(file);
    return 0;
}
