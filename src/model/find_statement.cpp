/*
 * Maps find types to statement kinds and to not-found errors. Also manages the owned texts of a
 * find statement: a select head, an order tail and up to 32 key conditions, each a malloc copy.
 * Copying duplicates every text and the column bitmap. Moving takes the pointers and leaves the
 * source empty. Clear frees the texts but keeps the bitmap's bytes. AddStatement appends
 * conditions in order, and OrderOf gives a condition's own tail or falls back to the statement's.
 */
#include "model/find_statement.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

// A malloc copy of text, or null for none. A copy that cannot be had is
// reported by CheckedMalloc and leaves no text.
char* CopyText(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    void* block = nullptr;
    if (!CheckedMalloc(&block, n + 1)) return nullptr;
    std::memcpy(block, text, n + 1);
    return static_cast<char*>(block);
}

// The copy is made before the old text is freed, so passing the field's own text keeps it. A
// failed copy still frees the old text and leaves null.
void ReplaceText(char*& field, const char* text) {
    char* copy = CopyText(text);
    std::free(field);
    field = copy;
}

}  // namespace

// Kinds are not numbered like the types, e.g. kFindGE (3) gives kind 4, kFindFirst (8) gives 6 and
// kFindRefresh (5) gives 8.
uint32_t StatementKindForFindType(int32_t findType) {
    switch (findType) {
    case kFindLT: return kFindKindLT;
    case kFindLE: return kFindKindLE;
    case kFindEQ: return kFindKindEQ;
    case kFindGE: return kFindKindGE;
    case kFindGT: return kFindKindGT;
    case kFindRefresh: return kFindKindRefresh;
    case kFindFirst: return kFindKindFirst;
    case kFindLast: return kFindKindLast;
    default: return kFindKindNone;
    }
}

int32_t NotFoundErrorForFindType(int32_t findType) {
    switch (findType) {
    case kFindLT:
    case kFindLE:
    case kFindLast: return kHostErrorFindBeforeFirst;
    case kFindEQ: return kHostErrorRecordNotFound;
    case kFindGE:
    case kFindGT:
    case kFindFirst: return kHostErrorFindPastLast;
    default: return 0;
    }
}

CFindStatement::CFindStatement() = default;

// The members start null from their initializers, so CopyFromOther can set them without freeing
// anything.
CFindStatement::CFindStatement(const CFindStatement& source) { CopyFromOther(source); }

CFindStatement& CFindStatement::operator=(const CFindStatement& source) {
    if (this != &source) {
        // CopyFromOther overwrites the pointers without freeing them, so the old texts and bitmap
        // are released first.
        ReleaseAll();
        CopyFromOther(source);
    }
    return *this;
}

CFindStatement::CFindStatement(CFindStatement&& source) noexcept { TakeFrom(source); }

CFindStatement& CFindStatement::operator=(CFindStatement&& source) noexcept {
    if (this != &source) {
        ReleaseAll();
        TakeFrom(source);
    }
    return *this;
}

CFindStatement::~CFindStatement() { ReleaseAll(); }

// Unlike Clear, this also frees the column bitmap's bytes.
void CFindStatement::ReleaseAll() {
    Clear();
    columnBitmap.Free();
}

void CFindStatement::CopyFromOther(const CFindStatement& source) {
    selectText = CopyText(source.selectText);
    m_lpszOrder = CopyText(source.m_lpszOrder);
    for (int32_t i = 0; i < kMaxConditions; ++i) {
        // The struct copy first shares the source's pointers; the next two lines replace them with
        // this statement's own copies.
        conditions[i] = source.conditions[i];
        conditions[i].condition = CopyText(source.conditions[i].condition);
        conditions[i].order = CopyText(source.conditions[i].order);
    }
    count = source.count;
    next = source.next;
    keyFormMask = source.keyFormMask;
    ByteBlock::Assign(columnBitmap, source.columnBitmap);
}

void CFindStatement::TakeFrom(CFindStatement& source) {
    selectText = std::exchange(source.selectText, nullptr);
    m_lpszOrder = std::exchange(source.m_lpszOrder, nullptr);
    // Exchanging with an empty condition leaves the source nothing to free in its destructor.
    for (int32_t i = 0; i < kMaxConditions; ++i) conditions[i] = std::exchange(source.conditions[i], FindCondition{});
    count = std::exchange(source.count, 0);
    next = std::exchange(source.next, 0);
    keyFormMask = std::exchange(source.keyFormMask, 0);
    columnBitmap = std::exchange(source.columnBitmap, ByteBlock{});
}

void CFindStatement::Clear() {
    std::free(selectText);
    selectText = nullptr;
    std::free(m_lpszOrder);
    m_lpszOrder = nullptr;
    // The first slot's kind may have been preset without a condition.
    for (FindCondition& entry : conditions) {
        std::free(entry.condition);
        std::free(entry.order);
        entry = FindCondition{};
    }
    count = 0;
    next = 0;
    keyFormMask = 0;
    // The bitmap keeps its length, so a later statement can reuse it with the same column count.
    if (columnBitmap.bytes) std::memset(columnBitmap.bytes, 0, columnBitmap.length);
}

bool CFindStatement::AddStatement(const char* text, uint32_t keyParameterCount, uint32_t rowCount,
                                  int32_t findType) {
    return AddStatement(text, keyParameterCount, rowCount, findType, nullptr, 0);
}

bool CFindStatement::AddStatement(const char* text, uint32_t keyParameterCount, uint32_t rowCount,
                                  int32_t findType, const char* order, uint64_t shape) {
    if (count < 0 || count >= kMaxConditions) {
        // The chain is as long as the index has segments; more than this
        // would lose the later relaxations of the key.
        ReportAssert("count < kMaxConditions", "findstmt", __LINE__);
        return false;
    }
    // After Clear every slot holds nulls, so ReplaceText frees nothing here for a fresh chain.
    FindCondition& entry = conditions[count];
    ReplaceText(entry.condition, text);
    entry.keyParameterCount = keyParameterCount;
    entry.rowCount = rowCount;
    // PREVIOUS and NEXT store kind 0.
    entry.statementKind = StatementKindForFindType(findType);
    ReplaceText(entry.order, order);
    entry.shape = shape;
    ++count;
    return true;
}

const char* CFindStatement::OrderOf(int32_t position) const {
    // With count 3, position 1 uses its own tail when it has one. A null tail at position 1, or
    // any position such as 5 or -1 outside 0 to 2, gives the statement's m_lpszOrder.
    if (position >= 0 && position < count && conditions[position].order) return conditions[position].order;
    return m_lpszOrder;
}

void CFindStatement::SetSelectText(const char* text) { ReplaceText(selectText, text); }

void CFindStatement::SetOrder(const char* text) { ReplaceText(m_lpszOrder, text); }
