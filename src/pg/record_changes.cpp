// One record changes: insert, update of the changed columns and delete,
// both by the key of the table's primary index as the record was found,
// each returning the key columns of every index in the same round trip (the
// record's saved key row); one column of the found record read again; the
// record-number sequence's current value.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/cursor_pool.h"
#include "pg/held_columns.h"
#include "runtime/lost_answers.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/row_version_sql.h"
#include "pg/text_parameters.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kReturningServerVersion = 8020000;
constexpr int32_t kRecordNotFound = 33;
constexpr const char* kChangedByOthers =
    "The record was not found by its key: another user deleted it or changed its key.";
constexpr const char* kKeyNotUnique =
    "The record's key is not unique: more than one row has it, so the change was refused.";
constexpr const char* kRowChangedSinceFound =
    "The record's row was changed or deleted by another user since it was found, so the change was refused.";

CDFIndex* PrimaryIndex(const CTableDefinition& table) {
    if (table.options.primaryIndex < 0) return nullptr;
    return table.GetDataFlexIndex(table.options.primaryIndex);
}

bool UniqueServerIndex(const CTableDefinition& table, const CDFIndex& index) {
    return index.nativeIndex >= 0 && index.nativeIndex < table.ServerIndexCount() &&
           table.serverIndexes[static_cast<size_t>(index.nativeIndex)]->unique;
}

// The key columns of every index, and the base columns of inverse keys, in
// column order: what a save returns of the row it wrote, so that the record
// keys on what the row holds.
std::vector<int32_t> KeyColumnsOfEveryIndex(const CTableDefinition& table) {
    std::vector<int32_t> columns;
    // Once per save: room for every column up front instead of regrowing.
    columns.reserve(table.columns.size());
    for (const auto& index : table.dfIndexes) {
        if (!index) continue;
        for (const auto& segment : index->serverSegments) {
            if (!segment || segment->segmentField < 0 || segment->segmentField >= table.ColumnCount()) continue;
            columns.push_back(segment->segmentField);
            const int32_t base = table.GetColumn(segment->segmentField)->baseColumn;
            if (base >= 0 && base < table.ColumnCount()) columns.push_back(base);
        }
    }
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

// The column an entry of a change writes; -1 where the table has none of
// its name.
int32_t WrittenColumn(const CTableDefinition& table, const CFieldValueBuffer& entry) {
    const int32_t at = entry.columnPosition;
    if (at >= 0 && at < table.ColumnCount() && std::strcmp(table.GetColumnName(at), entry.columnName) == 0) return at;
    for (int32_t c = 0; c < table.ColumnCount(); ++c)
        if (std::strcmp(table.GetColumnName(c), entry.columnName) == 0) return c;
    return -1;
}

// The columns a change writes whose values the runtime may have cut or
// rounded to the field the definition gives them (all but texts, binaries
// and types kept as text, which no field bounds) and `returned` does not
// hold: the statement returns them too, so that its row description holds
// their types to the definition's (CPgCursor::m_ColumnsHeldTo).
std::vector<int32_t> WrittenBoundedColumns(const CTableDefinition& table, const CFieldValueList& values,
                                           const std::vector<int32_t>& returned) {
    std::vector<int32_t> columns;
    for (const CFieldValueBuffer& entry : values.entries) {
        // A column set to its default takes no put.
        if (entry.parameterIndex < 0 || entry.parameterMode == kParamServerDefault) continue;
        const int32_t c = WrittenColumn(table, entry);
        const CColumnDefinition* column = c >= 0 ? table.GetColumn(c) : nullptr;
        if (!column || column->typeOid == kPgText || column->typeOid == kPgBytea || column->typeOid == kPgCitext ||
            column->typeOid == kPgServerText || column->length == kUnboundedTextLength)
            continue;
        if (std::find(returned.begin(), returned.end(), c) == returned.end()) columns.push_back(c);
    }
    return columns;
}

// While a change of a record runs, the statements it prepares hold the
// columns they return to the table's definition.
class ChangeHeldTo {
public:
    ChangeHeldTo(const CTableDefinition*& held, const CTableDefinition* table) : held_(held) { held_ = table; }
    ~ChangeHeldTo() { held_ = nullptr; }
    ChangeHeldTo(const ChangeHeldTo&) = delete;
    ChangeHeldTo& operator=(const ChangeHeldTo&) = delete;

private:
    const CTableDefinition*& held_;
};

// The returned columns, and after them the row's version where `version`.
void AppendReturning(CBuffer& buffer, const CTableDefinition& table, const std::vector<int32_t>& columns,
                     bool version = false) {
    if (columns.empty()) return;
    buffer.AppendText(" RETURNING ");
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) buffer.AppendText(", ");
        buffer.AppendQuoted(table.GetColumnName(columns[i]));
    }
    if (!version) return;
    buffer.AppendText(", ");
    buffer.AppendText(kRowVersionColumns);
}

// The primary index's keys take the record's saved key row.
void TakeSavedPrimaryKey(CTableDefinition* table) {
    const SavedKeyRow& saved = table->savedKeys;
    CDFIndex* primary = PrimaryIndex(*table);
    if (!primary || !saved.Held()) return;
    for (const auto& segment : primary->serverSegments) {
        const SavedKeyRow::Value* value = saved.Find(segment->segmentField);
        if (!value) continue;
        if (value->isNull)
            segment->SetNullKey();
        else
            segment->SetKey(value->text.data(), static_cast<uint32_t>(value->text.size()));
    }
}

// The row the statement returned becomes the record's saved key row, and
// the primary index's keys take it: the next update or delete reaches the
// row as it is now. No row returned: nothing is known of it.
void TakeReturnedRow(CPgCursor* cursor, CTableDefinition* table, const std::vector<int32_t>& columns) {
    SavedKeyRow& saved = table->savedKeys;
    if (saved.Columns() != columns) saved.SetColumns(columns);
    table->rowVersion.Forget();
    if (!cursor || !cursor->m_Result || cursor->m_Rows != 1 ||
        cursor->m_Columns < static_cast<int32_t>(columns.size())) {
        saved.Forget();
        return;
    }
    cursor->m_Row = 0;
    // The row's version as the statement left it (an insert's or an
    // update's; a deleted row has none).
    if (cursor->m_RowVersionColumn >= 0) {
        const int32_t at = cursor->m_RowVersionColumn;
        const auto text = [cursor](int32_t column) {
            int32_t length = 0;
            const char* value = cursor->GetValueWithLength(column, &length);
            return std::string(value ? value : "", static_cast<size_t>(std::max(length, 0)));
        };
        table->rowVersion.Take(text(at), text(at + 1), text(at + 2));
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        const int32_t k = static_cast<int32_t>(i);
        if (cursor->IsNull(k)) {
            saved.Take(i, nullptr, 0);
            continue;
        }
        int32_t length = 0;
        const char* value = cursor->GetValueWithLength(k, &length);
        saved.Take(i, value ? value : "", static_cast<uint32_t>(std::max(length, 0)));
    }
    saved.Hold();
    TakeSavedPrimaryKey(table);
}

// The key parameters of a record change: those of the index's own segments;
// the ones after them (the row's place among equal keys) go as NULL, unused.
CFieldValueList* FillRowKeyParameters(CTableDefinition* table, CDFIndex* index) {
    CFieldValueList* keys = table->GetIndexParameterList(index);
    table->FillIndexParameters(index);
    for (size_t i = static_cast<size_t>(index->OwnSegmentCount()); keys && i < keys->Size(); ++i)
        (*keys)[i].isNull = 1;
    return keys;
}

uint64_t AffectedRows(const CPgCursor* cursor) {
    if (!cursor || !cursor->m_Result) return 0;
    const char* text = PQcmdTuples(cursor->m_Result);
    return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

// "$k" into a placeholder field. Written by hand: an insert or update makes
// one per column, and snprintf cost more than the rest of its text.
[[gnu::always_inline]] inline void FormatPlaceholder(char (&out)[16], int32_t k) {
    out[0] = '$';
    const std::to_chars_result end = std::to_chars(out + 1, out + sizeof out - 1, k);
    *end.ptr = '\0';
}

void AppendPlaceholder(CFieldValueBuffer& entry, int32_t k) {
    FormatPlaceholder(entry.placeholder, k);
}

// Walks a cached text's parts beside the parts of the change at hand; the
// text serves when every part matched and none was left over. A miss starts
// the parts anew, so that the text built next is kept with its own parts.
class ShapeCheck {
public:
    explicit ShapeCheck(const ChangeTextCache& cache) : cache_(cache) {}
    void Part(const char* text) {
        // One pass over each name: the parts are compared on every save.
        if (same_ && (next_ >= cache_.parts.size() || std::strcmp(cache_.parts[next_].c_str(), text ? text : "") != 0))
            same_ = false;
        ++next_;
    }
    bool Same() const { return cache_.valid && same_ && next_ == cache_.parts.size(); }

private:
    const ChangeTextCache& cache_;
    size_t next_ = 0;
    bool same_ = true;
};

// The statement builder takes the cached text, as it would have built it,
// for the trace and the error reports that show it.
void TakeCachedText(CBuffer& buffer, const ChangeTextCache& cache) {
    buffer.Reset();
    buffer.AppendText(cache.text.c_str());
}

}  // namespace

// ---- insert ----

bool CPgSqlApi::InsertRecord(CTableDefinition* table, CFieldValueList* values) {
    ClearErrorRecord();
    if (!table || !values) return false;
    // A new record has no row until the insert returns it, and no find
    // told whether its key names it alone.
    table->savedKeys.Forget();
    table->keyNamedOneRow = false;
    // The insert's shape: the table, the bound columns in order and the
    // columns returned. Parameters are numbered in the same order. An entry
    // that asks for the column's default takes no part: its column gets the
    // default because the insert leaves it out.
    ChangeTextCache& cache = table->insertText;
    ShapeCheck shape(cache);
    shape.Part(table->qualifiedName);
    const char* overriding = table->insertOverridesIdentity ? " overriding system value" : "";
    shape.Part(overriding);
    int32_t k = 0;
    for (CFieldValueBuffer& entry : values->entries) {
        if (entry.parameterMode == kParamServerDefault) entry.parameterIndex = -1;
        if (entry.parameterIndex < 0) continue;
        ++k;
        shape.Part(entry.columnName);
        entry.parameterIndex = k - 1;
        AppendPlaceholder(entry, k);
    }
    values->count = static_cast<uint32_t>(k);
    if (k == 0) return true;
    try {
        std::vector<int32_t> returned;
        if (GetServerVersionNumber() >= kReturningServerVersion) returned = KeyColumnsOfEveryIndex(*table);
        const bool version = !returned.empty() && KeysRowsByVersion(*table);
        std::vector<int32_t> listed = returned;
        if (GetServerVersionNumber() >= kReturningServerVersion) {
            const std::vector<int32_t> written = WrittenBoundedColumns(*table, *values, returned);
            listed.insert(listed.end(), written.begin(), written.end());
        }
        shape.Part("");
        for (int32_t column : listed) shape.Part(table->GetColumnName(column));
        shape.Part(version ? "version" : "");
        if (!returned.empty()) CloseResultSet(false);

        if (shape.Same()) {
            TakeCachedText(m_SqlBuffer, cache);
        } else {
            cache.valid = false;
            cache.parts.clear();
            cache.parts.emplace_back(table->qualifiedName);
            cache.parts.emplace_back(overriding);
            m_SqlBuffer.Reset();
            m_SqlBuffer.AppendText("insert into ");
            m_SqlBuffer.AppendText(table->qualifiedName);
            m_SqlBuffer.AppendText(" (");
            std::string placeholders;
            k = 0;
            for (CFieldValueBuffer& entry : values->entries) {
                if (entry.parameterIndex < 0) continue;
                ++k;
                if (k > 1) {
                    m_SqlBuffer.AppendText(", ");
                    placeholders += ",";
                }
                m_SqlBuffer.AppendQuoted(entry.columnName);
                cache.parts.emplace_back(entry.columnName);
                placeholders += entry.placeholder;
            }
            m_SqlBuffer.AppendText(")");
            m_SqlBuffer.AppendText(overriding);
            m_SqlBuffer.AppendText(" values (");
            m_SqlBuffer.AppendText(placeholders.c_str());
            m_SqlBuffer.AppendText(")");
            cache.parts.emplace_back("");
            AppendReturning(m_SqlBuffer, *table, listed, version);
            for (int32_t column : listed) {
                const char* name = table->GetColumnName(column);
                cache.parts.emplace_back(name ? name : "");
            }
            cache.parts.emplace_back(version ? "version" : "");
            cache.text = m_SqlBuffer.Text();
            cache.valid = true;
        }
        // The statement runs from the cached text: the builder keeps its own
        // copy for the trace.
        const ChangeHeldTo held(m_ChangeHeldTo, table);
        if (!ExecuteSQL(cache.text.c_str(), kCursorInsert, false, values, nullptr,
                        static_cast<int32_t>(table->tableNumber), -1)) {
            CloseResultSet(false);
            return false;
        }
        try {
            if (table->options.retrieveRecByIndex >= 0)
                LoadKeyFromValues(table->GetDataFlexIndex(table->options.retrieveRecByIndex), values, true);
        } catch (const CDBMSException&) {
            // The row is in; a read-back index that is not there keeps no key.
        }
        TakeReturnedRow(returned.empty() ? nullptr : m_ptrCurrentRS, table, returned);
        CloseResultSet(false);
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    CloseResultSet(false);
    return false;
}

bool CPgSqlApi::LoadReturnedKeys(CTableDefinition* table) {
    // The insert's returned row set the primary index's keys already.
    return table && table->savedKeys.Held();
}

// ---- the record-number sequence and one column of the found record ----

char* CPgSqlApi::GetRecnumCurrval(CTableDefinition* table, int32_t column) {
    ClearErrorRecord();
    if (!table) return nullptr;
    try {
        const std::string sequence = ColumnSequenceName(*table, column);
        EnsureConnected();
        // The name travels as a parameter; the server reads it as a name.
        CFieldValueList parameters = TextParameters({sequence});
        if (!ExecuteSQL("SELECT currval($1::regclass)", kCursorStatement, true, &parameters, nullptr, -1, -1)) {
            CloseResultSet(false);
            return nullptr;
        }
        RewindResultSet();
        if (!FetchNextRow(nullptr)) {
            CloseResultSet(false);
            return nullptr;
        }
        int32_t length = 0;
        const char* value = m_ptrCurrentRS->GetValueWithLength(0, &length);
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (!copy) {
            CloseResultSet(false);
            setError(DBMSErrorTexts[54], 3, 54);
            return nullptr;
        }
        std::memcpy(copy, value, static_cast<size_t>(length));
        copy[length] = '\0';
        CloseResultSet(false);
        if (CDFIndex* primary = PrimaryIndex(*table)) {
            if (!primary->serverSegments.empty() && primary->serverSegments[0]->segmentField == table->sequenceColumn &&
                table->sequenceColumn >= 0)
                primary->serverSegments[0]->SetKey(copy, static_cast<uint32_t>(length));
        }
        return copy;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    CloseResultSet(false);
    return nullptr;
}

const char* CPgSqlApi::SelectWhere(CTableDefinition* table, int32_t column) {
    if (!table) return nullptr;
    try {
        const int32_t x = table->options.retrieveRecByIndex;
        CDFIndex* index = table->GetDataFlexIndex(x);
        if (!index) throw CDBMSException(3, 35, nullptr);
        CFieldValueList* keys = FillRowKeyParameters(table, index);
        const int32_t n = index->ServerSegmentCount();
        if (table->sequenceColumn == -1) {
            setError(DBMSErrorTexts[124], 4, 124);
            return nullptr;
        }
        const char* name = table->GetColumnName(column);
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("select ");
        m_SqlBuffer.AppendQuoted(name);
        m_SqlBuffer.AppendText(" from ");
        m_SqlBuffer.AppendText(table->qualifiedName);
        m_SqlBuffer.AppendText(" where ");
        BuildKeyCondition(table, index, kFindEQ, 1, 0, nullptr, kKeyUpdate);
        BuildOrderBy(table, index, kFindEQ);
        const std::string text = m_SqlBuffer.Text();
        EnsureConnected();

        const int32_t number = static_cast<int32_t>(table->tableNumber);
        CCursorKey key;
        key.kind = kCursorSelectByKey;
        key.tableNumber = table->tableNumber;
        key.index = static_cast<uint32_t>(x);
        key.rowLimit = 1;
        key.database = m_ConnectionManager.m_CurrentEntry;
        key.parameterCount = n;
        key.keyParameters = keys;
        CPgCursor* cursor = nullptr;
        bool reusable = false;
        if (SelectCursor(number, kCursorSelectByKey, x, n, 1, false, nullptr)) {
            cursor = m_ptrCurrentRS;
            cursor->BindParameters(nullptr);
            // Each column has its own text: another column's statement is
            // prepared anew (RunOnCursor compares the texts).
            reusable = cursor->Key().HasStatementName();
        } else {
            bool recycled = false;
            cursor = NewCursor(&recycled, key.database);
            if (!cursor) return nullptr;
            if (!recycled) m_CursorPool.AddHeldCursor(cursor);
        }
        m_ptrCurrentRS = cursor;
        RunOnCursor(cursor, text.c_str(), key, reusable);
        cursor->Rewind();
        if (!cursor->FetchNext(nullptr, true)) return nullptr;
        int32_t length = 0;
        const char* value = cursor->GetValueWithLength(0, &length);
        if (CDFIndex* primary = PrimaryIndex(*table)) {
            if (!primary->serverSegments.empty() && primary->serverSegments[0]->segmentField == column)
                primary->serverSegments[0]->SetKey(value, static_cast<uint32_t>(length));
        }
        return value;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    return nullptr;
}

// ---- update and delete ----

namespace {

bool KeyHoldsNull(const CDFIndex& primary) {
    for (int32_t i = 0; i < primary.OwnSegmentCount(); ++i)
        if (primary.serverSegments[static_cast<size_t>(i)]->keyNull) return true;
    return false;
}

// " and (the key has exactly one row)": for a key no unique server index
// guards, so that a change never reaches several rows.
// Rows holding NULL are not kept apart by a unique index: a key with a NULL
// segment needs the one-row guard as a key without a unique index does.
bool KeyNeedsGuard(const CTableDefinition& table, const CDFIndex& primary) {
    return !UniqueServerIndex(table, primary) || KeyHoldsNull(primary);
}


}  // namespace

// A key no unique index guards, which other rows shared when the record
// was found (or NULL, which any number of rows hold), does not name the
// record's row: another program may delete (or re-key) the record's and
// leave one other holding it. Only the row's version names it then. A key
// that named the row alone when found names it while one row holds it.
RowMatch RowMatchOf(const CTableDefinition& table, const CDFIndex& primary) {
    // The unique index the definition names may be gone since it was read
    // (another program moved the primary key, or made the index plain): a
    // change keyed on it alone would reach every row holding the key, and
    // "UPDATE 2" tells it only once done. So the guard goes with it too,
    // in the statement itself: one probe of the index on the server, no
    // round trip, nothing to undo.
    if (!KeyNeedsGuard(table, primary)) return RowMatch::kGuard;
    if (!table.rowVersion.Held() || !KeysRowsByVersion(table)) return RowMatch::kGuard;
    return KeyHoldsNull(primary) || !table.keyNamedOneRow ? RowMatch::kVersion : RowMatch::kGuardOrVersion;
}

// The change sets a column of the key (or the column it is kept from).
static bool SetsKeyColumn(const CTableDefinition& table, const CDFIndex& primary, const CFieldValueList& values) {
    for (const CFieldValueBuffer& entry : values.entries) {
        if (entry.parameterIndex < 0) continue;
        for (const auto& segment : primary.serverSegments) {
            const CColumnDefinition* column = segment ? table.GetColumn(segment->segmentField) : nullptr;
            if (!column) continue;
            const CColumnDefinition* base =
                column->baseColumn >= 0 && column->baseColumn < table.ColumnCount() ? table.GetColumn(column->baseColumn)
                                                                                    : nullptr;
            if (std::strcmp(entry.columnName, column->name) == 0 ||
                (base && std::strcmp(entry.columnName, base->name) == 0))
                return true;
        }
    }
    return false;
}

bool MatchesVersion(RowMatch match) { return match == RowMatch::kVersion || match == RowMatch::kGuardOrVersion; }

namespace {

void AppendOneRowGuard(CBuffer& buffer, const char* table, const std::string& condition) {
    buffer.AppendText("(select count(*) from (select 1 from ");
    buffer.AppendText(table);
    buffer.AppendText(" where ");
    buffer.AppendText(condition.c_str());
    buffer.AppendText(" limit 2) kvx_key_rows) = 1");
}

// What follows the key condition (`condition`, whose parameters come
// before the version's three, from $first).
void AppendRowMatch(CBuffer& buffer, RowMatch match, const char* table, const std::string& condition,
                    int32_t first) {
    switch (match) {
    case RowMatch::kKey: return;
    case RowMatch::kGuard:
        buffer.AppendText(" and ");
        AppendOneRowGuard(buffer, table, condition);
        return;
    case RowMatch::kVersion:
        buffer.AppendText(" and ");
        AppendRowVersionCondition(buffer, first);
        return;
    case RowMatch::kGuardOrVersion:
        buffer.AppendText(" and (");
        AppendOneRowGuard(buffer, table, condition);
        buffer.AppendText(" or (");
        AppendRowVersionCondition(buffer, first);
        buffer.AppendText("))");
        return;
    }
}

const char* RowMatchPart(RowMatch match) {
    switch (match) {
    case RowMatch::kKey: return "";
    case RowMatch::kGuard: return "guarded";
    case RowMatch::kVersion: return "version";
    case RowMatch::kGuardOrVersion: return "guarded or version";
    }
    return "";
}

// The key parameters, and the version's after them where the change keys
// on it: a list of the change's own (the index's list serves its finds).
CFieldValueList* RowMatchParameters(CFieldValueList* keys, RowMatch match, const RowVersion& version,
                                    CFieldValueList& own) {
    if (!MatchesVersion(match) || !keys) return keys;
    own = *keys;
    AppendRowVersionParameters(own, version);
    return &own;
}

}  // namespace

// After a change that reached no row: the error that says why.
static void ReportNoRowChanged(CPgSqlApi& api, CTableDefinition* table, CDFIndex* primary, CFieldValueList* keys,
                               RowMatch match) {
    if (MatchesVersion(match)) {
        // The row found is not there as it was found: changed (another
        // program's update or its key), deleted, or the table rewritten.
        api.ClearErrorRecord();
        api.setError(kRowChangedSinceFound, 3, kRecordNotFound);
        return;
    }
    uint64_t rows = 0;
    if (match == RowMatch::kGuard) {
        api.SqlBuffer().Reset();
        api.BuildKeyCondition(table, primary, kFindEQ, 1, 0, nullptr, CPgSqlApi::kKeyDelete);
        std::string text = std::string("select count(*) from (select 1 from ") + table->qualifiedName + " where " +
                           api.SqlBuffer().Text() + " limit 2) kvx_key_rows";
        if (api.ExecuteSQL(text.c_str(), kCursorStatement, true, nullptr, keys,
                           static_cast<int32_t>(table->tableNumber), primary->indexNum) &&
            api.GetCurrentResultSet() && api.GetCurrentResultSet()->m_Rows == 1) {
            int32_t length = 0;
            api.GetCurrentResultSet()->m_Row = 0;
            rows = std::strtoull(api.GetCurrentResultSet()->GetValueWithLength(0, &length), nullptr, 10);
        }
        api.CloseResultSet(false);
    }
    api.ClearErrorRecord();
    if (rows > 1)
        api.setError(kKeyNotUnique, 3, 0);
    else
        api.setError(kChangedByOthers, 3, kRecordNotFound);
}

// Closes a change's statement: true when it reached its row, else false
// with the error that says why.
// changed: the statement's row count, read once from its answer.
static bool EndRowChange(CPgSqlApi& api, uint64_t changed, CTableDefinition* table, CDFIndex* primary,
                         CFieldValueList* keys, RowMatch match) {
    api.CloseResultSet(false);
    if (changed != 0) return true;
    ReportNoRowChanged(api, table, primary, keys, match);
    return false;
}

bool CPgSqlApi::UpdateRecord(CTableDefinition* table, CFieldValueList* values) {
    ClearErrorRecord();
    if (!table || !values) return false;
    CPgCursor* cursor = nullptr;
    try {
        CDFIndex* primary = PrimaryIndex(*table);
        if (!primary) throw CDBMSException(3, 35, nullptr);
        CFieldValueList* keys = FillRowKeyParameters(table, primary);

        bool any = false;
        for (const CFieldValueBuffer& entry : values->entries) any = any || entry.parameterIndex >= 0;
        if (!any) return true;  // nothing changed, nothing to send
        // A new key: no find told whether it names the row alone.
        const bool rekeys = table->keyNamedOneRow && SetsKeyColumn(*table, *primary, *values);

        // The update's shape: the table, the columns set (to a value or to
        // their default) in order, and what the key condition is made of.
        const RowMatch match = RowMatchOf(*table, *primary);
        std::vector<int32_t> returned;
        if (GetServerVersionNumber() >= kReturningServerVersion) returned = KeyColumnsOfEveryIndex(*table);
        const bool version = !returned.empty() && KeysRowsByVersion(*table);
        std::vector<int32_t> listed = returned;
        if (GetServerVersionNumber() >= kReturningServerVersion) {
            const std::vector<int32_t> written = WrittenBoundedColumns(*table, *values, returned);
            listed.insert(listed.end(), written.begin(), written.end());
        }
        const char* citext = CurrentCitextSchema();
        const int32_t segmentCount = primary->OwnSegmentCount();
        ChangeTextCache& cache = table->updateText;
        ShapeCheck shape(cache);
        std::vector<std::string> parts;
        const auto part = [&shape, &parts](const char* text, bool keep) {
            shape.Part(text);
            if (keep) parts.emplace_back(text);
        };
        for (bool keep : {false, true}) {
            // The second walk keeps the parts, after a miss only.
            if (keep && shape.Same()) break;
            part(table->qualifiedName, keep);
            for (const CFieldValueBuffer& entry : values->entries) {
                if (entry.parameterIndex < 0) continue;
                part(entry.columnName, keep);
                part(entry.parameterMode == kParamServerDefault ? "default" : "", keep);
            }
            part(citext ? citext : "", keep);
            part(RowMatchPart(match), keep);
            for (int32_t i = 0; i < segmentCount; ++i) {
                const CIndexSegment& segment = *primary->serverSegments[static_cast<size_t>(i)];
                const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
                const char flags[4] = {segment.lowerCase ? 'l' : '-', column.typeOid == kPgCitext ? 'c' : '-',
                                       segment.keyNull ? 'n' : '-', '\0'};
                part(column.name, keep);
                part(flags, keep);
            }
            part("returning", keep);
            for (int32_t column : listed) part(table->GetColumnName(column), keep);
            part(version ? "version" : "", keep);
        }
        const bool reuseText = shape.Same();

        if (!reuseText) {
            m_SqlBuffer.Reset();
            m_SqlBuffer.AppendText("update ");
            m_SqlBuffer.AppendText(table->qualifiedName);
            m_SqlBuffer.AppendText(" set ");
        }
        int32_t m = 0;
        bool first = true;
        for (CFieldValueBuffer& entry : values->entries) {
            if (entry.parameterIndex < 0) continue;
            if (!reuseText) {
                if (!first) m_SqlBuffer.AppendText(", ");
                first = false;
                m_SqlBuffer.AppendQuoted(entry.columnName);
                m_SqlBuffer.AppendText(" = ");
            }
            if (entry.parameterMode == kParamServerDefault) {
                if (!reuseText) m_SqlBuffer.AppendText(" DEFAULT");
                entry.parameterIndex = -1;
                continue;
            }
            ++m;
            if (!reuseText) {
                char placeholder[16];
                FormatPlaceholder(placeholder, m);
                m_SqlBuffer.AppendText(placeholder);
            }
            entry.parameterIndex = m - 1;
            AppendPlaceholder(entry, m);
        }
        values->count = static_cast<uint32_t>(m);
        if (reuseText) {
            // The key parameters as building the condition leaves them.
            for (int32_t i = 0; i < segmentCount && static_cast<size_t>(i) < keys->Size(); ++i) {
                const CIndexSegment& segment = *primary->serverSegments[static_cast<size_t>(i)];
                (*keys)[static_cast<size_t>(i)].SetBytes(segment.key, segment.keyLength);
            }
            TakeCachedText(m_SqlBuffer, cache);
        } else {
            m_SqlBuffer.AppendText(" where ");
            const uint32_t start = static_cast<uint32_t>(m_SqlBuffer.end - m_SqlBuffer.data);
            BuildKeyCondition(table, primary, kFindEQ, 1, m, nullptr, kKeyUpdate);
            const std::string condition = m_SqlBuffer.Text() + start;
            AppendRowMatch(m_SqlBuffer, match, table->qualifiedName, condition,
                           m + static_cast<int32_t>(keys->Size()) + 1);
            AppendReturning(m_SqlBuffer, *table, listed, version);
            cache.parts = std::move(parts);
            cache.text = m_SqlBuffer.Text();
            cache.valid = true;
        }
        const std::string& text = cache.text;
        EnsureConnected();
        if (!ReconnectIfLostWhileIdle(nullptr)) {
            CloseResultSet(false);
            return false;
        }
        const bool sqlTransaction = InSqlTransaction();

        CFieldValueList versionKeys;
        keys = RowMatchParameters(keys, match, table->rowVersion, versionKeys);
        const int32_t n = static_cast<int32_t>(keys->Size());
        const int32_t number = static_cast<int32_t>(table->tableNumber);
        const int32_t x = primary->indexNum;
        CCursorKey key;
        key.kind = kCursorUpdate;
        key.tableNumber = table->tableNumber;
        key.index = static_cast<uint32_t>(x);
        key.rowLimit = 1;
        key.database = m_ConnectionManager.m_CurrentEntry;
        key.parameterCount = n + m;
        key.keyParameters = keys;
        bool reusable = false;
        if (SelectCursor(number, kCursorUpdate, x, n + m, 1, false, nullptr)) {
            cursor = m_ptrCurrentRS;
            reusable = cursor->BindParameters(values);
        } else {
            bool recycled = false;
            cursor = NewCursor(&recycled, key.database);
            if (!cursor) return false;
            if (!recycled) m_CursorPool.AddHeldCursor(cursor);
            cursor->BindParameters(values);
        }
        m_ptrCurrentRS = cursor;
        if (reusable && IsTraceLevel(0)) WriteTrace("ReExecuteCursor:  - Update Cursor", 0, true, true);
        const ChangeHeldTo held(m_ChangeHeldTo, table);
        try {
            RunOnCursor(cursor, text.c_str(), key, reusable);
        } catch (const CDBMSException& error) {
            if (error.code != kHostErrorConnectionLost) throw;
            cursor->BindParameters(nullptr);
            cursor->m_Prepared = 0;
            cursor = nullptr;
            // As ExecuteSQL: the update was on its way.
            if (m_TransactionDepth > 0) {
                ReconnectAfterFailover();
                throw;
            }
            // The program's own transaction went with it, the update too.
            if (sqlTransaction) {
                LoseSqlTransaction(error.description);
                CloseResultSet(false);
                return false;
            }
            // Sent: the server may have done it, whatever it said as it
            // ended the session, so it never runs again.
            ReportOutcomeUnknown(StatementForText(text.c_str()), error.description);
            CloseResultSet(false);
            return false;
        }
        const uint64_t changed = AffectedRows(cursor);
        if (changed != 0) {
            // Inside a transaction, whether the update set a key column: if
            // not, the key row it returned is the row's before it as well.
            bool setsKey = false;
            for (size_t e = 0; m_TransactionDepth > 0 && !setsKey && e < values->entries.size(); ++e) {
                const CFieldValueBuffer& entry = values->entries[e];
                for (int32_t column : returned)
                    setsKey = setsKey || (entry.parameterIndex >= 0 &&
                                          std::strcmp(entry.columnName, table->GetColumnName(column)) == 0);
            }
            TakeChangedRow(returned.empty() ? nullptr : cursor, table, returned, !setsKey);
        }
        if (changed != 0 && rekeys) table->keyNamedOneRow = false;
        return EndRowChange(*this, changed, table, primary, keys, match);
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    if (cursor) {
        // The next update builds and prepares anew.
        cursor->BindParameters(nullptr);
        cursor->m_Prepared = 0;
    }
    CloseResultSet(false);
    return false;
}

bool CPgSqlApi::DeleteRecord(CTableDefinition* table) {
    ClearErrorRecord();
    if (!table) return false;
    try {
        CDFIndex* primary = PrimaryIndex(*table);
        if (!primary) throw CDBMSException(3, 35, nullptr);
        CFieldValueList* keys = FillRowKeyParameters(table, primary);

        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("delete from ");
        m_SqlBuffer.AppendText(table->qualifiedName);
        m_SqlBuffer.AppendText(" where ");
        const uint32_t start = static_cast<uint32_t>(m_SqlBuffer.end - m_SqlBuffer.data);
        BuildKeyCondition(table, primary, kFindEQ, 1, 0, nullptr, kKeyDelete);
        const std::string condition = m_SqlBuffer.Text() + start;
        const RowMatch match = RowMatchOf(*table, *primary);
        AppendRowMatch(m_SqlBuffer, match, table->qualifiedName, condition, static_cast<int32_t>(keys->Size()) + 1);
        CFieldValueList versionKeys;
        keys = RowMatchParameters(keys, match, table->rowVersion, versionKeys);
        // The deleted row's keys: a read on from the deleted record starts
        // where the row was.
        std::vector<int32_t> returned;
        if (GetServerVersionNumber() >= kReturningServerVersion) returned = KeyColumnsOfEveryIndex(*table);
        AppendReturning(m_SqlBuffer, *table, returned);
        const std::string text = m_SqlBuffer.Text();

        if (!ExecuteSQL(text.c_str(), kCursorDelete, false, nullptr, keys, static_cast<int32_t>(table->tableNumber),
                        primary->indexNum)) {
            CloseResultSet(false);
            return false;
        }
        const uint64_t changed = AffectedRows(m_ptrCurrentRS);
        if (changed != 0) TakeChangedRow(returned.empty() ? nullptr : m_ptrCurrentRS, table, returned, true);
        if (changed != 0) m_DeletedRows[table->tableNumber] = table->rowVersion;
        if (changed != 0) FollowDeletedRow(table, table->rowVersion);
        return EndRowChange(*this, changed, table, primary, keys, match);
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    CloseResultSet(false);
    return false;
}

// ---- the record after a rollback ----

void CPgSqlApi::TakeChangedRow(CPgCursor* cursor, CTableDefinition* table, const std::vector<int32_t>& columns,
                               bool keysKept) {
    if (m_TransactionDepth > 0) {
        auto [kept, first] = m_RecordsBeforeTransaction.try_emplace(table->tableNumber);
        RecordBeforeTransaction& before = kept->second;
        // The transaction's first change of the record keeps what it was;
        // a change of another record (a find in between) starts anew.
        if (first || before.transaction != m_TransactionsBegun || before.after != table->rowVersion ||
            before.afterKeys != table->savedKeys.Held()) {
            before.transaction = m_TransactionsBegun;
            before.version = table->rowVersion;
            before.keys = table->savedKeys;
            before.keyNamedOneRow = table->keyNamedOneRow;
            before.keysKept = true;
            before.primaryKey.clear();
            if (const CDFIndex* primary = PrimaryIndex(*table))
                for (const auto& segment : primary->serverSegments)
                    before.primaryKey.emplace_back(segment->keyNull != 0,
                                                   std::string(segment->key, segment->keyLength));
        }
        TakeReturnedRow(cursor, table, columns);
        before.keysKept = before.keysKept && keysKept;
        before.after = table->rowVersion;
        before.afterKeys = table->savedKeys.Held();
        before.afterKeyRow = table->savedKeys;
        return;
    }
    TakeReturnedRow(cursor, table, columns);
}

void CPgSqlApi::RestoreRecordsBeforeTransaction() {
    for (auto& [number, before] : m_RecordsBeforeTransaction) {
        CTableDefinition* table = FindOpenTable(static_cast<int32_t>(number));
        // A record found (or cleared) since is another row's; one found
        // inside the transaction is not the record the abort puts back.
        if (!table || before.transaction != m_TransactionsBegun || before.after != table->rowVersion ||
            before.afterKeys != table->savedKeys.Held() ||
            table->foundInTransaction == m_TransactionsBegun)
            continue;
        // The walk's group held the record at the version now taken back.
        auto group = m_KeyGroups.find(number);
        if (group != m_KeyGroups.end() && group->second.version == table->rowVersion)
            group->second.version = before.version;
        table->rowVersion = before.version;
        // Keys the record's find left in its fields (none saved): the key
        // row the changes returned, where none of them set a key column,
        // is the row's as before them; the fields may hold values not yet
        // read from a row the rollback took.
        table->savedKeys = before.keys.Held() || !before.keysKept ? before.keys : before.afterKeyRow;
        table->keyNamedOneRow = before.keyNamedOneRow;
        // The primary index's keys as the change found them.
        CDFIndex* primary = PrimaryIndex(*table);
        if (primary && primary->serverSegments.size() == before.primaryKey.size()) {
            for (size_t s = 0; s < before.primaryKey.size(); ++s) {
                const auto& [isNull, text] = before.primaryKey[s];
                if (isNull)
                    primary->serverSegments[s]->SetNullKey();
                else
                    primary->serverSegments[s]->SetKey(text.data(), static_cast<uint32_t>(text.size()));
            }
        }
    }
    m_RecordsBeforeTransaction.clear();
}
