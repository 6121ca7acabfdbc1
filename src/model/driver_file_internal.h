// Helpers shared by the files that build and change the driver file record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "model/driver_file.h"

namespace driver_file_detail {

// malloc, realloc and zeroed malloc through the test seam. A failure raises
// DataFlex error 10 in the runtime (as CheckedMalloc does) and answers none;
// a failed realloc leaves the old block alone.
void* Allocate(size_t size);
void* AllocateCleared(size_t size);
void* Reallocate(void* block, size_t size);
// A malloc'd copy of text (none for none, and none after a failure).
char* CopyText(const char* text);

// DriverState's last error code with an empty text.
void SetErrorCode(uint16_t code);

// Makes field.value hold at least bufferLength + 1 bytes (the new part
// zeroed); false when memory runs out.
bool EnsureValueCapacity(CDriverField& field, int32_t bufferLength);

// The value buffer a field of the given precision needs for a column of
// the type OID (four bytes a character for ASCII and text fields).
int32_t FieldBufferLengthForType(int32_t typeOid, int32_t precision, int32_t dataType);

// Number of entries allocated in file->indexes.
int32_t IndexEntryCount(const CDriverFile* file);

// Applies map(old field number) -> new field number to every field
// reference of the record: overlap ranges, inverse-key owners, relations,
// server-generated fields and index segments.
template <class Map>
void RemapFieldReferences(CDriverFile* file, Map map) {
    for (int32_t k = 0; k <= file->numFields && file->fields; ++k) {
        CDriverField& f = file->fields[k];
        if (f.dataType == 3 || f.startOverlap > 0) {
            f.startOverlap = map(f.startOverlap);
            f.endOverlap = map(f.endOverlap);
        }
    }
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i)
        file->inverseKeyColumns[i].invFromFieldNum = map(file->inverseKeyColumns[i].invFromFieldNum);
    for (int32_t i = 0; i < file->numRelations && file->relations; ++i)
        file->relations[i].field = map(file->relations[i].field);
    for (int32_t i = 0; i < file->numDynamicKeyFields && file->dynamicKeyFields; ++i)
        file->dynamicKeyFields[i] = map(file->dynamicKeyFields[i]);
    int32_t entries = IndexEntryCount(file);
    for (int32_t k = 0; k < entries; ++k) {
        CDriverIndex& index = file->indexes[k];
        for (int32_t s = 0; s < index.numIndexSegments && index.indexSegments; ++s)
            index.indexSegments[s].segmentField = map(index.indexSegments[s].segmentField);
        for (int32_t s = 0; s < index.numSegments && index.segments; ++s)
            index.segments[s].segmentField = map(index.segments[s].segmentField);
    }
}

}  // namespace driver_file_detail
