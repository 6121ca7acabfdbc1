// Reading one column of the found record again from the server: values the
// server generated at insert (record numbers, identity columns).
#include <cstring>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/dbms.h"

using namespace driver_file_detail;

int32_t LoadColumnValue(CDriverFile* file, int32_t fieldNum) {
    // A missing file, field array or negative field number changes nothing and answers 0.
    if (!file || !file->fields || fieldNum < 0 || fieldNum > file->numFields) return 0;
    CDriverField& field = file->fields[fieldNum];
    const char* text = nullptr;
    if (file->dbms) {
        // The file's database entry is selected first, so that the read that follows runs against
        // it.
        file->dbms->SelectDatabaseByIndex(file->databaseEntry);
        if (field.nativeField >= 0) text = file->dbms->SelectWhere(file->tableDefinition, field.nativeField);
    }
    // No text (no server link, no server column, or the read gave none) or no value buffer to be
    // had leaves the field empty with notNull clear.
    if (!text || (!field.value && !EnsureValueCapacity(field, field.bufferLength))) {
        ClearFieldValue(field);
        return 0;
    }

    // A numeric field grows to the whole server text first, so only non-numeric values can reach
    // the cut below.
    MakeRoomForNumber(field, std::strlen(text));
    size_t room = field.bufferLength > 0 ? static_cast<size_t>(field.bufferLength) : 0;
    // Reading at most room + 1 bytes is enough to tell whether the text overflows: with room 10
    // and a 25-byte text, length is 11, so it is cut to 10.
    size_t length = strnlen(text, room + 1);
    if (length > room) {
        length = room;
        // Text is cut at a whole UTF-8 character.
        if (field.dataType == kDfAscii || field.dataType == kDfText)
            while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memmove(field.value, text, length);
    field.value[length] = '\0';
    field.valueLength = static_cast<int32_t>(length);
    field.valueState = kValueSet;
    field.notNull = 1;
    // The inverse-key columns are refilled from the stored value, cut or not, so they match what
    // the field now holds.
    if (field.inverseKeyField >= 0) ComputeInverseKeyValues(file, field.value, field.valueLength, fieldNum, -1);
    return 0;
}
