/*
 * Maps a runtime file handle to its driver record and hands that record to the table model.
 */
#include "dbdk/record_by_handle.h"

#include "dbdk/entry_frame.h"
#include "model/driver_file.h"
#include "model/driver_index.h"

int32_t IsFieldInIndex(CDriverFile* file, int32_t indexNumber, int32_t fieldNum, int32_t useGivenRecord) {
    // A nonzero useGivenRecord, or a handle of zero or below, keeps the given record.
    if (file && useGivenRecord == 0 && file->fileHandle > 0) file = GetDriverTable(file->fileHandle, true);
    return IndexHasField(file, indexNumber, fieldNum);
}

int32_t SetColumnLegacyDefault(int32_t fileHandle, int32_t fieldNum, const char* text, int32_t flag) {
    return SetFieldLegacyDefault(GetDriverTable(fileHandle, true), fieldNum, text, flag);
}
