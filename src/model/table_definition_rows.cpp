// The row buffer, the fetch flags, the select list and the statement
// parameters of a table definition.
#include <cstdio>
#include <cstring>
#include <memory>

#include "model/df_index.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/byte_block.h"
#include "model/type_mapping.h"
#include "runtime/charset.h"
#include "runtime/errors.h"

namespace {

void CopyColumnName(CFieldValueBuffer& entry, const char* name) {
    size_t n = name ? strnlen(name, sizeof entry.columnName - 1) : 0;
    std::memcpy(entry.columnName, name ? name : "", n);
    entry.columnName[n] = '\0';
}

// Room for a key value of the column: a numeric key needs its digits, sign,
// point and scale; any other text up to four UTF-8 bytes per character.
uint32_t KeyParameterSize(const CColumnDefinition& column, uint32_t segmentType) {
    uint64_t size;
    if (segmentType == kDfNumeric || MapPgTypeToDataFlex(column.typeOid) == kDfNumeric)
        size = static_cast<uint64_t>(column.length) + 2 + column.scale;
    else
        size = static_cast<uint64_t>(column.length) * 4;
    // A size no slot can have leaves the entry without a data area; SetBytes
    // lays one out for the value it gets.
    return size > UINT32_MAX - 2 ? UINT32_MAX - 2 : static_cast<uint32_t>(size);
}

}  // namespace

void CTableDefinition::PrepareRowBuffer(CFieldValueList& list, uint32_t rows) {
    const int32_t rowCount = rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
    if (list.Size() == columns.size()) {
        if (options.maxRows >= rows) return;
        // More rows than the slots were laid out for: grow them (the values go).
        list.DropSource();
        for (CFieldValueBuffer& entry : list.entries)
            entry.Allocate(0, static_cast<uint32_t>(entry.capacity), rowCount);
        options.maxRows = rows;
        return;
    }
    list.Clear();
    list.entries.reserve(columns.size());
    for (int32_t position = 0; position < ColumnCount(); ++position)
        list.AppendFieldValue(MakeColumnValueBuffer(*this, position, rowCount));
}

void CTableDefinition::SetColumnSelected(int32_t position, uint8_t flag) {
    CheckLoaded(34);
    if (rowBuffer.Empty()) PrepareRowBuffer(rowBuffer, options.maxRows);
    if (position != -1) {
        CheckPosition(position, columns.size());
        if (static_cast<size_t>(position) >= rowBuffer.Size()) throw CDBMSException(3, 49, nullptr);
        CFieldValueBuffer& entry = rowBuffer[static_cast<size_t>(position)];
        if (entry.selected != flag) {
            entry.selected = flag;
            rowBuffer.MarkChanged();
        }
        return;
    }
    bool changed = false;
    for (CFieldValueBuffer& entry : rowBuffer.entries) {
        if (entry.selected != flag) rowBuffer.MarkChanged();
        if (!selectionChanged && entry.selected != flag) {
            selectionChanged = 1;
            changed = true;
        }
        entry.selected = flag;
    }
    if (changed) {
        selectList.Reset();
        icfSelectList = 0;
    }
}

CFieldValueList& CTableDefinition::GetColumnParameterList(int32_t position) {
    if (position < 0 || !columnParameterList.Empty()) return columnParameterList;
    // Built once, from the first column asked for, as the record-number
    // column's entry; later users store larger values through SetBytes.
    CFieldValueBuffer entry = MakeColumnValueBuffer(*this, position, 1);
    entry.columnPosition = sequenceColumn;
    columnParameterList.AppendFieldValue(std::move(entry));
    return columnParameterList;
}

const char* CTableDefinition::GetSelectList(ByteBlock* bitmap) {
    if (rowBuffer.Empty()) PrepareRowBuffer(rowBuffer, options.maxRows);

    // Appends every column of the row buffer that include() accepts, numbering
    // their result places; unlisted entries keep their resultIndex.
    auto build = [this](auto include) {
        selectList.Reset();
        int32_t n = 0;
        for (CFieldValueBuffer& entry : rowBuffer.entries) {
            int32_t c = entry.columnPosition;
            if (c < 0 || c >= ColumnCount() || !include(entry, c)) continue;
            if (n > 0) selectList.AppendText(", ");
            columns[c]->resultIndex = n++;
            selectList.AppendQuoted(columns[c]->name);
        }
        return n;
    };
    auto everyColumn = [](CFieldValueBuffer&, int32_t) { return true; };

    if (IcfChoosesColumns(*this)) {
        if (const ColumnBitmap* chosen = icf->SelectionForFind()) {
            icfSelectList = 1;
            if (bitmap && bitmap != chosen) ByteBlock::Assign(*bitmap, *chosen);
            int32_t n = build([this, chosen](CFieldValueBuffer& entry, int32_t c) {
                const uint8_t flag = ColumnBitmap::TestBit(*chosen, c) ? 1 : 0;
                if (entry.selected != flag) {
                    entry.selected = flag;
                    rowBuffer.MarkChanged();
                }
                return flag != 0;
            });
            // A selection naming no column of the table cannot make a SELECT.
            if (n == 0) build(everyColumn);
            return selectList.Text();
        }
    }

    if (selectList.Text()[0] != '\0' && !icfSelectList) return selectList.Text();
    // After a list of the cache's choice every column is fetched again, since
    // the fetch flags now tell only what that list held.
    bool all = icfSelectList != 0;
    int32_t n = build([all](CFieldValueBuffer& entry, int32_t) { return all || entry.selected; });
    if (n == 0) build(everyColumn);  // no column flagged: fetch them all rather than none
    icfSelectList = 0;
    return selectList.Text();
}

CFieldValueList& CTableDefinition::BuildParameterList() {
    if (!parameterList.Empty()) return parameterList;
    CFieldValueList built;
    built.entries.reserve(columns.size());
    for (int32_t position = 0; position < ColumnCount(); ++position) {
        CFieldValueBuffer entry = MakeColumnValueBuffer(*this, position, 1);
        CopyColumnName(entry, columns[position]->name);
        // A first value only: the record-change code numbers its parameters.
        std::snprintf(entry.placeholder, sizeof entry.placeholder, "$%d", position);
        entry.parameterMode = kParamColumnValue;
        built.AppendFieldValue(std::move(entry));
    }
    parameterList.entries = std::move(built.entries);
    parameterList.count += built.count;
    return parameterList;
}

CFieldValueList* CTableDefinition::GetIndexParameterList(CDFIndex* index) {
    if (!index) return nullptr;
    if (index->keyParameters) return index->keyParameters.get();
    auto list = std::make_unique<CFieldValueList>();
    list->entries.reserve(index->serverSegments.size());
    int32_t place = 0;
    for (const auto& segment : index->serverSegments) {
        const CColumnDefinition* column = GetColumn(segment ? segment->segmentField : -1);
        CFieldValueBuffer entry;
        CopyColumnName(entry, column->name);
        std::snprintf(entry.placeholder, sizeof entry.placeholder, "$%d", place + 1);
        entry.columnPosition = segment->segmentField;
        entry.parameterIndex = segment->segmentPosition;
        entry.parameterMode = kParamColumnValue;
        entry.dataType = segment->dataType;
        // A column kept as text is compared in its own type, whose input
        // reads the field's text as the value the field shows (the text of
        // a cast to text may differ: inet adds the mask); where its type is
        // not known, by its text. Typed either way, also where a NULL key
        // leaves the parameter unused.
        entry.typeOid = column->typeOid != kPgServerText ? column->typeOid
                        : column->serverTypeOid    ? column->serverTypeOid
                                                   : kPgText;
        entry.selected = 1;
        entry.Allocate(0, KeyParameterSize(*column, segment->dataType), 1);
        list->AppendFieldValue(std::move(entry));
        ++place;
    }
    index->keyParameters = std::move(list);
    return index->keyParameters.get();
}

void CTableDefinition::FillIndexParameters(CDFIndex* index) {
    if (!index) return;
    CFieldValueList* list = GetIndexParameterList(index);
    if (!list || list->Size() != index->serverSegments.size()) return;
    for (size_t i = 0; i < index->serverSegments.size(); ++i) {
        CIndexSegment* segment = index->serverSegments[i].get();
        if (!segment) continue;
        // The server compares lower(column): the key must be lower-cased alike.
        // Lower-casing may lengthen the text; it is cut at a whole character
        // within the key buffer.
        if (segment->lowerCase) {
            Utf8ToLowerInPlace(0, segment->key, sizeof segment->key);
            segment->keyLength = static_cast<uint32_t>(strnlen(segment->key, CIndexSegment::kMaxKeyLength));
        }
        (*list)[i].SetBytes(segment->key, segment->keyLength);
        (*list)[i].isNull = segment->keyNull;
    }
}
