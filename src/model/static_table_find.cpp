// The find on a static table: go on from the row the last find on the index
// loaded, or search the key list afresh.
#include <cstring>
#include <string>

#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/find_outcome.h"
#include "model/find_statement.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

namespace {

// Date and date-time fields are the ones whose stored text may carry a time part or the lowest
// date.
bool IsDateType(int32_t type) { return type == kDfDate || type == kDfDateTime; }

// Whether one key field's value in the record buffer differs from its value
// in static row `row`.
bool FieldDiffers(CDriverFile* file, const CDriverField& field, int32_t row) {
    if (field.changed == 1) return true;
    const CTableDefinition* table = file->tableDefinition;
    // The static column buffer is indexed by the field's nativeField; a negative or out-of-range
    // number leaves entry null.
    const CFieldValueBuffer* entry = table && field.nativeField >= 0 &&
                                             static_cast<size_t>(field.nativeField) < table->staticRows.Size()
                                         ? &table->staticRows[static_cast<size_t>(field.nativeField)]
                                         : nullptr;
    // A row counts as holding a value only when it lies within the buffer and its stored length is
    // not zero.
    bool held = entry && static_cast<uint32_t>(row) < entry->rows && entry->data && entry->rowLengths &&
                entry->rowLengths[row] != 0;
    // With no stored value, the field differs exactly when its record-buffer value is not empty.
    if (!held) return !IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength);

    size_t length = entry->rowLengths[row];
    // The length is clamped to capacity - 1, leaving room for the terminator: capacity 11 and a
    // stored length of 20 compare 10 bytes.
    if (entry->capacity > 0 && length > static_cast<size_t>(entry->capacity - 1)) length = entry->capacity - 1;
    std::string copy(entry->RowData(static_cast<uint32_t>(row)), length);
    // The copy is cut at its first zero byte, so it compares as the C string the record buffer
    // holds.
    copy.resize(std::strlen(copy.c_str()));
    // A date-time that keeps no time holds its date alone (see
    // ClearEmptyFieldValues).
    if (IsDateType(field.dataType) && !field.keepTime && copy.size() > 10) copy.resize(10);

    // A null record-buffer value compares as the empty text.
    std::string current = field.value ? field.value : "";
    // An empty ASCII value stands for a blank.
    if (field.dataType == kDfAscii && current.empty()) current = " ";
    if (copy == current) return false;
    // Equal texts were handled above; a mismatch still counts as no change only for an empty date
    // against the stored lowest date.
    if (!IsDateType(field.dataType) || !current.empty()) return true;
    // The host's date format picks how that lowest date is written: formats 0 and 1 give
    // "01-01-0001", any other gives "0001-01-01".
    int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    return copy != (format == 0 || format == 1 ? "01-01-0001" : "0001-01-01");
}

StaticKeyList* KeyList(CDriverFile* file, int32_t index) {
    // The bound admits index == numIndexes; a null result makes FindInStaticTable fail without
    // raising an error.
    if (!file || !file->indexes || index < 0 || index > file->numIndexes) return nullptr;
    return &file->indexes[index].staticKeys;
}

}  // namespace

int32_t StaticKeyChanged(CDriverFile* file, int32_t index, int32_t row) {
    if (!file || !file->fields || !file->indexes || index < 0 || index > file->numIndexes) return 0;
    const CDriverIndex& entry = file->indexes[index];
    // Each segment's declared field is expanded into its overlap subfields: NextOverlapSubfield
    // yields the nth, and a negative value ends the list.
    for (int32_t s = 0; s < entry.numIndexSegments && entry.indexSegments; ++s) {
        const int32_t declared = entry.indexSegments[s].segmentField;
        for (int32_t n = 0;; ++n) {
            int32_t k = NextOverlapSubfield(file, declared, n);
            if (k < 0) break;
            if (k > file->numFields) continue;
            // The first differing subfield decides, so later segments are not compared.
            if (FieldDiffers(file, file->fields[k], row)) return 1;
        }
    }
    return 0;
}

uint16_t FindInStaticTable(CDriverFile* file, int32_t index, int32_t findType) {
    StaticKeyList* list = KeyList(file, index);
    if (!list) return kDriverFailed;
    const CTableDefinition* table = file->tableDefinition;

    // FIRST and LAST need no key: the ends of the list.
    if (findType == kFindFirst || findType == kFindLast) {
        // FIRST and LAST ignore the record buffer; on an empty list both currentNode and
        // currentStaticRow are cleared before the error.
        StaticKeyNode* node = findType == kFindFirst ? list->firstNode : list->lastNode;
        list->currentNode = node;
        file->currentStaticRow = node ? static_cast<int32_t>(node->row) : -1;
        if (!node) {
            RaiseFindTypeNotFound(findType);
            return kDriverFailed;
        }
        LoadStaticRow(file, file->currentStaticRow);
        ClearEmptyFieldValues(file);
        return 0;
    }

    const bool sameIndex = table && table->lastFind.indexNumber == index;
    // The walk goes on from the current node only when the last find used this index and the
    // buffer's key still matches the loaded row, or no row is loaded.
    if (sameIndex && list->currentNode &&
        (file->currentStaticRow < 0 || StaticKeyChanged(file, index, file->currentStaticRow) != 1)) {
        StaticKeyNode* node;
        switch (findType) {
        case kFindLT:
            node = list->currentNode->previousNode;
            if (!node) {
                // Stepping off an end clears currentNode, so the next find on this index searches
                // the list afresh.
                list->currentNode = nullptr;
                HostReportError(kHostErrorFindBeforeFirst, nullptr);
                return kDriverFailed;
            }
            break;
        case kFindLE:
        case kFindEQ:
        case kFindGE: node = list->currentNode; break;
        case kFindGT:
            node = list->currentNode->nextNode;
            if (!node) {
                list->currentNode = nullptr;
                HostReportError(kHostErrorFindPastLast, nullptr);
                return kDriverFailed;
            }
            break;
        // Any other find type returns 0 and loads nothing.
        default: return 0;
        }
        file->currentStaticRow = static_cast<int32_t>(node->row);
        LoadStaticRow(file, file->currentStaticRow);
        list->currentNode = node;
        return 0;
    }

    // A cleared buffer with an empty key and no pending changes starts at an end: GE and GT from
    // the first node, LT and LE from the last.
    const bool cleared = file->recordState == kNoRecord && file->bufferChanged == 0 && findType != kFindEQ &&
                         IsFindKeyEmpty(file, index);
    if (cleared) {
        StaticKeyNode* node = findType == kFindGE || findType == kFindGT ? list->firstNode : list->lastNode;
        file->currentStaticRow = node ? static_cast<int32_t>(node->row) : -1;
        list->currentNode = node;
    } else {
        // Otherwise the list is searched for StaticSearchKey, which also sets currentNode.
        file->currentStaticRow = SearchStaticKeyList(file, index, findType);
    }

    if (file->currentStaticRow >= 0) {
        LoadStaticRow(file, file->currentStaticRow);
        ClearEmptyFieldValues(file);
        return 0;
    }
    RaiseFindTypeNotFound(findType);
    return kDriverFailed;
}
