// The rows that share a key as a find's index holds it, on a table without
// a NOT NULL unique key: how many there are (a record without a version to
// place it by goes on from its key only where the key tells its row apart),
// and the group a GT or LT from the record walks.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/row_version_sql.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

int32_t CPgSqlApi::CountKeyRows(CTableDefinition* table, CDFIndex* index) {
    ClearErrorRecord();
    if (!table || !index) return 0;
    try {
        table->FillIndexParameters(index);
        CFieldValueList* keys = table->GetIndexParameterList(index);
        const char* citext = CurrentCitextSchema();
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("select count(*) from (select 1 from ");
        m_SqlBuffer.AppendText(table->qualifiedName);
        m_SqlBuffer.AppendText(" where true");
        const int32_t n = index->ServerSegmentCount();
        for (int32_t i = 0; i < n; ++i) {
            const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
            // A segment without a key leaves its column free; its parameter
            // stays bound (typed) and unused, as a NULL key's.
            if (segment.keyAbsent) continue;
            m_SqlBuffer.AppendText(" and ");
            AppendSegmentExpression(table, segment);
            if (segment.keyNull) {
                m_SqlBuffer.AppendText(" IS NULL");
                continue;
            }
            const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
            if (!segment.lowerCase || column.typeOid == kPgCitext)
                BuildCitextOperator(column.name, &column, "=", citext);
            else
                m_SqlBuffer.AppendText(" = ");
            m_SqlBuffer.AppendText(("$" + std::to_string(i + 1)).c_str());
        }
        m_SqlBuffer.AppendText(" limit 2) kvx_key_rows");
        const std::string text = m_SqlBuffer.Text();
        int32_t rows = 0;
        if (ExecuteSQL(text.c_str(), kCursorStatement, true, nullptr, keys, static_cast<int32_t>(table->tableNumber),
                       index->indexNum) &&
            m_ptrCurrentRS && m_ptrCurrentRS->m_Rows == 1) {
            int32_t length = 0;
            m_ptrCurrentRS->m_Row = 0;
            rows = std::atoi(m_ptrCurrentRS->GetValueWithLength(0, &length));
        }
        CloseResultSet(false);
        return rows;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    CloseResultSet(false);
    return -1;
}

// ---- the group of equal keys a record walks ----

namespace {

constexpr int32_t kRecordNotFound = 33;
// The first server whose blocks of a walk end with the rows that tie with
// their last (see RenewFindStatement).
constexpr int32_t kWholeGroupServerVersion = 130000;
constexpr const char* kRowNotInGroup =
    "The record's row was changed or deleted by another user since it was found, so the find cannot go on from "
    "the record.";

bool SameVersion(const RowVersion& a, const RowVersion& b) {
    return a.Place() == b.Place() && a.Writer() == b.Writer() && a.File() == b.File();
}

RowVersion VersionAt(const CPgCursor& cursor, int32_t row) {
    RowVersion version;
    const int32_t at = cursor.m_RowVersionColumn;
    if (!cursor.m_Result || at < 0 || row < 0 || static_cast<uint32_t>(row) >= cursor.m_Rows) return version;
    const auto text = [&](int32_t column) {
        return std::string(PQgetvalue(cursor.m_Result, row, column),
                           static_cast<size_t>(PQgetlength(cursor.m_Result, row, column)));
    };
    version.Take(text(at), text(at + 1), text(at + 2));
    return version;
}

// A row's place as the server writes it, "(block,offset)", in the order
// the server compares places; {0, 0} for a text of another form.
std::pair<uint64_t, uint64_t> PlaceOf(const std::string& text) {
    uint64_t block = 0;
    uint64_t offset = 0;
    if (std::sscanf(text.c_str(), "(%" SCNu64 ",%" SCNu64 ")", &block, &offset) != 2) return {0, 0};
    return {block, offset};
}

}  // namespace

void CPgSqlApi::ForgetKeyGroup(uint32_t tableNumber) {
    auto it = m_KeyGroups.find(tableNumber);
    if (it == m_KeyGroups.end()) return;
    // Its rows go with it: a group may be large.
    if (std::shared_ptr<CPgCursor> rows = it->second.rows.lock();
        rows && rows->Key().kind == kCursorKeyGroup && rows->Key().tableNumber == tableNumber) {
        if (m_ptrCurrentRS == rows.get()) m_ptrCurrentRS = nullptr;
        rows->Reset(false);
    }
    m_KeyGroups.erase(it);
}

// The group the record walks, while the record is the row the walk left it
// on (as this program saved it) and its key is the group's.
CPgSqlApi::KeyGroup* CPgSqlApi::HeldKeyGroup(CTableDefinition* table, CDFIndex* index, bool lock) {
    auto it = m_KeyGroups.find(table->tableNumber);
    if (it == m_KeyGroups.end()) return nullptr;
    KeyGroup& group = it->second;
    std::shared_ptr<CPgCursor> rows = group.rows.lock();
    bool held = rows && rows->m_Result && rows->Key().kind == kCursorKeyGroup &&
                rows->Key().tableNumber == table->tableNumber && group.index == index->indexNum &&
                group.lock == lock && SameVersion(group.version, table->rowVersion) &&
                group.keys.size() == index->serverSegments.size() && group.at >= 0 &&
                static_cast<uint32_t>(group.at) < rows->m_Rows;
    for (size_t s = 0; held && s < group.keys.size(); ++s) {
        const CIndexSegment& segment = *index->serverSegments[s];
        held = (segment.keyNull != 0) == (group.nulls[s] != 0) &&
               (segment.keyNull || std::string(segment.key, segment.keyLength) == group.keys[s]);
    }
    if (held) return &group;
    ForgetKeyGroup(table->tableNumber);
    return nullptr;
}

// Reads the rows holding the record's key, in the order of their places in
// one snapshot, and places the record among them: *next is the row a step
// in the find's direction answers (outside the rows when there is none).
// False with the error recorded when the record's row is not there.
bool CPgSqlApi::ReadKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                             bool lock, KeyGroup* group, int32_t* next) {
    const int32_t number = static_cast<int32_t>(table->tableNumber);
    if (table->selectionChanged) {
        LayOutRowBuffer(*table, 1);
        m_CursorPool.ResetFileCursors(number, true);
        table->selectionChanged = 0;
    }
    LayOutRowBuffer(*table, 1);
    table->FillIndexParameters(index);
    CFieldValueList* keys = table->GetIndexParameterList(index);
    const char* citext = CurrentCitextSchema();
    const std::string list = table->GetSelectList(nullptr);
    m_SqlBuffer.Reset();
    m_SqlBuffer.AppendText("select ");
    m_SqlBuffer.AppendText(list.c_str());
    m_SqlBuffer.AppendText(", ");
    m_SqlBuffer.AppendText(kRowVersionColumns);
    m_SqlBuffer.AppendText(" from ");
    m_SqlBuffer.AppendText(table->qualifiedName);
    m_SqlBuffer.AppendText(" where (true");
    const int32_t n = index->ServerSegmentCount();
    for (int32_t i = 0; i < n; ++i) {
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
        m_SqlBuffer.AppendText(" and ");
        AppendSegmentExpression(table, segment);
        // A NULL key names the rows holding NULL; its parameter stays bound
        // (typed) and unused.
        if (segment.keyNull) {
            m_SqlBuffer.AppendText(" IS NULL");
            continue;
        }
        const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
        if (!segment.lowerCase || column.typeOid == kPgCitext)
            BuildCitextOperator(column.name, &column, "=", citext);
        else
            m_SqlBuffer.AppendText(" = ");
        m_SqlBuffer.AppendText(("$" + std::to_string(i + 1)).c_str());
    }
    m_SqlBuffer.AppendText(")");
    if (constraint) {
        while (*constraint == ' ') ++constraint;
        if (*constraint) {
            m_SqlBuffer.AppendText(strncasecmp(constraint, "and ", 4) == 0 || strncasecmp(constraint, "or ", 3) == 0
                                       ? " "
                                       : " and ");
            m_SqlBuffer.AppendText(constraint);
        }
    }
    // The rows' places order the group: equal keys have no other order,
    // and a snapshot's places stay as they are for the group's rows.
    m_SqlBuffer.AppendText(" order by ctid");
    if (lock) m_SqlBuffer.AppendText(" for update");
    const std::string text = m_SqlBuffer.Text();
    if (!ExecuteSQL(text.c_str(), kCursorKeyGroup, true, nullptr, keys, number, index->indexNum)) return false;
    CPgCursor* rows = m_ptrCurrentRS;
    const bool backward = findType == kFindLT;
    const RowVersion& record = table->rowVersion;
    // A row this program saved (or deleted) since it was found lies where
    // it was found; its new version, met in the rows, is passed.
    auto place = m_SavedPlaces.find(table->tableNumber);
    const bool moved = place != m_SavedPlaces.end() && SameVersion(place->second.current, record);
    int32_t found = -1;
    for (uint32_t r = 0; !moved && found < 0 && r < rows->m_Rows; ++r)
        if (SameVersion(VersionAt(*rows, static_cast<int32_t>(r)), record)) found = static_cast<int32_t>(r);
    group->saved = RowVersion();
    group->first = -1;
    // A record an EQ found is the first of its group: the group's order
    // is then that row, and the others by their places.
    const bool startsGroup = table->lastFind.findType == kFindEQ && table->lastFind.statementKind == kFindKindEQ;
    if (startsGroup && (found >= 0 || moved)) {
        if (moved)
            group->saved = record;
        else
            group->first = found;
        *next = backward ? -1 : (moved ? 0 : 1);
    } else if (found >= 0) {
        *next = backward ? found - 1 : found + 1;
    } else {
        if (!moved || !place->second.found.Held() ||
            (rows->m_Rows > 0 && place->second.found.File() != VersionAt(*rows, 0).File())) {
            CloseResultSet(false);
            setError(kRowNotInGroup, 3, kRecordNotFound);
            return false;
        }
        const auto was = PlaceOf(place->second.found.Place());
        group->saved = record;
        int32_t r = backward ? static_cast<int32_t>(rows->m_Rows) - 1 : 0;
        while (r >= 0 && static_cast<uint32_t>(r) < rows->m_Rows &&
               (backward ? PlaceOf(VersionAt(*rows, r).Place()) >= was : PlaceOf(VersionAt(*rows, r).Place()) <= was))
            r += backward ? -1 : 1;
        *next = r;
    }
    group->index = index->indexNum;
    group->lock = lock;
    group->keys.clear();
    group->nulls.clear();
    for (const auto& segment : index->serverSegments) {
        group->keys.emplace_back(segment->key, segment->keyLength);
        group->nulls.push_back(segment->keyNull ? 1 : 0);
    }
    group->rows = rows->Liveness();
    return true;
}

// The record is the current row of the walk it came from (a block of the
// index's order that ends with whole groups of equal keys): the row beside
// it there answers, in the walk's own order of equal keys; at either end of
// the block the find goes on by key. 1 found, 0 past the block's end, -1
// the record is not the walk's row.
int32_t CPgSqlApi::StepInWalk(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                              bool lock) {
    std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock();
    if (!walk || !walk->m_Result || walk->m_Row < 0 || static_cast<uint32_t>(walk->m_Row) >= walk->m_Rows) return -1;
    const CCursorKey& key = walk->Key();
    const int32_t kind = key.kind;
    const bool blocks = kind == kCursorFindLT || kind == kCursorFindLE || kind == kCursorFindGE ||
                        kind == kCursorFindGT || kind == kCursorFindFirst || kind == kCursorFindLast;
    // Older servers end a block at its row limit, inside a group.
    if (!blocks || GetServerVersionNumber() < kWholeGroupServerVersion || key.tableNumber != table->tableNumber ||
        static_cast<int32_t>(key.index) != index->indexNum || (key.forUpdate != 0) != lock)
        return -1;
    const char* own = key.Constraint();
    if ((own && *own) != (constraint && *constraint) || (own && *own && std::strcmp(own, constraint) != 0)) return -1;
    // The walk's row, as found or as this program saved it since.
    const RowVersion there = VersionAt(*walk, walk->m_Row);
    bool same = SameVersion(there, table->rowVersion);
    if (!same) {
        auto place = m_SavedPlaces.find(table->tableNumber);
        same = place != m_SavedPlaces.end() && SameVersion(place->second.found, there) &&
               SameVersion(place->second.current, table->rowVersion);
    }
    if (!same) return -1;
    const bool descending = kind == kCursorFindLT || kind == kCursorFindLE || kind == kCursorFindLast;
    const int32_t next = walk->m_Row + ((findType == kFindLT) == descending ? 1 : -1);
    m_SavedPlaces.erase(table->tableNumber);
    if (next < 0 || static_cast<uint32_t>(next) >= walk->m_Rows) return 0;
    walk->m_RowList = &table->rowBuffer;
    walk->m_Row = next;
    walk->LoadRow(table);
    SetCurrentResultSet(walk.get());
    // Recorded as a step of its own: the walk's next find comes here
    // again rather than read on in the block's direction.
    CopyFindParameters(table, index->indexNum, key.parameterCount, static_cast<int32_t>(key.rowLimit), kCursorKeyGroup,
                       findType, constraint, lock);
    return 1;
}

CDBMS::KeyGroupStep CPgSqlApi::FindInKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType,
                                              const char* constraint) {
    ClearErrorRecord();
    if (!table || !index || !KeysRowsByVersion(*table)) return KeyGroupStep::kNone;
    if (!table->rowVersion.Held() && !m_SavedPlaces.count(table->tableNumber) &&
        !m_KeyGroups.count(table->tableNumber))
        return KeyGroupStep::kNone;
    const bool backward = findType == kFindLT;
    const bool lock = IsLockingFind(table);
    try {
        switch (StepInWalk(table, index, findType, constraint, lock)) {
        case 1: return KeyGroupStep::kFound;
        case 0: return KeyGroupStep::kPast;
        default: break;
        }
        int32_t next = -1;
        KeyGroup* group = HeldKeyGroup(table, index, lock);
        if (group) {
            next = backward ? group->at - 1 : group->at + 1;
        } else {
            if (!table->rowVersion.Held() && !m_SavedPlaces.count(table->tableNumber)) return KeyGroupStep::kNone;
            KeyGroup fresh;
            if (!ReadKeyGroup(table, index, findType, constraint, lock, &fresh, &next)) return KeyGroupStep::kRefused;
            group = &(m_KeyGroups[table->tableNumber] = std::move(fresh));
        }
        m_SavedPlaces.erase(table->tableNumber);
        std::shared_ptr<CPgCursor> rows = group->rows.lock();
        // The row of a place in the group's order.
        const auto row = [group](int32_t at) {
            if (group->first < 0) return at;
            return at == 0 ? group->first : at <= group->first ? at - 1 : at;
        };
        // The row this program saved was answered where it was found.
        while (rows && next >= 0 && static_cast<uint32_t>(next) < rows->m_Rows && group->saved.Held() &&
               SameVersion(VersionAt(*rows, row(next)), group->saved))
            next += backward ? -1 : 1;
        if (!rows || next < 0 || static_cast<uint32_t>(next) >= rows->m_Rows) {
            ForgetKeyGroup(table->tableNumber);
            return KeyGroupStep::kPast;
        }
        rows->m_RowList = &table->rowBuffer;
        rows->m_Row = row(next);
        rows->LoadRow(table);
        SetCurrentResultSet(rows.get());
        LinkTableToCursor(table, rows.get());
        CopyFindParameters(table, index->indexNum, index->ServerSegmentCount(), 1,
                           backward ? kFindKindLT : kFindKindGT, findType, constraint, lock);
        group->at = next;
        group->version = table->rowVersion;
        return KeyGroupStep::kFound;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    ForgetKeyGroup(table->tableNumber);
    return KeyGroupStep::kRefused;
}

void CPgSqlApi::FollowSavedRow(CTableDefinition* table, const RowVersion& before) {
    if (!table || !before.Held()) return;
    // A NOT NULL unique key orders every index of the table: no group.
    const CDFIndex* primary = table->options.primaryIndex >= 0 ? table->GetDataFlexIndex(table->options.primaryIndex)
                                                                : nullptr;
    if (primary && HoldsNotNullUniqueKey(*table, *primary)) return;
    auto it = m_KeyGroups.find(table->tableNumber);
    if (it != m_KeyGroups.end() && SameVersion(it->second.version, before)) {
        // Rows saved after the group was read are not among its rows.
        it->second.version = table->rowVersion;
        return;
    }
    auto place = m_SavedPlaces.find(table->tableNumber);
    if (place != m_SavedPlaces.end() && SameVersion(place->second.current, before)) {
        place->second.current = table->rowVersion;
        return;
    }
    m_SavedPlaces[table->tableNumber] = SavedPlace{before, table->rowVersion};
}
