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
#include "pg/find_reuse.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

enum class FindOutcome { NotFound, Found, ConnectionLost };

constexpr const char* kRowKeyShared =
    "The record's key is not unique: more than one row has it, so the record cannot be read again.";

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

// The key values a statement written per key form compares (an EQ all of
// them, the others in their first condition): the segments the key
// compares up to the first absent one, as the statement is built. An EQ's
// cursor is looked up by that count.
int32_t PerFormEqualWidth(const CDFIndex& index) {
    const int32_t compared = index.ComparedSegments();
    int32_t present = 0;
    while (present < compared && !index.serverSegments[static_cast<size_t>(present)]->keyAbsent) ++present;
    return present;
}

// A condition that relaxed the key (the rows past it, when none holds it)
// compares its last segment strictly; the key's own width inclusively. The
// two bind as many key values when the key itself is narrower than the
// index (a program moved only its leading fields), so the pooled statement
// tells them apart by this bit of its shape, above the bits of the NULL and
// empty keys a condition is written for.
constexpr uint64_t kRelaxedKeyShape = uint64_t{1} << 63;

int32_t FirstConditionKind(const CFindStatement& statement, int32_t kind) {
    return statement.conditions[0].statementKind ? static_cast<int32_t>(statement.conditions[0].statementKind) : kind;
}

// One find, step by step. The steps share the find's state: what was asked
// (table, index, find type, the file's row count, constraint) and what the
// find settled on so far (statement kind, key width, row limit, cursor).
class FindRun {
public:
    // `shared`: the find reads the record's row again by a key other rows
    // may hold; where more than one row holds it the find answers none and
    // takes none of them, and *shared is set.
    FindRun(CPgSqlApi& api, CTableDefinition* table, int32_t index, int32_t findType, int32_t fileRows,
            const char* constraint, bool* shared = nullptr)
        : api_(api), table_(table), indexNumber_(index), findType_(findType), fileRows_(fileRows),
          constraint_(constraint), shared_(shared) {}

    FindOutcome Run(std::unique_ptr<CDBMSException>* lost);

private:
    bool Start();
    bool ContinueFromRows();
    bool ChooseStatement();
    void LayOutChangedSelection();
    bool NextNeedsQuery(ICF* icf);
    FindOutcome AnswerFromNextRow();
    void TurnNextIntoQuery();
    int32_t ChooseReuse(bool icfChanged, ColumnBitmap* icfColumns, bool* icfInUse);
    bool RunStatement(int32_t* reuse, const ColumnBitmap& icfColumns, bool icfInUse);
    bool RepeatsPreviousRead() const;
    void ReadOnInFileBlocks();
    bool CanRerunPrepared(CPgCursor* cursor, bool laidOut, int32_t reuse);
    void RestartConditions(CPgCursor* cursor);
    bool KeyFormChangedOnly(CPgCursor* cursor, bool laidOut, int32_t reuse) const;
    bool StatementFitsKey() const;
    bool BuildStatementAnew(CPgCursor* cursor, bool keep);
    bool RunConditions(bool renewed);
    CCursorKey ConditionKey(int32_t database) const;
    uint64_t ConditionShape() const;
    CPgCursor* CursorFor(const CCursorKey& key, const ColumnBitmap& icfColumns, bool icfInUse, bool* prepare);
    std::string ConditionText(CPgCursor* cursor, bool prepare, bool* renewed);
    bool FetchRow(int32_t reuse);
    FindOutcome Finish(bool found);
    FindOutcome Fail(const CDBMSException& error, std::unique_ptr<CDBMSException>* lost);
    void ForgetRunningStatement();

    CPgSqlApi& api_;
    // What was asked.
    CTableDefinition* table_;
    int32_t indexNumber_;
    int32_t findType_;  // NEXT may turn into GT or LT on the way
    int32_t fileRows_;  // rows per block the file reads
    const char* constraint_;
    bool* shared_;

    // What the find settled on.
    CDFIndex* index_ = nullptr;
    CFindStatement* statement_ = nullptr;
    int32_t tableNumber_ = 0;
    int32_t segmentCount_ = 0;  // of the server index
    bool forUpdate_ = false;
    int32_t rowLimit_ = 1;
    int32_t kind_ = 0;  // the statement kind (FindStatementKind)
    int32_t parameterCount_ = 0;  // key values the statement takes
    // The find before this one (the one before a re-read of the record).
    const FindParameters* previousFind_ = nullptr;
    bool fetchBackward_ = false;
    bool forceRebuild_ = false;
    // The column cache chose other columns than the statement selects: the
    // texts are built anew, and the prepared statement stays for when the
    // cache comes back to its columns (see CursorFor).
    bool columnsChanged_ = false;
    // A cursor made new for one condition: the following ones prepare too.
    bool prepareRest_ = false;
    // NEXT answered from the rows of this cursor (the table's last result).
    CPgCursor* nextCursor_ = nullptr;
    std::shared_ptr<CPgCursor> nextHold_;
    // The cursor whose statement is running, for the clean-up of a failure.
    CPgCursor* runningCursor_ = nullptr;
    // The find answered from a group of equal keys read in blocks.
    bool groupStarted_ = false;
};

FindOutcome FindRun::Run(std::unique_ptr<CDBMSException>* lost) {
    try {
        if (!Start()) return FindOutcome::NotFound;
        if (findType_ == kFindNext) ContinueFromRows();
        if (!nextCursor_ && !ChooseStatement()) return FindOutcome::NotFound;
        api_.ClearErrorRecord();
        if (!nextCursor_) table_->FillIndexParameters(index_);
        LayOutChangedSelection();

        ICF* icf = table_->icf && IcfActive(*table_) && !table_->icf->noKey ? table_->icf.get() : nullptr;
        bool icfChanged = false;
        if (nextCursor_) {
            if (!NextNeedsQuery(icf)) return AnswerFromNextRow();
            TurnNextIntoQuery();
        } else if (icf) {
            uint8_t checkpoint = 0;
            if (AddReference(*icf, indexNumber_, findType_, &checkpoint)) icfChanged = checkpoint != 0;
        }

        ColumnBitmap icfColumns;
        bool icfInUse = false;
        int32_t reuse = ChooseReuse(icfChanged, &icfColumns, &icfInUse);
        if (reuse == kReuseRows) {
            kind_ = api_.GetCurrentResultSet()->Key().kind;
            parameterCount_ = api_.GetCurrentResultSet()->Key().parameterCount;
        } else if (!RunStatement(&reuse, icfColumns, icfInUse)) {
            return FindOutcome::NotFound;
        }
        if (groupStarted_) return FindOutcome::Found;
        // A second row holding the record's key: the reread cannot tell
        // which is the record's, and loads neither (the row buffer, the
        // key and the version stay the record's).
        if (shared_ && api_.GetCurrentResultSet() && api_.GetCurrentResultSet()->m_Rows > 1) {
            *shared_ = true;
            return Finish(false);
        }
        return Finish(FetchRow(reuse));
    } catch (const CDBMSException& error) {
        return Fail(error, lost);
    } catch (...) {
        ForgetRunningStatement();
        api_.RecordUnexpectedError();
    }
    return FindOutcome::NotFound;
}

// Looks the index up and takes the find's settings from the table; false
// (error 58 recorded) for an index the table does not have.
bool FindRun::Start() {
    index_ = table_->GetDataFlexIndex(indexNumber_);
    if (!index_) {
        api_.ClearErrorRecord();
        api_.setError(DBMSErrorTexts[58], 3, 58);
        return false;
    }
    tableNumber_ = static_cast<int32_t>(table_->tableNumber);
    forUpdate_ = api_.IsLockingFind(table_);
    rowLimit_ = table_->options.systemFile ? 2 : 1;
    if (table_->staticMode) rowLimit_ = fileRows_;
    previousFind_ = table_->lastFind.findType == kFindRefresh ? &table_->findBeforeRefresh : &table_->lastFind;
    // NEXT takes its key from the current row instead.
    if (findType_ != kFindNext) table_->FillIndexParameters(index_);
    segmentCount_ = index_->ServerSegmentCount();
    return true;
}

// NEXT continues the result set the table's record came from: the next row
// of it, or, when its rows are used up, the same direction as a query from
// the current record's key. False when it turned into another find type.
bool FindRun::ContinueFromRows() {
    nextHold_ = table_->currentResultSet.lock();
    CPgCursor* cur = nextHold_.get();
    const bool usable = cur && cur->m_Result && cur->m_Rows > 0 && cur->m_Row >= 0 &&
                        static_cast<uint32_t>(cur->m_Row) < cur->m_Rows &&
                        cur->Key().tableNumber == table_->tableNumber &&
                        static_cast<int32_t>(cur->Key().index) == indexNumber_ &&
                        (cur->Key().forUpdate != 0) == forUpdate_ && !cur->m_LocksLetGo &&
                        SameConstraint(cur->Key().Constraint(), constraint_);
    if (!usable) {
        // Nothing to continue: a query from the key, in the direction the
        // read was going.
        findType_ = IsBackwardKind(static_cast<int32_t>(previousFind_->statementKind)) ? kFindLT : kFindGT;
        return false;
    }
    api_.SetCurrentResultSet(cur);
    rowLimit_ = static_cast<int32_t>(cur->Key().rowLimit);
    kind_ = cur->Key().kind;
    parameterCount_ = cur->Key().parameterCount;
    const bool backward = (previousFind_->statementKind == kFindKindGT && previousFind_->findType == kFindLT) ||
                          (previousFind_->statementKind == kFindKindLT && previousFind_->findType == kFindGT);
    cur->CopyKeyValues(index_);
    if (backward) {
        if (cur->m_Row <= 1) {
            findType_ = previousFind_->findType == kFindGT ? kFindGT : kFindLT;
            return false;
        }
        --cur->m_Row;
        nextCursor_ = cur;
        return true;
    }
    if (int64_t{cur->m_Row} + 1 < int64_t{cur->m_Rows}) {
        ++cur->m_Row;
        nextCursor_ = cur;
        return true;
    }
    if (IsTraceLevel(0)) api_.WriteTrace("No more records to fetch", 0, true, true);
    findType_ = kind_ == kFindKindGE || kind_ == kFindKindGT || kind_ == kFindKindFirst ? kFindGT : kFindLT;
    if (CFindStatement* statement = index_->GetFindStatement(findType_)) statement->next = 0;
    return false;
}

// The statement of the find type and the number of key values it takes.
// False when the find ends here: record number 0 and PREVIOUS find nothing.
bool FindRun::ChooseStatement() {
    kind_ = static_cast<int32_t>(StatementKindForFindType(findType_));
    statement_ = index_->GetFindStatement(findType_);
    switch (findType_) {
    case kFindLT:
    case kFindLE:
    case kFindGE:
    case kFindGT: {
        const FindCondition& last = statement_->conditions[statement_->next > 0 ? statement_->next - 1 : 0];
        parameterCount_ = static_cast<int32_t>(last.keyParameterCount);
        // A read that goes on in its direction keeps the row limit the
        // condition it stopped at was run with.
        if ((findType_ == kFindLT || findType_ == kFindGT) && RepeatsPreviousRead()) {
            if (last.rowCount > 0) rowLimit_ = static_cast<int32_t>(last.rowCount);
            api_.SelectCursor(tableNumber_, kind_, indexNumber_, parameterCount_, rowLimit_, forUpdate_, constraint_);
        }
        return true;
    }
    case kFindEQ: {
        parameterCount_ = segmentCount_;
        if (api_.WritesPerKeyForm(*table_, *index_)) parameterCount_ = PerFormEqualWidth(*index_);
        const CIndexSegment* first = segmentCount_ > 0 ? index_->serverSegments[0].get() : nullptr;
        if (indexNumber_ == 0 && first && first->keyLength == 1 && first->key[0] == '0') {
            // Record number 0 is no record.
            api_.ClearErrorRecord();
            api_.LinkTableToCursor(table_, nullptr);
            api_.CopyFindParameters(table_, 0, segmentCount_, rowLimit_, kFindKindEQ, findType_, constraint_,
                                    forUpdate_);
            return false;
        }
        return true;
    }
    case kFindRefresh:
        parameterCount_ = segmentCount_;
        return true;
    case kFindFirst:
    case kFindLast:
        parameterCount_ = 0;
        return true;
    default:
        // PREVIOUS has no statement of its own; the DataFlex find never
        // asks for it.
        api_.ClearErrorRecord();
        api_.setError("Find type PREVIOUS is not supported by this driver.", 3, 0);
        return false;
    }
}

// Another selection of columns lays the row buffer out anew; the table's
// cursors fetched the old columns and go.
void FindRun::LayOutChangedSelection() {
    if (!table_->selectionChanged) return;
    LayOutRowBuffer(*table_, fileRows_);
    api_.CursorPool().ResetFileCursors(tableNumber_, true);
    table_->selectionChanged = 0;
}

// The reset of a changed selection may have taken the rows a NEXT would
// answer from, and the column cache may want other columns: either way the
// read goes on as a new query.
bool FindRun::NextNeedsQuery(ICF* icf) {
    if (!nextCursor_->m_Result) return true;
    if (!icf) return false;
    const int32_t kind = nextCursor_->Key().kind;
    uint8_t checkpoint = 0;
    const bool unique = UniqueServerIndex(*table_, *index_);
    const int32_t direction = kind == kFindKindGT || kind == kFindKindFirst ? kFindGT : kFindLT;
    const bool chosen = AddReference(*icf, indexNumber_, direction, unique ? &checkpoint : nullptr);
    if (chosen && checkpoint) return true;
    if (chosen && icf->currentSelection && ByteBlock::Differs(*icf->currentSelection, nextCursor_->m_ColumnBitmap))
        ByteBlock::Assign(*icf->currentSelection, nextCursor_->m_ColumnBitmap);
    return false;
}

FindOutcome FindRun::AnswerFromNextRow() {
    nextCursor_->LoadRow(table_);
    kind_ = nextCursor_->Key().kind;
    parameterCount_ = nextCursor_->Key().parameterCount;
    rowLimit_ = static_cast<int32_t>(nextCursor_->Key().rowLimit);
    return Finish(true);
}

// NEXT becomes a GT or LT from the current record's key, its statement built
// anew from the first condition.
void FindRun::TurnNextIntoQuery() {
    findType_ = IsBackwardKind(nextCursor_->Key().kind) ? kFindLT : kFindGT;
    kind_ = static_cast<int32_t>(StatementKindForFindType(findType_));
    statement_ = index_->GetFindStatement(findType_);
    statement_->next = 0;
    parameterCount_ = static_cast<int32_t>(statement_->conditions[0].keyParameterCount);
    forceRebuild_ = true;
    nextCursor_ = nullptr;
    table_->FillIndexParameters(index_);
}

// What the find can take from the cursors already there (a FindReuse), and
// the columns the column cache chose. Rows fetched for another choice of
// the cache do not answer.
int32_t FindRun::ChooseReuse(bool icfChanged, ColumnBitmap* icfColumns, bool* icfInUse) {
    int32_t reuse = forceRebuild_ ? kReuseRebuild
                                  : api_.ReuseFindCursor(table_, index_, parameterCount_, kind_, rowLimit_, forUpdate_,
                                                         &fetchBackward_, constraint_);
    *icfInUse = api_.IcfFindColumns(table_, icfColumns);
    if (icfChanged && api_.GetCurrentResultSet() && reuse != kReuseRebuild && *icfInUse &&
        ByteBlock::Differs(*icfColumns, api_.GetCurrentResultSet()->m_ColumnBitmap)) {
        api_.CloseResultSet(false);
        reuse = kReuseRebuild;
        columnsChanged_ = true;
        table_->FillIndexParameters(index_);
    }
    return reuse;
}

// Runs the find's statement when no rows at hand answer: the prepared one
// again with the new key values where it still fits, else built anew
// (*reuse then becomes kReuseRebuild). False when nothing could run.
bool FindRun::RunStatement(int32_t* reuse, const ColumnBitmap& icfColumns, bool icfInUse) {
    if (*reuse == kReuseExhausted && (kind_ == kFindKindLT || kind_ == kFindKindGT) && rowLimit_ != fileRows_ &&
        RepeatsPreviousRead())
        ReadOnInFileBlocks();
    if (icfInUse && api_.GetCurrentResultSet() && *reuse != kReuseRebuild &&
        ByteBlock::Differs(icfColumns, api_.GetCurrentResultSet()->m_ColumnBitmap)) {
        *reuse = kReuseRebuild;
        columnsChanged_ = true;
    }

    const bool laidOut = !LayOutRowBuffer(*table_, fileRows_);
    CPgCursor* current = api_.GetCurrentResultSet();
    bool renewed = false;
    if (CanRerunPrepared(current, laidOut, *reuse)) {
        RestartConditions(current);
    } else {
        const bool formOnly = KeyFormChangedOnly(current, laidOut, *reuse);
        *reuse = kReuseRebuild;
        if (!BuildStatementAnew(current, formOnly || columnsChanged_)) return false;
        renewed = true;
    }
    return RunConditions(renewed);
}

// The find goes on where the previous one on this index, of the same kind,
// left off.
bool FindRun::RepeatsPreviousRead() const {
    return static_cast<int32_t>(previousFind_->statementKind) == kind_ && previousFind_->indexNumber == indexNumber_;
}

// A sequential read at the end of its rows goes on with blocks of the file's
// row count, from the first condition.
void FindRun::ReadOnInFileBlocks() {
    statement_->next = 0;
    parameterCount_ = static_cast<int32_t>(statement_->conditions[0].keyParameterCount);
    rowLimit_ = fileRows_;
    api_.SelectCursor(tableNumber_, FirstConditionKind(*statement_, kind_), indexNumber_, parameterCount_, rowLimit_,
                      forUpdate_, constraint_);
}

// The current cursor's prepared statement runs again with the new key values
// when it is this find's (table, index, row limit), the row buffer kept its
// layout and nothing asks for a new text: the key has NULL where the
// statement's key had. FIRST and LAST always build theirs.
// Refreshes the key values on the way.
bool FindRun::CanRerunPrepared(CPgCursor* cursor, bool laidOut, int32_t reuse) {
    return laidOut && cursor && cursor->Key().HasStatementName() &&
           static_cast<int32_t>(cursor->Key().rowLimit) == rowLimit_ &&
           cursor->Key().tableNumber == table_->tableNumber &&
           static_cast<int32_t>(cursor->Key().index) == indexNumber_ && statement_->count > 0 &&
           reuse != kReuseRebuild && findType_ != kFindFirst && findType_ != kFindLast &&
           StatementFitsKey() && api_.RefreshKeyParameters(table_, index_) &&
           static_cast<int32_t>(cursor->Key().rowLimit) == rowLimit_;
}

// All the prepared statement needs is the texts of the key's other NULL and
// empty values: their own statements are prepared under their condition
// shapes (see CursorFor), and the cursor keeps the one it has.
bool FindRun::KeyFormChangedOnly(CPgCursor* cursor, bool laidOut, int32_t reuse) const {
    return laidOut && cursor && cursor->Key().HasStatementName() &&
           static_cast<int32_t>(cursor->Key().rowLimit) == rowLimit_ &&
           cursor->Key().tableNumber == table_->tableNumber &&
           static_cast<int32_t>(cursor->Key().index) == indexNumber_ && statement_->count > 0 &&
           reuse != kReuseRebuild && findType_ != kFindFirst && findType_ != kFindLast && !StatementFitsKey();
}

// The statement's texts were written for the key's form: its NULL and
// empty values and, where they are written per form, its width (the
// segments up to the first absent one). A statement of another width binds
// values the key does not have: an EQ or LE from a record another find of
// the index left would find nothing, or take the record's identity for the
// key a program cleared.
bool FindRun::StatementFitsKey() const {
    if (statement_->keyFormMask != index_->KeyFormMask()) return false;
    if (statement_->count <= 0 || !api_.WritesPerKeyForm(*table_, *index_)) return true;
    return static_cast<int32_t>(statement_->conditions[0].keyParameterCount) == PerFormEqualWidth(*index_);
}

void FindRun::RestartConditions(CPgCursor* cursor) {
    statement_->next = 0;
    parameterCount_ = static_cast<int32_t>(statement_->conditions[0].keyParameterCount);
    if (cursor->Key().parameterCount != parameterCount_)
        api_.SelectCursor(tableNumber_, FirstConditionKind(*statement_, kind_), indexNumber_, parameterCount_,
                          rowLimit_, forUpdate_, constraint_);
}

// The texts of the find's statement anew. Its prepared statement is dropped,
// unless only the key's form or the columns changed (keep): CursorFor then
// keeps it aside under its shape and columns.
bool FindRun::BuildStatementAnew(CPgCursor* cursor, bool keep) {
    // This find's own prepared statement is about to be replaced.
    if (!keep && cursor && cursor->Key().tableNumber == table_->tableNumber && cursor->Key().kind == kind_ &&
        static_cast<int32_t>(cursor->Key().index) == indexNumber_) {
        cursor->m_Prepared = 0;
        cursor->Deallocate();
    }
    return api_.BuildFindStatements(table_, index_, findType_, kind_, rowLimit_, constraint_, &parameterCount_);
}

// Runs the conditions of the statement from its next position on, each on
// the pooled cursor of its key, until one returns rows or none is left.
bool FindRun::RunConditions(bool renewed) {
    api_.RefreshKeyParameters(table_, index_);
    const int32_t database = api_.ConnectionManager().m_CurrentEntry;
    api_.SelectCursor(tableNumber_, kind_, indexNumber_, parameterCount_, rowLimit_, forUpdate_, constraint_);
    ColumnBitmap icfColumns;
    const bool icfInUse = api_.IcfFindColumns(table_, &icfColumns);
    for (;;) {
        const CCursorKey key = ConditionKey(database);
        bool prepare = false;
        CPgCursor* cursor = CursorFor(key, icfColumns, icfInUse, &prepare);
        if (!cursor) return false;
        const int32_t condition = statement_->next;
        std::string text = ConditionText(cursor, prepare, &renewed);
        cursor->m_RowList = &table_->rowBuffer;
        runningCursor_ = cursor;
        try {
            cursor->Execute(text.c_str(), key, prepare, constraint_);
        } catch (const CDBMSException& error) {
            if (prepare || !PlannedForAnotherShape(error)) throw;
            // Its old plan is gone: the condition's text anew, prepared for
            // the table as it is now.
            statement_->next = condition;
            text = ConditionText(cursor, true, &renewed);
            cursor->Execute(text.c_str(), key, true, constraint_);
        }
        runningCursor_ = nullptr;

        if (cursor->m_Rows == 0 && statement_->next < statement_->count) {
            // The relaxed key of the following condition, on its own cursor.
            const FindCondition& following = statement_->conditions[statement_->next];
            api_.SelectCursor(tableNumber_, static_cast<int32_t>(following.statementKind), indexNumber_,
                              static_cast<int32_t>(following.keyParameterCount), rowLimit_, forUpdate_, constraint_);
            continue;
        }
        api_.SetCurrentResultSet(cursor);
        cursor->Rewind();
        // A block that read a row more than its own ends before the group
        // of equal keys of its last; one that read that group only gives
        // it to the group's own blocks, which answer the find.
        if (cursor->m_Rows > static_cast<uint32_t>(CPgSqlApi::kSharedKeyBlock) &&
            api_.CutsBlocksAtGroups(*table_, *index_, findType_) && api_.EndBlockAtGroup(table_, index_, cursor)) {
            if (!api_.StartGroupInBlocks(table_, index_, cursor, findType_, constraint_, forUpdate_)) return false;
            groupStarted_ = true;
        }
        return true;
    }
}

// The key of the pooled cursor that runs the statement's next condition.
CCursorKey FindRun::ConditionKey(int32_t database) const {
    const bool hasCondition = statement_->next < statement_->count;
    const FindCondition& condition = statement_->conditions[hasCondition ? statement_->next : 0];
    CCursorKey key;
    key.kind = hasCondition ? static_cast<int32_t>(condition.statementKind) : FirstConditionKind(*statement_, kind_);
    key.tableNumber = table_->tableNumber;
    key.index = static_cast<uint32_t>(indexNumber_);
    key.rowLimit = static_cast<uint32_t>(rowLimit_);
    key.forUpdate = forUpdate_ ? 1 : 0;
    key.database = database;
    key.parameterCount = hasCondition ? static_cast<int32_t>(condition.keyParameterCount) : 0;
    key.keyParameters = index_->keyParameters.get();
    return key;
}

// What tells the text of the statement's next condition apart from the
// other texts of its kind and key width; 0 past its conditions.
uint64_t FindRun::ConditionShape() const {
    if (statement_->next >= statement_->count) return 0;
    const FindCondition& condition = statement_->conditions[statement_->next];
    const bool relaxed = condition.keyParameterCount < statement_->conditions[0].keyParameterCount;
    return condition.shape | (relaxed ? kRelaxedKeyShape : 0);
}

// The pooled cursor of the key, else a new one; null when none can be had.
// Looked up also when there is no current result set: the reuse check may
// have found none under the index's whole width, where a condition of an
// index over nullable columns binds fewer key values.
// *prepare when its statement must be prepared from a new text.
CPgCursor* FindRun::CursorFor(const CCursorKey& key, const ColumnBitmap& icfColumns, bool icfInUse, bool* prepare) {
    CPgCursor* cursor = api_.GetCurrentResultSet();
    if (!cursor || !cursor->Key().Matches(key.database, tableNumber_, key.kind, indexNumber_, key.parameterCount,
                                          rowLimit_, forUpdate_, constraint_))
        cursor = api_.SelectCursor(tableNumber_, key.kind, indexNumber_, key.parameterCount, rowLimit_, forUpdate_,
                                   constraint_)
                     ? api_.GetCurrentResultSet()
                     : nullptr;
    if (!cursor) {
        bool recycled = false;
        cursor = api_.NewCursor(&recycled, key.database);
        if (!cursor) return nullptr;
        if (!recycled) {
            cursor->SetKey(key);
            api_.CursorPool().AddHeldCursor(cursor);
        }
        api_.SetCurrentResultSet(cursor);
        prepareRest_ = true;
        *prepare = true;
        return cursor;
    }
    api_.CloseResultSet(false);
    // The rows load by the columns the cursor's statement selects.
    const ByteBlock& wanted = icfInUse ? static_cast<const ByteBlock&>(icfColumns) : statement_->columnBitmap;
    if (prepareRest_ || static_cast<int32_t>(cursor->Key().rowLimit) != rowLimit_) {
        cursor->Deallocate();
        *prepare = true;
        return cursor;
    }
    // A statement prepared for another key form or selection of columns is
    // kept for when that comes again; one kept for this one runs.
    *prepare = !cursor->Key().HasStatementName() || ByteBlock::Differs(wanted, cursor->m_ColumnBitmap) ||
               cursor->m_TextShape != ConditionShape();
    if (*prepare) *prepare = !cursor->SwitchStatement(ConditionShape(), wanted);
    return cursor;
}

// The text the cursor prepares for the statement's next condition (head,
// condition, order), empty when its prepared statement runs again; moves the
// statement on to the following condition.
std::string FindRun::ConditionText(CPgCursor* cursor, bool prepare, bool* renewed) {
    if (!prepare) {
        if (statement_->next < statement_->count) ++statement_->next;
        cursor->m_Prepared = 1;
        return {};
    }
    // Texts made for other row limits, locks or constraints are never run
    // under this key.
    if (!*renewed) {
        api_.RenewFindStatement(table_, index_, findType_, kind_, rowLimit_, constraint_, forUpdate_);
        *renewed = true;
    }
    std::string text = statement_->selectText ? statement_->selectText : "";
    const char* order = statement_->m_lpszOrder;
    cursor->m_TextShape = ConditionShape();
    if (statement_->next < statement_->count) {
        text += " where ";
        text += statement_->conditions[statement_->next].condition;
        order = statement_->OrderOf(statement_->next);
        ++statement_->next;
    }
    if (!order)
        ReportAssert("m_lpszOrder != NULL", "selectstmt", __LINE__);
    else
        text += order;
    cursor->m_Prepared = 0;
    ByteBlock::Assign(cursor->m_ColumnBitmap, statement_->columnBitmap);
    return text;
}

// The row the find lands on: the one before the current for a step back in
// rows read the other way, else the next.
bool FindRun::FetchRow(int32_t reuse) {
    if (reuse != kReuseRebuild && (kind_ == kFindKindLT || kind_ == kFindKindGT) && fetchBackward_)
        return api_.FetchPreviousRow(table_);
    return api_.FetchNextRow(table_);
}

FindOutcome FindRun::Finish(bool found) {
    CPgCursor* cursor = api_.GetCurrentResultSet();
    // A NEXT answered from the rows keeps the table's reference as it is:
    // nothing ran on its cursor.
    if (!(found && nextCursor_ && nextCursor_ == cursor)) api_.LinkTableToCursor(table_, found ? cursor : nullptr);
    if (found && cursor) api_.NoteKeyNamedOneRow(table_, *cursor, constraint_);
    if (cursor) {
        parameterCount_ = cursor->Key().parameterCount;
        rowLimit_ = static_cast<int32_t>(cursor->Key().rowLimit);
        kind_ = cursor->Key().kind;
    }
    const int32_t findType = nextCursor_ ? kFindNext : findType_;
    api_.CopyFindParameters(table_, indexNumber_, parameterCount_, rowLimit_, kind_, findType, constraint_, forUpdate_);
    if (table_->staticMode)
        api_.SetTableFindParameters(table_, indexNumber_, parameterCount_, rowLimit_, kind_, findType, constraint_,
                                    forUpdate_);
    return found ? FindOutcome::Found : FindOutcome::NotFound;
}

// A lost connection goes back to BuildFindSelect, which connects again;
// any other database error is recorded and the find finds nothing.
FindOutcome FindRun::Fail(const CDBMSException& error, std::unique_ptr<CDBMSException>* lost) {
    ForgetRunningStatement();
    if (error.code == kHostErrorConnectionLost) {
        *lost = std::make_unique<CDBMSException>(error);
        return FindOutcome::ConnectionLost;
    }
    api_.setError(error);
    return FindOutcome::NotFound;
}

// The statement that failed on its cursor is prepared again at its next use.
void FindRun::ForgetRunningStatement() {
    if (!runningCursor_) return;
    runningCursor_->BindParameters(nullptr);
    runningCursor_->m_Prepared = 0;
}

}  // namespace

bool CPgSqlApi::BuildFindSelect(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                                const char* constraint) {
    return RunFind(table, index, findType, rowCount, constraint, nullptr);
}

bool CPgSqlApi::BuildRowReadByKey(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                                  const char* constraint, bool* shared) {
    bool many = false;
    const bool found = RunFind(table, index, findType, rowCount, constraint, &many);
    if (shared) *shared = many;
    if (many) {
        ClearErrorRecord();
        setError(kRowKeyShared, 3, 0);
    }
    return found && !many;
}

bool CPgSqlApi::RunFind(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                        const char* constraint, bool* shared) {
    if (!table) {
        ClearErrorRecord();
        return false;
    }
    if (rowCount < 1) rowCount = 1;
    if (RefusedByLostSqlTransaction()) return false;
    // A lost connection is made again and the find starts over once, unless
    // a transaction was open: its work is gone, which the caller must hear.
    for (int32_t attempt = 0;; ++attempt) {
        std::unique_ptr<CDBMSException> lost;
        if (shared) *shared = false;
        FindRun run(*this, table, index, findType, rowCount, constraint, shared);
        FindOutcome outcome = run.Run(&lost);
        if (outcome != FindOutcome::ConnectionLost) return outcome == FindOutcome::Found;
        setError(*lost);
        if (attempt > 0 || !ReconnectAfterFailover()) {
            if (m_ErrorCode != kHostErrorConnectionLost) setError(*lost);
            return false;
        }
    }
}
