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

std::shared_ptr<const RecordPlace> CPgSqlApi::KeepRecordPlace(CTableDefinition* table) {
    if (!table) return nullptr;
    auto kept = std::make_shared<KeptWalk>();
    const uint32_t number = table->tableNumber;
    if (const std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock()) {
        kept->walkRow = walk->m_Row;
        kept->walkRows = walk->RowSource();
    }
    if (const auto group = m_KeyGroups.find(number); group != m_KeyGroups.end()) {
        kept->grouped = true;
        kept->group = group->second;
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
        } else {
            ForgetKeyGroup(number);
        }
    }
    PutBack(m_SavedPlaces, number, kept && kept->placed, kept ? kept->saved : SavedPlace());
    PutBack(m_GroupSavedInSession, number, kept && kept->savedInSession, kept ? kept->session : 0);
    PutBack(m_DeletedRows, number, kept && kept->deleted, kept ? kept->deletedRow : RowVersion());
}
