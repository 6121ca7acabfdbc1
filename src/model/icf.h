// The column-fetch cache (ICF) of a table: per DataFlex index and find type
// it learns which columns the program reads after a find, and tells the next
// find's SELECT which columns to fetch. The first find by an index and type
// fetches only key columns; every IcfCheckPoint finds the selection is
// recomputed from the columns read within the last IcfColumnLife finds.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "model/table_definition.h"
#include "model/byte_block.h"

class CTracer;

// A bitmap of column positions: bit c is bit c % 8 of byte c / 8. It holds
// (bits / 8) + 1 bytes and keeps its number of bits in the block's extra
// value, so cursors and find statements can compare and copy it as a plain
// ByteBlock.
class ColumnBitmap : public ByteBlock {
public:
    ColumnBitmap() = default;
    ColumnBitmap(const ColumnBitmap& source) { ByteBlock::Assign(*this, source); }
    ColumnBitmap& operator=(const ColumnBitmap& source) {
        ByteBlock::Assign(*this, source);
        return *this;
    }
    ColumnBitmap(ColumnBitmap&& source) noexcept;
    ColumnBitmap& operator=(ColumnBitmap&& source) noexcept;
    ~ColumnBitmap() { Free(); }

    // A zeroed bitmap of bits bits (false, and an empty bitmap, when the
    // bytes cannot be had).
    bool Make(int32_t bits);
    int32_t Bits() const { return static_cast<int32_t>(extra); }
    // A bit outside the bitmap reads 0; setting or clearing one does nothing.
    bool Test(int32_t bit) const { return TestBit(*this, bit); }
    void Set(int32_t bit) {
        if (bit < 0 || !bytes || static_cast<uint32_t>(bit) / 8 >= length) return;
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
    }
    void Reset(int32_t bit);
    void ClearAll();
    void SetAll();  // every byte all ones
    bool Any() const;

    // Inline: the row loads and field reads test a bit per column.
    static bool TestBit(const ByteBlock& block, int32_t bit) {
        if (bit < 0 || !block.bytes || static_cast<uint32_t>(bit) / 8 >= block.length) return false;
        return (block.bytes[bit / 8] >> (bit % 8)) & 1;
    }
};

// Slots of a per-index record: one per find type LT, LE, EQ, GE, GT and
// REFRESH; FIRST counts as GT and LAST as LT.
constexpr int32_t kIcfSlotCount = 6;

struct IcfModeSlot {
    int32_t findCount = -1;           // finds since the last checkpoint; -1 before the first
    int32_t columnCount = 0;
    std::vector<uint32_t> lastUse;    // per column: find count at its last read
    ColumnBitmap selection;           // columns a find by this index and type fetches
};

struct IcfIndexRecord {
    IcfModeSlot slots[kIcfSlotCount];
    // Key columns of the index and of the table's primary index (with the
    // base columns of inverse-key columns).
    ColumnBitmap keyColumns;
};

class ICF {
public:
    ICF() = default;
    ICF(const ICF&) = delete;
    ICF& operator=(const ICF&) = delete;
    virtual ~ICF() = default;

    // Builds the per-index records and bitmaps for n columns. With primary
    // -1 (no unique primary index; also a number that names no index) the
    // ICF gets the no-key flag and only a referenced-column bitmap, and
    // never chooses columns. Records that exist already are kept.
    void Init(int32_t handle, int32_t n, const std::vector<std::unique_ptr<CColumnDefinition>>& columns,
              const std::vector<std::unique_ptr<CFieldDefinition>>& fields,
              const std::vector<std::unique_ptr<CDFIndex, DFIndexDeleter>>& indexes, int32_t primary);
    // Every slot back to before its first find; referenced columns cleared.
    void Reset();
    // Releases the records; the referenced and default bitmaps stay.
    void Free();

    // The columns the find that AddReference just chose for must fetch:
    // the current selection with its index's key columns (those of the
    // record's identity among them) added into it, so the statement and the
    // ICF agree. None when the ICF did not choose the columns of the last
    // find.
    const ColumnBitmap* SelectionForFind();

    CTracer* trace = nullptr;          // ICF trace lines go here; none writes nothing
    uint8_t enabled = 1;               // the table's ICF is on
    uint8_t suspended = 0;             // switched off for a while by the file code
    uint8_t noKey = 0;                 // no usable primary index: never chooses
    int32_t indexCount = 0;
    std::vector<IcfIndexRecord> records;
    ColumnBitmap referencedColumns;    // read or written since the last find
    ColumnBitmap* currentSelection = nullptr;  // a slot's selection: what the last find fetched
    int32_t currentIndex = -1;         // record of currentSelection
    ColumnBitmap defaultColumns;       // all but text columns and text or binary fields
    int32_t fileHandle = 0;
    int32_t lastIndex = -1;
    int32_t lastFindType = -1;         // slot of the last find
    uint8_t checkpointReached = 0;
};

// True when the ICF chose the columns of this find (the current selection is
// then that slot's). False, leaving no current selection so that the find
// fetches every column, for an index outside the records, a table without
// usable primary index, and a find type without a slot (PREVIOUS, NEXT).
bool AddReference(ICF& icf, int32_t index, int32_t findType, uint8_t* checkpoint);
// Credits the columns referenced since the last find to its slot.
void SetRefColsLastFind(ICF& icf);
// The last find's slot selects every column (all) or the default columns.
void SelectAllColumns(ICF& icf, bool all);
// Restarts the REFRESH slot of an index; the referenced columns become the
// index's key columns.
void ResetColumnsCount(ICF& icf, int32_t index);

// The program read or wrote the column at this position (every field read
// passes here, hence inline).
inline void IcfReferenceColumn(ICF& icf, int32_t column) { icf.referencedColumns.Set(column); }
// The find core forgets the references after each find.
void IcfClearReferences(ICF& icf);

// The settings the ICF reads at each use.
bool IcfEnabledSetting();
int32_t IcfCheckPointSetting();
int32_t IcfColumnLifeSetting();

// The table's ICF, made (enabled, no records, tracing to the driver's trace)
// on first use.
ICF& TableIcf(CTableDefinition& table);
// The ICF is on for the table: enabled, not suspended and IcfEnabled set. A
// table without an ICF object has a fresh one's state: enabled.
bool IcfActive(const CTableDefinition& table);
// Active, and the last AddReference chose the columns: the select list comes
// from the ICF.
bool IcfChoosesColumns(const CTableDefinition& table);
