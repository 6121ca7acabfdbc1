// Value buffers: the container in which one value (or one column of a block
// of fetched rows) travels between the driver and the server, and the
// ordered lists of them that form rows and parameter lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// DataFlex field types as the driver numbers them.
enum DataFlexType : uint32_t {
    kDfAscii = 0,
    kDfNumeric = 1,
    kDfDate = 2,
    kDfOverlap = 3,
    kDfText = 5,
    kDfBinary = 6,
    kDfDateTime = 7,
    kDfUnset = 8,  // not set, or the server type has no DataFlex counterpart
};

// Parameter modes of a value buffer.
enum ParameterMode : uint32_t {
    kParamNone = 0,          // row-buffer entry
    kParamInput = 1,         // procedure arguments
    kParamOutput = 2,
    kParamInputOutput = 3,
    kParamColumnValue = 5,   // value of a column or key
    kParamBoundValue = 7,    // bound by the record save for an insert or update
    kParamServerDefault = 8, // the update writes DEFAULT instead of a parameter
    kParamEmptyText = 9,     // bound by the record save: a zero-length value sent as '', not NULL
};

class CFieldValueBuffer {
public:
    CFieldValueBuffer();
    // Deep copies (see CopyFrom).
    CFieldValueBuffer(const CFieldValueBuffer& source);
    CFieldValueBuffer& operator=(const CFieldValueBuffer& source);
    CFieldValueBuffer(CFieldValueBuffer&& source) noexcept;
    CFieldValueBuffer& operator=(CFieldValueBuffer&& source) noexcept;
    virtual ~CFieldValueBuffer();

    // Replaces this buffer's content with a deep copy of source. When an
    // allocation fails, DataFlex error 10 is raised and this buffer is left
    // empty (no data area, no rows) rather than half-copied.
    void CopyFrom(const CFieldValueBuffer& source);

    // Lays out the data area for rows slots of max(lengthA, lengthB) + 2 bytes
    // each, zeroed, with length = lengthA. Both lengths 0 only drops the data
    // area (rows and row lengths stay). False when the area cannot be had.
    bool Allocate(uint32_t lengthA, uint32_t lengthB, int32_t rows);

    // Stores n bytes and a terminating zero at the start of the data area;
    // a value larger than the slot turns the buffer into one row of n + 3
    // bytes. A null source empties the value. Inline for a value that fits:
    // a save binds every column this way.
    void SetBytes(const void* source, uint32_t n) {
        if (source && data && static_cast<int64_t>(capacity) >= static_cast<int64_t>(n)) {
            std::memmove(data, source, n);
            data[n] = '\0';
            length = n;
            return;
        }
        SetBytesSlow(source, n);
    }

    // Start of row r's slot, or null when there is no data area.
    char* RowData(uint32_t row) const {
        return data ? data + static_cast<uint64_t>(row) * static_cast<uint32_t>(capacity) : nullptr;
    }

    uint32_t dataType;          // DataFlexType the value converts to
    uint32_t length;            // bytes of the value of a single-row buffer
    char* data;                 // totalSize + 1 bytes; row r at r * capacity
    char columnName[256];
    uint8_t selected;           // the column is fetched (row buffers)
    int32_t columnPosition;     // position in the table's column list, -1 none
    int32_t parameterIndex;     // 0-based place among the parameters, -1 none
    uint32_t typeOid;           // PostgreSQL type OID (kPgCitext for citext)
    char placeholder[16];       // "$3" and the like
    int32_t capacity;           // bytes of one row slot
    uint32_t lobPosition;       // read position in a large object
    uint32_t parameterMode;     // ParameterMode
    uint32_t* rowLengths;       // rows entries: length of each row's value
    uint32_t rows;
    uint32_t totalSize;         // capacity * rows

    // Stores n bytes and a zero as the value of a row buffer, growing the
    // data area to one row of n + 2 bytes when the slot is too small. False
    // when that area cannot be had.
    bool StoreRowValue(const char* value, uint32_t n);

    // Row lists that load their rows lazily (CFieldValueList::LoadLazily):
    // the source column this entry reads, -1 none; the load its value was
    // last taken from.
    int32_t sourceColumn = -1;
    uint32_t sourceLoad = 0;
    // SQL NULL: a fetched row's NULL (row lists), or a key bound as NULL
    // (a find's key parameters). Other lists leave it clear.
    uint8_t isNull = 0;

private:
    void SetBytesSlow(const void* source, uint32_t n);
    void Release();
    void ResetFields();
};

// Fetched rows that a row list takes its values from only when an entry is
// read: value of a column of a row and its length in bytes, and whether it
// is SQL NULL.
class CRowSource {
public:
    virtual ~CRowSource() = default;
    virtual const char* Value(int32_t row, int32_t column, uint32_t* length) const = 0;
    virtual bool IsNull(int32_t /*row*/, int32_t /*column*/) const { return false; }
};

class CFieldValueList {
public:
    CFieldValueList();
    CFieldValueList(const CFieldValueList& source);
    CFieldValueList& operator=(const CFieldValueList& source);
    virtual ~CFieldValueList();

    // Copies are never lazy: the source's pending values are taken first.
    // Back to the state after construction.
    void Clear();
    // Appends a copy of buffer and counts it.
    void AppendFieldValue(const CFieldValueBuffer& buffer);
    void AppendFieldValue(CFieldValueBuffer&& buffer);  // takes the buffer's content

    size_t Size() const { return entries.size(); }
    bool Empty() const { return entries.empty(); }
    // An entry whose value is still in the row source is copied in first.
    CFieldValueBuffer& operator[](size_t i) {
        if (source_ && entries[i].sourceColumn >= 0 && entries[i].sourceLoad != load_) TakeValue(entries[i]);
        return entries[i];
    }
    const CFieldValueBuffer& operator[](size_t i) const {
        return const_cast<CFieldValueList&>(*this)[i];
    }
    // Entry i's value and its length as operator[] gives them, without
    // copying a pending value in: one that still waits in the row source is
    // read there (valid while the source is the list's). For readers that
    // copy the value on at once, so that it is copied once.
    const char* PeekValue(size_t i, uint32_t* length) const {
        const CFieldValueBuffer& entry = entries[i];
        if (source_ && entry.sourceColumn >= 0 && entry.sourceLoad != load_) {
            const char* value = source_->Value(sourceRow_, entry.sourceColumn, length);
            if (!value) *length = 0;
            return value ? value : "";
        }
        *length = entry.length;
        return entry.data;
    }

    // Entry i holds SQL NULL, read where its value is (pending or taken).
    bool IsNullAt(size_t i) const {
        const CFieldValueBuffer& entry = entries[i];
        if (source_ && entry.sourceColumn >= 0 && entry.sourceLoad != load_)
            return source_->IsNull(sourceRow_, entry.sourceColumn);
        return entry.isNull != 0;
    }

    // Makes row `row` of source the list's row without copying it: each
    // entry's value is copied from the source when the entry is first read
    // through operator[], so a row costs what is read of it, not the
    // table's width. The list shares the source's ownership while it
    // reads from it. The entries' sourceColumn say which column each
    // reads; they stay as set while the source stays the same (SourceIs).
    void LoadLazily(std::shared_ptr<const CRowSource> source, int32_t row);
    bool SourceIs(const CRowSource* source) const { return source_.get() == source; }
    // Copies every pending value in and forgets the source.
    void TakePendingValues();
    // Forgets the source without copying (the entries are laid out anew).
    void DropSource() { source_.reset(); }

    // A value that changes whenever the entries are laid out or appended,
    // an entry's fetch flag (selected) changes, or a reader maps the entries
    // to result columns; no two lists or moments share one. A reader that
    // finds the value it left after its own mapping knows the mapping
    // stands. Code that writes `selected` on entries calls MarkChanged.
    uint64_t Generation() const { return generation_; }
    void MarkChanged() { generation_ = NextGeneration(); }

    std::vector<CFieldValueBuffer> entries;
    uint32_t count;      // entries appended; the record-change code also lowers it while binding
    uint32_t state;      // 1 after construction and Clear
    int32_t currentRow;  // current row of a multi-row list, -1 none

private:
    void TakeValue(CFieldValueBuffer& entry);
    static uint64_t NextGeneration();

    std::shared_ptr<const CRowSource> source_;
    int32_t sourceRow_ = -1;
    uint32_t load_ = 0;  // counts LoadLazily calls
    uint64_t generation_ = NextGeneration();
};

// Size of a column's value buffer for its type and declared length (or
// precision); buffers are laid out with Allocate(size, size, rows).
uint32_t ColumnValueSize(uint32_t typeOid, uint32_t declaredLength);
