// The access layer's part of what a record is (model/kept_record.h): the
// row of the walk's rows it stands on, the group of equal keys it walks and
// its place there, and where this program saved or deleted its row. Kept
// with the record when a transaction begins and given back with it by an
// abort, so that the next step of a walk goes on from the record given
// back, never from a row found inside the transaction.
#include <memory>

#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"

struct CPgSqlApi::KeptWalk : RecordPlace {
    int32_t walkRow = -1;
    std::weak_ptr<const CPgRowSource> walkRows;
    bool grouped = false;
    KeyGroup group;
    // The rows the group held then (all of them, or the block of its server
    // cursor): a group read inside the transaction takes their cursor.
    std::shared_ptr<CPgRowSource> groupRows;
    // Sessions lost by then (m_SessionsLost).
    uint64_t sessionsLost = 0;
    bool placed = false;
    SavedPlace saved;
    bool savedInSession = false;
    uint64_t session = 0;
    bool deleted = false;
    RowVersion deletedRow;
};

namespace {

template <class Map, class Value>
void PutBack(Map& map, uint32_t key, bool held, const Value& value) {
    if (held)
        map.insert_or_assign(key, value);
    else
        map.erase(key);
}

}  // namespace

void CPgSqlApi::GiveBackKeyGroup(CTableDefinition* table, const KeptWalk* kept) {
    const uint32_t number = table->tableNumber;
    // The group the record walked, where its rows are still those of then
    // (the same rows, or the same server cursor), takes back the record's
    // place; any other group was read for a record the abort took back.
    auto group = m_KeyGroups.find(number);
    if (group != m_KeyGroups.end()) {
        KeyGroup& now = group->second;
        const std::shared_ptr<CPgCursor> rows = now.rows.lock();
        const bool same = kept && kept->grouped && now.index == kept->group.index &&
                          (now.cursor.empty() ? kept->group.cursor.empty() && rows && rows == kept->group.rows.lock()
                                              : now.cursor == kept->group.cursor && now.backend == kept->group.backend);
        if (same) {
            now.keys = kept->group.keys;
            now.nulls = kept->group.nulls;
            now.first = kept->group.first;
            now.at = kept->group.at;
            now.version = kept->group.version;
            now.saved = kept->group.saved;
            return;
        }
        ForgetKeyGroup(number);
    }
    // A group read before the transaction that the record left inside it:
    // read again, its rows would be ordered by the places they hold now,
    // which the lines saved since it was read have left, and an EQ's line
    // placed first would take its place among them (a line met twice, one
    // passed over). Its rows as they were read, kept with the record, go
    // back to the cursor of the table's groups (none of its rows changed:
    // the abort took the transaction's changes). Rows gone with a session
    // that ended are the business of the step from the record, which reads
    // the group again or refuses.
    if (!kept || !kept->grouped || kept->group.transaction != 0 || kept->group.at < 0) return;
    // A group an earlier abort gave back without its rows stays so.
    if (kept->group.lost || kept->group.readAgain) {
        m_KeyGroups.insert_or_assign(number, kept->group);
        return;
    }
    if (!kept->groupRows || kept->sessionsLost != m_SessionsLost) return;
    KeyGroup given = kept->group;
    if (given.cursor.empty()) {
        CPgCursor* cursor = nullptr;
        for (int32_t i = 0; i < m_CursorPool.Size() && !cursor; ++i) {
            CPgCursor* pooled = m_CursorPool.At(i);
            const CCursorKey& key = pooled->Key();
            if (key.kind == kCursorKeyGroup && key.tableNumber == number &&
                static_cast<int32_t>(key.index) == given.index)
                cursor = pooled;
        }
        if (cursor) {
            if (m_ptrCurrentRS == cursor) m_ptrCurrentRS = nullptr;
            cursor->TakeRowsBack(kept->groupRows);
            given.rows = cursor->Liveness();
            // The walk the record came from is the group's.
            if (kept->walkRows.lock() == kept->groupRows) table->currentResultSet = given.rows;
            m_KeyGroups.insert_or_assign(number, std::move(given));
            return;
        }
    }
    // Without its rows (a group larger than a block lost its server cursor
    // with the transaction): read again, a group that no save of this
    // program moved a row of since it was read, and that no EQ ordered,
    // comes in the order of then, passing the rows it passed; any other
    // refuses the next step, where reading it again may order it otherwise.
    given.rows.reset();
    given.cursor.clear();
    given.readAgain = given.first <= 0 && !given.rowsSaved;
    given.lost = !given.readAgain;
    m_KeyGroups.insert_or_assign(number, std::move(given));
}

std::shared_ptr<const RecordPlace> CPgSqlApi::KeepRecordPlace(CTableDefinition* table) {
    if (!table) return nullptr;
    auto kept = std::make_shared<KeptWalk>();
    kept->sessionsLost = m_SessionsLost;
    const uint32_t number = table->tableNumber;
    if (const std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock()) {
        kept->walkRow = walk->m_Row;
        kept->walkRows = walk->RowSource();
    }
    if (const auto group = m_KeyGroups.find(number); group != m_KeyGroups.end()) {
        kept->grouped = true;
        kept->group = group->second;
        if (const std::shared_ptr<CPgCursor> rows = group->second.rows.lock()) kept->groupRows = rows->ShareRows();
    }
    if (const auto saved = m_SavedPlaces.find(number); saved != m_SavedPlaces.end()) {
        kept->placed = true;
        kept->saved = saved->second;
    }
    if (const auto session = m_GroupSavedInSession.find(number); session != m_GroupSavedInSession.end()) {
        kept->savedInSession = true;
        kept->session = session->second;
    }
    if (const auto deleted = m_DeletedRows.find(number); deleted != m_DeletedRows.end()) {
        kept->deleted = true;
        kept->deletedRow = deleted->second;
    }
    return kept;
}

void CPgSqlApi::GiveBackRecordPlace(CTableDefinition* table, const RecordPlace* place) {
    if (!table) return;
    const auto* kept = dynamic_cast<const KeptWalk*>(place);
    const uint32_t number = table->tableNumber;
    // The walk's rows, still those read before the transaction, hold the
    // record's row where it stood (the steps inside the transaction moved
    // off it). Rows the cursor read since are not the walk's: the next step
    // goes on from the record's key (and version) instead.
    GiveBackKeyGroup(table, kept);
    const std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock();
    const std::shared_ptr<const CPgRowSource> rowsThen = kept ? kept->walkRows.lock() : nullptr;
    if (walk && rowsThen && rowsThen == walk->RowSource().lock() && walk->m_Result && kept->walkRow >= 0 &&
        static_cast<uint32_t>(kept->walkRow) < walk->m_Rows) {
        // The row buffer, which a step reads the record's key from, holds
        // the row found last: the walk's row goes back into it.
        walk->m_Row = kept->walkRow;
        walk->m_RowList = &table->rowBuffer;
        walk->LoadRow(table);
    } else if (walk) {
        LinkTableToCursor(table, nullptr);
    }
    PutBack(m_SavedPlaces, number, kept && kept->placed, kept ? kept->saved : SavedPlace());
    PutBack(m_GroupSavedInSession, number, kept && kept->savedInSession, kept ? kept->session : 0);
    PutBack(m_DeletedRows, number, kept && kept->deleted, kept ? kept->deletedRow : RowVersion());
}
