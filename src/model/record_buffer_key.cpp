// The key of a find: taken from the record buffer into the find statement's
// segment keys, with the inverse-key column standing in where the index is
// case-insensitive or descending.
#include <algorithm>
#include <cstring>
#include <string>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

constexpr const char* kZeroUuid = "00000000-0000-0000-0000-000000000000";
constexpr const char* kHighUuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";

const CInverseKeyColumn* ExistingInverseColumn(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    const CInverseKeyColumn* column = &file->inverseKeyColumns[entry];
    return column->nativeField >= 0 ? column : nullptr;
}

// The inverse-key column that serves a segment of this case and direction:
// the same choice the index's server segments were built with.
CInverseKeyColumn* ServingColumn(CDriverFile* file, const CDriverField& field, const CDriverSegment& segment) {
    const bool descending = segment.segmentDirection == 1;
    const bool caseless = segment.segmentCase == 1;
    const CInverseKeyColumn* chosen = nullptr;
    if (descending && caseless) {
        for (int32_t entry : {field.inverseKeyB, field.inverseKeyD, field.inverseKeyC})
            if ((chosen = ExistingInverseColumn(file, entry))) break;
    } else if (descending) {
        chosen = ExistingInverseColumn(file, field.inverseKeyD);
    } else if (caseless) {
        chosen = ExistingInverseColumn(file, field.inverseKeyC);
    }
    return const_cast<CInverseKeyColumn*>(chosen);
}

// Characters are packed as their UTF-8 bytes, the first in the low byte.
std::string UnpackCharacter(int32_t packed) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        const char byte = static_cast<char>((static_cast<uint32_t>(packed) >> shift) & 0xFF);
        if (!byte) break;
        bytes += byte;
    }
    return bytes;
}

// The lowest or highest value a non-numeric field can hold, as the key of
// an empty trailing segment.
std::string FillText(CDriverFile* file, const CDriverField& field, bool low) {
    const int32_t serverFormat = ServerDateFormat(file->dbms);
    switch (field.dataType) {
    case kDfDate: return DateBoundText(serverFormat, low);
    case kDfDateTime: return DateBoundText(serverFormat, low) + (low ? " 00:00:00" : " 23:59:59");
    case kDfAscii:
    case kDfText:
    case kDfBinary: {
        if (field.nativeDataType == kPgUuid) return low ? kZeroUuid : kHighUuid;
        CDBMS* dbms = file->dbms;
        if (low) return UnpackCharacter(dbms ? dbms->GetLowestCharacter() : 0);
        const std::string highest = UnpackCharacter(dbms ? dbms->GetHighestCharacter() : 255);
        std::string text;
        const size_t room = static_cast<size_t>(std::max(field.bufferLength, 0));
        for (int32_t i = 0; i < field.fieldLength && text.size() + highest.size() <= room; ++i) text += highest;
        return text;
    }
    default: return std::string();
    }
}

// The key text of an empty segment that no fill reaches.
std::string EmptyKeyText(CDriverFile* file, const CDriverField& field) {
    switch (field.dataType) {
    case kDfAscii:
    case kDfOverlap: return field.nativeDataType == kPgUuid ? kZeroUuid : " ";
    case kDfNumeric: return "0";
    case kDfDate:
    case kDfDateTime: return ServerDateFormat(file->dbms) == 2 ? "0001-01-01" : "01-01-0001";
    default: return std::string();
    }
}

void SelectColumn(CDriverFile* file, int32_t column) {
    if (column >= 0) file->dbms->SetColumnSelected(file->tableDefinition, column, true);
}

bool FieldCarriesValue(const CDriverFile* file, const CDriverField& field) {
    if (field.valueLength > 0) return true;
    return field.notNull && !IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength);
}

// An empty date put over a day the runtime cannot hold (the save keeps
// the day): as a key it is the empty date.
bool EmptiedUnheldDay(const CDriverField& field) {
    return HoldsZeroOverUnheld(field) && (field.dataType == kDfDate || field.dataType == kDfDateTime);
}

// What an empty key field stands for.
enum class EmptyKeyForm { Keep, RowValue, Null, EmptyText };

// The record's own value of a key column where the buffer no longer mirrors
// its row: as the last save (or the delete of the record) returned it.
const SavedKeyRow::Value* SavedKeyValue(const CDriverFile* file, const CDriverField& field) {
    if (field.changed || field.nativeField < 0) return nullptr;
    if (file->recordState != kNoRecord && file->rowLoaded) return nullptr;
    return file->tableDefinition->savedKeys.Find(field.nativeField);
}

// An empty field that holds the record's value keys on the row's own value
// there (NULL, '' or blanks, the lowest date), from the found row or from
// what the save returned of it, so that reads on from the row stay exact.
// An empty text the program gives is NULL, '' and blanks alike; a cleared
// number is 0 (kept); another empty field of a nullable column is NULL, the
// lowest value of the column.
EmptyKeyForm EmptyKeyOf(CDriverFile* file, const CDriverField& field, std::string* rowValue) {
    const CTableDefinition* table = file->tableDefinition;
    const CColumnDefinition* column = field.nativeField >= 0 ? table->GetColumn(field.nativeField) : nullptr;
    const bool emptied = EmptiedUnheldDay(field);
    if (!column || (field.valueLength != 0 && !emptied)) return EmptyKeyForm::Keep;
    const size_t place = static_cast<size_t>(field.nativeField);
    // A text column reads as ASCII or as text by its field's type.
    const bool textual = field.dataType == kDfAscii || field.dataType == kDfText;
    if ((column->nullable || textual) && !emptied) {
        if (file->recordState != kNoRecord && file->rowLoaded && !field.changed && place < table->rowBuffer.Size()) {
            if (table->rowBuffer.IsNullAt(place)) return EmptyKeyForm::Null;
            uint32_t n = 0;
            const char* text = table->rowBuffer.PeekValue(place, &n);
            rowValue->assign(text ? text : "", text ? n : 0);
            return EmptyKeyForm::RowValue;
        }
        if (const SavedKeyRow::Value* saved = SavedKeyValue(file, field)) {
            if (saved->isNull) return EmptyKeyForm::Null;
            *rowValue = saved->text;
            return EmptyKeyForm::RowValue;
        }
    }
    if (textual && PgTypeHoldsEmptyText(column->typeOid)) return EmptyKeyForm::EmptyText;
    // A column kept as text and compared in its own type has no empty
    // value, nor a text below or above all its values: its empty key is
    // its lowest value, NULL.
    if (column->typeOid == kPgServerText && column->serverTypeOid != 0) return EmptyKeyForm::Null;
    if (!column->nullable || (field.notNull && !emptied) || field.dataType == kDfNumeric) return EmptyKeyForm::Keep;
    return EmptyKeyForm::Null;
}

// The highest text of the empty value: blanks to the column's length.
std::string AllBlanks(const CDriverFile* file, const CDriverField& field) {
    const CColumnDefinition* column = file->tableDefinition->GetColumn(field.nativeField);
    int64_t length = column && column->length > 0 ? column->length : field.fieldLength;
    return std::string(static_cast<size_t>(std::clamp<int64_t>(length, 1, 255)), ' ');
}

bool ValidIndex(const CDriverFile* file, int32_t index) {
    return file && file->fields && file->indexes && index >= 0 && index <= file->numIndexes;
}

}  // namespace

std::string DateBoundText(int32_t serverFormat, bool low) {
    if (low) return serverFormat == 2 ? "0001-01-01" : "01-01-0001";
    switch (serverFormat) {
    case 0: return "12-31-2500";
    case 1: return "31-12-2500";
    default: return "2500-12-31";
    }
}

bool IsFindKeyEmpty(CDriverFile* file, int32_t index) {
    if (!ValidIndex(file, index)) return true;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = entry.numSegments - 1; s >= 0 && entry.segments; --s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k < 0 || k > file->numFields) continue;
        if (FieldCarriesValue(file, file->fields[k])) return false;
    }
    return true;
}

void SeedFindKey(CDriverFile* file, int32_t index, int32_t findType, int32_t* emptyCount, int32_t /*flag*/) {
    if (emptyCount) *emptyCount = 0;
    if (!ValidIndex(file, index) || !file->dbms || !file->tableDefinition) return;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    CDFIndex* dfIndex = dbms->GetDataFlexIndex(table, index);
    if (file->hasRecnum) SetNeededColumn(file, 0);
    const bool rebuilding = table->selectionChanged != 0;
    const bool fillsLow = findType == kFindGE || findType == kFindGT;
    const bool lowInverse = fillsLow && file->recordState == kNoRecord;
    const bool tracing = IsTraceLevel(0);

    bool firstRetrieve = true;
    bool deselectCleared = false;
    bool seenValue = false;
    bool keyChanged = false;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = entry.numSegments - 1; s >= 0 && entry.segments; --s) {
        const CDriverSegment& segment = entry.segments[s];
        const int32_t k = segment.segmentField;
        if (k < 0 || k > file->numFields) continue;
        CDriverField& field = file->fields[k];
        // A 0 put over a value the runtime cannot hold is the key, and the
        // record's identity no longer orders its equal keys.
        keyChanged = keyChanged || field.changed || HoldsZeroOverUnheld(field);

        // The field must hold the current record's value before its key is
        // taken.
        if (field.nativeField >= 0 && ((field.valueState == kValueStale && !field.deselected) ||
                                       (IcfInForce(file) && !ColumnWasFetched(file, field.nativeField)))) {
            if (RefreshRecordBuffer(file, k, false, true) == kHostErrorConnectionLost) return;
        } else {
            SetNeededColumn(file, field.nativeField);
        }
        if (field.isIdentity && field.valueState == kValueServerPending) {
            if (!EnsureLoginConnection(dbms)) return;
            LoadColumnValue(file, k);
        } else if (field.valueState == kValueInRowBuffer) {
            if (!EnsureLoginConnection(dbms)) return;
            RetrieveColumnValue(file, k, kFromRowBuffer, firstRetrieve);
            firstRetrieve = false;
        }

        if (field.deselected) {
            field.deselected = 0;
            deselectCleared = true;
            SelectColumn(file, field.nativeField);
        } else if (rebuilding) {
            SelectColumn(file, field.nativeField);
        }
        if (field.partialOverlap && !field.notNull) {
            RebuildOverlapValue(file, k);
            field.notNull = 1;
            field.changed = 1;
        }

        CInverseKeyColumn* inverse = field.inverseKeyField >= 0 ? ServingColumn(file, field, segment) : nullptr;

        // Empty trailing segments of a GE or GT find start at the lowest
        // value (the highest for a descending inverse key); the fill is only
        // the key's, the field stays empty.
        std::string text;
        const bool empty = field.valueLength == 0 && !field.notNull && file->recordState == kNoRecord;
        if (empty) {
            if (emptyCount) ++*emptyCount;
            if (!seenValue && fillsLow && field.dataType != kDfNumeric)
                text = FillText(file, field, !(inverse && segment.segmentDirection == 1));
            else
                text = EmptyKeyText(file, field);
        } else {
            seenValue = true;
            text = field.valueLength > 0 ? std::string(field.value, static_cast<size_t>(field.valueLength))
                                         : EmptyKeyText(file, field);
            if (EmptiedUnheldDay(field))
                text = EmptyKeyText(file, field);
            else if (HoldsZeroOverUnheld(field))
                text = "0";
        }

        EmptyKeyForm form = EmptyKeyForm::Keep;
        if (!inverse) {
            std::string rowValue;
            form = EmptyKeyOf(file, field, &rowValue);
            if (form == EmptyKeyForm::RowValue) text = std::move(rowValue);
            if (form == EmptyKeyForm::EmptyText) text = AllBlanks(file, field);
            // The deleted record's own value is no empty key.
            if (empty && emptyCount && (form == EmptyKeyForm::RowValue || form == EmptyKeyForm::Null)) --*emptyCount;
        }

        const char* name = field.fieldName ? field.fieldName : "";
        if (form == EmptyKeyForm::Null) {
            if (tracing) TraceLine(0, name, " IS NULL");
            dbms->SetKeyValue(table, dfIndex, s, nullptr, 0);
            continue;
        }
        if (form == EmptyKeyForm::EmptyText) {
            // Followed by a value, the empty text is a key value like any
            // other: an LE or GE answers the row that reads as the key first.
            if (empty && seenValue && emptyCount) --*emptyCount;
            if (tracing) TraceLine(0, name, " IS EMPTY");
            dbms->SetKeyValue(table, dfIndex, s, text.data(), static_cast<uint32_t>(text.size()));
            if (dfIndex) dfIndex->SetEmptyKey(s, text.data(), static_cast<uint32_t>(text.size()));
            continue;
        }
        if (inverse) {
            ComputeInverseKeyValues(file, text.data(), static_cast<int32_t>(text.size()), k, lowInverse ? 1 : 0);
            if (rebuilding) SelectColumn(file, inverse->nativeField);
            SetNeededColumn(file, inverse->nativeField);
            text.assign(inverse->value ? inverse->value : "", static_cast<size_t>(std::max(inverse->valueLength, 0)));
            name = inverse->invkName ? inverse->invkName : "";
        }
        if (tracing) TraceLine(0, name, (" = '" + text + "'").c_str());
        dbms->SetKeyValue(table, dfIndex, s, text.data(), static_cast<uint32_t>(text.size()));
    }

    // Segments after the index's own order its equal keys: the current
    // record's identity (its key, kept also across a save) while the key is
    // that record's, else none. Without a NOT NULL unique key they come
    // from a unique index over nullable columns: a NULL the record's row
    // holds there is its key too (NULL orders lowest).
    const bool fromRecord = (file->recordState != kNoRecord || table->savedKeys.Held()) && !keyChanged;
    const CDFIndex* identity =
        file->primaryIndex != index ? dbms->GetDataFlexIndex(table, file->primaryIndex) : nullptr;
    const bool nullTies = dfIndex && dfIndex->ServerSegmentCount() > entry.numSegments &&
                          !HoldsNotNullUniqueKey(*table, *dfIndex);
    for (int32_t s = entry.numSegments; dfIndex && s < dfIndex->ServerSegmentCount(); ++s) {
        CIndexSegment& segment = *dfIndex->serverSegments[static_cast<size_t>(s)];
        const CIndexSegment* held = nullptr;
        for (int32_t i = 0; fromRecord && identity && i < identity->ServerSegmentCount(); ++i) {
            const CIndexSegment* key = identity->serverSegments[static_cast<size_t>(i)].get();
            if (key && key->segmentField == segment.segmentField && (!key->keyNull || nullTies) && !key->keyEmpty)
                held = key;
        }
        if (held && held->keyNull)
            dbms->SetKeyValue(table, dfIndex, s, nullptr, 0);
        else if (held)
            dbms->SetKeyValue(table, dfIndex, s, held->key, held->keyLength);
        else
            segment.SetAbsentKey();
    }

    if (deselectCleared) {
        MarkSelectListForRebuild(table);
        dbms->ResetFileCursors(static_cast<int32_t>(table->tableNumber), true);
    }
}

void SelectIcfFindColumns(CDriverFile* file) {
    if (!file || !file->fields || !file->dbms || !file->tableDefinition) return;
    if (!file->tableDefinition->selectionChanged) return;
    auto select = [file](const CDriverField& field, bool on) {
        CTableDefinition* table = file->tableDefinition;
        if (field.nativeField >= 0) file->dbms->SetColumnSelected(table, field.nativeField, on);
        for (int32_t entry : {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB})
            if (const CInverseKeyColumn* column = ExistingInverseColumn(file, entry))
                file->dbms->SetColumnSelected(table, column->nativeField, on);
    };
    if (file->hasRecnum) select(file->fields[0], true);
    for (int32_t k = 1; k <= file->numFields; ++k) {
        const CDriverField& field = file->fields[k];
        select(field, (field.dataType != kDfOverlap || field.partialOverlap) && !field.deselected);
    }
}

void LoadIndexKeyFields(CDriverFile* file, int32_t index) {
    if (!ValidIndex(file, index)) return;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = entry.numSegments - 1; s >= 0 && entry.segments; --s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k >= 0 && k <= file->numFields) RetrieveColumnValue(file, k, kFromRowBuffer, false);
    }
}
