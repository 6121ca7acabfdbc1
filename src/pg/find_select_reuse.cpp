// What a find can take from what is already there: the rows of the current
// result set, a prepared statement to run again with new key values, or
// nothing. And the records a find leaves of itself in the table definition.
#include <cstring>
#include <memory>
#include <string>

#include "model/df_index.h"
#include "model/find_parameters.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/find_reuse.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/charset.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

bool SameConstraint(const char* a, const char* b) {
    if (!a || !b) return !a && !b;
    return std::strcmp(a, b) == 0;
}

bool HasRowAfter(const CPgCursor& cursor) {
    return cursor.m_Rows > 0 && int64_t{cursor.m_Row} + 1 < int64_t{cursor.m_Rows};
}

// The cursor is positioned at the row the table's record buffer came from:
// only then do its neighbouring rows neighbour that record.
bool HoldsTableRow(const CTableDefinition& table, const CPgCursor* cursor) {
    std::shared_ptr<CPgCursor> linked = table.currentResultSet.lock();
    return cursor && linked.get() == cursor && cursor->m_Result && cursor->m_Row >= 0 &&
           static_cast<uint32_t>(cursor->m_Row) < cursor->m_Rows;
}

// The empty value of a DataFlex type as a key.
const char* EmptyKeyLiteral(uint32_t dataType) {
    switch (dataType) {
    case kDfNumeric: return "0";
    case kDfDate: return "0001-01-01";
    case kDfDateTime: return "01-01-0001 00:00:00";
    default: return " ";
    }
}

}  // namespace

bool CPgSqlApi::IcfFindColumns(CTableDefinition* table, ColumnBitmap* columns) {
    if (!table || !IcfChoosesColumns(*table)) return false;
    const ColumnBitmap* chosen = table->icf->SelectionForFind();
    if (!chosen) return false;
    if (columns) {
        // As the select list is built from it: its columns of the table,
        // or every column when it names none.
        columns->Make(table->ColumnCount());
        bool any = false;
        for (int32_t c = 0; c < table->ColumnCount(); ++c) {
            if (chosen->Test(c)) {
                columns->Set(c);
                any = true;
            }
        }
        if (!any)
            for (int32_t c = 0; c < table->ColumnCount(); ++c) columns->Set(c);
    }
    return true;
}

bool CPgSqlApi::RowMatchesKey(CTableDefinition* table, CDFIndex* index, bool recnum) {
    if (!m_ptrCurrentRS) {
        ReportAssert("m_ptrCurrentRS", "pgsqlapi", __LINE__);
        return false;
    }
    if (!table || !index || m_ptrCurrentRS->m_Rows == 0) return false;
    if (recnum && index->indexNum == 0 && !index->serverSegments.empty()) {
        const CIndexSegment& first = *index->serverSegments[0];
        if (first.keyLength == 1 && first.key[0] == '0') return true;
    }
    for (const auto& segment : index->serverSegments) {
        const int32_t position = segment->segmentField;
        if (position < 0 || static_cast<size_t>(position) >= table->rowBuffer.Size()) return false;
        const CFieldValueBuffer& value = table->rowBuffer[static_cast<size_t>(position)];
        // The empty text a program gives stands for several values: no row
        // is where it points.
        if (segment->keyEmpty) return false;
        // NULL matches only a NULL key.
        const bool rowNull = table->rowBuffer.IsNullAt(static_cast<size_t>(position));
        if (rowNull || segment->keyNull) {
            if (rowNull != (segment->keyNull != 0)) return false;
            continue;
        }
        const uint32_t length = value.data ? value.length : 0;
        const char* bytes = value.data ? value.data : "";
        if (length == segment->keyLength && std::memcmp(bytes, segment->key, length) == 0) continue;
        if (length == 0 && segment->keyLength == 1 && segment->key[0] == ' ') continue;
        if (length == 1 && bytes[0] == ' ' && segment->keyLength == 0) continue;
        // The key of a segment compared through lower() is lower-cased.
        if (segment->lowerCase) {
            std::string lowered = Utf8ToLower(bytes, length);
            if (lowered.size() == segment->keyLength && std::memcmp(lowered.data(), segment->key, lowered.size()) == 0)
                continue;
        }
        return false;
    }
    return true;
}

namespace {

// One ReuseFindCursor question: what the find of these values can take
// from the cursors already there.
class ReuseCheck {
public:
    ReuseCheck(CPgSqlApi& api, CTableDefinition* table, CDFIndex* index, int32_t kind, int32_t rowLimit,
               bool forUpdate, const char* constraint)
        : api_(api), table_(table), index_(index), tableNumber_(static_cast<int32_t>(table->tableNumber)),
          indexNumber_(index->indexNum), segmentCount_(index->ServerSegmentCount()), kind_(kind),
          rowLimit_(rowLimit), forUpdate_(forUpdate), constraint_(constraint),
          previousFind_(table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind) {}

    // A FindReuse; *stepBack with kReuseRows when the answer is the row
    // before the current one.
    int32_t Run(int32_t parameterCount, bool* stepBack);

private:
    bool IsThisFindsCursor(const CCursorKey& key, int32_t parameterCount) const;
    int32_t FromCurrentCursor(const CPgCursor& current, const ColumnBitmap& icfColumns, bool icfInUse);
    int32_t FromSequentialCursors(int32_t parameterCount, bool* stepBack);
    int32_t FromEqualCursor();
    bool Select(int32_t kind, int32_t parameterCount) {
        return api_.SelectCursor(tableNumber_, kind, indexNumber_, parameterCount, rowLimit_, forUpdate_, constraint_);
    }
    bool RecordStillMatches() {
        return table_->recordState == kTableRowDeleted || api_.RowMatchesKey(table_, index_, false);
    }
    bool RepeatsPreviousRead(int32_t kind) const {
        return static_cast<int32_t>(previousFind_.statementKind) == kind && previousFind_.indexNumber == indexNumber_;
    }

    CPgSqlApi& api_;
    CTableDefinition* table_;
    CDFIndex* index_;
    const int32_t tableNumber_;
    const int32_t indexNumber_;
    const int32_t segmentCount_;
    const int32_t kind_;
    const int32_t rowLimit_;
    const bool forUpdate_;
    const char* constraint_;
    // The find before this one (the one before a re-read of the record).
    const FindParameters& previousFind_;
};

int32_t ReuseCheck::Run(int32_t parameterCount, bool* stepBack) {
    ColumnBitmap icfColumns;
    const bool icfInUse = api_.IcfFindColumns(table_, &icfColumns);
    if (CPgCursor* current = api_.GetCurrentResultSet(); current && IsThisFindsCursor(current->Key(), parameterCount))
        return FromCurrentCursor(*current, icfColumns, icfInUse);
    switch (kind_) {
    case kFindKindLT:
    case kFindKindGT: return FromSequentialCursors(parameterCount, stepBack);
    case kFindKindEQ:
    case kFindKindRefresh: return FromEqualCursor();
    case kFindKindFirst:
    case kFindKindLast: return Select(kind_, 0) ? kReuseRerun : kReuseRebuild;
    default: return Select(kind_, segmentCount_) ? kReuseRerun : kReuseRebuild;
    }
}

// A LAST's cursor serves the LT after it, a FIRST's the GT.
bool ReuseCheck::IsThisFindsCursor(const CCursorKey& key, int32_t parameterCount) const {
    const bool sameKind = key.kind == kind_ || (key.kind == kFindKindLast && kind_ == kFindKindLT) ||
                          (key.kind == kFindKindFirst && kind_ == kFindKindGT);
    return key.tableNumber == table_->tableNumber && (key.forUpdate != 0) == forUpdate_ &&
           key.parameterCount == parameterCount && static_cast<int32_t>(key.index) == indexNumber_ &&
           SameConstraint(key.Constraint(), constraint_) && sameKind;
}

// The current cursor is this find's: its rows answer a sequential read that
// still stands at the table's record and has rows after it.
int32_t ReuseCheck::FromCurrentCursor(const CPgCursor& current, const ColumnBitmap& icfColumns, bool icfInUse) {
    const CCursorKey& key = current.Key();
    if (icfInUse && ByteBlock::Differs(icfColumns, current.m_ColumnBitmap)) return kReuseRebuild;
    if (!api_.IsResultReady()) return kReuseRerun;
    if (key.kind == kind_ && static_cast<int32_t>(key.rowLimit) != rowLimit_) return kReuseRerun;
    if (kind_ != kFindKindLT && kind_ != kFindKindGT) return kReuseRerun;
    if (RecordStillMatches() && HoldsTableRow(*table_, &current))
        return HasRowAfter(current) ? kReuseRows : kReuseExhausted;
    return kReuseRerun;
}

// LT and GT look for a cursor of their own direction, then of the other.
// On an index over nullable columns a condition binds the key values up to
// the first one absent, fewer than the index's segments: its cursor is
// pooled under the count the statement takes.
int32_t ReuseCheck::FromSequentialCursors(int32_t parameterCount, bool* stepBack) {
    const int32_t opposite = kind_ == kFindKindLT ? kFindKindGT : kFindKindLT;
    const int32_t search = CPgSqlApi::WritesPerKeyForm(*table_, *index_) ? parameterCount : segmentCount_;
    const bool same = Select(kind_, search);
    const bool other = !same && Select(opposite, search);
    if (!same && !other) return kReuseRebuild;
    CPgCursor* found = api_.GetCurrentResultSet();
    if (RecordStillMatches()) {
        const bool held = HoldsTableRow(*table_, found);
        if (other && RepeatsPreviousRead(opposite) && held) {
            // The row before this one in a result of the other direction
            // answers.
            if (found->m_Row > 0) {
                *stepBack = true;
                return kReuseRows;
            }
        } else if (same && RepeatsPreviousRead(kind_) && held && HasRowAfter(*found)) {
            return kReuseRows;
        } else if (kind_ == kFindKindGT && found->m_Rows == 0) {
            return kReuseRerun;
        }
    } else if (same) {
        return kReuseExhausted;
    }
    return Select(kind_, search) ? kReuseExhausted : kReuseRebuild;
}

int32_t ReuseCheck::FromEqualCursor() {
    if (!Select(kFindKindEQ, segmentCount_)) return kReuseRebuild;
    CPgCursor* found = api_.GetCurrentResultSet();
    if (!api_.RowMatchesKey(table_, index_, false)) return kReuseRerun;
    if (found->m_Row <= 0 || !HoldsTableRow(*table_, found)) return kReuseRerun;
    // The fetch loads the same row again.
    --found->m_Row;
    return kReuseRows;
}

}  // namespace

int32_t CPgSqlApi::ReuseFindCursor(CTableDefinition* table, CDFIndex* index, int32_t parameterCount, int32_t kind,
                                   int32_t rowLimit, bool forUpdate, bool* backward, const char* constraint) {
    if (backward) *backward = false;
    bool stepBack = false;
    int32_t reuse = kReuseRebuild;
    try {
        reuse = ReuseCheck(*this, table, index, kind, rowLimit, forUpdate, constraint).Run(parameterCount, &stepBack);
    } catch (const CDBMSException& error) {
        setError(error);
        return kReuseRebuild;
    } catch (...) {
        // The find carries on with a statement built anew, which needs
        // nothing of this; the trace keeps the fault.
        TraceLine(0, "ERROR: ", "The find's cursors could not be checked for reuse.");
        return kReuseRebuild;
    }
    if (stepBack && backward) *backward = true;
    return reuse;
}

bool CPgSqlApi::LoadKeyFromValues(CDFIndex* index, CFieldValueList* values, bool fillMissing) {
    if (!index) return true;
    for (auto& segment : index->serverSegments) {
        const CFieldValueBuffer* source = nullptr;
        if (values) {
            for (const CFieldValueBuffer& entry : values->entries) {
                if (entry.parameterIndex >= 0 && entry.columnPosition == segment->segmentField) {
                    source = &entry;
                    break;
                }
            }
        }
        if (source && source->data && source->length > 0) {
            segment->SetKey(source->data, source->length);
        } else if (source || fillMissing) {
            const char* empty = EmptyKeyLiteral(segment->dataType);
            segment->SetKey(empty, static_cast<uint32_t>(std::strlen(empty)));
        }
    }
    return true;
}

namespace {

// The find type a record keeps: NEXT continues the one before it.
void RecordFind(FindParameters& record, int32_t index, int32_t parameterCount, int32_t rowLimit, int32_t kind,
                int32_t findType, const char* constraint, bool forUpdate) {
    record.statementKind = static_cast<uint32_t>(kind);
    if (findType != kFindNext) record.findType = findType;
    record.lock = forUpdate ? 1 : 0;
    record.indexNumber = index;
    record.keyParameterCount = static_cast<uint32_t>(parameterCount);
    record.rowCount = static_cast<uint32_t>(rowLimit);
    record.SetCondition(constraint);
}

}  // namespace

void CPgSqlApi::CopyFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount, int32_t rowLimit,
                                   int32_t kind, int32_t findType, const char* constraint, bool forUpdate) {
    if (!table) return;
    const int32_t recorded = findType == kFindNext ? table->lastFind.findType : findType;
    // Re-reading the current record keeps the sequential read it interrupts.
    if (recorded == kFindRefresh && table->lastFind.findType != kFindRefresh)
        table->findBeforeRefresh = table->lastFind;
    RecordFind(table->lastFind, index, parameterCount, rowLimit, kind, findType, constraint, forUpdate);
    // A reread keeps the find the record came from, and its session.
    if (recorded != kFindRefresh) {
        table->foundInSession = m_SessionsLost + 1;
        table->foundInTransaction = m_TransactionDepth > 0 ? m_TransactionsBegun : 0;
        table->foundInGroupStep = false;
    }
}

int32_t CPgSqlApi::SetTableFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount,
                                          int32_t rowLimit, int32_t kind, int32_t findType, const char* constraint,
                                          bool forUpdate) {
    if (!table) return findType;
    RecordFind(table->staticFind, index, parameterCount, rowLimit, kind, findType, constraint, forUpdate);
    return findType;
}

void CPgSqlApi::SetKeyValue(CTableDefinition* table, CDFIndex* index, int32_t segment, const char* bytes,
                            uint32_t length) {
    ClearErrorRecord();
    (void)table;
    if (!index || segment < 0 || segment >= index->ServerSegmentCount()) return;
    CIndexSegment& key = *index->serverSegments[static_cast<size_t>(segment)];
    if (bytes)
        key.SetKey(bytes, length);
    else
        key.SetNullKey();
}
