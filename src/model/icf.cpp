/*
 * Implements the column-fetch cache: bitmaps of column positions, and per-index records of six
 * slots that learn which columns a program reads after each find. Init builds the records and
 * key-column bitmaps. AddReference runs before a find: it first credits the columns referenced
 * since the previous find to that find's slot, then makes this index and type's slot the current
 * selection, advances its count, and rebuilds the selection at a checkpoint. SelectionForFind then
 * ORs the index's key columns into it. Field reads set bits in referencedColumns, and lastIndex
 * with lastFindType ties those reads to the find they followed.
 */
#include "model/icf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "model/df_index.h"
#include "model/type_mapping.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

// ---- column bitmaps ----

ColumnBitmap::ColumnBitmap(ColumnBitmap&& source) noexcept {
    // The block is taken and the source left empty, so its destructor frees nothing.
    static_cast<ByteBlock&>(*this) = std::exchange(static_cast<ByteBlock&>(source), ByteBlock{});
}

ColumnBitmap& ColumnBitmap::operator=(ColumnBitmap&& source) noexcept {
    if (this != &source) {
        Free();
        static_cast<ByteBlock&>(*this) = std::exchange(static_cast<ByteBlock&>(source), ByteBlock{});
    }
    return *this;
}

bool ColumnBitmap::Make(int32_t bits) {
    Free();
    if (bits < 0) bits = 0;
    // E.g. 10 bits take 10/8+1 = 2 bytes, 16 bits take 3, and 0 bits take 1; calloc hands them
    // back zeroed.
    uint32_t size = static_cast<uint32_t>(bits) / 8 + 1;
    bytes = static_cast<uint8_t*>(std::calloc(size, 1));
    // Free has already run, so a failed allocation leaves no bytes.
    if (!bytes) return false;
    length = size;
    extra = static_cast<uint32_t>(bits);
    return true;
}

void ColumnBitmap::Reset(int32_t bit) {
    if (bit < 0 || !bytes || static_cast<uint32_t>(bit) / 8 >= length) return;
    // E.g. bit 11 clears mask 1<<3 in byte 1.
    bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~(1u << (bit % 8)));
}

void ColumnBitmap::ClearAll() {
    if (bytes) std::memset(bytes, 0, length);
}

// Padding bits past Bits() in the last byte are set as well, e.g. 16 set bits for 10 columns.
void ColumnBitmap::SetAll() {
    if (bytes) std::memset(bytes, 0xFF, length);
}

bool ColumnBitmap::Any() const {
    for (uint32_t i = 0; bytes && i < length; ++i)
        if (bytes[i]) return true;
    return false;
}

// ---- settings ----

bool IcfEnabledSetting() { return g_DriverSettings.m_IcfEnabled; }
// Read at each call, so a changed setting applies from the next find.
int32_t IcfCheckPointSetting() { return g_DriverSettings.m_IcfCheckPoint; }
int32_t IcfColumnLifeSetting() { return g_DriverSettings.m_IcfColumnLife; }

// ---- trace ----

namespace {

// Indexed by slot number, which equals find types 0 to 5.
const char* const kSlotNames[kIcfSlotCount] = {"LT", "LE", "EQ", "GE", "GT", "REFRESH"};

const char* SlotName(int32_t slot) { return slot >= 0 && slot < kIcfSlotCount ? kSlotNames[slot] : ""; }

bool IcfTraceOn(const ICF& icf) {
    CTracer* tracer = icf.trace;
    return tracer && TraceIcf && tracer->m_On && tracer->m_Level >= 0;
}

// One stamped line through the ICF's trace object.
void IcfTrace(const ICF& icf, const std::string& text) {
    if (!IcfTraceOn(icf)) return;
    // Checked again under the trace lock, where the main sink must also exist.
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CTracer* tracer = icf.trace;
    if (!tracer->m_On || tracer->m_Level < 0 || !tracer->m_MainSink) return;
    tracer->m_MainSink->WriteStamped(text.c_str(), true);
    if (TraceFlush) tracer->m_MainSink->Flush();
    SeparatorWritten = false;
}

// "ICF --> <what>- Find <type> BY Index.<index> FileHandle: <handle>"
void IcfTraceFind(const ICF& icf, const char* what, const char* type, int32_t index) {
    // Skips building the string when tracing is off.
    if (!IcfTraceOn(icf)) return;
    IcfTrace(icf, std::string("ICF --> ") + what + "- Find " + type + " BY Index." + std::to_string(index) +
                      " FileHandle: " + std::to_string(icf.fileHandle));
}

// Slot of a find type: FIRST counts as GT, LAST as LT; -1 for types
// without a slot.
int32_t SlotForFindType(int32_t findType) {
    // E.g. kFindFirst (8) gives slot 4, kFindLast (9) gives 0, and kFindNext (7) gives -1.
    if (findType >= kFindLT && findType <= kFindRefresh) return findType;
    if (findType == kFindFirst) return kFindGT;
    if (findType == kFindLast) return kFindLT;
    return -1;
}

void ClearSlot(IcfModeSlot& slot, int32_t count) {
    slot.findCount = count;
    std::fill(slot.lastUse.begin(), slot.lastUse.end(), 0u);
    slot.selection.ClearAll();
}

// Adds the server-segment columns of a DataFlex index to a key bitmap, with
// the column an inverse-key column derives from.
void AddKeyColumns(ColumnBitmap& keys, const CDFIndex* index,
                   const std::vector<std::unique_ptr<CColumnDefinition>>& columns) {
    if (!index) return;
    for (const auto& segment : index->serverSegments) {
        if (!segment) continue;
        int32_t column = segment->segmentField;
        // Set ignores a negative or out-of-range position, as it does for baseColumn.
        keys.Set(column);
        if (column >= 0 && static_cast<size_t>(column) < columns.size() && columns[column]) {
            keys.Set(columns[column]->baseColumn);
        }
    }
}

const CDFIndex* IndexAt(const std::vector<std::unique_ptr<CDFIndex, DFIndexDeleter>>& indexes, int32_t number) {
    if (number < 0 || static_cast<size_t>(number) >= indexes.size()) return nullptr;
    return indexes[number].get();
}

}  // namespace

// ---- the ICF ----

void ICF::Init(int32_t handle, int32_t n, const std::vector<std::unique_ptr<CColumnDefinition>>& columns,
               const std::vector<std::unique_ptr<CFieldDefinition>>& fields,
               const std::vector<std::unique_ptr<CDFIndex, DFIndexDeleter>>& indexes, int32_t primary) {
    if (n < 0) n = 0;
    fileHandle = handle;
    // A primary index that names no index cannot give the key columns.
    if (primary < 0 || static_cast<size_t>(primary) >= indexes.size()) {
        // With no records, AddReference finds noKey set and lets the find fetch every column.
        noKey = 1;
        referencedColumns.Make(n);
        return;
    }
    // A second Init keeps what the slots have learnt.
    if (!records.empty()) return;
    noKey = 0;
    indexCount = static_cast<int32_t>(indexes.size());
    records.resize(indexes.size());

    referencedColumns.Make(n);
    defaultColumns.Make(n);

    const CDFIndex* primaryIndex = IndexAt(indexes, primary);
    // Every record holds the primary index's key columns plus its own; the primary's own record
    // adds them once.
    for (int32_t k = 0; k < indexCount; ++k) {
        IcfIndexRecord& record = records[k];
        for (IcfModeSlot& slot : record.slots) {
            // findCount -1 makes the slot's first AddReference start from key columns only.
            slot.findCount = -1;
            slot.columnCount = n;
            slot.lastUse.assign(static_cast<size_t>(n), 0u);
            slot.selection.Make(n);
        }
        record.keyColumns.Make(n);
        AddKeyColumns(record.keyColumns, primaryIndex, columns);
        if (k != primary) AddKeyColumns(record.keyColumns, IndexAt(indexes, k), columns);
    }

    // A column is fetched by default unless its type is kPgText or its field is DataFlex text or
    // binary.
    for (int32_t c = 0; c < n; ++c) {
        const CColumnDefinition* column =
            static_cast<size_t>(c) < columns.size() ? columns[c].get() : nullptr;
        bool fetchByDefault = true;
        if (column) {
            if (column->typeOid == kPgText) fetchByDefault = false;
            int32_t field = column->fieldNumber;
            if (field >= 0 && static_cast<size_t>(field) < fields.size() && fields[field] &&
                (fields[field]->dataType == kDfText || fields[field]->dataType == kDfBinary))
                fetchByDefault = false;
        }
        if (fetchByDefault) defaultColumns.Set(c);
    }
}

void ICF::Reset() {
    if (records.empty()) return;
    for (IcfIndexRecord& record : records)
        for (IcfModeSlot& slot : record.slots) ClearSlot(slot, -1);
    referencedColumns.ClearAll();
}

void ICF::Free() {
    // The current selection points into the records.
    currentSelection = nullptr;
    currentIndex = -1;
    // lastIndex and lastFindType remain, but LastFindSlot checks them against the emptied records
    // and then gives none.
    records.clear();
    indexCount = 0;
    noKey = 0;
}

const ColumnBitmap* ICF::SelectionForFind() {
    if (!currentSelection) return nullptr;
    // The key columns of the record's identity and of the find's index are
    // always fetched, whatever the slot learnt (the default columns of a
    // re-read leave out text columns): a save or delete keys on the found
    // row's identity, a walk goes on from its index key, and a value the
    // find did not bring would be the previous row's.
    if (currentIndex >= 0 && static_cast<size_t>(currentIndex) < records.size()) {
        const ColumnBitmap& keys = records[currentIndex].keyColumns;
        // A selection of another size is replaced by the key columns, losing what it had learnt.
        if (currentSelection->length != keys.length) ByteBlock::Assign(*currentSelection, keys);
        for (uint32_t i = 0; keys.bytes && i < keys.length; ++i) currentSelection->bytes[i] |= keys.bytes[i];
    }
    return currentSelection;
}

bool AddReference(ICF& icf, int32_t index, int32_t findType, uint8_t* checkpoint) {
    int32_t slotType = SlotForFindType(findType);
    if (icf.noKey || index < 0 || index >= icf.indexCount || static_cast<size_t>(index) >= icf.records.size() ||
        slotType < 0) {
        // Not chosen here: the find fetches every column.
        icf.currentSelection = nullptr;
        icf.currentIndex = -1;
        return false;
    }
    // Must run before the references are cleared below, or the previous find's reads would be
    // lost.
    if (icf.lastIndex != -1 && icf.lastFindType != -1) SetRefColsLastFind(icf);

    IcfIndexRecord& record = icf.records[index];
    IcfModeSlot& slot = record.slots[slotType];
    icf.currentSelection = &slot.selection;
    icf.currentIndex = index;

    // A REFRESH leaves lastIndex and lastFindType as they are, so later reads still credit the
    // previous real find, and its count does not advance.
    if (slotType == kFindRefresh) {
        // Re-reading the current record: exactly what was referenced.
        ByteBlock::Assign(slot.selection, icf.referencedColumns);
        return true;
    }

    IcfTraceFind(icf, "AddReference \t\t", SlotName(slotType), index);

    // First find by this slot: only key columns, and references start over.
    if (slot.findCount == -1) {
        slot.findCount = 1;
        if (checkpoint) *checkpoint = 0;
        IcfTrace(icf, "ICF --> SelectKeyColumnsOnly");
        icf.referencedColumns.ClearAll();
        std::fill(slot.lastUse.begin(), slot.lastUse.end(), 0u);
        slot.selection.ClearAll();
        ByteBlock::Assign(slot.selection, record.keyColumns);
    } else {
        if (slot.findCount < INT32_MAX) ++slot.findCount;
        if (checkpoint) {
            *checkpoint = slot.findCount > IcfCheckPointSetting() ? 1 : 0;
            icf.checkpointReached = *checkpoint;
            if (*checkpoint) IcfTrace(icf, "ICF --> CheckpointIntervalReached");
        }
    }
    IcfTrace(icf, "ICF --> FindCount: " + std::to_string(slot.findCount));

    // E.g. with life 5 at findCount 11, a column last read at 7 stays (11-7 = 4), while one last
    // read at 6 goes (5 is not below 5). Kept columns restart at lastUse 1 and findCount 1, as
    // though read in the new interval's first find.
    if (checkpoint && *checkpoint) {
        // Key columns always stay; another column stays while it was read
        // within the last IcfColumnLife finds (a last use of 0: never read).
        const int64_t life = IcfColumnLifeSetting();
        for (int32_t c = 0; c < slot.columnCount && static_cast<size_t>(c) < slot.lastUse.size(); ++c) {
            uint32_t& lastUse = slot.lastUse[c];
            bool keep = record.keyColumns.Test(c) ||
                        (lastUse != 0 && static_cast<int64_t>(slot.findCount) - static_cast<int64_t>(lastUse) < life);
            if (keep) {
                slot.selection.Set(c);
                lastUse = 1;
            } else {
                slot.selection.Reset(c);
                lastUse = 0;
            }
        }
        slot.findCount = 1;
    } else if (index != icf.lastIndex) {
        // When the index changes, the references since the last find are also credited to this
        // slot at its new count.
        for (int32_t c = 0; c < slot.columnCount && static_cast<size_t>(c) < slot.lastUse.size(); ++c)
            if (icf.referencedColumns.Test(c)) slot.lastUse[c] = static_cast<uint32_t>(slot.findCount);
    }

    // Recorded so that the next AddReference or SetRefColsLastFind credits the columns read after
    // this find.
    icf.lastIndex = index;
    icf.lastFindType = slotType;
    return true;
}

namespace {

// The slot of the last find, or none.
IcfModeSlot* LastFindSlot(ICF& icf) {
    if (icf.lastIndex < 0 || icf.lastFindType < 0 || icf.lastFindType >= kIcfSlotCount ||
        static_cast<size_t>(icf.lastIndex) >= icf.records.size())
        return nullptr;
    return &icf.records[icf.lastIndex].slots[icf.lastFindType];
}

}  // namespace

void SetRefColsLastFind(ICF& icf) {
    IcfModeSlot* slot = LastFindSlot(icf);
    if (!slot) return;
    IcfTraceFind(icf, "SetRefColsLastFind \t", SlotName(icf.lastFindType), icf.lastIndex);
    // A slot reset since the find has no count to credit; its next find
    // starts afresh anyway.
    if (slot->findCount < 0) return;
    // The credited count is what the next checkpoint measures each column's age from.
    for (int32_t c = 0; c < slot->columnCount && static_cast<size_t>(c) < slot->lastUse.size(); ++c)
        if (icf.referencedColumns.Test(c)) slot->lastUse[c] = static_cast<uint32_t>(slot->findCount);
}

void SelectAllColumns(ICF& icf, bool all) {
    IcfModeSlot* slot = LastFindSlot(icf);
    if (!slot) return;
    IcfTraceFind(icf, "SelectAllColumns \t", SlotName(icf.lastFindType), icf.lastIndex);
    if (all)
        slot->selection.SetAll();
    else
        ByteBlock::Assign(slot->selection, icf.defaultColumns);
    // Referenced columns get the slot's count; the rest get 0 and drop at the next checkpoint
    // unless they are key columns or are read again. A slot still at -1 gives 0 to all.
    uint32_t count = slot->findCount < 0 ? 0u : static_cast<uint32_t>(slot->findCount);
    for (int32_t c = 0; c < slot->columnCount && static_cast<size_t>(c) < slot->lastUse.size(); ++c)
        slot->lastUse[c] = icf.referencedColumns.Test(c) ? count : 0u;
}

void ResetColumnsCount(ICF& icf, int32_t index) {
    if (index < 0 || index >= icf.indexCount || static_cast<size_t>(index) >= icf.records.size()) return;
    IcfTraceFind(icf, "ResetColumnsCount \t", "REFRESH", index);
    IcfIndexRecord& record = icf.records[index];
    // The count restarts at 0, not -1, so the slot keeps counting rather than starting again from
    // key columns. The next REFRESH then selects at least the key columns.
    ClearSlot(record.slots[kFindRefresh], 0);
    ByteBlock::Assign(icf.referencedColumns, record.keyColumns);
}


void IcfClearReferences(ICF& icf) { icf.referencedColumns.ClearAll(); }

ICF& TableIcf(CTableDefinition& table) {
    // Created lazily on first use, tracing to the global tracer.
    if (!table.icf) {
        table.icf.reset(new ICF);
        table.icf->trace = &g_Tracer;
    }
    return *table.icf;
}

bool IcfActive(const CTableDefinition& table) {
    if (!IcfEnabledSetting()) return false;
    const ICF* icf = table.icf.get();
    // A table without an ICF object counts as active whenever the setting is on.
    return !icf || (icf->enabled && !icf->suspended);
}

bool IcfChoosesColumns(const CTableDefinition& table) {
    const ICF* icf = table.icf.get();
    // currentSelection is set only by an AddReference that chose columns, and is cleared by one
    // that did not.
    return icf && IcfActive(table) && !icf->noKey && icf->currentSelection;
}

void DeleteIcf(ICF* icf) { delete icf; }
