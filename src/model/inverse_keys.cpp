// Attaching an inverse-key column (or a computed "U_" companion) to the
// field it is derived from.
#include <strings.h>

#include <cstring>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

uint16_t Refuse(const char* columnName) {
    HostReportError(kHostErrorBadIntValue, columnName);
    return kDriverFailed;
}

}  // namespace

uint16_t AddInverseKeyColumn(CDriverFile* file, CDriverField* ownerRecord, int32_t ownerPosition,
                             const char* columnName, int32_t kind) {
    if (!file || !columnName) return kDriverFailed;
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i) {
        const char* name = file->inverseKeyColumns[i].invkName;
        if (name && strcasecmp(name, columnName) == 0) return 0;
    }
    // The column is looked up before the list grows, so that a name that is
    // no field leaves no nameless entry behind. Field 0 (RECNUM, or the
    // placeholder) is never an inverse-key column, and a field cannot be
    // its own companion.
    int32_t column = FindFieldByName(file->fields, columnName, file->numFields);
    if (column <= 0 || ownerPosition < 0 || ownerPosition > file->numFields || ownerPosition == column)
        return Refuse(columnName);

    size_t count = static_cast<size_t>(file->numInvKFields);
    auto* grown = static_cast<CInverseKeyColumn*>(
        Reallocate(file->inverseKeyColumns, (count + 1) * sizeof(CInverseKeyColumn)));
    if (!grown) {
        SetErrorCode(kHostErrorOutOfMemory);
        return kDriverFailed;
    }
    file->inverseKeyColumns = grown;
    CInverseKeyColumn& entry = grown[count];
    std::memset(&entry, 0, sizeof entry);
    file->numInvKFields = static_cast<int32_t>(count + 1);
    int32_t entryNumber = static_cast<int32_t>(count);

    CDriverField& source = file->fields[column];
    entry.invkName = source.fieldName;
    entry.value = source.value;
    source.fieldName = nullptr;
    source.value = nullptr;
    entry.bufferLength = source.bufferLength;
    entry.nativeField = source.nativeField;
    entry.fieldIndex = source.fieldIndex;
    entry.fieldLength = source.fieldLength;
    // The inverse value of a date is a number.
    entry.dataType = source.dataType == kDfDate || source.dataType == kDfDateTime ? static_cast<int32_t>(kDfNumeric)
                                                                                 : source.dataType;
    entry.nativeDataType = source.nativeDataType;
    entry.dfPrecision = source.dfPrecision;
    entry.dfScale = source.dfScale;
    entry.nullable = source.nullable;
    entry.isComputed = source.isComputed;
    entry.invFromFieldNum = ownerPosition;
    entry.inverseKey = kind == kInverseKeyDescending || kind == kInverseKeyBoth ? 1 : 0;
    entry.caseSegment = kind == kInverseKeyUpper || kind == kInverseKeyBoth ? 1 : 0;
    entry.parameterNumber = -1;

    CDriverField& owner = file->fields[ownerPosition];
    owner.inverseKeyField = entryNumber;
    switch (kind) {
    case kInverseKeyUpper: owner.inverseKeyC = entryNumber; break;
    case kInverseKeyDescending: owner.inverseKeyD = entryNumber; break;
    case kInverseKeyBoth: owner.inverseKeyB = entryNumber; break;
    default: break;
    }
    if (kind >= kInverseKeyUpper && kind <= kInverseKeyBoth) owner.inverseKeyAssigned = 1;
    if (ownerRecord && ownerRecord != &owner) {
        ownerRecord->inverseKeyC = owner.inverseKeyC;
        ownerRecord->inverseKeyD = owner.inverseKeyD;
        ownerRecord->inverseKeyB = owner.inverseKeyB;
    }

    // The column's field leaves the array; the fields above it move down,
    // and so does every reference to them.
    ReleaseFieldBlocks(source);
    int32_t last = file->numFields;
    if (column < last)
        std::memmove(&file->fields[column], &file->fields[column + 1],
                     static_cast<size_t>(last - column) * sizeof(CDriverField));
    std::memset(&file->fields[last], 0, sizeof(CDriverField));
    file->numFields = last - 1;
    for (int32_t k = column; k <= file->numFields; ++k) file->fields[k].fieldNum = k;
    RemapFieldReferences(file, [column](int32_t field) { return field > column ? field - 1 : field; });
    return 0;
}
