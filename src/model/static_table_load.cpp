// Reading a whole table into memory, and copying one of its rows into the
// record buffer.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "model/dbms.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"
#include "runtime/sql_text.h"

using namespace driver_file_detail;

namespace {

bool IsTextType(uint32_t typeOid) {
    uint32_t type = MapPgTypeToDataFlex(typeOid);
    return type == kDfAscii || type == kDfText;
}

// The bytes of a value that fit in room without splitting a character: a
// UTF-8 character of a text, an escape of a bytea text ("\\", "\ooo", or a
// hex pair after "\x").
size_t FittingBytes(const char* text, size_t length, size_t room, uint32_t typeOid, bool text8) {
    if (length <= room) return length;
    if (typeOid == kPgBytea) {
        if (length >= 2 && text[0] == '\\' && text[1] == 'x') return room < 2 ? 0 : 2 + (room - 2) / 2 * 2;
        size_t at = 0;
        while (at < length) {
            size_t unit = 1;
            if (text[at] == '\\') unit = at + 1 < length && text[at + 1] == '\\' ? 2 : 4;
            if (at + unit > room) break;
            at += unit;
        }
        return at;
    }
    size_t n = room;
    if (text8)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

void EmptyField(CDriverField& field) {
    if (field.value) field.value[0] = '\0';
    field.valueLength = 0;
    field.notNull = 0;
}

// Holds the runtime's date format at 2 (year first) while the rows are read,
// and puts the old one back on every way out.
class DateFormatHold {
public:
    explicit DateFormatHold(CDBMS* dbms) : dbms_(dbms) {
        old_ = HostAttributeGetNumeric(DF_DATE_FORMAT);
        if (old_ != 2 && SetFormat(2)) {
            changed_ = true;
            dbms_->DateFormatHook();
        }
    }
    ~DateFormatHold() {
        if (!changed_) return;
        SetFormat(old_);
        dbms_->DateFormatHook();
    }
    DateFormatHold(const DateFormatHold&) = delete;
    DateFormatHold& operator=(const DateFormatHold&) = delete;

private:
    static bool SetFormat(int32_t format) {
        if (!HostOffers(&LoaderGlobals::AttributeSetNumeric)) return false;
        HostAttributeSetNumeric(DF_DATE_FORMAT, format);
        return true;
    }
    CDBMS* dbms_;
    int32_t old_ = 2;
    bool changed_ = false;
};

// The rows must hold every column a later find may hand out, so the
// column-fetch cache does not choose the columns of the load's statements
// (a table without a cache object counts as having one that is on).
class IcfSuspension {
public:
    explicit IcfSuspension(CTableDefinition* table) : icf_(&TableIcf(*table)) {
        old_ = icf_->suspended;
        icf_->suspended = 1;
    }
    ~IcfSuspension() { icf_->suspended = old_; }
    IcfSuspension(const IcfSuspension&) = delete;
    IcfSuspension& operator=(const IcfSuspension&) = delete;

private:
    ICF* icf_;
    uint8_t old_ = 0;
};

// Rows every column of staticRows has room for: the load never stores
// beyond them.
uint32_t LaidOutRows(const CFieldValueList& rows) {
    if (rows.Empty()) return 0;
    uint32_t limit = UINT32_MAX;
    for (const CFieldValueBuffer& entry : rows.entries)
        limit = std::min(limit, entry.data && entry.rowLengths && entry.capacity > 0 ? entry.rows : 0u);
    return limit;
}

// Copies the row buffer's values into slot `slot` of every column.
void StoreRow(CTableDefinition* table, int32_t columns, uint32_t slot) {
    for (int32_t c = 0; c < columns; ++c) {
        if (static_cast<size_t>(c) >= table->staticRows.Size()) break;
        CFieldValueBuffer& target = table->staticRows[static_cast<size_t>(c)];
        char* out = target.RowData(slot);
        size_t n = 0;
        uint8_t isNull = 0;
        if (static_cast<size_t>(c) < table->rowBuffer.Size()) {
            const CFieldValueBuffer& source = table->rowBuffer[static_cast<size_t>(c)];
            if (source.selected) isNull = table->rowBuffer.IsNullAt(static_cast<size_t>(c)) ? 1 : 0;
            // A column the statement did not fetch holds an older row's value.
            if (source.data && source.selected) {
                size_t room = static_cast<size_t>(target.capacity - 1);
                n = FittingBytes(source.data, source.length, room, target.typeOid, IsTextType(target.typeOid));
                std::memcpy(out, source.data, n);
            }
        }
        out[n] = '\0';
        target.rowLengths[slot] = static_cast<uint32_t>(n);
        if (static_cast<size_t>(c) < table->staticNulls.size() && slot < table->staticNulls[c].size())
            table->staticNulls[c][slot] = isNull;
    }
}

// The key the load goes on from: the last row's own values, as a read by
// NEXT takes them (a NULL as NULL, an empty text as it is), so that rows
// sharing the seeded empty value are neither skipped nor read twice.
void KeyFromLastRow(CDriverFile* file, int32_t index) {
    CTableDefinition* table = file->tableDefinition;
    CDFIndex* dfIndex = file->dbms->GetDataFlexIndex(table, index);
    if (!dfIndex) return;
    for (int32_t s = 0; s < dfIndex->ServerSegmentCount(); ++s) {
        const CIndexSegment* segment = dfIndex->serverSegments[static_cast<size_t>(s)].get();
        if (!segment || segment->segmentField < 0) continue;
        const size_t place = static_cast<size_t>(segment->segmentField);
        if (place >= table->rowBuffer.Size()) continue;
        if (table->rowBuffer.IsNullAt(place)) {
            file->dbms->SetKeyValue(table, dfIndex, s, nullptr, 0);
            continue;
        }
        uint32_t n = 0;
        const char* text = table->rowBuffer.PeekValue(place, &n);
        file->dbms->SetKeyValue(table, dfIndex, s, text ? text : "", text ? n : 0);
    }
}

}  // namespace

void LoadStaticRow(CDriverFile* file, int32_t row) {
    if (!file || !file->fields || row < 0) return;
    const CTableDefinition* table = file->tableDefinition;
    for (int32_t k = 0; k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        if (!field.fieldName) continue;
        if (field.deselected || field.nativeField < 0) {
            EmptyField(field);
            FreeLobBuffer(field.lobBuffer);
            field.lobBuffer = nullptr;
            field.valueState = kValueInRowBuffer;
            continue;
        }
        const CFieldValueBuffer* entry = table && static_cast<size_t>(field.nativeField) < table->staticRows.Size()
                                             ? &table->staticRows[static_cast<size_t>(field.nativeField)]
                                             : nullptr;
        bool held = entry && static_cast<uint32_t>(row) < entry->rows && entry->data && entry->rowLengths &&
                    entry->rowLengths[row] != 0;
        if (!held || !EnsureValueCapacity(field, field.bufferLength)) {
            EmptyField(field);
            field.valueState = kValueEmpty;
            continue;
        }
        const char* text = entry->RowData(static_cast<uint32_t>(row));
        size_t length = std::min<size_t>(entry->rowLengths[row], static_cast<size_t>(std::max(entry->capacity - 1, 0)));
        if (!MakeRoomForNumber(field, length)) {
            EmptyField(field);
            field.valueState = kValueEmpty;
            continue;
        }
        size_t room = static_cast<size_t>(std::max(field.bufferLength, 0));
        size_t n;
        if (field.dataType == kDfBinary && entry->typeOid == kPgBytea) {
            n = DecodeBytea(text, length, field.value, room);
        } else {
            bool text8 = field.dataType == kDfAscii || field.dataType == kDfText;
            n = FittingBytes(text, length, room, 0, text8);
            std::memcpy(field.value, text, n);
        }
        field.value[n] = '\0';
        field.valueLength = static_cast<int32_t>(n);
        field.valueState = kValueSet;
        field.notNull = 1;
    }
}

uint16_t LoadStaticTable(CDriverFile* file, int32_t index) {
    if (!file || !file->dbms || !file->tableDefinition) return kDriverFailed;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    dbms->SelectDatabaseByIndex(file->databaseEntry);

    const uint32_t counted = GetRecordsUsedOF(file);
    if (counted == 0) {
        file->staticRowCount = 0;
        return kDriverFailed;
    }
    const int32_t n = counted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(counted);
    IcfSuspension icf(table);
    MarkSelectListForRebuild(table);
    SelectIcfFindColumns(file);
    ResetFindState(table);
    dbms->ReleaseFileCursors(static_cast<int32_t>(table->tableNumber));

    // The rows go: so do the key lists built on them. The slots are laid
    // out afresh for the rows counted.
    ReleaseStaticKeyLists(file);
    file->staticRowCount = 0;
    table->staticRows.Clear();
    table->staticNulls.clear();
    try {
        table->PrepareRowBuffer(table->staticRows, static_cast<uint32_t>(n));
        table->staticNulls.assign(table->staticRows.Size(), std::vector<uint8_t>(static_cast<size_t>(n), 0));
    } catch (const std::bad_alloc&) {
        table->staticRows.Clear();
        table->staticNulls.clear();
        HostReportError(kHostErrorOutOfMemory, nullptr);
        SetErrorCode(kHostErrorOutOfMemory);
        return kDriverFailed;
    } catch (const CDBMSException& error) {
        dbms->setError(error);
        return kDriverFailed;
    }
    const uint32_t limit = std::min(LaidOutRows(table->staticRows), static_cast<uint32_t>(n));
    if (limit == 0) {
        table->staticRows.Clear();
        table->staticNulls.clear();
        HostReportError(kHostErrorOutOfMemory, nullptr);
        SetErrorCode(kHostErrorOutOfMemory);
        return kDriverFailed;
    }

    DateFormatHold dateFormat(dbms);
    if (!dbms->BuildFindSelect(table, index, kFindFirst, n, nullptr)) return kDriverFailed;

    const int32_t columns = dbms->GetTableColumnCount(table);
    uint32_t stored = 0;
    for (;;) {
        const int32_t k = dbms->GetRowCount();
        uint32_t taken = 0;
        for (int32_t r = 0; r < k && stored + taken < limit; ++r, ++taken) {
            dbms->LoadCurrentResultRow(table, r);
            StoreRow(table, columns, stored + taken);
        }
        stored += taken;
        file->staticRowCount = static_cast<int32_t>(stored);
        // Done when every row counted is in, when rows added since the count
        // find no room, or when a block brings nothing new.
        if (stored >= limit || taken == 0 || taken < static_cast<uint32_t>(k)) break;

        LoadStaticRow(file, static_cast<int32_t>(stored) - 1);
        int32_t emptyCount = 0;
        SeedFindKey(file, index, kFindGT, &emptyCount, 1);
        KeyFromLastRow(file, index);
        if (!dbms->BuildFindSelect(table, index, kFindGT, n, nullptr)) break;
    }
    ResetFindState(table);
    dbms->ReleaseFileCursors(static_cast<int32_t>(table->tableNumber));
    return file->staticRowCount != 0 ? kDriverDone : kDriverFailed;
}
