// DBDK_FieldCreate inside a structure edit: a new field, appended (or, in a
// table being created, inserted before a field), which the program then
// defines through the field attributes. Without an edit, on the open record
// of a dynamic structure change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/working_structure.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

// Moves the fields from before up by one place, with the overlap ranges and
// index segments that name them.
void OpenGap(CDriverFile* file, int32_t before) {
    const int32_t last = file->numFields;  // already raised: entry last is the free one
    std::memmove(&file->fields[before + 1], &file->fields[before],
                 static_cast<size_t>(last - before) * sizeof(CDriverField));
    std::memset(&file->fields[before], 0, sizeof(CDriverField));
    for (int32_t k = 1; k <= last; ++k) {
        CDriverField& f = file->fields[k];
        f.fieldNum = k;
        if (f.dataType != kDfOverlap) continue;
        if (f.startOverlap >= before) ++f.startOverlap;
        if (f.endOverlap >= before) ++f.endOverlap;
    }
    for (int32_t i = 1; file->indexes && i <= file->numIndexes; ++i)
        for (int32_t s = 0; s < file->indexes[i].numIndexSegments; ++s)
            if (file->indexes[i].indexSegments && file->indexes[i].indexSegments[s].segmentField >= before)
                ++file->indexes[i].indexSegments[s].segmentField;
}

}  // namespace

extern "C" int32_t DBDK_FieldCreate(int32_t handle, int32_t before) {
    EntryLock entry;
    if (!EntryInitialize()) return 0;
    CommandTrace("move %ld to VarInt\ncreate_field %ld at VarInt\n", static_cast<long>(before),
                 static_cast<long>(handle));
    if (IsTraceLevel(1)) {
        std::string line = "FieldCreate[" + std::to_string(handle) + "]";
        if (before != 0) line += " - At :" + std::to_string(before);
        TraceLine(1, "", line.c_str());
    }
    CDriverFile* file = GetDriverTable(handle, true);
    // Without an edit the open record itself is changed: the road of the
    // dynamic structure change, which only overlap fields may take.
    if (file && handle > 0 && file->structureEditActive) file = file->workingStructure;
    else if (file && handle > 0 && !file->dynamicStructureChange) file = nullptr;  // neither: nothing to change
    if (!file) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return 0;
    }
    if (before != 0 && handle > 0 && !file->dynamicStructureChange && before != file->numFields + 1) {
        ReportDriverError(kHostErrorServer, "Not allowed to insert field");
        file->restructureRefused = 1;
        return 0;
    }
    if (before < 0 || before > file->numFields + 1) before = 0;
    auto* grown = static_cast<CDriverField*>(
        std::realloc(file->fields, static_cast<size_t>(file->numFields + 2) * sizeof(CDriverField)));
    if (!grown) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return 0;
    }
    file->fields = grown;
    ++file->numFields;
    int32_t number = file->numFields;
    std::memset(&file->fields[number], 0, sizeof(CDriverField));
    if (before != 0 && before < number) {
        OpenGap(file, before);
        number = before;
    }
    CDriverField& f = file->fields[number];
    char name[32];
    std::snprintf(name, sizeof name, "FIELD%ld", static_cast<long>(number));
    f.fieldName = strdup(name);
    f.fieldNum = number;
    f.dataType = kDfAscii;
    f.nullable = 1;
    f.nativeDataType = file->dbms ? static_cast<int32_t>(file->dbms->GetTypeOid(kDfAscii)) : 1043;
    f.nativeField = -1;
    f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
    AppendChangeMark(f.changeMarks, "|-1");
    file->numFieldsActual = file->numFields;
    if (!f.fieldName) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return 0;
    }
    return number;
}

KVX_PGSQL_ALIAS(FieldCreate);
