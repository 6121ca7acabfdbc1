// Composing the RowID text from the primary key's fields and splitting it
// back into them.
#include "dbdk/rowid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/field_read.h"
#include "dbdk/field_write.h"
#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

const CDriverIndex* PrimaryIndex(const CDriverFile* file) {
    if (!file || !file->fields || !file->indexes || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes)
        return nullptr;
    const CDriverIndex& index = file->indexes[file->primaryIndex];
    return index.segments ? &index : nullptr;
}

bool ValidKeyField(const CDriverFile* file, int32_t k) {
    // Field 0 of a table without RECNUM is the RowID itself, never a part.
    return k >= (file->hasRecnum ? 0 : 1) && k <= file->numFields;
}

void ClearKeyField(CDriverField& field, bool* clearedValue) {
    if (field.valueLength > 0) *clearedValue = true;
    ClearFieldValue(field);
}

// A work buffer of at least size bytes, kept for the thread's next RowID:
// every find composes one, and zero-filling kRowIdLimit bytes twice per row
// cost more than the rest of the row. Its bytes are not cleared: readers
// write what they answer and close it.
char* Scratch(std::vector<char>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

}  // namespace

int32_t RowIdTextLength(const CDriverFile* file) {
    const CDriverIndex* index = PrimaryIndex(file);
    if (!index) return 0;
    int64_t length = 0;
    for (int32_t s = 0; s < index->numSegments; ++s) {
        const int32_t k = index->segments[s].segmentField;
        if (ValidKeyField(file, k)) length += std::max(file->fields[k].bufferLength, 0);
    }
    return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX - 2));
}

int32_t ComposeRowId(CDriverFile* file, char* out, int32_t limit) {
    if (!out) return 0;
    out[0] = '\0';
    const CDriverIndex* index = PrimaryIndex(file);
    if (!index || limit < 1) return 0;
    // Each key field is read with the limit as its size: at most limit + 1
    // bytes land in the work buffer.
    thread_local std::vector<char> workBuffer;
    char* const work = Scratch(workBuffer, static_cast<size_t>(limit) + 2);
    const int32_t size = std::max(limit - 1, 1);
    int32_t pos = 0;
    for (int32_t s = 0; s < index->numSegments && pos < limit; ++s) {
        const int32_t k = index->segments[s].segmentField;
        if (!ValidKeyField(file, k)) continue;
        const CDriverField& field = file->fields[k];
        const int32_t n = DBDK_FieldGetString(file->fileHandle, k, work, 0, size);
        // A part longer than its field's buffer could not be split back.
        const int32_t width = std::max(field.bufferLength, 1);
        int32_t part = 0;
        if (n >= 1) {
            part = std::min({n, limit - pos, width});
            std::memcpy(out + pos, work, static_cast<size_t>(part));
        } else if (field.dataType == kDfNumeric) {
            out[pos] = '0';
            part = 1;
        }
        pos += part;
        const int32_t blanks = std::min(width - part, limit - pos);
        if (blanks > 0) {
            std::memset(out + pos, ' ', static_cast<size_t>(blanks));
            pos += blanks;
        }
    }
    out[pos] = '\0';
    return pos;
}

void SplitRowId(CDriverFile* file, const char* text, int32_t length) {
    const CDriverIndex* index = PrimaryIndex(file);
    if (!index) return;
    if (!text) length = 0;
    int32_t pos = 0, left = length;
    bool clearedValue = false;
    for (int32_t s = 0; s < index->numSegments; ++s) {
        const int32_t k = index->segments[s].segmentField;
        if (!ValidKeyField(file, k)) continue;
        CDriverField& field = file->fields[k];
        if (left <= 0) {
            ClearKeyField(field, &clearedValue);
            continue;
        }
        const int32_t width = std::max(field.bufferLength, 0);
        const int32_t take = std::min(left, width);
        left = left < width ? 0 : left - width;
        int32_t n = take;
        while (n > 0 && (text[pos + n - 1] == ' ' || text[pos + n - 1] == '\0')) --n;
        // The part goes in as a text of its own: the put reads up to its
        // zero, never into the next field's part.
        const std::string part(text + pos, static_cast<size_t>(n));
        pos += take;
        if (IsTraceLevel(0)) TraceLine(0, field.fieldName ? field.fieldName : "", ("='" + part + "' - From RowID").c_str());
        PutFieldString(file, k, part.c_str(), 0, n);
    }
    if (clearedValue) {
        if (file->recordState == kRecordFound) file->recordState = kRecordChanged;
        file->bufferChanged = 1;
    }
}

void FillHostRowId(CDriverFile* file) {
    if (!file) return;
    const int32_t limit = std::max(RowIdTextLength(file), kRowIdLimit);
    thread_local std::vector<char> textBuffer;
    char* const text = Scratch(textBuffer, static_cast<size_t>(limit) + 1);
    const int32_t n = ComposeRowId(file, text, limit);
    if (file->currentRowIdLength < n || !file->currentRowId) {
        void* bytes = std::realloc(file->currentRowId, static_cast<size_t>(n) + 1);
        if (!bytes) {
            std::free(file->currentRowId);
            file->currentRowId = nullptr;
            file->currentRowIdLength = 0;
            HostReportError(kHostErrorOutOfMemory, nullptr);
            return;
        }
        file->currentRowId = static_cast<char*>(bytes);
    }
    std::memcpy(file->currentRowId, text, static_cast<size_t>(n));
    file->currentRowId[n] = '\0';
    file->currentRowIdLength = n;
}
