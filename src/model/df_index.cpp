#include "model/df_index.h"

#include <cstring>

#include "model/table_definition.h"
#include "runtime/errors.h"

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
    SetKey(source.key, source.keyLength);
    keyNull = source.keyNull;
    keyEmpty = source.keyEmpty;
    return *this;
}

void CIndexSegment::SetKey(const void* bytes, uint32_t n) {
    if (!bytes) n = 0;
    if (n > kMaxKeyLength) n = kMaxKeyLength;
    if (n) std::memmove(key, bytes, n);
    key[n] = '\0';
    keyLength = n;
    keyNull = 0;
    keyEmpty = 0;
}

void CIndexSegment::SetNullKey() {
    SetKey(nullptr, 0);
    keyNull = 1;
}

void CIndexSegment::SetEmptyKey(const void* bytes, uint32_t n) {
    SetKey(bytes, n);
    keyEmpty = 1;
}

CDFIndex::CDFIndex(const CDFIndex& source)
    : indexNum(source.indexNum), nativeIndex(source.nativeIndex), findStatements(source.findStatements) {
    dfSegments.reserve(source.dfSegments.size());
    for (const auto& segment : source.dfSegments)
        dfSegments.push_back(segment ? std::make_unique<CIndexSegment>(*segment) : nullptr);
    serverSegments.reserve(source.serverSegments.size());
    for (const auto& segment : source.serverSegments)
        serverSegments.push_back(segment ? std::make_unique<CIndexSegment>(*segment) : nullptr);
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
    if (findStatements.empty()) findStatements.resize(eFIND_TYPES);
    return &findStatements[static_cast<size_t>(findType)];
}

uint64_t CDFIndex::KeyFormMask() const {
    uint64_t mask = 0;
    for (size_t i = 0; i < serverSegments.size() && i < 32; ++i) {
        if (!serverSegments[i]) continue;
        if (serverSegments[i]->keyNull) mask |= uint64_t{1} << i;
        if (serverSegments[i]->keyEmpty) mask |= uint64_t{1} << (32 + i);
    }
    return mask;
}

void CDFIndex::SetEmptyKey(int32_t s, const char* bytes, uint32_t n) {
    if (s < 0 || s >= ServerSegmentCount() || !serverSegments[static_cast<size_t>(s)]) return;
    serverSegments[static_cast<size_t>(s)]->SetEmptyKey(bytes, n);
}

// The table definition sees the index type only by name.

CDFIndex* CopyDFIndex(const CDFIndex& source) { return new CDFIndex(source); }

void DeleteDFIndex(CDFIndex* index) { delete index; }

int32_t DFIndexNumber(const CDFIndex& index) { return index.indexNum; }
