/*
 * Keeps column values in heap blocks that each CFieldValueBuffer owns, one area of fixed-size row
 * slots plus an optional array of per-row lengths. Copies duplicate both blocks, while moves hand
 * them over and reset the source. Allocate lays out the slots, and StoreRowValue and SetBytesSlow
 * write a single value, growing it through a one-row Allocate. CFieldValueList holds entries that
 * LoadLazily can leave unfilled against a shared row source; TakePendingValues fills the lagging
 * ones and drops the source, and list copies call it before copying entries. ColumnValueSize gives
 * a buffer size for a server type oid.
 */
#include "model/field_value_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "model/type_mapping.h"
#include "runtime/errors.h"

// ResetFields frees nothing, so it only runs on a fresh object or after its blocks were freed or
// handed on.
CFieldValueBuffer::CFieldValueBuffer() { ResetFields(); }

// Pointers are cleared without freeing; -1 positions and indexes mean none, and a new buffer
// counts as selected.
void CFieldValueBuffer::ResetFields() {
    dataType = kDfUnset;
    length = 0;
    data = nullptr;
    columnName[0] = '\0';
    selected = 1;
    columnPosition = -1;
    parameterIndex = -1;
    typeOid = 0;
    placeholder[0] = '\0';
    capacity = 0;
    lobPosition = 0;
    parameterMode = kParamNone;
    rowLengths = nullptr;
    rows = 0;
    totalSize = 0;
    sourceColumn = -1;
    sourceLoad = 0;
    isNull = 0;
}

// Only the two blocks are freed; length, capacity, rows and totalSize stay as they were for the
// caller to set.
void CFieldValueBuffer::Release() {
    std::free(data);
    std::free(rowLengths);
    data = nullptr;
    rowLengths = nullptr;
}

CFieldValueBuffer::~CFieldValueBuffer() { Release(); }

// The reset first makes CopyFrom's Release free null pointers instead of garbage.
CFieldValueBuffer::CFieldValueBuffer(const CFieldValueBuffer& source) {
    ResetFields();
    CopyFrom(source);
}

CFieldValueBuffer& CFieldValueBuffer::operator=(const CFieldValueBuffer& source) {
    if (this != &source) CopyFrom(source);
    return *this;
}

CFieldValueBuffer::CFieldValueBuffer(CFieldValueBuffer&& source) noexcept {
    ResetFields();
    *this = std::move(source);
}

// Both blocks change owner, then the source is reset so its destructor frees nothing.
CFieldValueBuffer& CFieldValueBuffer::operator=(CFieldValueBuffer&& source) noexcept {
    if (this == &source) return *this;
    Release();
    dataType = source.dataType;
    length = source.length;
    data = std::exchange(source.data, nullptr);
    std::memcpy(columnName, source.columnName, sizeof columnName);
    selected = source.selected;
    columnPosition = source.columnPosition;
    parameterIndex = source.parameterIndex;
    typeOid = source.typeOid;
    std::memcpy(placeholder, source.placeholder, sizeof placeholder);
    capacity = source.capacity;
    lobPosition = source.lobPosition;
    parameterMode = source.parameterMode;
    rowLengths = std::exchange(source.rowLengths, nullptr);
    rows = source.rows;
    totalSize = source.totalSize;
    sourceColumn = source.sourceColumn;
    sourceLoad = source.sourceLoad;
    isNull = source.isNull;
    source.ResetFields();
    return *this;
}

namespace {

// A copy of n bytes of source followed by a zero byte, in an area of
// areaSize + 1 bytes (the rest zeroed); null after reporting when memory is
// short.
char* CopyArea(const char* source, uint64_t n, uint64_t areaSize) {
    void* block = nullptr;
    if (!CheckedMalloc(&block, areaSize + 1)) return nullptr;
    char* area = static_cast<char*>(block);
    // Zeroing the whole area means every byte past n reads as a terminator.
    std::memset(area, 0, areaSize + 1);
    if (source && n) std::memcpy(area, source, n);
    return area;
}

}  // namespace

// Frees this buffer's own blocks, then copies the scalars; the two names get a forced terminator
// in case the source's are full.
void CFieldValueBuffer::CopyFrom(const CFieldValueBuffer& source) {
    if (this == &source) return;
    Release();
    dataType = source.dataType;
    length = source.length;
    typeOid = source.typeOid;
    capacity = source.capacity;
    std::memcpy(columnName, source.columnName, sizeof columnName);
    columnName[sizeof columnName - 1] = '\0';
    std::memcpy(placeholder, source.placeholder, sizeof placeholder);
    placeholder[sizeof placeholder - 1] = '\0';
    totalSize = source.totalSize;
    rows = source.rows;
    selected = source.selected;
    columnPosition = source.columnPosition;
    parameterIndex = source.parameterIndex;
    lobPosition = source.lobPosition;
    parameterMode = source.parameterMode;
    isNull = source.isNull;

    // A failed allocation leaves an empty buffer, never a half copy.
    auto fail = [this] {
        Release();
        length = 0;
        capacity = 0;
        rows = 0;
        totalSize = 0;
    };

    // Example: length 5 with capacity 0 takes capacity 5 and a 6-byte area; length 0 with capacity
    // 8 copies all 8 bytes; length 0 with capacity below 1 leaves no area.
    if (source.rows < 1) {
        // Never laid out for rows: the value alone, or the bare slot.
        if (!source.data) {
            // Nothing to copy from; the value cannot be carried.
            length = 0;
            return;
        }
        if (length != 0) {
            if (capacity < 1) capacity = static_cast<int32_t>(length);
            uint64_t area = std::max<uint64_t>(static_cast<uint32_t>(capacity), length);
            if (!(data = CopyArea(source.data, length, area))) fail();
        } else if (capacity >= 1) {
            if (!(data = CopyArea(source.data, static_cast<uint32_t>(capacity), static_cast<uint32_t>(capacity)))) fail();
        }
        return;
    }

    if (source.rowLengths) {
        void* block = nullptr;
        // fail returns nothing, so this ends CopyFrom with an empty buffer and rows 0.
        if (!CheckedMalloc(&block, sizeof(uint32_t) * static_cast<uint64_t>(rows))) return fail();
        rowLengths = static_cast<uint32_t*>(block);
        std::memcpy(rowLengths, source.rowLengths, sizeof(uint32_t) * static_cast<uint64_t>(rows));
    }
    if (source.data) {
        // The whole laid-out area is copied, all rows, plus the terminator byte; a source without
        // row lengths gives a copy without them.
        if (!(data = CopyArea(source.data, totalSize, totalSize))) fail();
    } else {
        // The source lost its data area (a failed layout): so does the copy.
        length = 0;
    }
}

// Each slot holds the larger length plus 2 bytes. Example: lengths 10 and 11 with 3 rows give
// slots of 13, totalSize 39 and a 40-byte area. Two zero lengths leave no area and capacity 0 but
// still succeed.
bool CFieldValueBuffer::Allocate(uint32_t lengthA, uint32_t lengthB, int32_t rowCount) {
    std::free(data);
    data = nullptr;
    length = 0;
    if (lengthA == 0 && lengthB == 0) {
        capacity = 0;
        return true;
    }
    // Every layout has at least one slot: a zero-row layout would accept a
    // value into a one-byte area.
    uint64_t slots = rowCount < 1 ? 1 : static_cast<uint64_t>(rowCount);
    uint64_t slot = static_cast<uint64_t>(std::max(lengthA, lengthB)) + 2;
    uint64_t total = slot * slots;

    std::free(rowLengths);
    rowLengths = nullptr;
    // The slot has to fit the int32 capacity and the total the uint32 totalSize.
    if (slot > INT32_MAX || total >= UINT32_MAX) {
        capacity = 0;
        rows = 0;
        totalSize = 0;
        return false;
    }
    rows = static_cast<uint32_t>(slots);
    capacity = static_cast<int32_t>(slot);
    totalSize = static_cast<uint32_t>(total);
    rowLengths = static_cast<uint32_t*>(std::calloc(rows, sizeof(uint32_t)));
    data = static_cast<char*>(std::malloc(total + 1));
    // After this failure data is null, so a CopyFrom of this buffer takes its no-data path and
    // ends with length 0.
    if (!data || !rowLengths) {
        std::free(data);
        data = nullptr;
        return false;
    }
    std::memset(data, 0, total);
    data[total] = '\0';
    // The first length becomes the value length; the second only sizes the slot.
    length = lengthA;
    return true;
}

// A null source empties the value. A value longer than the capacity triggers a one-row Allocate(n,
// n + 1), a capacity of n + 3; UINT32_MAX is refused because n + 1 would wrap. memmove allows the
// source to lie inside the buffer's own area. On failure length is 0.
void CFieldValueBuffer::SetBytesSlow(const void* source, uint32_t n) {
    if (!source) {
        if (data) data[0] = '\0';
        length = 0;
        return;
    }
    if (!data || static_cast<int64_t>(capacity) < static_cast<int64_t>(n)) {
        if (n == UINT32_MAX || !Allocate(n, n + 1, 1)) {
            length = 0;
            return;
        }
    }
    std::memmove(data, source, n);
    data[n] = '\0';
    length = n;
}

CFieldValueList::CFieldValueList() : count(0), state(1), currentRow(-1) {}

// Each call returns a distinct value from a counter shared by the process, starting at 1; relaxed
// order is enough as only distinctness is needed.
uint64_t CFieldValueList::NextGeneration() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Pending values are pulled into the source's entries first, so the copy holds real values and no
// row source of its own.
CFieldValueList::CFieldValueList(const CFieldValueList& source)
    : count(source.count), state(source.state), currentRow(source.currentRow) {
    const_cast<CFieldValueList&>(source).TakePendingValues();
    entries = source.entries;
}

// The target drops its own row source and then takes the source's filled entries and counters.
CFieldValueList& CFieldValueList::operator=(const CFieldValueList& source) {
    if (this != &source) {
        const_cast<CFieldValueList&>(source).TakePendingValues();
        source_.reset();
        entries = source.entries;
        MarkChanged();
        count = source.count;
        state = source.state;
        currentRow = source.currentRow;
    }
    return *this;
}

CFieldValueList::~CFieldValueList() = default;

void CFieldValueList::Clear() {
    source_.reset();
    count = 0;
    entries.clear();
    MarkChanged();
    currentRow = -1;
    state = 1;
}

void CFieldValueList::AppendFieldValue(const CFieldValueBuffer& buffer) {
    ++count;
    entries.push_back(buffer);
    MarkChanged();
}

void CFieldValueList::AppendFieldValue(CFieldValueBuffer&& buffer) {
    ++count;
    entries.push_back(std::move(buffer));
    MarkChanged();
}

// Example: a numeric of declared length 10 gets 12 bytes, a text of length 10 gets 11, any date or
// timestamp 40.
uint32_t ColumnValueSize(uint32_t typeOid, uint32_t declaredLength) {
    switch (typeOid) {
    case kPgDate:
    case kPgTimestamp:
    case kPgTimestampTz:
        return 40;
    case kPgNumeric:
    case kPgFloat4:
    case kPgFloat8:
        return declaredLength + 2;
    case kPgMoney:
        return 30;
    default:
        return declaredLength + 1;
    }
}

// Unlike SetBytesSlow this needs room for n plus the terminator, and a negative capacity forces a
// new area. Only row 0 is written, and its length goes into the first row length.
bool CFieldValueBuffer::StoreRowValue(const char* value, uint32_t n) {
    if (!data || capacity < 0 || static_cast<uint64_t>(capacity) < uint64_t{n} + 1) {
        if (n == UINT32_MAX || !Allocate(n, n + 1, 1)) return false;
    }
    if (n) std::memcpy(data, value, n);
    data[n] = '\0';
    length = n;
    if (rowLengths && rows) rowLengths[0] = n;
    return true;
}

// Raising the load counter makes every entry's sourceLoad lag, so each one is read again from the
// new row.
void CFieldValueList::LoadLazily(std::shared_ptr<const CRowSource> source, int32_t row) {
    if (source_ != source) source_ = std::move(source);
    sourceRow_ = row;
    // 0 is the load no entry has taken a value from.
    if (++load_ == 0) {
        for (CFieldValueBuffer& entry : entries) entry.sourceLoad = 0;
        load_ = 1;
    }
}

// A null value is stored as empty with length 0. The load mark is set only after a successful
// store, so a throw leaves the entry pending.
void CFieldValueList::TakeValue(CFieldValueBuffer& entry) {
    uint32_t n = 0;
    const char* value = source_->Value(sourceRow_, entry.sourceColumn, &n);
    // Only memory running out fails here. An empty value in its place could
    // be saved back over the row's real one, so the read fails as the row
    // load did, and the entry stays pending for the next read.
    if (!entry.StoreRowValue(value ? value : "", value ? n : 0)) throw CDBMSException(3, 54, nullptr);
    entry.isNull = source_->IsNull(sourceRow_, entry.sourceColumn) ? 1 : 0;
    entry.sourceLoad = load_;
}

// Entries without a source column are skipped. A throw from TakeValue skips the reset, so the row
// source and the entries still pending remain for a later call.
void CFieldValueList::TakePendingValues() {
    if (!source_) return;
    for (CFieldValueBuffer& entry : entries)
        if (entry.sourceColumn >= 0 && entry.sourceLoad != load_) TakeValue(entry);
    source_.reset();
}
