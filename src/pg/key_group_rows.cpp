// The rows that share a key as a find's index holds it, on a table without
// a NOT NULL unique key: how many there are (a record without a version to
// place it by goes on from its key only where the key tells its row apart),
// and the group a GT or LT from the record walks.
//
// A walk that goes on across its transactions: rows read in or before a
// transaction that committed are the server's only while it shows so, so
// its next line is taken from them only where the server locks it at the
// version read (a step outside any transaction from rows read unlocked:
// shows it). Otherwise, and at the group's end, the group's rest is read
// again from the walk's place:
// the place is the set of lines the walk handed out, each at every version
// this program's saves gave it (m_WalkSaves), and the rest is every line the
// server holds with the key at none of those versions, in place order,
// locked where the find locks. So a line another program inserted ahead is
// reached, one it changed ahead is handed as it is now, one it deleted is
// not there. A handed line that another program changed or deleted since
// has a version the driver does not know, which cannot be told from a line
// changed ahead: the step is refused once, and the next goes on after the
// lines read then (m_WalkPlaces, which an abort does not take back). A step
// outside any transaction from rows read unlocked goes on in them instead,
// as it did before the commit (the reread of a line changed since refuses),
// unless the group now holds more lines the walk never read than lines gone:
// one of them was committed ahead, and the step is refused once rather than
// pass it over unsaid (RefuseUnplacedLines). A group larger than a block is
// walked so too, its server cursor's rows read again a block at a time.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_cursor.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/row_version_sql.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

void CPgSqlApi::AppendKeyEquality(CTableDefinition* table, CDFIndex* index, bool skipAbsent) {
    const char* citext = CurrentCitextSchema();
    const int32_t n = index->ServerSegmentCount();
    for (int32_t i = 0; i < n; ++i) {
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
        if (skipAbsent && segment.keyAbsent) continue;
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
}

int32_t CPgSqlApi::CountKeyRows(CTableDefinition* table, CDFIndex* index) {
    ClearErrorRecord();
    if (!table || !index) return 0;
    try {
        table->FillIndexParameters(index);
        CFieldValueList* keys = table->GetIndexParameterList(index);
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("select count(*) from (select 1 from ");
        m_SqlBuffer.AppendText(table->qualifiedName);
        m_SqlBuffer.AppendText(" where true");
        // A segment without a key leaves its column free; its parameter
        // stays bound (typed) and unused, as a NULL key's.
        AppendKeyEquality(table, index, true);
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
constexpr const char* kGroupCursorGone =
    "The rows that share the record's key were held by a server session that has ended, so the find cannot go "
    "on from the record.";
constexpr const char* kGroupGone =
    "The rows that share the key were changed or deleted by another user while they were read; find again.";
constexpr const char* kWalkGone =
    "The rows the record was found among were held by a server session that has ended, so the find cannot go on "
    "from the record.";
constexpr const char* kWalkLetGo =
    "The rows the record was found among were let go when the transaction that locked them ended, so the find "
    "cannot go on from the record; find the record again.";
constexpr const char* kWalkRolledBack =
    "The transaction the record was found or changed in was rolled back, so the find cannot go on from where the "
    "record was walked; find the record again.";
constexpr const char* kGroupNotGivenBack =
    "The rows that share the record's key, read before the transaction that was rolled back, were let go inside "
    "it, so the find cannot go on from the record in their order; find the record again.";
constexpr const char* kRowChangedSinceRead =
    "The row the find would hand over was changed or deleted by another user since it was read, so the find "
    "cannot hand it over locked; find the record again.";
constexpr const char* kHandedLineGone =
    "A line sharing the record's key that the find handed over was changed or deleted by another user since, so "
    "the find cannot tell its new version from the lines ahead; the next find from the record goes on after them.";
constexpr const char* kRowNotInGroup =
    "The record's row was changed or deleted by another user since it was found, so the find cannot go on from "
    "the record.";

bool SameVersion(const RowVersion& a, const RowVersion& b) { return a == b; }

// A row version as the key of this program's saves of it.
std::string SaveKey(const RowVersion& version) {
    return version.Place() + "/" + version.Writer() + "/" + version.File();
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

void CPgSqlApi::DropKeyGroup(KeyGroup& group, uint32_t tableNumber) {
    // Its rows go with it: a group may be large.
    if (std::shared_ptr<CPgCursor> rows = group.rows.lock();
        rows && (rows->Key().kind == kCursorKeyGroup || rows->Key().kind == kCursorKeyGroupBlocks) &&
        rows->Key().tableNumber == tableNumber) {
        if (m_ptrCurrentRS == rows.get()) m_ptrCurrentRS = nullptr;
        rows->Reset(false);
    }
    group.rows.reset();
    if (group.cursor.empty()) return;
    // The server cursor is closed on its session, unless that session is
    // gone (the cursor with it). Inside a transaction the close is taken
    // back alone if it fails (a savepoint), so that it never fails the
    // transaction; left open, a commit would keep it and fill it with the
    // group's rows. A close that could not run is done before the next
    // group is declared outside any transaction.
    if (KeyGroupCursorLives(group)) {
        const PGTransactionStatusType status = PQtransactionStatus(group.connection);
        if (status == PQTRANS_IDLE || status == PQTRANS_INTRANS) {
            const std::string close = "close " + group.cursor;
            const std::string text = status == PQTRANS_IDLE ? close
                                                            : "savepoint kvx_group_close; " + close +
                                                                  "; release savepoint kvx_group_close";
            PgResultHolder closed(PgExec(*m_CurrentState, text.c_str()));
            if (closed && PQresultStatus(closed.get()) == PGRES_COMMAND_OK) {
                group.cursor.clear();
                return;
            }
            if (status == PQTRANS_INTRANS)
                PgResultHolder undone(
                    PgExec(*m_CurrentState, "rollback to savepoint kvx_group_close; release savepoint kvx_group_close"));
        }
        m_KeyGroupCursorsToClose.push_back(group.cursor);
    }
    group.cursor.clear();
}

void CPgSqlApi::ForgetClosedKeyGroupCursors(const CConnectionState* state) {
    for (auto it = m_KeyGroups.begin(); it != m_KeyGroups.end();) {
        if (!it->second.cursor.empty() && it->second.state == state)
            it = m_KeyGroups.erase(it);
        else
            ++it;
    }
}

void CPgSqlApi::ForgetKeyGroup(uint32_t tableNumber) {
    auto it = m_KeyGroups.find(tableNumber);
    if (it == m_KeyGroups.end()) return;
    DropKeyGroup(it->second, tableNumber);
    m_KeyGroups.erase(it);
}

bool CPgSqlApi::KeyGroupCursorLives(const KeyGroup& group) const {
    return !group.cursor.empty() && group.state && group.state == m_CurrentState && m_CurrentState->connection &&
           m_CurrentState->connection == group.connection && PQstatus(group.connection) == CONNECTION_OK &&
           PQbackendPID(group.connection) == group.backend && KeyGroupOutlivesNoRollback(group);
}

bool CPgSqlApi::KeyGroupOutlivesNoRollback(const KeyGroup& group) const {
    return group.transaction == 0 || (m_TransactionDepth > 0 && group.transaction == m_TransactionsBegun);
}

void CPgSqlApi::KeepKeyGroupCursors() {
    for (auto& [number, group] : m_KeyGroups)
        if (group.transaction == m_TransactionsBegun) group.transaction = 0;
}

void CPgSqlApi::LockGroupRow(CTableDefinition* table, const RowVersion& version) {
    // Another program changed or deleted the row since it was read: its
    // values as read are no longer the server's, and handed over they
    // would stand unlocked in the transaction (a total, a stock check
    // would commit a wrong figure).
    if (!TryLockGroupRow(table, version)) throw CDBMSException(3, kRecordNotFound, kRowChangedSinceRead);
}

bool CPgSqlApi::KeyGroupStale(const KeyGroup& group) const {
    return group.readInTransaction && (m_TransactionDepth == 0 || m_TransactionsBegun != group.begunAtRead);
}

bool CPgSqlApi::TryLockGroupRow(CTableDefinition* table, const RowVersion& version) {
    return AskGroupRow(table, version, true);
}

bool CPgSqlApi::GroupRowStands(CTableDefinition* table, const RowVersion& version) {
    return AskGroupRow(table, version, false);
}

bool CPgSqlApi::AskGroupRow(CTableDefinition* table, const RowVersion& version, bool lock) {
    const auto place = PlaceOf(version.Place());
    const std::string& writer = version.Writer();
    // The statement is made of the version's numbers alone.
    if (writer.empty() || writer.find_first_not_of("0123456789") != std::string::npos ||
        place.first + place.second == 0)
        throw CDBMSException(3, kRecordNotFound, kRowNotInGroup);
    const std::string text = std::string("select 1 from ") + table->qualifiedName + " where ctid = '(" +
                             std::to_string(place.first) + "," + std::to_string(place.second) +
                             ")'::tid and xmin = '" + writer + "'::xid" + (lock ? " for update" : "");
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    const PGresult* found = wrapper.Execute(text.c_str(), m_CurrentState);
    return found && PQntuples(found) == 1;
}

void CPgSqlApi::FollowWalkSaves(uint32_t tableNumber, RowVersion version, std::vector<RowVersion>* versions) const {
    const auto saves = m_WalkSaves.find(tableNumber);
    const size_t hops = saves == m_WalkSaves.end() ? 0 : saves->second.size();
    for (size_t hop = 0; version.Held(); ++hop) {
        versions->push_back(version);
        if (hop >= hops) break;
        const auto save = saves->second.find(SaveKey(version));
        if (save == saves->second.end()) break;
        version = save->second;
    }
}

// A line handed out is known by its versions (FollowWalkSaves); another
// program's change gives it one the driver does not know, which read again
// cannot be told from a line changed ahead. A line a step was refused for
// (m_WalkLinesLost) is asked no more.
std::vector<RowVersion> CPgSqlApi::HandedLinesGone(CTableDefinition* table, const std::vector<RowVersion>& seen) {
    std::vector<RowVersion> gone;
    std::vector<RowVersion> versions;
    for (const RowVersion& version : seen) FollowWalkSaves(table->tableNumber, version, &versions);
    // The places are made of their numbers alone.
    std::string places;
    for (const RowVersion& version : versions) {
        const auto place = PlaceOf(version.Place());
        if (place.first + place.second == 0) continue;
        places += (places.empty() ? "\"(" : ",\"(") + std::to_string(place.first) + "," +
                  std::to_string(place.second) + ")\"";
    }
    if (places.empty()) return gone;
    const std::string text = std::string("select ctid::text || '/' || xmin::text from ") + table->qualifiedName +
                             " where ctid = any('{" + places + "}'::tid[])";
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    const PGresult* found = wrapper.Execute(text.c_str(), m_CurrentState);
    if (!found) throw CDBMSException(3, kRecordNotFound, kGroupGone);
    // Sets: a group larger than a block hands thousands of lines.
    std::unordered_set<std::string> there;
    for (int r = 0; r < PQntuples(found); ++r) there.emplace(PQgetvalue(found, r, 0));
    const auto shown = [&](const RowVersion& version) { return there.count(version.Place() + "/" + version.Writer()) > 0; };
    const auto saves = m_WalkSaves.find(table->tableNumber);
    const auto lost = m_WalkLinesLost.find(table->tableNumber);
    std::unordered_set<std::string> goneKeys;
    for (const RowVersion& line : seen) {
        if (!line.Held()) continue;
        if (lost != m_WalkLinesLost.end() && lost->second.count(SaveKey(line))) continue;
        bool held = false;
        RowVersion version = line;
        // Each version the line had; one this program deleted holds no line.
        for (size_t hop = 0; !held && hop <= versions.size(); ++hop) {
            held = shown(version);
            if (held || saves == m_WalkSaves.end()) break;
            const auto save = saves->second.find(SaveKey(version));
            if (save == saves->second.end()) break;
            if (!save->second.Held()) held = true;
            version = save->second;
        }
        if (!held && goneKeys.insert(SaveKey(line)).second) gone.push_back(line);
    }
    return gone;
}

// Outside any transaction a handed line another program changed or deleted
// since (`gone`) cannot be told from a line changed ahead, and the walk goes
// on in its rows as read. That passes over no line while the group holds no
// more lines at versions the walk never read than the lines gone, handed or
// ahead (each may be one's new version). Where it holds more, some line
// committed ahead would be passed over unsaid: the step is refused once, and
// the next goes on after the lines the walk cannot place. `ahead`: the
// group's lines as read past the record.
bool CPgSqlApi::RefuseUnplacedLines(CTableDefinition* table, CDFIndex* index, const char* constraint,
                                    const std::vector<RowVersion>& handed, const std::vector<RowVersion>& gone,
                                    const std::vector<RowVersion>& ahead) {
    std::vector<RowVersion> known;
    for (const RowVersion& version : handed) FollowWalkSaves(table->tableNumber, version, &known);
    table->FillIndexParameters(index);
    CFieldValueList* keys = table->GetIndexParameterList(index);
    m_SqlBuffer.Reset();
    m_SqlBuffer.AppendText("select ");
    m_SqlBuffer.AppendText(kRowVersionColumns);
    m_SqlBuffer.AppendText(" from ");
    m_SqlBuffer.AppendText(table->qualifiedName);
    m_SqlBuffer.AppendText(" where (true");
    AppendKeyEquality(table, index, false);
    m_SqlBuffer.AppendText(")");
    AppendFindConstraint(constraint);
    const std::string text = m_SqlBuffer.Text();
    std::vector<RowVersion> now;
    const bool read = ExecuteSQL(text.c_str(), kCursorStatement, true, nullptr, keys,
                                 static_cast<int32_t>(table->tableNumber), index->indexNum) &&
                      m_ptrCurrentRS && m_ptrCurrentRS->m_Result;
    if (read) {
        const PGresult* rows = m_ptrCurrentRS->m_Result;
        for (int r = 0; r < PQntuples(rows) && PQnfields(rows) == 3; ++r) {
            now.emplace_back();
            now.back().Take(PQgetvalue(rows, r, 0), PQgetvalue(rows, r, 1), PQgetvalue(rows, r, 2));
        }
    }
    CloseResultSet(false);
    if (!read) throw CDBMSException(3, kRecordNotFound, kGroupGone);
    const auto keyed = [](const std::vector<RowVersion>& versions) {
        std::unordered_set<std::string> set;
        for (const RowVersion& version : versions) set.insert(SaveKey(version));
        return set;
    };
    const std::unordered_set<std::string> there = keyed(now), walked = keyed(known), readAhead = keyed(ahead);
    const auto aheadGone = static_cast<size_t>(std::count_if(
        ahead.begin(), ahead.end(), [&](const RowVersion& line) { return !there.count(SaveKey(line)); }));
    std::vector<RowVersion> unknown;
    for (const RowVersion& line : now)
        if (!walked.count(SaveKey(line)) && !readAhead.count(SaveKey(line))) unknown.push_back(line);
    if (unknown.size() <= gone.size() + aheadGone) return false;
    // The next step from the record reads the group again from here
    // (StepInGroupRest), the lines gone no more asked.
    std::vector<RowVersion> place = handed;
    place.insert(place.end(), unknown.begin(), unknown.end());
    m_WalkPlaces.insert_or_assign(table->tableNumber, std::move(place));
    auto& lost = m_WalkLinesLost[table->tableNumber];
    if (lost.size() >= kSharedKeyBlock * 100) lost.clear();
    for (const RowVersion& line : gone) lost.insert(SaveKey(line));
    setError(kHandedLineGone, 3, kRecordNotFound);
    return true;
}

void CPgSqlApi::FollowDeletedRow(CTableDefinition* table, const RowVersion& version) {
    if (table && version.Held()) m_WalkSaves[table->tableNumber].insert_or_assign(SaveKey(version), RowVersion());
}

void CPgSqlApi::ForgetRolledBackWalkVersions() {
    for (const auto& written : m_WalkVersionsInTransaction) {
        const auto place = m_WalkPlaces.find(written.first);
        if (place == m_WalkPlaces.end()) continue;
        std::erase_if(place->second,
                      [&](const RowVersion& version) { return written.second.count(SaveKey(version)) > 0; });
    }
    m_WalkVersionsInTransaction.clear();
}

bool CPgSqlApi::WalkPlaceHolds(const CTableDefinition& table) const {
    const auto place = m_WalkPlaces.find(table.tableNumber);
    if (place == m_WalkPlaces.end() || !table.rowVersion.Held()) return false;
    std::vector<RowVersion> versions;
    for (const RowVersion& version : place->second) FollowWalkSaves(table.tableNumber, version, &versions);
    return std::any_of(versions.begin(), versions.end(),
                       [&](const RowVersion& version) { return SameVersion(version, table.rowVersion); });
}

// The walk's place in a group of equal keys is the set of the lines it has
// handed out: the lines of a group have no order of their own, and an
// update moves a line to a new place, behind or ahead of the record's.
// Each is known by the version it was handed at, followed through this
// program's saves of it since (m_WalkSaves). Read again, the group's rest
// is every line the server holds with the key but at those places: a line
// another program changed ahead is handed as it now is, one it deleted is
// not there, one it inserted or moved into the key is ahead.
int32_t CPgSqlApi::StepInGroupRest(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                                   bool lock, const std::vector<RowVersion>& seen) {
    const bool backward = findType == kFindLT;
    // Kept apart from the group: an abort takes the group read since,
    // and the record it gives back goes on from the same place.
    m_WalkPlaces.insert_or_assign(table->tableNumber, seen);
    // Every version a handed line had: an abort takes back the saves made
    // in it, and a rolled back version holds no line.
    std::vector<RowVersion> handed;
    for (const RowVersion& version : seen) FollowWalkSaves(table->tableNumber, version, &handed);
    // The versions are made of their numbers alone.
    std::string versions;
    for (const RowVersion& version : handed) {
        const auto place = PlaceOf(version.Place());
        const std::string& writer = version.Writer();
        if (place.first + place.second == 0 || writer.empty() ||
            writer.find_first_not_of("0123456789") != std::string::npos)
            continue;
        versions += (versions.empty() ? "\"(" : ",\"(") + std::to_string(place.first) + "," +
                    std::to_string(place.second) + ")/" + writer + "\"";
    }
    std::string rest;
    if (!versions.empty()) rest = " and (ctid::text || '/' || xmin::text) <> all('{" + versions + "}'::text[])";
    ForgetKeyGroup(table->tableNumber);
    m_SavedPlaces.erase(table->tableNumber);
    KeyGroup& group = m_KeyGroups[table->tableNumber];
    if (!ReadGroupRows(table, index, constraint, &group, false, &rest, lock)) {
        ForgetKeyGroup(table->tableNumber);
        return -1;
    }
    const std::shared_ptr<CPgCursor> rows = group.rows.lock();
    if (!rows || rows->m_Rows == 0) {
        ForgetKeyGroup(table->tableNumber);
        return 0;
    }
    if (!HandedLinesGone(table, seen).empty()) {
        std::vector<RowVersion>& place = m_WalkPlaces[table->tableNumber];
        for (int32_t r = 0; r < static_cast<int32_t>(rows->m_Rows); ++r) place.push_back(VersionAt(*rows, r));
        ForgetKeyGroup(table->tableNumber);
        setError(kHandedLineGone, 3, kRecordNotFound);
        return -1;
    }
    const int32_t at = backward ? static_cast<int32_t>(rows->m_Rows) - 1 : 0;
    rows->m_RowList = &table->rowBuffer;
    rows->m_Row = at;
    rows->LoadRow(table);
    SetCurrentResultSet(rows.get());
    LinkTableToCursor(table, rows.get());
    NoteKeyNamedOneRow(table, *rows, constraint);
    CopyFindParameters(table, index->indexNum, index->ServerSegmentCount(), 1, backward ? kFindKindLT : kFindKindGT,
                       findType, constraint, lock);
    table->foundInGroupStep = true;
    group.first = -1;
    group.saved.clear();
    group.at = at;
    group.version = table->rowVersion;
    group.handedBefore = handed;
    return 1;
}

// The group the record walks, while the record is the row the walk left it
// on (as this program saved it) and its key is the group's.
CPgSqlApi::KeyGroup* CPgSqlApi::HeldKeyGroup(CTableDefinition* table, CDFIndex* index) {
    auto it = m_KeyGroups.find(table->tableNumber);
    if (it == m_KeyGroups.end()) return nullptr;
    KeyGroup& group = it->second;
    std::shared_ptr<CPgCursor> rows = group.rows.lock();
    bool held = rows && (group.cursor.empty() ? rows->m_Result && rows->Key().kind == kCursorKeyGroup &&
                                                    KeyGroupOutlivesNoRollback(group)
                                              : KeyGroupCursorLives(group) &&
                                                    rows->Key().kind == kCursorKeyGroupBlocks) &&
                rows->Key().tableNumber == table->tableNumber && group.index == index->indexNum &&
                SameVersion(group.version, table->rowVersion) &&
                group.keys.size() == index->serverSegments.size() && group.at >= 0;
    for (size_t s = 0; held && s < group.keys.size(); ++s) {
        const CIndexSegment& segment = *index->serverSegments[s];
        held = (segment.keyNull != 0) == (group.nulls[s] != 0) &&
               (segment.keyNull || std::string(segment.key, segment.keyLength) == group.keys[s]);
    }
    // The record came from a step in the group (a reread in between
    // keeps it), not from another find of the row since; the find that
    // started a group larger than a block (FIRST, GE, LAST, ...) is its
    // first step: the group is not read again at the next one.
    const FindParameters& came = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
    held = held && table->foundInGroupStep && came.rowCount == 1 && came.indexNumber == index->indexNum &&
           (came.statementKind == kFindKindGT || came.statementKind == kFindKindLT);
    if (held) return &group;
    ForgetKeyGroup(table->tableNumber);
    return nullptr;
}

void CPgSqlApi::AppendFindConstraint(const char* constraint) {
    if (!constraint) return;
    while (*constraint == ' ') ++constraint;
    if (!*constraint) return;
    m_SqlBuffer.AppendText(strncasecmp(constraint, "and ", 4) == 0 || strncasecmp(constraint, "or ", 3) == 0 ? " "
                                                                                                         : " and ");
    m_SqlBuffer.AppendText(constraint);
}

// Reads the rows holding the key of the index's segments, in the order of
// their places in one snapshot, without locking them (a locking find locks
// the row it hands over, LockGroupRow): whole where they fit in a block,
// else held by a server cursor a block at a time.
bool CPgSqlApi::ReadGroupRows(CTableDefinition* table, CDFIndex* index, const char* constraint, KeyGroup* group,
                              bool large, const std::string* rest, bool lock, bool backward) {
    const int32_t number = static_cast<int32_t>(table->tableNumber);
    if (table->selectionChanged) {
        LayOutRowBuffer(*table, 1);
        m_CursorPool.ResetFileCursors(number, true);
        table->selectionChanged = 0;
    }
    LayOutRowBuffer(*table, 1);
    table->FillIndexParameters(index);
    CFieldValueList* keys = table->GetIndexParameterList(index);
    const std::string list = table->GetSelectList(nullptr);
    AppendSelectHead(*table, list.c_str(), true);
    m_SqlBuffer.AppendText(" where (true");
    AppendKeyEquality(table, index, false);
    m_SqlBuffer.AppendText(")");
    if (rest) m_SqlBuffer.AppendText(rest->c_str());
    AppendFindConstraint(constraint);
    // The rows' places order the group: equal keys have no other order,
    // and a snapshot's places stay as they are for the group's rows.
    m_SqlBuffer.AppendText(backward ? " order by ctid desc" : " order by ctid");
    if (lock) m_SqlBuffer.AppendText(" for update");
    const std::string ordered = m_SqlBuffer.Text();
    // Declared outside any transaction, the cursor's rows are kept by the
    // server when the statement ends, and no later commit or rollback
    // takes them; declared in the program's transaction, its commit keeps
    // them and its rollback takes them (the group is then read again).
    const PGTransactionStatusType status = m_CurrentState && m_CurrentState->connection
                                               ? PQtransactionStatus(m_CurrentState->connection)
                                               : PQTRANS_UNKNOWN;
    // A lost session (its state unknown) is made again outside any
    // transaction; a transaction the program began outside the driver
    // keeps its rows whole.
    const bool blocks =
        !rest && m_CurrentState &&
        (m_TransactionDepth == 0 ? status == PQTRANS_IDLE || status == PQTRANS_UNKNOWN : status == PQTRANS_INTRANS);
    group->cursor.clear();
    group->base = 0;
    if (blocks && large) {
        // Known to be larger than a block: no read to see.
        if (!DeclareKeyGroup(table, index, ordered, keys, group)) return false;
    } else {
        std::string text = ordered;
        if (blocks)
            text += " limit " + std::to_string(kSharedKeyBlock + 1);
        if (!ExecuteSQL(text.c_str(), kCursorKeyGroup, true, nullptr, keys, number, index->indexNum)) return false;
        group->size = static_cast<int32_t>(m_ptrCurrentRS->m_Rows);
        if (blocks && group->size > kSharedKeyBlock) {
            m_ptrCurrentRS->Reset(false);
            if (!DeclareKeyGroup(table, index, ordered, keys, group)) return false;
        }
    }
    group->rows = m_ptrCurrentRS->Liveness();
    group->index = index->indexNum;
    group->transaction = m_TransactionDepth > 0 ? m_TransactionsBegun : 0;
    group->begunAtRead = m_TransactionsBegun;
    group->committedAtRead = m_TransactionsCommitted;
    group->readInTransaction = m_TransactionDepth > 0;
    group->handedBefore.clear();
    group->rowsSaved = false;
    group->keys.clear();
    group->nulls.clear();
    for (const auto& segment : index->serverSegments) {
        group->keys.emplace_back(segment->key, segment->keyLength);
        group->nulls.push_back(segment->keyNull ? 1 : 0);
    }
    return true;
}

// A cursor that outlives the statement's own transaction (its rows are
// kept by the server from then on) over the group's rows, one per table;
// its blocks are fetched on the pooled cursor it was declared on.
bool CPgSqlApi::DeclareKeyGroup(CTableDefinition* table, CDFIndex* index, const std::string& ordered,
                                CFieldValueList* keys, KeyGroup* group) {
    // Outside any transaction a close that finds no cursor (its session
    // ended since) fails alone; inside the program's, the cursor takes a
    // name of its own (a failed close would fail the transaction).
    const bool inTransaction = m_TransactionDepth > 0;
    if (!inTransaction) {
        for (const std::string& left : m_KeyGroupCursorsToClose)
            PgResultHolder closed(PgExec(*m_CurrentState, ("close " + left).c_str()));
        m_KeyGroupCursorsToClose.clear();
    }
    std::string name = "kvx_group_" + std::to_string(table->tableNumber);
    if (inTransaction) name += "_" + std::to_string(++m_KeyGroupCursorsNamed);
    const std::string text = "declare " + name + " scroll cursor with hold for " + ordered;
    if (!ExecuteSQL(text.c_str(), kCursorKeyGroupBlocks, true, nullptr, keys, static_cast<int32_t>(table->tableNumber),
                    index->indexNum))
        return false;
    group->cursor = name;
    group->state = m_CurrentState;
    group->connection = m_CurrentState ? m_CurrentState->connection : nullptr;
    group->backend = group->connection ? PQbackendPID(group->connection) : 0;
    group->base = 0;
    group->size = -1;
    return true;
}

bool CPgSqlApi::HoldGroupRow(KeyGroup& group, CPgCursor& rows, int32_t at, bool backward) {
    if (at < 0 || (group.size >= 0 && at >= group.size)) return false;
    if (rows.m_Result && at >= group.base && at < group.base + static_cast<int32_t>(rows.m_Rows)) return true;
    if (group.cursor.empty()) return false;
    if (!KeyGroupCursorLives(group)) throw CDBMSException(3, kRecordNotFound, kGroupCursorGone);
    // Forward the block starts at the row, backward it ends there.
    const int32_t base = backward ? std::max(0, at - kSharedKeyBlock + 1) : at;
    const std::string text = "move absolute " + std::to_string(base) + " in " + group.cursor + "; fetch forward " +
                             std::to_string(kSharedKeyBlock) + " from " + group.cursor;
    rows.ExecuteDirect(text.c_str());
    // A new result gives the cursor a new liveness handle.
    group.rows = rows.Liveness();
    group.base = base;
    if (static_cast<int32_t>(rows.m_Rows) < kSharedKeyBlock) group.size = base + static_cast<int32_t>(rows.m_Rows);
    return at < base + static_cast<int32_t>(rows.m_Rows);
}

int32_t CPgSqlApi::KeyGroupSize(KeyGroup& group, CPgCursor& rows) {
    if (group.size >= 0) return group.size;
    if (!KeyGroupCursorLives(group)) throw CDBMSException(3, kRecordNotFound, kGroupCursorGone);
    // A move says how many rows it passed.
    rows.ExecuteDirect(("move absolute 0 in " + group.cursor + "; move forward all in " + group.cursor).c_str());
    group.rows = rows.Liveness();
    group.size = std::atoi(PQcmdTuples(rows.m_Result));
    group.base = 0;
    return group.size;
}

bool CPgSqlApi::FoundInLostSession(const CTableDefinition& table) const {
    return table.foundInSession != 0 && table.foundInSession != m_SessionsLost + 1;
}

// Reads the rows holding the record's key (ReadGroupRows) and places the
// record among them: *next is the place in the group's order a step in
// the find's direction answers (outside the group when there is none).
// False with the error recorded when the record's row is not there.
bool CPgSqlApi::ReadKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                             KeyGroup* group, int32_t* next) {
    if (!ReadGroupRows(table, index, constraint, group, false)) return false;
    const std::shared_ptr<CPgCursor> held = group->rows.lock();
    CPgCursor& rows = *held;
    const bool backward = findType == kFindLT;
    // The version of the row at a place of the group; none past its ends.
    const auto versionAt = [&](int32_t at, bool back) {
        return HoldGroupRow(*group, rows, at, back) ? VersionAt(rows, at - group->base) : RowVersion();
    };
    const RowVersion& record = table->rowVersion;
    // A row this program saved (or deleted) since it was found lies where
    // it was found; met in the rows at a version it was found or saved at
    // (a rollback takes the saves after the one it shows), it is passed.
    auto place = m_SavedPlaces.find(table->tableNumber);
    const bool moved = place != m_SavedPlaces.end() && SameVersion(place->second.current, record);
    const auto passed = [&] {
        return std::vector<RowVersion>{place->second.found, place->second.beforeTransaction, record};
    };
    int32_t found = -1;
    for (int32_t r = 0; !moved && found < 0; ++r) {
        const RowVersion version = versionAt(r, false);
        if (!version.Held()) break;
        if (SameVersion(version, record)) found = r;
    }
    group->saved.clear();
    group->first = -1;
    // A record an EQ found is the first of its group: the group's order
    // is then that row, and the others by their places.
    // A reread in between keeps the find the record came from.
    const FindParameters& came = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
    const bool startsGroup = came.findType == kFindEQ && came.statementKind == kFindKindEQ;
    // A record another walk of this index answered (its rows still
    // there, the step went on in them, StepInWalk) stood among the group's
    // rows in that walk's order, not their places': the walk gone with its
    // session, that order is lost with it. A step in the group answers
    // one row, and says so (a one-row GT or LT from a key answers one row
    // of the server's order too). Rows a commit or rollback let go in the
    // same session are taken up by their places.
    const bool groupStep = table->foundInGroupStep && came.rowCount == 1 &&
                           ((came.findType == kFindGT && came.statementKind == kFindKindGT) ||
                            (came.findType == kFindLT && came.statementKind == kFindKindLT));
    const bool walked = came.indexNumber == index->indexNum && came.findType >= kFindLT &&
                        came.findType <= kFindLast && came.findType != kFindEQ && came.findType != kFindRefresh;
    // A walk that saved rows in a session since ended: where those rows
    // stood in its order is gone with the session.
    const auto savedIn = m_GroupSavedInSession.find(table->tableNumber);
    const bool savedInLostSession = savedIn != m_GroupSavedInSession.end() && savedIn->second != m_SessionsLost;
    if (startsGroup) m_GroupSavedInSession.erase(table->tableNumber);
    if (!startsGroup && FoundInLostSession(*table) && ((walked && !groupStep) || savedInLostSession)) {
        CloseResultSet(false);
        setError(kWalkGone, 3, kRecordNotFound);
        return false;
    }
    // Nor where the place the record was walked at is not known now: it
    // was found in a transaction that rolled back (the abort put back
    // another record's buffer), or it is a row this program saved whose
    // save rolled back, or, in a group held whole, that another program
    // changed since.
    const uint64_t foundIn = table->foundInTransaction;
    const bool foundInRolledBack = foundIn != 0 && foundIn == m_TransactionRolledBack;
    if (!startsGroup && walked && (foundInRolledBack || (!groupStep && moved))) {
        const bool rolledBack = foundInRolledBack || (place->second.beforeTransaction.Held() &&
                                                      place->second.transaction == m_TransactionRolledBack);
        const auto deleted = m_DeletedRows.find(table->tableNumber);
        bool changedSince = false;
        if (!rolledBack && moved && group->cursor.empty() &&
            (deleted == m_DeletedRows.end() || !SameVersion(deleted->second, record))) {
            changedSince = true;
            for (int32_t r = 0; changedSince; ++r) {
                const RowVersion version = versionAt(r, false);
                if (!version.Held()) break;
                changedSince = !SameVersion(version, record);
            }
        }
        if (rolledBack || changedSince) {
            CloseResultSet(false);
            setError(rolledBack ? kWalkRolledBack : kRowNotInGroup, 3, kRecordNotFound);
            return false;
        }
    }
    // Its rows let go by the end of the transaction they were locked in,
    // the walk's order of equal keys is not known again either.
    const bool foundInEndedTransaction =
        foundIn != 0 && (m_TransactionDepth == 0 || foundIn != m_TransactionsBegun);
    if (!startsGroup && walked && !groupStep && foundInEndedTransaction) {
        CloseResultSet(false);
        setError(kWalkLetGo, 3, kRecordNotFound);
        return false;
    }
    if (startsGroup && (found >= 0 || moved)) {
        if (moved)
            group->saved = passed();
        else
            group->first = found;
        *next = backward ? -1 : (moved ? 0 : 1);
    } else if (found >= 0) {
        *next = backward ? found - 1 : found + 1;
    } else {
        const RowVersion head = moved ? versionAt(0, false) : RowVersion();
        if (!moved || !place->second.found.Held() || (head.Held() && place->second.found.File() != head.File())) {
            CloseResultSet(false);
            setError(kRowNotInGroup, 3, kRecordNotFound);
            return false;
        }
        const auto was = PlaceOf(place->second.found.Place());
        group->saved = passed();
        int32_t r = backward ? KeyGroupSize(*group, rows) - 1 : 0;
        for (RowVersion version; (version = versionAt(r, backward)).Held(); r += backward ? -1 : 1)
            if (backward ? PlaceOf(version.Place()) < was : PlaceOf(version.Place()) > was) break;
        *next = r;
    }
    return true;
}

namespace {

// The result columns of the index's segments, in their order (a find's
// list always holds them). Found by the exact name, as PQfnumber finds a
// quoted one, without building that text: a find notes its key's rows
// with them (NoteKeyNamedOneRow).
std::vector<int> KeyColumnsIn(const CTableDefinition& table, const CDFIndex& index, const PGresult* result) {
    std::vector<int> columns;
    columns.reserve(index.serverSegments.size());
    const int count = PQnfields(result);
    for (const auto& segment : index.serverSegments) {
        const CColumnDefinition* column = table.GetColumn(segment->segmentField);
        const char* name = column ? column->name : "";
        int at = 0;
        while (at < count && std::strcmp(PQfname(result, at), name) != 0) ++at;
        if (at == count) throw CDBMSException(3, 49, nullptr);
        columns.push_back(at);
    }
    return columns;
}

// Rows a and b of the result hold the same values in the columns.
bool SameKeys(const PGresult* result, const std::vector<int>& columns, int a, int b) {
    for (const int c : columns) {
        const int length = PQgetlength(result, a, c);
        if (PQgetisnull(result, a, c) != PQgetisnull(result, b, c) || length != PQgetlength(result, b, c) ||
            std::memcmp(PQgetvalue(result, a, c), PQgetvalue(result, b, c), static_cast<size_t>(length)) != 0)
            return false;
    }
    return true;
}

}  // namespace

// The record is the current row of the walk it came from (a block of the
// index's order that ends with whole groups of equal keys): the row beside
// it there answers, in the walk's own order of equal keys; at either end of
// the block the find goes on by key. 1 found, 0 past the block's end, -1
// the record is not the walk's row, -2 refused (the error recorded).
int32_t CPgSqlApi::StepInWalk(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                              bool lock) {
    std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock();
    if (!walk || !walk->m_Result || walk->m_Row < 0 || static_cast<uint32_t>(walk->m_Row) >= walk->m_Rows) return -1;
    const CCursorKey& key = walk->Key();
    const int32_t kind = key.kind;
    const bool blocks = kind == kCursorFindLT || kind == kCursorFindLE || kind == kCursorFindGE ||
                        kind == kCursorFindGT || kind == kCursorFindFirst || kind == kCursorFindLast;
    // Older servers end a block at its row limit, inside a group. A walk
    // read without locks, or with locks its transaction's commit let go,
    // goes on in a locking find (a transaction begun since): the row it
    // answers is locked then. One whose rows are locked goes on in a
    // locking find only.
    const bool locked = key.forUpdate && !walk->m_LocksLetGo;
    if (!blocks || GetServerVersionNumber() < kWholeGroupServerVersion || key.tableNumber != table->tableNumber ||
        static_cast<int32_t>(key.index) != index->indexNum || (locked && !lock))
        return -1;
    const char* own = key.Constraint();
    if ((own && *own) != (constraint && *constraint) || (own && *own && std::strcmp(own, constraint) != 0)) return -1;
    // Rows read in a transaction since rolled back are not gone on in.
    if (table->foundInTransaction != 0 && table->foundInTransaction == m_TransactionRolledBack) return -1;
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
    const bool onward = (findType == kFindLT) == descending;
    const int32_t next = walk->m_Row + (onward ? 1 : -1);
    m_SavedPlaces.erase(table->tableNumber);
    const bool inBlock = next >= 0 && static_cast<uint32_t>(next) < walk->m_Rows;
    // Rows locked by a transaction that committed, and rows read unlocked
    // before a commit (a batch's step between its transactions, or in the
    // next), are the server's only while it shows so: the next line of the record's group locked (outside any
    // transaction, shown) at the version read. Else the group's rest is
    // read again from the walk's place, and past it the find goes on by
    // key, read anew (a line another program inserted, changed or deleted
    // ahead since). A walk with no commit between its steps reads on in its
    // block; a locking find locks the line it hands.
    const bool stale = walk->m_LocksLetGo != 0 || walk->m_CommittedSince != 0;
    if (onward && (stale || (lock && !locked))) {
        const std::vector<int> columns = KeyColumnsIn(*table, *index, walk->m_Result);
        const bool inGroup = inBlock && SameKeys(walk->m_Result, columns, walk->m_Row, next);
        // Outside any transaction a row read unlocked that the server shows
        // at its version is as good as one read now (the rows of a block
        // read locked are read again whole).
        const bool holds = inBlock && (inGroup || !stale) &&
                           (lock ? TryLockGroupRow(table, VersionAt(*walk, next))
                                 : !walk->m_LocksLetGo && GroupRowStands(table, VersionAt(*walk, next)));
        if (!holds && !inGroup && !stale) return 0;
        std::vector<RowVersion> handed;
        if (!holds) {
            int32_t start = walk->m_Row;
            while (start > 0 && SameKeys(walk->m_Result, columns, start - 1, walk->m_Row)) --start;
            for (int32_t r = start; r <= walk->m_Row; ++r) handed.push_back(VersionAt(*walk, r));
            handed.push_back(table->rowVersion);
        }
        // Rows read outside any transaction, stale by a commit since: where
        // a handed line another program changed cannot be told from one
        // changed ahead, the walk goes on as it did in its block (outside
        // a transaction the line as read, which its reread refuses if
        // changed), past the group's end by key, unless that would pass
        // over a line unsaid (RefuseUnplacedLines).
        const std::vector<RowVersion> gone = !holds && !lock && !walk->m_LocksLetGo ? HandedLinesGone(table, handed)
                                                                                    : std::vector<RowVersion>();
        const bool unclear = !gone.empty();
        if (unclear) {
            std::vector<RowVersion> ahead;
            for (int32_t r = next; inGroup && static_cast<uint32_t>(r) < walk->m_Rows &&
                                   SameKeys(walk->m_Result, columns, walk->m_Row, r);
                 ++r)
                ahead.push_back(VersionAt(*walk, r));
            if (RefuseUnplacedLines(table, index, constraint, handed, gone, ahead)) {
                if (m_ptrCurrentRS == walk.get()) m_ptrCurrentRS = nullptr;
                walk->Reset(false);
                return -2;
            }
            if (!inGroup) return 0;
        }
        if (!holds && !unclear) {
            const int32_t step = StepInGroupRest(table, index, findType, constraint, lock, handed);
            // Its rows are not read on, also by a find from the key: an
            // abort gives the record back on its place (m_WalkPlaces). Past
            // the group's end they stay, to give the record's row back to an
            // abort (stale, a find from the key does not read on in them).
            if (step == 0) return 0;
            if (m_ptrCurrentRS == walk.get()) m_ptrCurrentRS = nullptr;
            walk->Reset(false);
            return step < 0 ? -2 : step;
        }
    } else if (inBlock && lock && !locked) {
        LockGroupRow(table, VersionAt(*walk, next));
    }
    if (!inBlock) return 0;
    walk->m_RowList = &table->rowBuffer;
    walk->m_Row = next;
    walk->LoadRow(table);
    SetCurrentResultSet(walk.get());
    NoteKeyNamedOneRow(table, *walk, constraint);
    // Recorded as a step of its own: the walk's next find comes here
    // again rather than read on in the block's direction.
    CopyFindParameters(table, index->indexNum, key.parameterCount, static_cast<int32_t>(key.rowLimit), kCursorKeyGroup,
                       findType, constraint, lock);
    return 1;
}


bool CPgSqlApi::EndBlockAtGroup(CTableDefinition* table, CDFIndex* index, CPgCursor* block) {
    if (!block || !block->m_Result) return false;
    const int32_t rows = static_cast<int32_t>(block->m_Rows);
    if (rows <= std::max(static_cast<int32_t>(block->Key().rowLimit), kSharedKeyBlock)) return false;
    const std::vector<int> columns = KeyColumnsIn(*table, *index, block->m_Result);
    const auto same = [&](int a, int b) { return SameKeys(block->m_Result, columns, a, b); };
    int32_t start = rows - 1;
    while (start > 0 && same(start - 1, rows - 1)) --start;
    if (start == 0) return true;
    // The group of the last row comes whole in the next block.
    block->m_Rows = static_cast<uint32_t>(start);
    return false;
}

void CPgSqlApi::NoteKeyNamedOneRow(CTableDefinition* table, const CPgCursor& rows, const char* constraint) {
    table->keyNamedOneRow = false;
    // Rows without a version: a table whose changes key on the key alone.
    if (!table->rowVersion.Held() || table->options.primaryIndex < 0) return;
    CDFIndex* primary = table->GetDataFlexIndex(table->options.primaryIndex);
    const CCursorKey& key = rows.Key();
    // Rows a filter left out may share the key, and another index's order
    // does not show the rows holding it.
    if (!primary || (constraint && *constraint) || table->staticMode ||
        !rows.m_Result || rows.m_Row < 0 || static_cast<uint32_t>(rows.m_Row) >= rows.m_Rows ||
        key.tableNumber != table->tableNumber || static_cast<int32_t>(key.index) != primary->indexNum ||
        HoldsNotNullUniqueKey(*table, *primary))
        return;
    switch (key.kind) {
    case kCursorFindEQ:
    case kCursorFindRefresh:
    case kCursorKeyGroup:
        // An EQ reads a second row where one shares the key; a group's
        // rows come whole.
        table->keyNamedOneRow = rows.m_Rows == 1;
        return;
    case kCursorFindLT:
    case kCursorFindLE:
    case kCursorFindGE:
    case kCursorFindGT:
    case kCursorFindFirst:
    case kCursorFindLast: {
        // A block holds whole groups of equal keys: the rows beside the
        // record's show whether others hold its key, where equal values
        // have one text.
        if (!CutsBlocksAtGroups(*table, *primary, kFindGT)) return;
        std::vector<int> columns;
        try {
            columns = KeyColumnsIn(*table, *primary, rows.m_Result);
        } catch (const CDBMSException&) {
            return;
        }
        const int row = rows.m_Row;
        table->keyNamedOneRow = (row == 0 || !SameKeys(rows.m_Result, columns, row - 1, row)) &&
                                (row + 1 >= static_cast<int>(rows.m_Rows) ||
                                 !SameKeys(rows.m_Result, columns, row, row + 1));
        return;
    }
    default: return;
    }
}

bool CPgSqlApi::StartGroupInBlocks(CTableDefinition* table, CDFIndex* index, CPgCursor* block, int32_t findType,
                                   const char* constraint, bool lock) {
    const bool backward = findType == kFindLT || findType == kFindLE || findType == kFindLast;
    try {
        // The group's key is the block's first row's, taken from the block
        // itself: the record's row buffer, key and version stay as they
        // are until a row of the group answers (a failure on the way
        // leaves them the record's). The block's rows go.
        const std::vector<int> columns = KeyColumnsIn(*table, *index, block->m_Result);
        for (size_t s = 0; s < columns.size(); ++s) {
            CIndexSegment& segment = *index->serverSegments[s];
            if (PQgetisnull(block->m_Result, 0, columns[s]))
                segment.SetNullKey();
            else
                segment.SetKey(PQgetvalue(block->m_Result, 0, columns[s]),
                               static_cast<uint32_t>(PQgetlength(block->m_Result, 0, columns[s])));
        }
        if (m_ptrCurrentRS == block) m_ptrCurrentRS = nullptr;
        block->Reset(false);
        ForgetKeyGroup(table->tableNumber);
        m_SavedPlaces.erase(table->tableNumber);
        KeyGroup& group = m_KeyGroups[table->tableNumber];
        if (!ReadGroupRows(table, index, constraint, &group, true)) {
            ForgetKeyGroup(table->tableNumber);
            return false;
        }
        const std::shared_ptr<CPgCursor> rows = group.rows.lock();
        const int32_t at = rows && backward ? KeyGroupSize(group, *rows) - 1 : 0;
        if (!rows || !HoldGroupRow(group, *rows, at, backward)) {
            ForgetKeyGroup(table->tableNumber);
            setError(kGroupGone, 3, kRecordNotFound);
            return false;
        }
        if (lock) LockGroupRow(table, VersionAt(*rows, at - group.base));
        rows->m_RowList = &table->rowBuffer;
        rows->m_Row = at - group.base;
        rows->LoadRow(table);
        SetCurrentResultSet(rows.get());
        LinkTableToCursor(table, rows.get());
        CopyFindParameters(table, index->indexNum, index->ServerSegmentCount(), 1, backward ? kFindKindLT : kFindKindGT,
                           findType, constraint, lock);
        table->foundInGroupStep = true;
        group.at = at;
        group.version = table->rowVersion;
        return true;
    } catch (...) {
        ForgetKeyGroup(table->tableNumber);
        throw;
    }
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
    // A group an abort gave back without its rows: each step from the
    // record refuses, until another find, or the group is read again.
    std::vector<RowVersion> passAgain;
    if (const auto given = m_KeyGroups.find(table->tableNumber);
        given != m_KeyGroups.end() && (given->second.lost || given->second.readAgain)) {
        if (SameVersion(given->second.version, table->rowVersion)) {
            if (given->second.lost) {
                setError(kGroupNotGivenBack, 3, kRecordNotFound);
                return KeyGroupStep::kRefused;
            }
            passAgain = given->second.saved;
        }
        ForgetKeyGroup(table->tableNumber);
    }
    try {
        switch (StepInWalk(table, index, findType, constraint, lock)) {
        case 1: return KeyGroupStep::kFound;
        case 0: return KeyGroupStep::kPast;
        case -2: return KeyGroupStep::kRefused;
        default: break;
        }
        int32_t next = -1;
        KeyGroup* group = HeldKeyGroup(table, index);
        // The record's walk was read again from its place, and an abort
        // took what was read since: it goes on from that place.
        if (!group && WalkPlaceHolds(*table)) {
            const std::vector<RowVersion> place = m_WalkPlaces[table->tableNumber];
            const int32_t step = StepInGroupRest(table, index, findType, constraint, lock, place);
            return step > 0 ? KeyGroupStep::kFound : step == 0 ? KeyGroupStep::kPast : KeyGroupStep::kRefused;
        }
        if (group) {
            next = backward ? group->at - 1 : group->at + 1;
        } else {
            if (!table->rowVersion.Held() && !m_SavedPlaces.count(table->tableNumber)) return KeyGroupStep::kNone;
            // Kept from the start: a failure on the way forgets it (and
            // its server cursor) as any other.
            group = &m_KeyGroups[table->tableNumber];
            if (!ReadKeyGroup(table, index, findType, constraint, group, &next)) {
                ForgetKeyGroup(table->tableNumber);
                return KeyGroupStep::kRefused;
            }
            group->saved.insert(group->saved.end(), passAgain.begin(), passAgain.end());
        }
        m_SavedPlaces.erase(table->tableNumber);
        std::shared_ptr<CPgCursor> rows = group->rows.lock();
        // The held row of a place in the group's order, its block fetched
        // when it is not held; -1 past either end of the group.
        const auto hold = [&](int32_t at) {
            const int32_t place = group->first < 0 ? at : at == 0 ? group->first : at <= group->first ? at - 1 : at;
            if (!rows || !HoldGroupRow(*group, *rows, place, backward)) return -1;
            return place - group->base;
        };
        // The row this program saved was answered where it was found.
        int32_t row = hold(next);
        const bool anySaved = std::any_of(group->saved.begin(), group->saved.end(),
                                          [](const RowVersion& saved) { return saved.Held(); });
        const auto passed = [&](int32_t at) {
            if (!anySaved) return false;  // the common walk: no row's version to read
            const RowVersion version = VersionAt(*rows, at);
            return std::any_of(group->saved.begin(), group->saved.end(),
                               [&](const RowVersion& saved) { return saved.Held() && SameVersion(version, saved); });
        };
        while (row >= 0 && passed(row)) {
            next += backward ? -1 : 1;
            row = hold(next);
        }
        // Rows read in a transaction that ended, or outside any before a
        // commit, are the server's only while it shows so (the next line locked, outside
        // any transaction shown, at the version read); rows the server
        // shows changed, and a group's end, are read again from the walk's
        // place (StepInGroupRest). So are the rows of a group larger than a
        // block: its server cursor holds them as they were when declared.
        const bool stale = KeyGroupStale(*group) ||
                           (!group->readInTransaction && group->committedAtRead != m_TransactionsCommitted);
        const bool holds = row >= 0 && (lock ? TryLockGroupRow(table, VersionAt(*rows, row))
                                             : !stale || GroupRowStands(table, VersionAt(*rows, row)));
        bool unclear = false;
        if (rows && (stale ? !holds : row >= 0 && !holds)) {
            std::vector<RowVersion> handed = group->handedBefore;
            // The lines before the record's place in the group's order (a
            // server cursor's fetched again, a block at a time, in the
            // direction its blocks are fetched).
            const int32_t places =
                group->cursor.empty() ? static_cast<int32_t>(rows->m_Rows) : backward ? KeyGroupSize(*group, *rows) : next;
            for (int32_t i = 0; i < places; ++i)
                if (const int32_t at = backward ? places - 1 - i : i, r = (backward ? at > next : at < next) ? hold(at) : -1;
                    r >= 0)
                    handed.push_back(VersionAt(*rows, r));
            for (const RowVersion& saved : group->saved)
                if (saved.Held()) handed.push_back(saved);
            handed.push_back(table->rowVersion);
            // As in StepInWalk, for a group read outside any transaction.
            const std::vector<RowVersion> gone = !lock && !group->readInTransaction
                                                     ? HandedLinesGone(table, handed)
                                                     : std::vector<RowVersion>();
            unclear = !gone.empty();
            if (unclear) {
                std::vector<RowVersion> ahead;
                for (int32_t at = next, r; (r = hold(at)) >= 0; at += backward ? -1 : 1)
                    ahead.push_back(VersionAt(*rows, r));
                if (RefuseUnplacedLines(table, index, constraint, handed, gone, ahead)) {
                    ForgetKeyGroup(table->tableNumber);
                    return KeyGroupStep::kRefused;
                }
                row = hold(next);
            } else {
                const int32_t step = StepInGroupRest(table, index, findType, constraint, lock, handed);
                return step > 0 ? KeyGroupStep::kFound : step == 0 ? KeyGroupStep::kPast : KeyGroupStep::kRefused;
            }
        }
        if (row < 0) {
            // A group read before the transaction stays until the record
            // leaves it: an abort gives the record back on it, and read
            // again the group would order by places that the lines saved
            // since have left (a line met twice). The next step from a
            // record of another key forgets it (HeldKeyGroup).
            if (m_TransactionDepth == 0 || group->transaction != 0) ForgetKeyGroup(table->tableNumber);
            return KeyGroupStep::kPast;
        }
        if (!holds && !unclear) throw CDBMSException(3, kRecordNotFound, kRowChangedSinceRead);
        rows->m_RowList = &table->rowBuffer;
        rows->m_Row = row;
        rows->LoadRow(table);
        SetCurrentResultSet(rows.get());
        LinkTableToCursor(table, rows.get());
        NoteKeyNamedOneRow(table, *rows, constraint);
        CopyFindParameters(table, index->indexNum, index->ServerSegmentCount(), 1,
                           backward ? kFindKindLT : kFindKindGT, findType, constraint, lock);
        table->foundInGroupStep = true;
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

void CPgSqlApi::LeaveKeyGroup(CTableDefinition* table) {
    if (!table) return;
    ForgetKeyGroup(table->tableNumber);
    m_SavedPlaces.erase(table->tableNumber);
    m_GroupSavedInSession.erase(table->tableNumber);
    m_WalkPlaces.erase(table->tableNumber);
    m_WalkLinesLost.erase(table->tableNumber);
}

void CPgSqlApi::FollowSavedRow(CTableDefinition* table, const RowVersion& before) {
    if (!table || !before.Held()) return;
    // A NOT NULL unique key orders every index of the table: no group.
    const CDFIndex* primary = table->options.primaryIndex >= 0 ? table->GetDataFlexIndex(table->options.primaryIndex)
                                                                : nullptr;
    if (primary && HoldsNotNullUniqueKey(*table, *primary)) return;
    auto it = m_KeyGroups.find(table->tableNumber);
    if (it != m_KeyGroups.end()) it->second.rowsSaved = true;
    if (it != m_KeyGroups.end() && SameVersion(it->second.version, before)) {
        // Rows saved after the group was read are not among its rows. Its
        // rows gone (a rollback of the transaction it was read in, or the
        // session's end), the group read again places the record where it
        // was found; rows saved in a session since ended are not known
        // there.
        it->second.version = table->rowVersion;
    }
    m_GroupSavedInSession.try_emplace(table->tableNumber, m_SessionsLost);
    // A walk's saves, to follow its lines handed out to their places now
    // (StepInGroupRest); a long walk keeps its latest.
    auto& saves = m_WalkSaves[table->tableNumber];
    if (saves.size() >= kSharedKeyBlock * 100) saves.clear();
    saves.insert_or_assign(SaveKey(before), table->rowVersion);
    if (m_TransactionDepth > 0) {
        auto& written = m_WalkVersionsInTransaction[table->tableNumber];
        if (written.size() >= kSharedKeyBlock * 100) written.clear();
        written.insert(SaveKey(table->rowVersion));
    }
    auto place = m_SavedPlaces.find(table->tableNumber);
    if (place == m_SavedPlaces.end() || !SameVersion(place->second.current, before))
        place = m_SavedPlaces.insert_or_assign(table->tableNumber, SavedPlace{before, {}, {}, 0}).first;
    SavedPlace& saved = place->second;
    saved.current = table->rowVersion;
    // Where a rollback may leave the row: as it was before this
    // transaction's first save of it. A save outside any transaction is
    // the row's for good.
    if (m_TransactionDepth == 0) {
        saved.beforeTransaction.Forget();
    } else if (saved.transaction != m_TransactionsBegun || !saved.beforeTransaction.Held()) {
        saved.beforeTransaction = before;
        saved.transaction = m_TransactionsBegun;
    }
}
