// The reread of a record whose identity's key does not name its row (NULL
// in a unique index over nullable columns, a key other rows may share):
// the row read again by the version its find or save brought. A find by
// the key could land on another row holding the same key, or NULL, and the
// save after the reread would then change that row.
#include <cstring>
#include <memory>
#include <string>

#include "model/df_index.h"
#include "model/field_value_buffer.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "pg/cursor_key.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/row_version_sql.h"
#include "runtime/errors.h"

namespace {

constexpr int32_t kRecordNotFound = 33;
constexpr const char* kRowGoneSinceFound =
    "The record's row was changed or deleted by another user since it was found, so the record cannot be read "
    "again.";

// The walk's current row is the row of that version.
bool SameRowVersion(const CPgCursor& walk, const RowVersion& version) {
    const auto is = [&](int32_t column, const std::string& text) {
        const int32_t length = PQgetlength(walk.m_Result, walk.m_Row, column);
        return static_cast<size_t>(length) == text.size() &&
               std::memcmp(PQgetvalue(walk.m_Result, walk.m_Row, column), text.data(), text.size()) == 0;
    };
    const int32_t at = walk.m_RowVersionColumn;
    return version.Held() && at + 2 < walk.m_Columns && is(at, version.Place()) && is(at + 1, version.Writer()) &&
           is(at + 2, version.File());
}

}  // namespace

CDBMS::VersionReread CPgSqlApi::RereadByVersion(CTableDefinition* table, int32_t rowCount, int32_t findType) {
    ClearErrorRecord();
    CDFIndex* primary = table && table->options.primaryIndex >= 0
                            ? table->GetDataFlexIndex(table->options.primaryIndex)
                            : nullptr;
    if (!primary) return VersionReread::kByKey;
    const RowMatch match = RowMatchOf(*table, *primary);
    if (!MatchesVersion(match)) return VersionReread::kByKey;
    // The walk the record came from, and where it stood.
    const std::shared_ptr<CPgCursor> walk = table->currentResultSet.lock();
    const FindParameters walkFind = table->lastFind.findType == kFindRefresh ? table->findBeforeRefresh : table->lastFind;
    try {
        const int32_t number = static_cast<int32_t>(table->tableNumber);
        // Another choice of columns lays the row buffer out anew, as for a
        // find: the table's cursors fetched the old columns.
        if (table->selectionChanged) {
            LayOutRowBuffer(*table, rowCount);
            m_CursorPool.ResetFileCursors(number, true);
            table->selectionChanged = 0;
        }
        LayOutRowBuffer(*table, rowCount);
        const bool lock = IsLockingFind(table);
        // The list a find selects, and the version after it: the row
        // loads as a find's does, and its version is taken again.
        const std::string list = table->GetSelectList(nullptr);
        AppendSelectHead(*table, list.c_str(), true);
        m_SqlBuffer.AppendText(" where ");
        AppendRowVersionCondition(m_SqlBuffer, 1);
        if (lock) m_SqlBuffer.AppendText(" for update");
        const std::string text = m_SqlBuffer.Text();
        CFieldValueList parameters;
        AppendRowVersionParameters(parameters, table->rowVersion);
        // Bound as a key's values are (all of them, typed by the server).
        if (!ExecuteSQL(text.c_str(), kCursorRowByVersion, true, nullptr, &parameters, number, primary->indexNum))
            return VersionReread::kFailed;
        CPgCursor* cursor = m_ptrCurrentRS;
        cursor->m_RowList = &table->rowBuffer;
        cursor->Rewind();
        if (cursor->FetchNext(table, false)) {
            // The same row as the walk's current one: the walk goes on from
            // it, as if nothing had been read in between.
            if (walk && walk.get() != cursor && walk->m_Result && walk->m_Row >= 0 &&
                static_cast<uint32_t>(walk->m_Row) < walk->m_Rows && walk->m_RowVersionColumn >= 0 &&
                SameRowVersion(*walk, table->rowVersion)) {
                LinkTableToCursor(table, walk.get());
                table->lastFind = walkFind;
                return VersionReread::kFound;
            }
            LinkTableToCursor(table, cursor);
            // The walk's rows gone (its session ended, say), the record
            // still stands where the walk left it: a step's record read
            // again is not made an EQ's, the first of the rows sharing its
            // key, from which a walk would start over.
            const int32_t recorded = walkFind.findType == kFindEQ ? findType : kFindRefresh;
            CopyFindParameters(table, primary->indexNum, primary->ServerSegmentCount(), 1, kFindKindEQ, recorded,
                               nullptr, lock);
            return VersionReread::kFound;
        }
        CloseResultSet(false);
        // Updated (the row moved to a new version), deleted, written by a
        // transaction that rolled back, or the table rewritten. A table
        // without any index that holds one row (a counter table programs
        // take numbers from), or a system file that holds one row: that
        // row is the record's, whatever another program wrote into it.
        // Read and locked as found now.
        if (table->ServerIndexCount() == 0 || table->options.systemFile) {
            AppendSelectHead(*table, list.c_str(), true);
            m_SqlBuffer.AppendText(lock ? " limit 2 for update" : " limit 2");
            const std::string only = m_SqlBuffer.Text();
            if (!ExecuteSQL(only.c_str(), kCursorRowByVersion, true, nullptr, nullptr, number, primary->indexNum))
                return VersionReread::kFailed;
            CPgCursor* rows = m_ptrCurrentRS;
            rows->m_RowList = &table->rowBuffer;
            rows->Rewind();
            if (rows->m_Rows == 1 && rows->FetchNext(table, false)) {
                LinkTableToCursor(table, rows);
                CopyFindParameters(table, primary->indexNum, primary->ServerSegmentCount(), 1, kFindKindEQ, findType,
                                   nullptr, lock);
                return VersionReread::kFound;
            }
            CloseResultSet(false);
        }
        // A key that named the record's row alone when it was found names
        // it still, as on a keyed table: read by the key, refused where
        // several rows hold it now. A key other rows shared then names no
        // row: another program may have deleted the record's and left one
        // other holding it.
        if (match == RowMatch::kGuardOrVersion) return VersionReread::kByKey;
        setError(kRowGoneSinceFound, 3, kRecordNotFound);
        return VersionReread::kGone;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    return VersionReread::kFailed;
}
