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

int32_t CPgSqlApi::ReuseFindCursor(CTableDefinition* table, CDFIndex* index, int32_t parameterCount, int32_t kind,
                                   int32_t rowLimit, bool forUpdate, bool* backward, const char* constraint) {
    if (backward) *backward = false;
    bool stepBack = false;
    try {
        const int32_t number = static_cast<int32_t>(table->tableNumber);
        const int32_t x = index->indexNum;
        const int32_t n = index->ServerSegmentCount();
        const int32_t search = kind == kFindKindFirst || kind == kFindKindLast ? 0 : n;
        const FindParameters& last = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
        ColumnBitmap icfColumns;
        const bool icf = IcfFindColumns(table, &icfColumns);

        CPgCursor* current = m_ptrCurrentRS;
        if (current) {
            const CCursorKey& key = current->Key();
            const bool sameKind = key.kind == kind || (key.kind == kFindKindLast && kind == kFindKindLT) ||
                                  (key.kind == kFindKindFirst && kind == kFindKindGT);
            if (key.tableNumber == table->tableNumber && (key.forUpdate != 0) == forUpdate &&
                key.parameterCount == parameterCount && static_cast<int32_t>(key.index) == x &&
                SameConstraint(key.Constraint(), constraint) && sameKind) {
                if (icf && ByteBlock::Differs(icfColumns, current->m_ColumnBitmap)) return kReuseRebuild;
                if (!IsResultReady()) return kReuseRerun;
                if (key.kind == kind && static_cast<int32_t>(key.rowLimit) != rowLimit) return kReuseRerun;
                if (kind != kFindKindLT && kind != kFindKindGT) return kReuseRerun;
                if ((table->recordState == kTableRowDeleted || RowMatchesKey(table, index, false)) &&
                    HoldsTableRow(*table, current))
                    return HasRowAfter(*current) ? kReuseRows : kReuseExhausted;
                return kReuseRerun;
            }
        }

        switch (kind) {
        case kFindKindLT:
        case kFindKindGT: {
            const int32_t opposite = kind == kFindKindLT ? kFindKindGT : kFindKindLT;
            const bool same = SelectCursor(number, kind, x, search, rowLimit, forUpdate, constraint);
            const bool other = !same && SelectCursor(number, opposite, x, search, rowLimit, forUpdate, constraint);
            if (!same && !other) return kReuseRebuild;
            CPgCursor* found = m_ptrCurrentRS;
            const bool matches = table->recordState == kTableRowDeleted || RowMatchesKey(table, index, false);
            if (matches) {
                const bool held = HoldsTableRow(*table, found);
                if (other && static_cast<int32_t>(last.statementKind) == opposite && last.indexNumber == x && held) {
                    // The row before this one in a result of the other
                    // direction answers.
                    if (found->m_Row > 0) {
                        stepBack = true;
                        break;
                    }
                } else if (same && static_cast<int32_t>(last.statementKind) == kind && last.indexNumber == x &&
                           held && HasRowAfter(*found)) {
                    return kReuseRows;
                } else if (kind == kFindKindGT && found->m_Rows == 0) {
                    return kReuseRerun;
                }
            } else if (same) {
                return kReuseExhausted;
            }
            return SelectCursor(number, kind, x, search, rowLimit, forUpdate, constraint) ? kReuseExhausted
                                                                                          : kReuseRebuild;
        }
        case kFindKindEQ:
        case kFindKindRefresh: {
            if (!SelectCursor(number, kFindKindEQ, x, n, rowLimit, forUpdate, constraint)) return kReuseRebuild;
            CPgCursor* found = m_ptrCurrentRS;
            if (!RowMatchesKey(table, index, false)) return kReuseRerun;
            if (found->m_Row <= 0 || !HoldsTableRow(*table, found)) return kReuseRerun;
            // The fetch loads the same row again.
            --found->m_Row;
            return kReuseRows;
        }
        case kFindKindFirst:
        case kFindKindLast:
            return SelectCursor(number, kind, x, 0, rowLimit, forUpdate, constraint) ? kReuseRerun : kReuseRebuild;
        default:
            return SelectCursor(number, kind, x, n, rowLimit, forUpdate, constraint) ? kReuseRerun : kReuseRebuild;
        }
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
    return kReuseRows;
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
    index->serverSegments[static_cast<size_t>(segment)]->SetKey(bytes, length);
}
