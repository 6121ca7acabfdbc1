// The DataFlex find: index and find type chosen, the key seeded from the
// record buffer (or a FIRST or LAST when it is empty), the SELECT run through
// the login's database interface, and the record state set by the outcome.
#include "dbdk/record_find.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/file_open.h"
#include "dbdk/find_key_values.h"
#include "dbdk/rowid.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/server_index.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "model/dbms.h"
#include "pg/pg_cursor.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/perf_counters.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

// Cursor kinds closed before a FIRST or LAST from an empty key.
constexpr int32_t kAscendingCursors = 5;
constexpr int32_t kDescendingCursors = 1;
constexpr int32_t kEqualCursors = 3;

int32_t FirstField(const CDriverFile* file) { return file->hasRecnum ? 0 : 1; }

constexpr const char* kWalkKeyNotUnique =
    "The record's key is not unique: more than one row has it, so the find cannot go on from the record.";
constexpr const char* kRereadKeyNotUnique =
    "The record's key is not unique: more than one row has it, so the record cannot be read again.";

void TraceFind(CDriverFile* file, int32_t passedIndex, int32_t chosenIndex, int32_t findType) {
    if (!IsTraceLevel(0)) return;
    std::string line =
        std::string(FindTypeName(findType)) + " " + TraceTableName(file) + " BY INDEX." + std::to_string(passedIndex);
    const char* nativeName = file->indexes[chosenIndex].nativeName;
    if (!nativeName || !*nativeName)
        line += " FOR_SET";
    else if (file->maxRows < 2)
        line += std::string(" FOR_ONE_ROW IndexName: ") + nativeName;
    else
        line += " MAX_ROWS=" + std::to_string(file->maxRows) + " IndexName: " + nativeName;
    line += " FileHandle: " + std::to_string(file->fileHandle);
    if (file->staticTable == 1) line += " FROM_STATIC_TABLE";
    TraceLine(0, "FIND ", line.c_str());
}

// A GT continues a read that went forwards on the same index, an LT one
// that went backwards: the next row of the open result set answers it,
// unless a key field changed or the rows are gone.
bool CursorReusable(CDriverFile* file, int32_t index, int32_t findType) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    FindParameters& last = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
    const int32_t before = last.findType;
    const bool follows = findType == kFindLT ? before == kFindLT || before == kFindLE || before == kFindLast
                                             : before == kFindGE || before == kFindGT || before == kFindFirst;
    if (!follows) return false;
    if (dbms->IsLockingFind(table) != (last.lock != 0)) return false;
    if (last.indexNumber != index) return false;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = 0; s < entry.numSegments && entry.segments; ++s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k >= 0 && k <= file->numFields && file->fields[k].changed) return false;
    }
    if (!dbms->SelectCachedCursor(static_cast<int32_t>(table->tableNumber), &last,
                                  static_cast<int32_t>(last.keyParameterCount)))
        return false;
    if (!dbms->IsResultReady()) return false;
    // Without a current result set the count records "Resultset not prepared.".
    if (dbms->GetRowCount() < 1) return false;
    // NEXT reads on from the result set the record came from; after a
    // re-read of the record that is the re-read's, which knows no direction.
    return table->currentResultSet.lock().get() == dbms->GetCurrentResultSet();
}

// The key the table's primary index holds for the record that is current:
// a failed find must leave it so, since re-reads, updates and deletes of
// the current record go by it. The keys are kept one after another in one
// buffer, on the stack while they fit: every find keeps them, few need
// them back.
class PrimaryKeyKeeper {
public:
    PrimaryKeyKeeper(CDriverFile* file, bool keep) {
        if (!keep) return;
        index_ = file->dbms->GetDataFlexIndex(file->tableDefinition, file->primaryIndex);
        if (!index_) return;
        size_t total = 0;
        for (const auto& segment : index_->serverSegments) total += segment->keyLength;
        segments_ = index_->serverSegments.size();
        if (segments_ > kInlineSegments) {
            longLengths_.resize(segments_);
            lengths_ = longLengths_.data();
            longNulls_.resize(segments_);
            nulls_ = longNulls_.data();
        }
        if (total > sizeof inlineBytes_) {
            longBytes_.resize(total);
            bytes_ = longBytes_.data();
        }
        size_t at = 0;
        for (size_t s = 0; s < segments_; ++s) {
            const CIndexSegment& segment = *index_->serverSegments[s];
            std::memcpy(bytes_ + at, segment.key, segment.keyLength);
            lengths_[s] = segment.keyLength;
            nulls_[s] = segment.keyNull;
            at += segment.keyLength;
        }
        // The row's version goes with the key (a table with none keeps
        // empty texts: no allocation).
        table_ = file->tableDefinition;
        version_ = table_->rowVersion;
    }
    PrimaryKeyKeeper(const PrimaryKeyKeeper&) = delete;
    PrimaryKeyKeeper& operator=(const PrimaryKeyKeeper&) = delete;
    void PutBack() {
        if (!index_ || segments_ != index_->serverSegments.size()) return;
        table_->rowVersion = version_;
        size_t at = 0;
        for (size_t s = 0; s < segments_; ++s) {
            // A NULL key stays NULL: the empty text would name another row.
            if (nulls_[s])
                index_->serverSegments[s]->SetNullKey();
            else
                index_->serverSegments[s]->SetKey(bytes_ + at, lengths_[s]);
            at += lengths_[s];
        }
    }

private:
    static constexpr size_t kInlineSegments = 8;
    CDFIndex* index_ = nullptr;
    CTableDefinition* table_ = nullptr;
    RowVersion version_;
    size_t segments_ = 0;
    char inlineBytes_[256];
    uint32_t inlineLengths_[kInlineSegments];
    uint8_t inlineNulls_[kInlineSegments];
    char* bytes_ = inlineBytes_;
    uint32_t* lengths_ = inlineLengths_;
    uint8_t* nulls_ = inlineNulls_;
    std::vector<char> longBytes_;
    std::vector<uint32_t> longLengths_;
    std::vector<uint8_t> longNulls_;
};

// The find's key is the current record's: a record is current and the
// program changed none of the index's key fields.
bool FromRecord(const CDriverFile* file, int32_t index) {
    if (file->recordState == kNoRecord && !file->tableDefinition->savedKeys.Held()) return false;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = 0; s < entry.numSegments && entry.segments; ++s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k >= 0 && k <= file->numFields && file->fields[k].changed) return false;
    }
    return true;
}

void FreeLargeValueBuffers(CDriverFile* file) {
    // Tested here: most fields hold none, and the walk passes every field.
    for (int32_t k = FirstField(file); k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        if (!field.lobBuffer) continue;
        FreeLobBuffer(field.lobBuffer);
        field.lobBuffer = nullptr;
    }
}

void Found(CDriverFile* file, int32_t index, bool hadFoundRow) {
    CTableDefinition* table = file->tableDefinition;
    file->rowLocked = file->dbms->IsLockingFind(table) ? 1 : 0;
    file->allReferencedFetched = IcfFetchedAllReferenced(table) ? 1 : 0;
    TakeFetchedColumns(file);
    for (int32_t k = FirstField(file); k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        field.valueState = field.deselected ? kValueEmpty : kValueInRowBuffer;
        field.changed = 0;  // the found row's values, also those not loaded yet
        MarkZeroOverUnheld(field, false);
    }
    LoadIndexKeyFields(file, index);
    if (file->primaryIndex != index) LoadIndexKeyFields(file, file->primaryIndex);
    if (hadFoundRow) LoadFetchedFields(file);
    // The RowID is kept before the trace line, which shows the same text.
    FillHostRowId(file);
    FetchNextRecord(file);
    file->recordState = kRecordFound;
    file->recordWasFound = 1;
    file->rowLoaded = 1;
    file->bufferChanged = 0;
    table->savedKeys.Forget();
}

// The record found before stays current and keeps what the last successful
// find fetched: the columns the failed find selected never reached the row
// buffer.
void NotFoundState(CDriverFile* file, bool wasCurrent) {
    file->bufferChanged = wasCurrent ? 1 : 0;
    file->recordState = file->recordWasFound == 1 ? kRecordFound : kNoRecord;
    file->rowLoaded = file->recordWasFound == 1 ? 1 : 0;
}

void FreeCurrentRowId(CDriverFile* file) {
    std::free(file->currentRowId);
    file->currentRowId = nullptr;
    file->currentRowIdLength = 0;
}

void ClearNeededColumns(CDriverFile* file) {
    ByteBlock& bits = file->neededColumns;
    const int32_t columns = file->tableDefinition->ColumnCount();
    if (!bits.bytes && columns > 0) {
        bits.bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(columns / 8 + 1), 1));
        bits.length = bits.bytes ? static_cast<uint32_t>(columns / 8 + 1) : 0;
    } else if (bits.bytes) {
        std::memset(bits.bytes, 0, bits.length);
    }
}

void StaticFind(CDriverFile* file, int32_t index, int32_t findType) {
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    const bool wasCurrent = file->recordState != kNoRecord || file->bufferChanged != 0;
    bool raised = false;
    const uint16_t result = FindStaticRecord(file, index, findType, &raised);
    if (result == kDriverFailed) {
        if (raised)
            TraceNotFound(file);
        else
            ReportFindNotFound(file, findType);
        NotFoundState(file, wasCurrent);
    } else {
        if (result == 0) FillHostRowId(file);
        FetchNextRecord(file);
        if (result == 0) {
            file->recordState = kRecordFound;
            file->recordWasFound = 1;
            file->rowLoaded = 1;
            file->bufferChanged = 0;
        } else {
            NotFoundState(file, wasCurrent);
        }
    }
    // The next find on the same index goes on from the row this one reached.
    dbms->CopyFindParameters(table, index, 0, 1, static_cast<int32_t>(StatementKindForFindType(findType)), findType,
                             nullptr, false);
    dbms->SetTableRowState(table, 2);
    file->fetchedColumns.Free();
    file->lastRecordOperation = 2;
}

struct KeptValue {
    int32_t field;
    std::string value;
    int32_t valueState;
};

}  // namespace

const char* FindTypeName(int32_t findType) {
    static const char* const names[] = {"LT", "LE", "EQ", "GE", "GT", "REFRESH", "PREV", "NEXT", "FIRST", "LAST"};
    return findType >= 0 && findType < eFIND_TYPES ? names[findType] : "??";
}

uint16_t FindStaticRecord(CDriverFile* file, int32_t index, int32_t findType, bool* raised) {
    if (raised) *raised = false;
    if (!file || !file->fields || !file->indexes || index < 0 || index > file->numIndexes) return kDriverFailed;
    // The key fields' values as the program left them: the load overwrites
    // the record buffer and puts them back. (The fields' own saved-value
    // buffers belong to the transaction and are left alone.)
    std::vector<KeptValue> kept;
    const CDriverIndex& entry = file->indexes[index];
    for (int32_t s = 0; s < entry.numSegments && entry.segments; ++s) {
        const int32_t k = entry.segments[s].segmentField;
        if (k < 0 || k > file->numFields) continue;
        const CDriverField& field = file->fields[k];
        kept.push_back(
            {k, std::string(field.value ? field.value : "", static_cast<size_t>(std::max(field.valueLength, 0))),
             field.valueState});
    }
    BuildKeyValueText(file, index, findType, &StaticSearchKey, -1);

    if (file->staticRowCount < 1) {
        for (int32_t i = 0; i <= file->numIndexes; ++i)
            if (file->indexes[i].numIndexSegments > 0) SelectKeyFields(file, i);
        const uint16_t loaded = LoadStaticTable(file, index);
        if (loaded != 0) return loaded;
        file->staticLoadIndex = index;
        for (const KeptValue& value : kept) {
            CDriverField& field = file->fields[value.field];
            if (!field.value) continue;
            const size_t n = std::min(value.value.size(), static_cast<size_t>(std::max(field.bufferLength, 0)));
            std::memcpy(field.value, value.value.data(), n);
            field.value[n] = '\0';
            field.valueLength = static_cast<int32_t>(n);
            field.valueState = value.valueState;
        }
    }
    if (!file->indexes[index].staticKeys.keysBuilt && BuildStaticIndexKeys(file, index) != 0) {
        if (raised) *raised = true;  // out of memory, raised there
        return kDriverFailed;
    }
    const uint16_t result = FindInStaticTable(file, index, findType);
    if (raised) *raised = result != 0;
    return result;
}

void FindRecord(int32_t handle, int32_t index, int32_t findType) {
    CDriverFile* file = RowEntryTable(handle, true);
    if (!file) return;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;

    int32_t chosen = index;
    if (chosen == 0 && (!file->hasRecnum || file->primaryIndex > 0)) chosen = file->primaryIndex;
    if (chosen < 0 || chosen > file->numIndexes || file->indexes[chosen].numSegments < 1 ||
        !file->indexes[chosen].segments) {
        HostReportError(kHostErrorIndexWithoutSegments, nullptr);
        return;
    }
    char indexText[12] = {};
    std::to_chars(indexText, indexText + sizeof indexText - 1, chosen);
    static const char* const counterNames[] = {"LT",      "LE",       "EQ",   "GE",    "GT",
                                               "REFRESH", "PREVIOUS", "NEXT", "FIRST", "LAST"};
    CPerfTimer timer("FIND", file->tableName, indexText,
                     findType >= 0 && findType < eFIND_TYPES ? counterNames[findType] : "??", true);
    TraceFind(file, index, chosen, findType);

    const bool isStatic = file->staticTable == 1;
    if (!isStatic) dbms->SelectDatabaseByIndex(file->databaseEntry);
    if (!EnsureLoginConnection(dbms)) return;
    if (isStatic) {
        StaticFind(file, chosen, findType);
        return;
    }
    if (!TableStillAsDefined(file, TableUse::kFind)) return;

    const int32_t tableNumber = static_cast<int32_t>(table->tableNumber);
    if (file->closeCursorsPending == 1) {
        file->closeCursorsPending = 0;
        dbms->CloseFileCursors(tableNumber, kEqualCursors, false, -1);
    }
    if (file->hasRecnum && file->fields[0].valueState == kValueServerPending) LoadColumnValue(file, 0);

    int32_t rows = file->maxRows > 0 ? file->maxRows : 1;
    const bool wasCurrent = file->recordState != kNoRecord || file->bufferChanged != 0;
    const bool hadFoundRow = file->recordState != kNoRecord && file->rowLoaded;
    // After a failure the record found (or saved) before stays current.
    PrimaryKeyKeeper primaryKey(file, file->recordWasFound == 1 || file->recordState != kNoRecord);

    int32_t type = findType;
    int32_t emptyCount = 0;
    // The index whose group of equal keys the find goes on in.
    CDFIndex* groupKeys = nullptr;
    const bool reused = (type == kFindLT || type == kFindGT) && CursorReusable(file, chosen, type);
    if (reused) type = kFindNext;
    if (!reused && findType == kFindNext) {
        // NEXT reads on from where the last find stopped: no key.
    } else if (!reused && file->recordState == kNoRecord && file->bufferChanged == 0 && type != kFindEQ &&
               IsFindKeyEmpty(file, chosen)) {
        // An empty key without a current record: from one end of the index.
        switch (type) {
        case kFindLE:
            type = kFindLast;
            rows = 1;
            break;
        case kFindGE:
            type = kFindFirst;
            rows = 1;
            break;
        case kFindGT:
        case kFindFirst: type = kFindFirst; break;
        default: type = kFindLast; break;
        }
        dbms->CloseFileCursors(tableNumber, type == kFindFirst ? kAscendingCursors : kDescendingCursors, false, -1);
        SelectKeyFields(file, chosen);
        emptyCount = file->indexes[chosen].numSegments;
    } else {
        SeedFindKey(file, chosen, type, &emptyCount, 1);
        if (RefuseKeyValueOfNoColumnType(file, chosen, findType)) {
            NotFoundState(file, wasCurrent);
            primaryKey.PutBack();
            return;
        }
        // A GT or LT from the record on an index whose order is not total
        // (no NOT NULL unique key) goes on from the record's row: other
        // rows may share its whole key.
        if ((type == kFindGT || type == kFindLT) && FromRecord(file, chosen)) {
            CDFIndex* keys = dbms->GetDataFlexIndex(table, chosen);
            if (keys && !HoldsNotNullUniqueKey(*table, *keys)) groupKeys = keys;
        }
    }
    SelectIcfFindColumns(file);
    FreeLargeValueBuffers(file);
    const char* filter =
        file->filterActive == 1 && (type != kFindEQ || file->filterSkipsEq == 0) ? file->filterText : nullptr;

    bool found = false;
    const bool reread = file->lastRecordOperation == 1 && findType == kFindEQ && chosen == file->primaryIndex;
    // A reread that fails leaves the walk the record came from as it was.
    const auto walkLink = reread ? table->currentResultSet : std::weak_ptr<CPgCursor>();
    const FindParameters walkFind = reread ? table->lastFind : FindParameters();
    const FindParameters walkBeforeRefresh = reread ? table->findBeforeRefresh : FindParameters();
    // A find other than a step from the record or its reread leaves the
    // group the record walked: its rows and server cursor go now, not at
    // the table's next group.
    if (!groupKeys && !reread) dbms->LeaveKeyGroup(table);
    if (groupKeys) {
        // The rows sharing the record's key, in the order fixed for them,
        // answer the row after (before) the record's; past the group's end
        // the find goes on by key. A record without a version to place it
        // by goes on only where its key tells its row apart.
        bool refused = false;
        switch (dbms->FindInKeyGroup(table, groupKeys, type, filter)) {
        case CDBMS::KeyGroupStep::kFound: found = true; break;
        case CDBMS::KeyGroupStep::kPast: break;
        case CDBMS::KeyGroupStep::kRefused:
            refused = true;
            HostReportError(kHostErrorServer, dbms->m_ErrorText);
            break;
        case CDBMS::KeyGroupStep::kNone: {
            const int32_t sharing = dbms->CountKeyRows(table, groupKeys);
            if (sharing > 1) {
                refused = true;
                HostReportError(kHostErrorServer, kWalkKeyNotUnique);
            } else if (sharing < 0) {
                refused = true;
                ReportFindNotFound(file, findType);
            }
            break;
        }
        }
        if (refused) {
            NotFoundState(file, wasCurrent);
            primaryKey.PutBack();
            dbms->SetTableRowState(table, 2);
            file->lastRecordOperation = 2;
            return;
        }
        if (found) {
            Found(file, chosen, hadFoundRow);
            dbms->SetTableRowState(table, 2);
            ClearNeededColumns(file);
            if (table->icf) IcfClearReferences(*table->icf);
            file->lastRecordOperation = 2;
            return;
        }
    }
    // Where the identity's key does not name the record's row a reread
    // reads the row by the version its find or save brought.
    CDBMS::VersionReread byVersion = CDBMS::VersionReread::kByKey;
    // A reread by the key finds the record's own row by its identity:
    // where rows share that key (no NOT NULL unique key holds them apart)
    // it cannot tell which is the record's, and refuses rather than take
    // another, before any of them reaches the row buffer.
    bool ambiguous = false;
    const CDFIndex* identity = reread ? dbms->GetDataFlexIndex(table, chosen) : nullptr;
    const bool sharedIdentity = identity && !HoldsNotNullUniqueKey(*table, *identity);
    try {
        if (reread) {
            byVersion = dbms->RereadByVersion(table, rows, kFindEQ);
            found = byVersion == CDBMS::VersionReread::kFound;
        }
        const int32_t nativeIndex = file->indexes[chosen].nativeIndex;
        if (byVersion == CDBMS::VersionReread::kByKey && sharedIdentity) {
            found = dbms->BuildRowReadByKey(table, chosen, type, rows, filter, &ambiguous);
        } else if (byVersion == CDBMS::VersionReread::kByKey && emptyCount == 0 &&
                   (type == kFindLE || type == kFindGE) && nativeIndex >= 0) {
            const CServerIndexDefinition* server = dbms->GetServerIndex(table, nativeIndex);
            if (server && server->unique) found = dbms->BuildFindSelect(table, chosen, kFindEQ, rows, filter);
        }
        if (byVersion == CDBMS::VersionReread::kByKey && !found && !sharedIdentity) {
            found = dbms->BuildFindSelect(table, chosen, type, rows, filter);
            // Past the last key a GE answers the last row, unless the
            // server failed.
            if (!found && type == kFindGE && chosen > 0 && !ErrorRecorded(dbms))
                found = dbms->BuildFindSelect(table, chosen, kFindLast, 1, filter);
        }
    } catch (const CDBMSException& error) {
        dbms->setError(error);
        found = false;
    }

    if (found) {
        Found(file, chosen, hadFoundRow);
    } else {
        if (ambiguous)
            HostReportError(kHostErrorServer, kRereadKeyNotUnique);
        else
            ReportFindNotFound(file, findType);
        FreeCurrentRowId(file);
        NotFoundState(file, wasCurrent);
        primaryKey.PutBack();
        if (reread) {
            table->currentResultSet = walkLink;
            table->lastFind = walkFind;
            table->findBeforeRefresh = walkBeforeRefresh;
        }
    }
    dbms->SetTableRowState(table, 2);
    ClearNeededColumns(file);
    if (table->icf) IcfClearReferences(*table->icf);
    file->lastRecordOperation = 2;
}
