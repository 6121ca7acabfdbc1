// The find: one record by DataFlex index, find type and key. Rows already
// fetched answer sequential finds; a prepared statement runs again with new
// key values when it can; otherwise the find statement is built anew. Its
// conditions run in order, each on a pooled cursor of its own, until one
// returns rows; the first row lands in the table's row buffer.
#include <cstring>
#include <memory>
#include <string>

#include "model/df_index.h"
#include "model/find_parameters.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

enum class FindOutcome { NotFound, Found, ConnectionLost };

bool IsBackwardKind(int32_t kind) {
    return kind == kFindKindLT || kind == kFindKindLE || kind == kFindKindLast;
}

bool IsBlank(const char* text) {
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p != ' ') return false;
    return true;
}

bool SameConstraint(const char* a, const char* b) {
    if (IsBlank(a) || IsBlank(b)) return IsBlank(a) && IsBlank(b);
    return std::strcmp(a, b) == 0;
}

bool UniqueServerIndex(const CTableDefinition& table, const CDFIndex& index) {
    return index.nativeIndex >= 0 && index.nativeIndex < table.ServerIndexCount() &&
           table.serverIndexes[static_cast<size_t>(index.nativeIndex)]->unique;
}

int32_t FirstConditionKind(const CFindStatement& statement, int32_t kind) {
    return statement.conditions[0].statementKind ? static_cast<int32_t>(statement.conditions[0].statementKind) : kind;
}

class FindRun {
public:
    FindRun(CPgSqlApi& api, CTableDefinition* table, int32_t index, int32_t findType, int32_t rows,
            const char* constraint)
        : api_(api), T_(table), x_(index), f_(findType), r_(rows), c_(constraint) {}

    FindOutcome Run(std::unique_ptr<CDBMSException>* lost);

private:
    bool ChooseNext();
    bool RunConditions(bool renewed);
    FindOutcome Finish(bool found);

    CPgSqlApi& api_;
    CTableDefinition* T_;
    int32_t x_;
    int32_t f_;
    int32_t r_;
    const char* c_;

    CDFIndex* D_ = nullptr;
    CFindStatement* S_ = nullptr;
    int32_t table_ = 0;
    int32_t n_ = 0;
    bool forUpdate_ = false;
    int32_t L_ = 1;
    int32_t kind_ = 0;
    int32_t P_ = 0;
    bool backward_ = false;
    bool forceRebuild_ = false;
    // NEXT answered from the rows of this cursor (the table's last result).
    CPgCursor* next_ = nullptr;
    std::shared_ptr<CPgCursor> hold_;
    CPgCursor* running_ = nullptr;
    const FindParameters* R_ = nullptr;
};

// NEXT continues the result set the table's record came from: the next row
// of it, or, when its rows are used up, the same direction as a query from
// the current record's key. False when it turned into another find type.
bool FindRun::ChooseNext() {
    hold_ = T_->currentResultSet.lock();
    CPgCursor* cur = hold_.get();
    const bool usable = cur && cur->m_Result && cur->m_Rows > 0 && cur->m_Row >= 0 &&
                        static_cast<uint32_t>(cur->m_Row) < cur->m_Rows && cur->Key().tableNumber == T_->tableNumber &&
                        static_cast<int32_t>(cur->Key().index) == x_ && (cur->Key().forUpdate != 0) == forUpdate_ &&
                        SameConstraint(cur->Key().Constraint(), c_);
    if (!usable) {
        // Nothing to continue: a query from the key, in the direction the
        // read was going.
        f_ = IsBackwardKind(static_cast<int32_t>(R_->statementKind)) ? kFindLT : kFindGT;
        return false;
    }
    api_.m_ptrCurrentRS = cur;
    L_ = static_cast<int32_t>(cur->Key().rowLimit);
    kind_ = cur->Key().kind;
    P_ = cur->Key().parameterCount;
    const bool backward = (R_->statementKind == kFindKindGT && R_->findType == kFindLT) ||
                          (R_->statementKind == kFindKindLT && R_->findType == kFindGT);
    cur->CopyKeyValues(D_);
    if (backward) {
        if (cur->m_Row <= 1) {
            f_ = R_->findType == kFindGT ? kFindGT : kFindLT;
            return false;
        }
        --cur->m_Row;
        next_ = cur;
        return true;
    }
    if (int64_t{cur->m_Row} + 1 < int64_t{cur->m_Rows}) {
        ++cur->m_Row;
        next_ = cur;
        return true;
    }
    if (IsTraceLevel(0)) api_.WriteTrace("No more records to fetch", 0, true, true);
    f_ = kind_ == kFindKindGE || kind_ == kFindKindGT || kind_ == kFindKindFirst ? kFindGT : kFindLT;
    if (CFindStatement* statement = D_->GetFindStatement(f_)) statement->next = 0;
    return false;
}

FindOutcome FindRun::Run(std::unique_ptr<CDBMSException>* lost) {
    try {
        D_ = T_->GetDataFlexIndex(x_);
        if (!D_) {
            api_.ClearErrorRecord();
            api_.setError(DBMSErrorTexts[58], 3, 58);
            return FindOutcome::NotFound;
        }
        table_ = static_cast<int32_t>(T_->tableNumber);
        forUpdate_ = api_.IsLockingFind(T_);
        L_ = T_->options.systemFile ? 2 : 1;
        if (T_->staticMode) L_ = r_;
        R_ = T_->lastFind.findType == kFindRefresh ? &T_->findBeforeRefresh : &T_->lastFind;
        // NEXT takes its key from the current row instead.
        if (f_ != kFindNext) T_->FillIndexParameters(D_);
        n_ = D_->ServerSegmentCount();

        if (f_ == kFindNext) ChooseNext();
        if (!next_) {
            kind_ = static_cast<int32_t>(StatementKindForFindType(f_));
            S_ = D_->GetFindStatement(f_);
            switch (f_) {
            case kFindLT:
            case kFindLE:
            case kFindGE:
            case kFindGT: {
                const FindCondition& last = S_->conditions[S_->next > 0 ? S_->next - 1 : 0];
                P_ = static_cast<int32_t>(last.keyParameterCount);
                if ((f_ == kFindLT || f_ == kFindGT) && static_cast<int32_t>(R_->statementKind) == kind_ &&
                    R_->indexNumber == x_) {
                    if (last.rowCount > 0) L_ = static_cast<int32_t>(last.rowCount);
                    api_.SelectCursor(table_, kind_, x_, P_, L_, forUpdate_, c_);
                }
                break;
            }
            case kFindEQ:
                P_ = n_;
                if (x_ == 0 && n_ > 0 && D_->serverSegments[0]->keyLength == 1 && D_->serverSegments[0]->key[0] == '0') {
                    // Record number 0 is no record.
                    api_.ClearErrorRecord();
                    api_.LinkTableToCursor(T_, nullptr);
                    api_.CopyFindParameters(T_, 0, n_, L_, kFindKindEQ, f_, c_, forUpdate_);
                    return FindOutcome::NotFound;
                }
                break;
            case kFindRefresh:
                P_ = n_;
                break;
            case kFindFirst:
            case kFindLast:
                P_ = 0;
                break;
            default:
                // PREVIOUS has no statement of its own; the DataFlex find
                // never asks for it.
                api_.ClearErrorRecord();
                api_.setError("Find type PREVIOUS is not supported by this driver.", 3, 0);
                return FindOutcome::NotFound;
            }
        }

        api_.ClearErrorRecord();
        if (!next_) T_->FillIndexParameters(D_);

        if (T_->selectionChanged) {
            LayOutRowBuffer(*T_, r_);
            api_.m_CursorPool.ResetFileCursors(table_, true);
            T_->selectionChanged = 0;
        }

        ICF* icf = T_->icf && IcfActive(*T_) && !T_->icf->noKey ? T_->icf.get() : nullptr;
        bool icfChanged = false;
        if (next_) {
            // The reset above may have taken the rows; the cache may want
            // other columns: either way the read goes on as a new query.
            bool rerun = !next_->m_Result;
            if (icf && !rerun) {
                const int32_t k = next_->Key().kind;
                uint8_t checkpoint = 0;
                const bool unique = UniqueServerIndex(*T_, *D_);
                const bool chosen = AddReference(*icf, x_, k == kFindKindGT || k == kFindKindFirst ? kFindGT : kFindLT,
                                                 unique ? &checkpoint : nullptr);
                if (chosen && checkpoint)
                    rerun = true;
                else if (chosen && icf->currentSelection &&
                         ByteBlock::Differs(*icf->currentSelection, next_->m_ColumnBitmap))
                    ByteBlock::Assign(*icf->currentSelection, next_->m_ColumnBitmap);
            }
            if (!rerun) {
                next_->LoadRow(T_);
                kind_ = next_->Key().kind;
                P_ = next_->Key().parameterCount;
                L_ = static_cast<int32_t>(next_->Key().rowLimit);
                return Finish(true);
            }
            f_ = IsBackwardKind(next_->Key().kind) ? kFindLT : kFindGT;
            kind_ = static_cast<int32_t>(StatementKindForFindType(f_));
            S_ = D_->GetFindStatement(f_);
            S_->next = 0;
            P_ = static_cast<int32_t>(S_->conditions[0].keyParameterCount);
            forceRebuild_ = true;
            next_ = nullptr;
            T_->FillIndexParameters(D_);
        } else if (icf) {
            uint8_t checkpoint = 0;
            if (AddReference(*icf, x_, f_, &checkpoint)) icfChanged = checkpoint != 0;
        }

        int32_t status = forceRebuild_ ? 2
                                       : api_.ReuseFindCursor(T_, D_, P_, kind_, L_, forUpdate_, &backward_, c_);
        ColumnBitmap icfColumns;
        const bool icfInUse = api_.IcfFindColumns(T_, &icfColumns);
        if (icfChanged && api_.m_ptrCurrentRS && status != 2 && icfInUse &&
            ByteBlock::Differs(icfColumns, api_.m_ptrCurrentRS->m_ColumnBitmap)) {
            api_.CloseResultSet(false);
            status = 2;
            T_->FillIndexParameters(D_);
        }

        if (status == 1) {
            kind_ = api_.m_ptrCurrentRS->Key().kind;
            P_ = api_.m_ptrCurrentRS->Key().parameterCount;
        } else {
            // A sequential read at the end of its rows goes on with blocks
            // of the file's row count.
            if (status == 4 && (kind_ == kFindKindLT || kind_ == kFindKindGT) && L_ != r_ &&
                static_cast<int32_t>(R_->statementKind) == kind_ && R_->indexNumber == x_) {
                S_->next = 0;
                P_ = static_cast<int32_t>(S_->conditions[0].keyParameterCount);
                L_ = r_;
                api_.SelectCursor(table_, FirstConditionKind(*S_, kind_), x_, P_, L_, forUpdate_, c_);
            }
            if (icfInUse && api_.m_ptrCurrentRS && status != 2 &&
                ByteBlock::Differs(icfColumns, api_.m_ptrCurrentRS->m_ColumnBitmap))
                status = 2;

            const bool laidOut = !LayOutRowBuffer(*T_, r_);
            CPgCursor* cur = api_.m_ptrCurrentRS;
            const bool reuse = laidOut && cur && cur->Key().HasStatementName() &&
                               static_cast<int32_t>(cur->Key().rowLimit) == L_ &&
                               cur->Key().tableNumber == T_->tableNumber && static_cast<int32_t>(cur->Key().index) == x_ &&
                               S_->count > 0 && status != 2 && f_ != kFindFirst && f_ != kFindLast &&
                               api_.RefreshKeyParameters(T_, D_) && static_cast<int32_t>(cur->Key().rowLimit) == L_;
            bool renewed = false;
            if (reuse) {
                S_->next = 0;
                P_ = static_cast<int32_t>(S_->conditions[0].keyParameterCount);
                if (cur->Key().parameterCount != P_)
                    api_.SelectCursor(table_, FirstConditionKind(*S_, kind_), x_, P_, L_, forUpdate_, c_);
            } else {
                status = 2;
                // This find's own statement is about to be built anew.
                if (cur && cur->Key().tableNumber == T_->tableNumber && cur->Key().kind == kind_ &&
                    static_cast<int32_t>(cur->Key().index) == x_) {
                    cur->m_Prepared = 0;
                    cur->Deallocate();
                }
                if (!api_.BuildFindStatements(T_, D_, f_, kind_, L_, c_, &P_)) return FindOutcome::NotFound;
                renewed = true;
            }
            if (!RunConditions(renewed)) return FindOutcome::NotFound;
        }

        bool found;
        if (status == 2)
            found = api_.FetchNextRow(T_);
        else if ((kind_ == kFindKindLT || kind_ == kFindKindGT) && backward_)
            found = api_.FetchPreviousRow(T_);
        else
            found = api_.FetchNextRow(T_);
        return Finish(found);
    } catch (const CDBMSException& error) {
        if (running_) {
            // Its next use prepares again.
            running_->BindParameters(nullptr);
            running_->m_Prepared = 0;
        }
        if (error.code == kHostErrorConnectionLost) {
            *lost = std::make_unique<CDBMSException>(error);
            return FindOutcome::ConnectionLost;
        }
        api_.setError(error);
    } catch (...) {
    }
    return FindOutcome::NotFound;
}

// Runs the conditions of the statement from its next position on, each on
// the pooled cursor of its key, until one returns rows or none is left.
bool FindRun::RunConditions(bool renewed) {
    api_.RefreshKeyParameters(T_, D_);
    const int32_t database = api_.m_ConnectionManager.m_CurrentEntry;
    api_.SelectCursor(table_, kind_, x_, P_, L_, forUpdate_, c_);
    bool rebuildRest = false;
    ColumnBitmap icfColumns;
    const bool icfInUse = api_.IcfFindColumns(T_, &icfColumns);
    for (;;) {
        const bool hasCondition = S_->next < S_->count;
        const FindCondition& condition = S_->conditions[hasCondition ? S_->next : 0];
        CCursorKey key;
        key.kind = hasCondition ? static_cast<int32_t>(condition.statementKind) : FirstConditionKind(*S_, kind_);
        key.tableNumber = T_->tableNumber;
        key.index = static_cast<uint32_t>(x_);
        key.rowLimit = static_cast<uint32_t>(L_);
        key.forUpdate = forUpdate_ ? 1 : 0;
        key.database = database;
        key.parameterCount = hasCondition ? static_cast<int32_t>(condition.keyParameterCount) : 0;
        key.keyParameters = D_->keyParameters.get();

        CPgCursor* cursor = api_.m_ptrCurrentRS;
        if (cursor && !cursor->Key().Matches(database, table_, key.kind, x_, key.parameterCount, L_, forUpdate_, c_))
            cursor = api_.SelectCursor(table_, key.kind, x_, key.parameterCount, L_, forUpdate_, c_)
                         ? api_.m_ptrCurrentRS
                         : nullptr;
        bool rebuilt;
        if (!cursor) {
            bool recycled = false;
            cursor = api_.NewCursor(&recycled, database);
            if (!cursor) return false;
            if (!recycled) {
                cursor->SetKey(key);
                api_.m_CursorPool.AddHeldCursor(cursor);
            }
            api_.m_ptrCurrentRS = cursor;
            rebuildRest = true;
            rebuilt = true;
        } else {
            api_.CloseResultSet(false);
            // The rows load by the columns the cursor's statement selects.
            const ByteBlock& wanted = icfInUse ? static_cast<const ByteBlock&>(icfColumns) : S_->columnBitmap;
            rebuilt = rebuildRest || static_cast<int32_t>(cursor->Key().rowLimit) != L_ ||
                      !cursor->Key().HasStatementName() || ByteBlock::Differs(wanted, cursor->m_ColumnBitmap);
            if (rebuilt) cursor->Deallocate();
        }

        std::string text;
        if (!rebuilt) {
            if (S_->next < S_->count) ++S_->next;
            cursor->m_Prepared = 1;
        } else {
            // Texts made for other row limits, locks or constraints are
            // never run under this key.
            if (!renewed) {
                api_.RenewFindStatement(T_, D_, f_, kind_, L_, c_, forUpdate_);
                renewed = true;
            }
            text = S_->selectText ? S_->selectText : "";
            if (S_->next < S_->count) {
                text += " where ";
                text += S_->conditions[S_->next].condition;
                ++S_->next;
            }
            if (!S_->m_lpszOrder)
                ReportAssert("m_lpszOrder != NULL", "selectstmt", __LINE__);
            else
                text += S_->m_lpszOrder;
            cursor->m_Prepared = 0;
            ByteBlock::Assign(cursor->m_ColumnBitmap, S_->columnBitmap);
        }
        cursor->m_RowList = &T_->rowBuffer;
        running_ = cursor;
        cursor->Execute(text.c_str(), key, rebuilt, c_);
        running_ = nullptr;

        if (cursor->m_Rows == 0 && S_->next < S_->count) {
            const FindCondition& following = S_->conditions[S_->next];
            api_.SelectCursor(table_, static_cast<int32_t>(following.statementKind), x_,
                              static_cast<int32_t>(following.keyParameterCount), L_, forUpdate_, c_);
            continue;
        }
        api_.m_ptrCurrentRS = cursor;
        cursor->Rewind();
        return true;
    }
}

FindOutcome FindRun::Finish(bool found) {
    CPgCursor* cursor = api_.m_ptrCurrentRS;
    // A NEXT answered from the rows keeps the table's reference as it is:
    // nothing ran on its cursor.
    if (!(found && next_ && next_ == cursor)) api_.LinkTableToCursor(T_, found ? cursor : nullptr);
    if (cursor) {
        P_ = cursor->Key().parameterCount;
        L_ = static_cast<int32_t>(cursor->Key().rowLimit);
        kind_ = cursor->Key().kind;
    }
    const int32_t findType = next_ ? kFindNext : f_;
    api_.CopyFindParameters(T_, x_, P_, L_, kind_, findType, c_, forUpdate_);
    if (T_->staticMode) api_.SetTableFindParameters(T_, x_, P_, L_, kind_, findType, c_, forUpdate_);
    return found ? FindOutcome::Found : FindOutcome::NotFound;
}

}  // namespace

bool CPgSqlApi::BuildFindSelect(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                                const char* constraint) {
    if (!table) {
        ClearErrorRecord();
        return false;
    }
    if (rowCount < 1) rowCount = 1;
    // A lost connection is made again and the find starts over once, unless
    // a transaction was open: its work is gone, which the caller must hear.
    for (int32_t attempt = 0;; ++attempt) {
        std::unique_ptr<CDBMSException> lost;
        FindRun run(*this, table, index, findType, rowCount, constraint);
        FindOutcome outcome = run.Run(&lost);
        if (outcome != FindOutcome::ConnectionLost) return outcome == FindOutcome::Found;
        setError(*lost);
        if (attempt > 0 || !ReconnectAfterFailover()) {
            if (m_ErrorCode != kHostErrorConnectionLost) setError(*lost);
            return false;
        }
    }
}
