/*
 * Keeps the search keys of index segments and the per-index state used to compare them on the
 * server. Each CIndexSegment holds a bounded key copy and three flags for a NULL, empty-text or
 * absent key. A CDFIndex owns the DataFlex and server segment lists and one find statement per
 * find type. AddTieBreakSegments must run first: it appends key columns after the index's own
 * segments and records their count in ownSegments. ComparedSegments and KeyFormMask then read that
 * count, together with the current key flags, to decide which segments take part in a comparison.
 */
#include "model/df_index.h"

#include <cstring>

#include "model/column_definition.h"
#include "model/server_index.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

// Members start from their defaults, including a zeroed key, and are then overwritten by the
// assignment.
CIndexSegment::CIndexSegment(const CIndexSegment& source) { *this = source; }

CIndexSegment& CIndexSegment::operator=(const CIndexSegment& source) {
    if (this == &source) return *this;
    segmentField = source.segmentField;
    segmentPosition = source.segmentPosition;
    lowerCase = source.lowerCase;
    segmentCase = source.segmentCase;
    segmentDirection = source.segmentDirection;
    dataType = source.dataType;
    typeOid = source.typeOid;
    // SetKey clears all three key flags, so the flags are copied only after it; copying them
    // earlier would lose them.
    SetKey(source.key, source.keyLength);
    keyNull = source.keyNull;
    keyEmpty = source.keyEmpty;
    keyAbsent = source.keyAbsent;
    return *this;
}

// Keys longer than kMaxKeyLength are cut silently; the key array has one spare byte, so the zero
// byte always fits. memmove also allows bytes that overlap key itself.
void CIndexSegment::SetKey(const void* bytes, uint32_t n) {
    if (!bytes) n = 0;
    if (n > kMaxKeyLength) n = kMaxKeyLength;
    if (n) std::memmove(key, bytes, n);
    key[n] = '\0';
    keyLength = n;
    keyNull = 0;
    keyEmpty = 0;
    keyAbsent = 0;
}

// The flag is set after SetKey because SetKey clears it.
void CIndexSegment::SetNullKey() {
    SetKey(nullptr, 0);
    keyNull = 1;
}

void CIndexSegment::SetEmptyKey(const void* bytes, uint32_t n) {
    SetKey(bytes, n);
    keyEmpty = 1;
}

// An absent key also reads as NULL: keyNull and keyAbsent are both 1.
void CIndexSegment::SetAbsentKey() {
    SetNullKey();
    keyAbsent = 1;
}

CDFIndex::CDFIndex(const CDFIndex& source)
    : indexNum(source.indexNum), nativeIndex(source.nativeIndex), ownSegments(source.ownSegments),
      ownKeyUnique(source.ownKeyUnique), findStatements(source.findStatements) {
    dfSegments.reserve(source.dfSegments.size());
    for (const auto& segment : source.dfSegments)
        dfSegments.push_back(segment ? std::make_unique<CIndexSegment>(*segment) : nullptr);
    serverSegments.reserve(source.serverSegments.size());
    for (const auto& segment : source.serverSegments)
        serverSegments.push_back(segment ? std::make_unique<CIndexSegment>(*segment) : nullptr);
    // Without source key parameters, the copy keeps a null pointer, and the list is made again on
    // first use.
    if (source.keyParameters) {
        // A fresh list: only the entries and their count travel.
        keyParameters = std::make_unique<CFieldValueList>();
        keyParameters->entries = source.keyParameters->entries;
        keyParameters->count = source.keyParameters->count;
    }
}

CDFIndex::~CDFIndex() = default;

CFindStatement* CDFIndex::GetFindStatement(int32_t findType) {
    if (findType < 0 || findType >= eFIND_TYPES) {
        ReportAssert("iPos >= 0 && iPos < eFIND_TYPES", "dfindex", 274);
        return nullptr;
    }
    // All eFIND_TYPES statements are made together on the first call; later calls do not resize
    // the vector.
    if (findStatements.empty()) findStatements.resize(eFIND_TYPES);
    return &findStatements[static_cast<size_t>(findType)];
}

// With no tie-break segments (ownSegments -1 or not below the count), every segment is compared.
// Otherwise the extra segments count only when rows may share the own key, and only up to the
// first absent one. Example: ownSegments 2, four segments, unique, segment 1 NULL, segment 3
// absent gives 3.
int32_t CDFIndex::ComparedSegments() const {
    const int32_t n = ServerSegmentCount();
    if (ownSegments < 0 || ownSegments >= n) return n;
    bool shared = !ownKeyUnique;
    for (int32_t i = 0; i < ownSegments; ++i) {
        const CIndexSegment* segment = serverSegments[static_cast<size_t>(i)].get();
        if (segment && (segment->keyNull || segment->keyEmpty)) shared = true;
    }
    if (!shared) return ownSegments;
    int32_t present = ownSegments;
    while (present < n && !serverSegments[static_cast<size_t>(present)]->keyAbsent) ++present;
    return present;
}

uint64_t CDFIndex::KeyFormMask() const {
    uint64_t mask = 0;
    // With no tie-break split every segment is counted; otherwise only those ComparedSegments
    // returns. Only the first 32 fit in the mask.
    const size_t counted = ownSegments < 0 ? serverSegments.size() : static_cast<size_t>(ComparedSegments());
    for (size_t i = 0; i < counted && i < 32; ++i) {
        if (!serverSegments[i]) continue;
        // Example: segment 0 NULL and segment 2 empty give 1 | 1 << 34.
        if (serverSegments[i]->keyNull) mask |= uint64_t{1} << i;
        if (serverSegments[i]->keyEmpty) mask |= uint64_t{1} << (32 + i);
    }
    return mask;
}

void CDFIndex::SetEmptyKey(int32_t s, const char* bytes, uint32_t n) {
    // An index out of range, or an empty slot, is ignored without any report.
    if (s < 0 || s >= ServerSegmentCount() || !serverSegments[static_cast<size_t>(s)]) return;
    serverSegments[static_cast<size_t>(s)]->SetEmptyKey(bytes, n);
}

namespace {

bool NotNullColumn(const CTableDefinition& table, int32_t position) {
    // A position outside the table counts as nullable.
    if (position < 0 || position >= table.ColumnCount()) return false;
    const CColumnDefinition* column = table.GetColumn(position);
    return column && !column->nullable;
}

bool NotNullUnique(const CTableDefinition& table, const CServerIndexDefinition& server) {
    // A non-unique index, or one without columns, never qualifies.
    if (!server.unique || server.columns.empty()) return false;
    for (const CServerIndexColumn& key : server.columns)
        if (!NotNullColumn(table, key.column)) return false;
    return true;
}

bool HasColumn(const CDFIndex& index, int32_t column) {
    for (const auto& segment : index.serverSegments)
        if (segment && segment->segmentField == column) return true;
    return false;
}

}  // namespace

// The index may hold the key columns in any order and among other columns.
bool HoldsNotNullUniqueKey(const CTableDefinition& table, const CDFIndex& index) {
    for (const auto& server : table.serverIndexes) {
        if (!server || !NotNullUnique(table, *server)) continue;
        bool held = true;
        for (const CServerIndexColumn& key : server->columns) held = held && HasColumn(index, key.column);
        if (held) return true;
    }
    return false;
}

bool KeysRowsByVersion(const CTableDefinition& table) {
    // Views, partitioned and foreign tables: no place of their own names a
    // row of them.
    if (table.relationKind != 1 || table.options.primaryIndex < 0) return false;
    // Gives false when no DataFlex index carries the primary index number.
    for (const auto& index : table.dfIndexes)
        if (index && index->indexNum == table.options.primaryIndex) return !HoldsNotNullUniqueKey(table, *index);
    return false;
}

void AddTieBreakSegments(const CTableDefinition& table, CDFIndex& index, bool identity,
                         const std::vector<int32_t>& identityColumns) {
    const int32_t native = index.nativeIndex;
    const bool unique = native >= 0 && native < table.ServerIndexCount() &&
                        table.serverIndexes[static_cast<size_t>(native)]->unique;
    bool nullable = false;
    for (const auto& segment : index.serverSegments)
        if (segment && !NotNullColumn(table, segment->segmentField)) nullable = true;
    // Nothing is added when the native index is unique over NOT NULL segments, or when the index
    // already holds a NOT NULL unique key.
    if ((unique && !nullable) || HoldsNotNullUniqueKey(table, index)) return;
    const CServerIndexDefinition* key = nullptr;
    // The primary key is taken first; otherwise the first NOT NULL unique index in table order.
    if (table.primaryKeyIndex >= 0 && table.primaryKeyIndex < table.ServerIndexCount() &&
        NotNullUnique(table, *table.serverIndexes[static_cast<size_t>(table.primaryKeyIndex)]))
        key = table.serverIndexes[static_cast<size_t>(table.primaryKeyIndex)].get();
    for (size_t p = 0; !key && p < table.serverIndexes.size(); ++p)
        if (table.serverIndexes[p] && NotNullUnique(table, *table.serverIndexes[p])) key = table.serverIndexes[p].get();
    // The record's identity index never gets extra segments.
    if (identity) return;
    CServerIndexDefinition identityKey;
    if (!key && !identityColumns.empty()) {
        for (int32_t column : identityColumns) {
            // A single identity column out of range abandons the whole addition.
            if (column < 0 || column >= table.ColumnCount()) return;
            CServerIndexColumn entry;
            entry.column = column;
            identityKey.columns.push_back(entry);
        }
        key = &identityKey;
    }
    // Last choice: the first unique index with columns, even one over nullable columns.
    for (size_t p = 0; !key && p < table.serverIndexes.size(); ++p)
        if (table.serverIndexes[p] && table.serverIndexes[p]->unique && !table.serverIndexes[p]->columns.empty())
            key = table.serverIndexes[p].get();
    if (!key) return;
    const int32_t own = index.ServerSegmentCount();
    for (const CServerIndexColumn& column : key->columns) {
        // Columns the index already has are skipped, so each column appears once.
        if (HasColumn(index, column.column)) continue;
        const CColumnDefinition* definition = table.GetColumn(column.column);
        auto segment = std::make_unique<CIndexSegment>();
        segment->segmentField = column.column;
        // Each new segment takes the next place after the segments already present.
        segment->segmentPosition = index.ServerSegmentCount();
        segment->typeOid = definition->typeOid;
        segment->dataType = MapPgTypeToDataFlex(definition->typeOid);
        index.serverSegments.push_back(std::move(segment));
    }
    // ownSegments changes only when at least one segment was added, so an index left alone keeps
    // -1.
    if (index.ServerSegmentCount() > own) {
        index.ownSegments = own;
        index.ownKeyUnique = unique;
    }
}

// The table definition sees the index type only by name.

CDFIndex* CopyDFIndex(const CDFIndex& source) { return new CDFIndex(source); }

// Releases a copy made by CopyDFIndex, through the virtual destructor.
void DeleteDFIndex(CDFIndex* index) { delete index; }

int32_t DFIndexNumber(const CDFIndex& index) { return index.indexNum; }
