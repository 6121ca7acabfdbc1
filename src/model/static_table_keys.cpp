// Key texts of a static table and the sorted key list of each index.
//
// A key text is the concatenation of one text per expanded segment. Each
// segment text is self-delimiting (no segment text is a prefix of another
// of the same segment), so comparing whole key texts byte by byte compares
// the segments one after the other, as the index does. A segment of the
// types below starts with 01 for SQL NULL (and ends there: NULL is the
// lowest value, as the server's finds place it) and 02 for a value:
//
// - ASCII and text: the bytes, then the end mark 01 01; bytes 00 and 01
//   are written 01 02 and 01 03, so the end mark is lower than anything a
//   longer text can continue with. Trailing blanks count, as the server
//   compares varchar, text and citext, except in a char(n) column, whose
//   comparisons leave them out. A citext column compares lower-cased.
// - numeric: "2" for zero (an empty value counts as 0); a positive number
//   "3", its decimal exponent plus 500000 in six digits, its significant
//   digits and a blank; a negative one "1", the nines' complement of those
//   digits and ":". Infinities and NaN sort outside, as the server sorts
//   them.
// - date and date-time: "YYYY-MM-DD HH:MM:SS.ffffff" (26 characters), the
//   time 00:00:00 for a date; an empty value is 26 blanks. A date field
//   that does not keep its time keys on the date alone.
// - other types give nothing.
//
// A descending segment (unless a descending companion column serves, whose
// values the server already inverted) has every byte b of its text written
// as 256 - b, which reverses the order of self-delimiting texts.
//
// Where the server orders equal keys of an index by the table's NOT NULL
// unique key (segments after the index's own), the key texts end with those
// columns too, so both modes walk equal keys alike.
//
// A search key may stand for a range of row keys in a segment, as the
// server's finds read it: an empty text the program gives is NULL, '' and
// blanks alike (from NULL up to all blanks), and a segment that only orders
// equal keys has no key of the program's (any value). Such a key is
// compared segment by segment.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "model/column_definition.h"
#include "model/date_texts.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/trace.h"

using namespace driver_file_detail;

thread_local std::string StaticSearchKey;

namespace {

constexpr size_t kDateKeyWidth = 26;
constexpr int64_t kExponentBias = 500000;

// ---- segment texts ----

void AppendAsciiKey(std::string& out, const char* text, size_t length, bool caseless, bool trim) {
    while (trim && length > 0 && text[length - 1] == ' ') --length;
    std::string folded;
    if (caseless && length > 0) {
        folded = Utf8ToLower(text, length);
        text = folded.data();
        length = folded.size();
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 1) {
            out += '\x01';
            out += static_cast<char>(c + 2);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\x01\x01";
}

bool SameWord(const std::string& text, const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

void AppendNumericKey(std::string& out, const char* text, size_t length) {
    // Blanks, group separators and a currency sign carry no value.
    std::string t;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c != ' ' && c != ',' && c != '$' && c != '\t') t += c;
    }
    if (t.empty()) {
        out += '2';
        return;
    }
    if (SameWord(t, "nan")) {
        out += '5';
        return;
    }
    if (SameWord(t, "infinity") || SameWord(t, "+infinity") || SameWord(t, "inf")) {
        out += '4';
        return;
    }
    if (SameWord(t, "-infinity") || SameWord(t, "-inf")) {
        out += '0';
        return;
    }

    size_t p = 0;
    bool negative = false;
    if (t[p] == '-' || t[p] == '+') negative = t[p++] == '-';
    std::string digits;
    int64_t point = 0;
    bool seenPoint = false, seenDigit = false;
    for (; p < t.size(); ++p) {
        char c = t[p];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (!seenPoint) ++point;
            seenDigit = true;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (seenDigit && p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        size_t q = p + 1;
        bool negativeExponent = false;
        if (q < t.size() && (t[q] == '-' || t[q] == '+')) negativeExponent = t[q++] == '-';
        int64_t exponent = 0;
        bool any = false;
        for (; q < t.size() && t[q] >= '0' && t[q] <= '9'; ++q) {
            any = true;
            if (exponent < 10 * kExponentBias) exponent = exponent * 10 + (t[q] - '0');
        }
        if (any) {
            point += negativeExponent ? -exponent : exponent;
            p = q;
        }
    }
    if (!seenDigit) {
        // Not a number: above every number, all alike.
        out += '5';
        return;
    }
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0') ++lead;
    point -= static_cast<int64_t>(lead);
    digits.erase(0, lead);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) {
        out += '2';
        return;
    }
    int64_t biased = std::clamp<int64_t>(point + kExponentBias, 0, 999999);
    char exponent[8];
    std::snprintf(exponent, sizeof exponent, "%06lld", static_cast<long long>(biased));
    if (!negative) {
        out += '3';
        out += exponent;
        out += digits;
        out += ' ';
        return;
    }
    // The larger the magnitude, the lower a negative number.
    out += '1';
    for (const char* c = exponent; *c; ++c) out += static_cast<char>('9' - (*c - '0'));
    for (char c : digits) out += static_cast<char>('9' - (c - '0'));
    out += ':';
}

bool Digits(const char* text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

void AppendDateKey(std::string& out, const char* text, size_t length, bool dateOnly) {
    size_t start = 0;
    while (start < length && text[start] == ' ') ++start;
    text += start;
    length -= start;
    if (length == 0) {
        out.append(kDateKeyWidth, ' ');
        return;
    }
    bool yearFirst = length >= 10 && Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) && text[7] == '-' &&
                     Digits(text, 8, 2);
    if (!yearFirst) {
        // A text that is no date keeps its bytes, in the same width.
        std::string raw(text, std::min(length, kDateKeyWidth));
        for (char& c : raw)
            if (c == '\0') c = ' ';
        raw.resize(kDateKeyWidth, ' ');
        out += raw;
        return;
    }
    char time[] = "00:00:00";
    char fraction[] = "000000";
    if (!dateOnly && length > 11 && (text[10] == ' ' || text[10] == 'T')) {
        size_t p = 11;
        for (size_t i = 0; i < 8 && p < length; ++i, ++p) {
            char c = text[p];
            bool colon = i == 2 || i == 5;
            if (colon ? c != ':' : (c < '0' || c > '9')) break;
            time[i] = c;
        }
        if (p < length && text[p] == '.') {
            ++p;
            for (size_t i = 0; i < 6 && p < length && text[p] >= '0' && text[p] <= '9'; ++i, ++p) fraction[i] = text[p];
        }
    }
    out.append(text, 10);
    out += ' ';
    out += time;
    out += '.';
    out += fraction;
}

void AppendSegmentKey(std::string& out, int32_t dataType, const char* text, size_t length, bool dateOnly,
                      bool caseless, bool isNull, bool trim) {
    switch (dataType) {
    case kDfAscii:
    case kDfText:
    case kDfBinary:
    case kDfNumeric:
    case kDfDate:
    case kDfDateTime: out += isNull ? '\x01' : '\x02'; break;
    default: return;
    }
    if (isNull) return;
    switch (dataType) {
    case kDfAscii:
    case kDfText:
    case kDfBinary: AppendAsciiKey(out, text, length, caseless, trim); break;
    case kDfNumeric: AppendNumericKey(out, text, length); break;
    case kDfDate:
    case kDfDateTime: AppendDateKey(out, text, length, dateOnly); break;
    default: break;
    }
}

void InvertFrom(std::string& out, size_t from) {
    for (size_t i = from; i < out.size(); ++i)
        out[i] = static_cast<char>(256 - static_cast<unsigned char>(out[i]));
}

// ---- where a segment's value comes from ----

struct SegmentSource {
    const CDriverField* field = nullptr;
    int32_t fieldNum = -1;
    const CInverseKeyColumn* companion = nullptr;  // serves instead of the field's column
    int32_t column = -1;
    int32_t dataType = kDfUnset;
    bool invert = false;
    bool caseless = false;  // fold case: no upper-case companion did it
    bool dateOnly = false;
    bool trim = true;       // trailing blanks do not count (char(n))
    bool emptyText = false; // an empty value the program gives is NULL, '' and blanks alike
    int64_t length = 0;     // the column's length: the highest empty text is that many blanks
};

const CColumnDefinition* ColumnOf(const CDriverFile* file, int32_t column) {
    const CTableDefinition* table = file->tableDefinition;
    return table && column >= 0 && column < table->ColumnCount() ? table->GetColumn(column) : nullptr;
}

// How the server compares the column's values.
void TakeColumnRules(const CDriverFile* file, SegmentSource& source) {
    const CColumnDefinition* column = ColumnOf(file, source.column);
    if (!column) return;
    const uint32_t type = column->typeOid;
    source.trim = type == kPgBpchar;
    if (type == kPgCitext) source.caseless = true;
    const bool textual = source.dataType == kDfAscii || source.dataType == kDfText;
    source.emptyText = !source.companion && textual &&
                       (type == kPgVarchar || type == kPgBpchar || type == kPgText || type == kPgCitext ||
                        type == kPgName);
    source.length = column->length;
}

const CInverseKeyColumn* Companion(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    return &file->inverseKeyColumns[entry];
}

SegmentSource ChooseSource(const CDriverFile* file, const CDriverSegment& segment) {
    SegmentSource source;
    int32_t k = segment.segmentField;
    if (k < 0 || k > file->numFields || !file->fields) return source;
    const CDriverField& field = file->fields[k];
    source.field = &field;
    source.fieldNum = k;
    const bool descending = segment.segmentDirection == 1;
    const bool caseless = segment.segmentCase == 1;

    bool descendingCompanion = false;
    if (field.inverseKeyField != -1 && file->dbms) {
        CDBMS* dbms = file->dbms;
        if (descending && !dbms->IsCitextAvailable(1)) {
            int32_t entry = caseless && !dbms->IsCitextAvailable(0) ? field.inverseKeyB : field.inverseKeyD;
            source.companion = Companion(file, entry);
            descendingCompanion = source.companion != nullptr;
        } else if (caseless && !dbms->IsCitextAvailable(0)) {
            source.companion = Companion(file, field.inverseKeyC);
        }
    }
    if (source.companion) {
        source.column = source.companion->nativeField;
        source.dataType = source.companion->dataType;
        source.caseless = false;
    } else {
        source.column = field.nativeField;
        source.dataType = field.dataType;
        source.caseless = caseless;
        source.dateOnly = field.dataType == kDfDate && !field.keepTime;
    }
    source.invert = descending && !descendingCompanion;
    TakeColumnRules(file, source);
    return source;
}

// Whether an empty value of the record buffer keys as NULL: an empty date
// is the lowest value, as NULL is on the server.
bool EmptyKeysAsNull(const SegmentSource& source) {
    return !source.companion && (source.dataType == kDfDate || source.dataType == kDfDateTime);
}

// The value of a segment in static row `row`, or in the record buffer
// (row -1), and whether it is NULL. *storage keeps a converted text.
// *programEmpty: the record buffer's value is an empty text the program gave.
void SegmentValue(CDriverFile* file, const SegmentSource& source, int32_t findType, int32_t row, const char** text,
                  size_t* length, std::string* storage, bool* isNull, bool* programEmpty) {
    *text = "";
    *length = 0;
    *isNull = false;
    *programEmpty = false;
    if (row >= 0) {
        const CTableDefinition* table = file->tableDefinition;
        if (!table || source.column < 0 || static_cast<size_t>(source.column) >= table->staticRows.Size()) return;
        const size_t column = static_cast<size_t>(source.column);
        *isNull = column < table->staticNulls.size() && static_cast<size_t>(row) < table->staticNulls[column].size() &&
                  table->staticNulls[column][static_cast<size_t>(row)] != 0;
        const CFieldValueBuffer& entry = table->staticRows[static_cast<size_t>(source.column)];
        if (static_cast<uint32_t>(row) >= entry.rows || !entry.data || !entry.rowLengths) return;
        *text = entry.RowData(static_cast<uint32_t>(row));
        *length = std::min<size_t>(entry.rowLengths[row], static_cast<size_t>(std::max(entry.capacity - 1, 0)));
        return;
    }
    const CDriverField& field = *source.field;
    // The record a static find loaded keys on its row's own value where the
    // buffer cannot tell it: NULL, which the buffer holds as empty, and the
    // time of a date-time field that keeps none. Row keys are built so, and
    // a find from the record must start at the record.
    constexpr int32_t kLastOperationFind = 2;
    if (!source.companion && file->recordState != kNoRecord && file->lastRecordOperation == kLastOperationFind &&
        file->currentStaticRow >= 0 && !field.changed && (field.valueLength <= 0 || field.dataType == kDfDateTime)) {
        SegmentValue(file, source, findType, file->currentStaticRow, text, length, storage, isNull, programEmpty);
        return;
    }
    *programEmpty = source.emptyText && field.valueLength <= 0;
    if (source.companion) {
        const bool emptyLow = (findType == kFindGE || findType == kFindGT) && file->recordState == kNoRecord;
        ComputeInverseKeyValues(file, field.value ? field.value : "", std::max(field.valueLength, 0), source.fieldNum,
                                emptyLow ? 1 : 0);
        if (source.companion->value) {
            *text = source.companion->value;
            *length = static_cast<size_t>(std::max(source.companion->valueLength, 0));
        }
        return;
    }
    *isNull = EmptyKeysAsNull(source) && field.valueLength <= 0;
    if (!field.value) return;
    *text = field.value;
    *length = static_cast<size_t>(std::max(field.valueLength, 0));
    if ((field.dataType == kDfDate || field.dataType == kDfDateTime) && *length > 0) {
        int32_t format = ServerDateFormat(file->dbms);
        if (format != kDateFormatYmd) {
            char normalized[kNormalizedDateTextSize];
            int32_t n = NormalizeDateText(field.value, format, normalized, kDateFormatYmd, '-');
            storage->assign(normalized, static_cast<size_t>(std::max(n, 0)));
            *text = storage->data();
            *length = storage->size();
        }
    }
}

void TraceSegment(const CDriverField& field, const char* text, size_t length) {
    if (!IsTraceLevel(0)) return;
    std::string prefix = std::string(field.fieldName ? field.fieldName : "") + " = ";
    TraceLine(0, prefix.c_str(), std::string(text, length).c_str());
}

const CDriverIndex* IndexOf(const CDriverFile* file, int32_t index) {
    if (!file || !file->indexes || index < 0 || index > file->numIndexes) return nullptr;
    return &file->indexes[index];
}

void ReleaseNodes(std::vector<StaticKeyNode*>& nodes) {
    for (StaticKeyNode* node : nodes) {
        std::free(node->keyText);
        std::free(node);
    }
    nodes.clear();
}

// One segment of a key: a row's text (low and high alike), or the range of
// row texts a search key stands for there.
struct SegmentKey {
    std::string low, high;
    bool any = false;  // no key: every value
};

// The segments after the index's own that order its equal keys on the
// server (the table's NOT NULL unique key), as sources of their columns.
std::vector<SegmentSource> TieSources(CDriverFile* file, int32_t index, const CDriverIndex& entry) {
    std::vector<SegmentSource> sources;
    CDBMS* dbms = file->dbms;
    CDFIndex* keys = dbms && file->tableDefinition ? dbms->GetDataFlexIndex(file->tableDefinition, index) : nullptr;
    if (!keys || keys->ownSegments < 0) return sources;
    for (int32_t s = std::max(keys->ownSegments, entry.numSegments); s < keys->ServerSegmentCount(); ++s) {
        const CIndexSegment* segment = keys->serverSegments[static_cast<size_t>(s)].get();
        if (!segment) continue;
        SegmentSource source;
        source.column = segment->segmentField;
        source.dataType = static_cast<int32_t>(segment->dataType);
        TakeColumnRules(file, source);
        source.emptyText = false;
        sources.push_back(source);
    }
    return sources;
}

// Whether the record buffer holds the static row a find loaded, its key
// fields of the index unchanged: its key is that row's.
bool HoldsFoundRow(const CDriverFile* file, const CDriverIndex& entry) {
    constexpr int32_t kLastOperationFind = 2;
    if (file->recordState == kNoRecord || file->lastRecordOperation != kLastOperationFind ||
        file->currentStaticRow < 0)
        return false;
    for (int32_t s = 0; s < entry.numSegments && entry.segments; ++s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k >= 0 && k <= file->numFields && file->fields[k].changed) return false;
    }
    return true;
}

void AppendSourceKey(std::string& out, const SegmentSource& source, const char* text, size_t length, bool isNull) {
    const size_t from = out.size();
    AppendSegmentKey(out, source.dataType, text, length, source.dateOnly, source.caseless, isNull, source.trim);
    if (source.invert) InvertFrom(out, from);
}

// A value's key: an empty number counts as 0.
void ExactKey(SegmentKey& key, const SegmentSource& source, const char* text, size_t length, bool isNull) {
    if (length == 0 && source.dataType == kDfNumeric) {
        text = "0";
        length = 1;
    }
    AppendSourceKey(key.low, source, text, length, isNull);
    key.high = key.low;
}

// The key of static row `row` (0 or more) or of the record buffer (-1),
// segment by segment.
void BuildSegmentKeys(CDriverFile* file, int32_t index, int32_t findType, int32_t row, std::vector<SegmentKey>* out) {
    out->clear();
    const CDriverIndex* entry = IndexOf(file, index);
    if (!entry || !file->fields) return;
    std::string storage;
    for (int32_t s = 0; s < entry->numSegments && entry->segments; ++s) {
        SegmentSource source = ChooseSource(file, entry->segments[s]);
        if (!source.field) continue;
        const char* text;
        size_t length;
        bool isNull, programEmpty;
        SegmentValue(file, source, findType, row, &text, &length, &storage, &isNull, &programEmpty);
        TraceSegment(*source.field, text, length);
        SegmentKey& key = out->emplace_back();
        if (programEmpty) {
            // From NULL up to all blanks, as the server's finds read it.
            const std::string blanks(static_cast<size_t>(std::clamp<int64_t>(
                                         source.length > 0 ? source.length : source.field->fieldLength, 1, 255)),
                                     ' ');
            AppendSourceKey(key.low, source, "", 0, true);
            AppendSourceKey(key.high, source, blanks.data(), blanks.size(), false);
            if (source.invert) std::swap(key.low, key.high);
            continue;
        }
        ExactKey(key, source, text, length, isNull);
    }
    const int32_t valueRow = row >= 0 ? row : HoldsFoundRow(file, *entry) ? file->currentStaticRow : -1;
    for (const SegmentSource& source : TieSources(file, index, *entry)) {
        SegmentKey& key = out->emplace_back();
        if (valueRow < 0) {
            key.any = true;
            continue;
        }
        const char* text;
        size_t length;
        bool isNull, programEmpty;
        SegmentValue(file, source, findType, valueRow, &text, &length, &storage, &isNull, &programEmpty);
        ExactKey(key, source, text, length, isNull);
    }
}

// The search key's segments, when one of them stands for a range: then
// the search compares segment by segment.
thread_local std::vector<SegmentKey> StaticSearchRanges;
thread_local bool StaticSearchHasRange = false;

// A row's key against the search key's ranges: below, within, above.
int CompareSegments(const std::vector<SegmentKey>& row, const std::vector<SegmentKey>& search) {
    for (size_t s = 0; s < row.size() && s < search.size(); ++s) {
        if (search[s].any) continue;
        if (row[s].low < search[s].low) return -1;
        if (row[s].low > search[s].high) return 1;
    }
    return 0;
}

}  // namespace

void BuildKeyValueText(CDriverFile* file, int32_t index, int32_t findType, std::string* out, int32_t row) {
    if (!out) return;
    out->clear();
    std::vector<SegmentKey> keys;
    BuildSegmentKeys(file, index, findType, row, &keys);
    bool range = false;
    for (const SegmentKey& key : keys) {
        range = range || key.any || key.low != key.high;
        if (!key.any) *out += key.low;
    }
    if (row < 0) {
        StaticSearchHasRange = range;
        StaticSearchRanges = std::move(keys);
    }
}

void BuildLowKeyText(CDriverFile* file, int32_t index, std::string* out) {
    if (!out) return;
    out->clear();
    const CDriverIndex* entry = IndexOf(file, index);
    if (!entry || !file->fields) return;
    // The key of empty key fields, segment by segment as BuildKeyValueText
    // writes it, so that an LT find from cleared key fields finds the last
    // row whatever the segment types.
    for (int32_t s = 0; s < entry->numSegments && entry->segments; ++s) {
        SegmentSource source = ChooseSource(file, entry->segments[s]);
        if (!source.field) continue;
        AppendSourceKey(*out, source, "", 0, EmptyKeysAsNull(source) || source.emptyText);
    }
}

int32_t BuildStaticIndexKeys(CDriverFile* file, int32_t index) {
    if (!IndexOf(file, index)) return -1;
    StaticKeyList& list = file->indexes[index].staticKeys;
    // Whatever an earlier attempt left goes: the list is built whole or not at all.
    list.keysBuilt = 1;
    FreeStaticKeyList(list);

    const int32_t rows = std::max(file->staticRowCount, 0);
    std::vector<StaticKeyNode*> nodes;
    try {
        nodes.reserve(static_cast<size_t>(rows));
    } catch (const std::bad_alloc&) {
        SetErrorCode(kHostErrorOutOfMemory);
        return -1;
    }
    std::string key;
    for (int32_t r = 0; r < rows; ++r) {
        BuildKeyValueText(file, index, kFindGT, &key, r);
        auto* node = static_cast<StaticKeyNode*>(AllocateCleared(sizeof(StaticKeyNode)));
        char* text = node ? static_cast<char*>(Allocate(key.size() + 1)) : nullptr;
        if (!text) {
            std::free(node);
            ReleaseNodes(nodes);
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
        std::memcpy(text, key.c_str(), key.size() + 1);
        node->keyText = text;
        node->row = static_cast<uint32_t>(r);
        nodes.push_back(node);
    }

    auto lower = [](const StaticKeyNode* a, const StaticKeyNode* b) { return std::strcmp(a->keyText, b->keyText) < 0; };
    if (index == file->staticLoadIndex) {
        // The rows came in this index's order; a server collation other than
        // byte order may still have placed them otherwise, and the searches
        // need byte order. Equal keys keep the order they were read in.
        if (!std::is_sorted(nodes.begin(), nodes.end(), lower)) std::stable_sort(nodes.begin(), nodes.end(), lower);
    } else {
        // Among equal keys the row read later comes first.
        std::sort(nodes.begin(), nodes.end(), [](const StaticKeyNode* a, const StaticKeyNode* b) {
            int c = std::strcmp(a->keyText, b->keyText);
            return c != 0 ? c < 0 : a->row > b->row;
        });
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i]->previousNode = i > 0 ? nodes[i - 1] : nullptr;
        nodes[i]->nextNode = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
    }
    list.firstNode = nodes.empty() ? nullptr : nodes.front();
    list.lastNode = nodes.empty() ? nullptr : nodes.back();
    list.currentNode = nullptr;
    list.keysBuilt = 1;
    return 0;
}

int32_t SearchStaticKeyList(CDriverFile* file, int32_t index, int32_t findType) {
    if (!IndexOf(file, index)) return -1;
    StaticKeyList& list = file->indexes[index].staticKeys;
    const char* key = StaticSearchKey.c_str();
    std::vector<SegmentKey> rowKeys;
    auto compare = [&](const StaticKeyNode* node) {
        if (!StaticSearchHasRange) return std::strcmp(node->keyText, key);
        BuildSegmentKeys(file, index, kFindGT, static_cast<int32_t>(node->row), &rowKeys);
        return CompareSegments(rowKeys, StaticSearchRanges);
    };
    auto backward = [&](auto accept) {
        for (StaticKeyNode* node = list.lastNode; node; node = node->previousNode)
            if (accept(compare(node))) return node;
        return static_cast<StaticKeyNode*>(nullptr);
    };
    auto forward = [&](auto accept) {
        for (StaticKeyNode* node = list.firstNode; node; node = node->nextNode)
            if (accept(compare(node))) return node;
        return static_cast<StaticKeyNode*>(nullptr);
    };

    StaticKeyNode* node = nullptr;
    switch (findType) {
    case kFindLT: {
        std::string low;
        BuildLowKeyText(file, index, &low);
        node = StaticSearchKey == low ? list.lastNode : backward([](int c) { return c < 0; });
        break;
    }
    case kFindLE: node = backward([](int c) { return c <= 0; }); break;
    case kFindEQ: node = forward([](int c) { return c == 0; }); break;
    case kFindGE:
        node = forward([](int c) { return c >= 0; });
        if (!node) node = list.lastNode;
        break;
    case kFindGT: node = forward([](int c) { return c > 0; }); break;
    default: return -1;
    }
    list.currentNode = node;
    return node ? static_cast<int32_t>(node->row) : -1;
}
