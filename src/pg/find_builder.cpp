// The SQL of a find: per DataFlex index and find type a head (the select
// list and the table), a chain of key conditions that relaxes the key one
// segment at a time, and a tail with the index order, the lock and the row
// limit. The record changes use the equality condition of the same builder.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/row_version_sql.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

// The first server to end a block with the rows that tie with its last.
constexpr int32_t kWithTiesServerVersion = 130000;

bool IsBlank(const char* text) {
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p != ' ') return false;
    return true;
}

// The constraint without its leading blanks; null when there is none.
const char* ConstraintText(const char* constraint) {
    if (IsBlank(constraint)) return nullptr;
    while (*constraint == ' ') ++constraint;
    return constraint;
}

bool StartsWithConnective(const char* text) {
    return strncasecmp(text, "and ", 4) == 0 || strncasecmp(text, "or ", 3) == 0;
}

void AppendParameter(CBuffer& buffer, int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "$%d", number);
    buffer.AppendText(text);
}

// The columns a select list names, by exact name, as a bitmap over the
// table's columns: what a cursor running that list fetches, column by column.
void SelectListBitmap(const CTableDefinition& table, const char* list, ColumnBitmap& bitmap) {
    bitmap.Make(table.ColumnCount());
    std::string name;
    const char* p = list ? list : "";
    while (*p) {
        if (*p != '"') {
            ++p;
            continue;
        }
        name.clear();
        for (++p; *p; ++p) {
            if (*p == '"') {
                if (p[1] != '"') break;
                ++p;
            }
            name += *p;
        }
        if (*p) ++p;
        for (int32_t c = 0; c < table.ColumnCount(); ++c) {
            if (name == table.columns[static_cast<size_t>(c)]->name) {
                bitmap.Set(c);
                break;
            }
        }
    }
}

}  // namespace

// ---- fragments of the texts ----

void CPgSqlApi::BuildCitextOperator(const char* columnName, const CColumnDefinition* column, const char* op,
                                    const char* citextSchema) {
    (void)columnName;
    if (column && column->typeOid == kPgCitext && citextSchema && *citextSchema) {
        // The extension's operator, wherever the search path leads.
        m_SqlBuffer.AppendText(" OPERATOR(");
        m_SqlBuffer.AppendQuoted(citextSchema);
        m_SqlBuffer.AppendText(".");
        m_SqlBuffer.AppendText(op);
        m_SqlBuffer.AppendText(") ");
        return;
    }
    m_SqlBuffer.AppendText(" ");
    m_SqlBuffer.AppendText(op);
    m_SqlBuffer.AppendText(" ");
}

bool CPgSqlApi::BuildCompareOperator(const CIndexSegment* segment, int32_t segmentCount, int32_t findType,
                                     const char** op) {
    const bool descending = segment && segment->segmentDirection;
    const bool last = segment && segment->segmentPosition == segmentCount - 1;
    const char* text = "=";
    bool desc = false;
    switch (findType) {
    case kFindLT:
    case kFindLast:
        text = descending ? ">" : "<";
        desc = !descending;
        break;
    case kFindLE:
        text = descending ? (last ? ">=" : ">") : (last ? "<=" : "<");
        desc = !descending;
        break;
    case kFindGE:
        text = descending ? (last ? "<=" : "<") : (last ? ">=" : ">");
        desc = descending;
        break;
    case kFindGT:
    case kFindFirst:
        text = descending ? "<" : ">";
        desc = descending;
        break;
    default:
        break;
    }
    if (op) *op = text;
    return desc;
}

bool CPgSqlApi::BuildOrderBy(CTableDefinition* table, CDFIndex* index, int32_t findType) {
    m_SqlBuffer.AppendText(" order by ");
    const int32_t n = index->ServerSegmentCount();
    for (int32_t i = 0; i < n; ++i) {
        const CIndexSegment* segment = index->serverSegments[static_cast<size_t>(i)].get();
        if (i > 0) m_SqlBuffer.AppendText(", ");
        AppendSegmentExpression(table, *segment);
        if (BuildCompareOperator(segment, n, findType, nullptr)) m_SqlBuffer.AppendText(" DESC");
    }
    return true;
}

// ---- conditions ----

bool CPgSqlApi::BuildKeyCondition(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t rowLimit,
                                  int32_t firstParameter, const char* constraint, int32_t mode) {
    const bool find = mode == kKeyFind;
    // A record change keys on the index's own segments: its row, not its
    // place among equal keys.
    const int32_t segmentCount = find ? index->ServerSegmentCount() : index->OwnSegmentCount();
    const char* citext = CurrentCitextSchema();
    const char* extra = ConstraintText(constraint);
    CFindStatement* statement = find ? index->GetFindStatement(findType) : nullptr;
    CFieldValueList* keys = table->GetIndexParameterList(index);

    auto appendConstraint = [this, extra] {
        if (!extra) return;
        m_SqlBuffer.AppendText(StartsWithConnective(extra) ? " " : " and ");
        m_SqlBuffer.AppendText(extra);
    };
    auto keepKey = [keys](const CIndexSegment& segment, size_t place) {
        if (!keys || place >= keys->Size()) return;
        (*keys)[place].SetBytes(segment.key, segment.keyLength);
        (*keys)[place].isNull = segment.keyNull;
    };
    // segment = $k, through lower() when the server index compares lower().
    auto appendEquality = [this, table](const CIndexSegment& segment, const CColumnDefinition& column,
                                        int32_t number, bool citextOperator, const char* schema) {
        AppendSegmentExpression(table, segment);
        if (citextOperator && (!segment.lowerCase || column.typeOid == kPgCitext))
            BuildCitextOperator(column.name, &column, "=", schema);
        else
            m_SqlBuffer.AppendText(" = ");
        AppendParameter(m_SqlBuffer, number);
    };

    if (findType == kFindEQ || findType == kFindRefresh) {
        if (find) m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("(");
        for (int32_t i = 0; i < segmentCount; ++i) {
            const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
            const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
            if (i > 0) m_SqlBuffer.AppendText(" AND ");
            if (!find && segment.keyNull) {
                // A record found with NULL there: = never matches it. Its
                // parameter stays bound (typed) and unused; the index still
                // serves IS NULL.
                AppendSegmentExpression(table, segment);
                m_SqlBuffer.AppendText(" IS NULL");
            } else {
                appendEquality(segment, column, firstParameter + 1 + i, true, citext);
            }
            keepKey(segment, static_cast<size_t>(i));
        }
        m_SqlBuffer.AppendText(")");
        appendConstraint();
        if (find && statement)
            statement->AddStatement(m_SqlBuffer.Text(), static_cast<uint32_t>(segmentCount),
                                    static_cast<uint32_t>(rowLimit), findType);
        return true;
    }

    // One condition a key width, the whole key first: all but the last
    // segment of the width equal, the last one compared.
    if (find) m_SqlBuffer.Reset();
    for (int32_t width = segmentCount; width >= 1; --width) {
        if (width != segmentCount) {
            if (find)
                m_SqlBuffer.Reset();
            else
                m_SqlBuffer.AppendText(" OR ");
        }
        m_SqlBuffer.AppendText("(");
        for (int32_t i = 0; i < width - 1; ++i) {
            const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
            const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
            appendEquality(segment, column, firstParameter + 1 + i, false, nullptr);
            m_SqlBuffer.AppendText(" AND ");
        }
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(width - 1)];
        if (!table->loaded) throw CDBMSException(3, 34, nullptr);
        if (segment.segmentField < 0 || segment.segmentField >= table->ColumnCount())
            throw CDBMSException(3, 35, nullptr);
        const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
        const char* op = "=";
        BuildCompareOperator(&segment, segmentCount, findType, &op);
        AppendSegmentExpression(table, segment);
        if (!segment.lowerCase || column.typeOid == kPgCitext) {
            BuildCitextOperator(column.name, &column, op, citext);
        } else {
            m_SqlBuffer.AppendText(" ");
            m_SqlBuffer.AppendText(op);
            m_SqlBuffer.AppendText(" ");
        }
        AppendParameter(m_SqlBuffer, firstParameter + width);
        keepKey(segment, static_cast<size_t>(segment.segmentPosition));
        m_SqlBuffer.AppendText(")");
        appendConstraint();
        if (find && statement)
            statement->AddStatement(m_SqlBuffer.Text(), static_cast<uint32_t>(width), static_cast<uint32_t>(rowLimit),
                                    findType);
    }
    return true;
}

bool CPgSqlApi::BuildWhereConditions(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t rowLimit,
                                     const char* constraint) {
    if (findType == kFindFirst || findType == kFindLast) {
        const char* extra = ConstraintText(constraint);
        if (!extra) return true;
        if (strncasecmp(extra, "and ", 4) == 0)
            extra += 4;
        else if (strncasecmp(extra, "or ", 3) == 0)
            extra += 3;
        if (CFindStatement* statement = index->GetFindStatement(findType))
            statement->AddStatement(extra, 0, static_cast<uint32_t>(rowLimit), findType);
        return true;
    }
    return BuildKeyCondition(table, index, findType, rowLimit, 0, constraint, kKeyFind);
}

// ---- the statement ----

void CPgSqlApi::BuildSelectList(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind) {
    CFindStatement* statement = index->GetFindStatement(findType);
    if (!statement) return;
    const char* list = table->GetSelectList(nullptr);
    // The row's version where the record's changes may key on it.
    AppendSelectHead(*table, list, KeysRowsByVersion(*table));
    statement->SetSelectText(m_SqlBuffer.Text());
    if (statement->count == 0) statement->conditions[0].statementKind = static_cast<uint32_t>(kind);
    // What the head fetches, column by column: the rows load by it.
    ColumnBitmap bitmap;
    SelectListBitmap(*table, list, bitmap);
    ByteBlock::Assign(statement->columnBitmap, bitmap);
}

void CPgSqlApi::AppendSelectHead(const CTableDefinition& table, const char* list, bool version) {
    m_SqlBuffer.Reset();
    m_SqlBuffer.AppendText("select ");
    m_SqlBuffer.AppendText(list);
    // Last, after every column the rows load by.
    if (version) {
        m_SqlBuffer.AppendText(", ");
        m_SqlBuffer.AppendText(kRowVersionColumns);
    }
    m_SqlBuffer.AppendText(" from ");
    m_SqlBuffer.AppendText(table.qualifiedName);
}

bool CPgSqlApi::CutsBlocksAtGroups(const CTableDefinition& table, const CDFIndex& index, int32_t findType) {
    if (findType == kFindEQ || findType == kFindRefresh || table.staticMode || !KeysRowsByVersion(table) ||
        HoldsNotNullUniqueKey(table, index) || GetServerVersionNumber() < kWithTiesServerVersion)
        return false;
    // Types whose equal values the server writes as one text (and with no
    // case folded by the index): a group's rows show the same bytes.
    for (const auto& segment : index.serverSegments) {
        const CColumnDefinition* column = segment ? table.GetColumn(segment->segmentField) : nullptr;
        if (!column || segment->lowerCase) return false;
        switch (column->typeOid) {
        case kPgBool:
        case kPgInt2:
        case kPgInt4:
        case kPgInt8:
        case kPgText:
        case kPgBpchar:
        case kPgVarchar:
        case kPgDate:
        case kPgTime:
        case kPgTimestamp:
        case kPgUuid: break;
        default: return false;
        }
    }
    return true;
}

void CPgSqlApi::RenewFindStatement(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                                   int32_t rowLimit, const char* constraint, bool forUpdate) {
    CFindStatement* statement = index->GetFindStatement(findType);
    if (!statement) return;
    const int32_t next = statement->next;
    statement->Clear();
    BuildSelectList(table, index, findType, kind);
    statement->conditions[0].statementKind = static_cast<uint32_t>(kind);

    // After the order: the lock, and a limit only where the server's index
    // makes the order total. A unique index holds NULL any number of times:
    // unless the key holds a NOT NULL unique key too, rows that may hold NULL
    // keys are read whole, for a read that went on from one of equal keys
    // could tell no row after it from the rows before.
    std::string suffix = forUpdate ? " for update" : "";
    const int32_t native = index->nativeIndex;
    const bool nullable = HasNullableKey(*table, *index);
    // A NOT NULL unique key among the segments makes any index's order total.
    const bool total = HoldsNotNullUniqueKey(*table, *index);
    const bool unique = total || (native >= 0 && native < table->ServerIndexCount() &&
                                  table->serverIndexes[static_cast<size_t>(native)]->unique);
    const bool ties = unique && nullable && !total;
    // The statement's own tail serves the finds that leave every key column
    // free (FIRST and LAST).
    const bool limited = unique && !ties;
    char limit[32] = {};
    if (unique) {
        if (rowLimit < 1)
            std::snprintf(limit, sizeof limit, " limit 1");
        else
            std::snprintf(limit, sizeof limit, " limit %ld", static_cast<long>(rowLimit));
    }
    std::string conditionSuffix = suffix + limit;
    std::string unlimited = ties ? suffix : conditionSuffix;
    if (limited) suffix += limit;
    if (!total && findType != kFindEQ && findType != kFindRefresh &&
        GetServerVersionNumber() >= kWithTiesServerVersion) {
        // Without a NOT NULL unique key rows may share the whole key, and
        // nothing the server keeps tells them apart: a row's place is no
        // key (an update, VACUUM FULL and CLUSTER move it). A walk reads
        // such a group whole, from one snapshot, in the block that reaches
        // it, and goes on by key past it: saves and other programs' updates
        // neither move the walk nor make the server sort the group again.
        // Where the rows show where a group ends, a block reads one row
        // more and ends before the group of its last row: a group of any
        // size then never comes whole in one read (EndBlockAtGroup).
        char block[48] = {};
        if (CutsBlocksAtGroups(*table, *index, findType))
            std::snprintf(block, sizeof block, " limit %ld", static_cast<long>(std::max(rowLimit, kSharedKeyBlock) + 1));
        else
            std::snprintf(block, sizeof block, " fetch first %ld rows with ties",
                          static_cast<long>(std::max(rowLimit, kSharedKeyBlock)));
        suffix = (forUpdate ? std::string(" for update") : std::string()) + block;
        conditionSuffix = unlimited = suffix;
    } else if (!total && (findType == kFindEQ || findType == kFindRefresh)) {
        // An EQ answers the first row of its key; a second tells a reread
        // that the key is not the record's alone.
        suffix = (forUpdate ? std::string(" for update") : std::string()) + " limit 2";
        conditionSuffix = unlimited = suffix;
    }

    // An empty text key also takes the conditions written per key form, and
    // so do segments that order equal keys: they may have no key, and a
    // NULL key of a NOT NULL column (the empty key of a column kept as text).
    const bool perForm = WritesPerKeyForm(*table, *index);
    if (perForm)
        BuildNullableFindConditions(table, index, findType, rowLimit, constraint, conditionSuffix, unlimited);
    else
        BuildWhereConditions(table, index, findType, rowLimit, constraint);

    m_SqlBuffer.Reset();
    if (perForm)
        BuildNullableOrderBy(table, index, findType,
                             findType == kFindEQ || findType == kFindRefresh ? index->ServerSegmentCount() : 0);
    else
        BuildOrderBy(table, index, findType);
    m_SqlBuffer.AppendText(suffix.c_str());
    if (unique && IsTraceLevel(0)) WriteTrace((std::string("RowCountLimit :") + limit).c_str(), 0, true, true);
    statement->SetOrder(m_SqlBuffer.Text());
    statement->next = next < statement->count ? next : 0;
}

bool CPgSqlApi::BuildFindStatements(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                                    int32_t rowLimit, const char* constraint, int32_t* parameterCount) {
    if (parameterCount) *parameterCount = 0;
    try {
        CFindStatement* statement = index ? index->GetFindStatement(findType) : nullptr;
        if (!table || !statement) return false;
        statement->next = 0;
        const bool forUpdate = IsLockingFind(table);
        const int32_t count = findType == kFindFirst || findType == kFindLast ? 0 : index->ServerSegmentCount();
        if (parameterCount) *parameterCount = count;
        if (m_ptrCurrentRS && m_ptrCurrentRS->Key().parameterCount != count) {
            uint32_t first = statement->conditions[0].statementKind ? statement->conditions[0].statementKind
                                                                    : static_cast<uint32_t>(kind);
            SelectCursor(static_cast<int32_t>(table->tableNumber), static_cast<int32_t>(first), index->indexNum,
                         count, rowLimit, forUpdate, constraint);
        }
        RenewFindStatement(table, index, findType, kind, rowLimit, constraint, forUpdate);
        statement->next = 0;
        return true;
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    return false;
}

bool CPgSqlApi::RefreshKeyParameters(CTableDefinition* table, CDFIndex* index) {
    CFieldValueList* keys = index ? index->keyParameters.get() : nullptr;
    if (!table || !keys || keys->Size() != index->serverSegments.size()) return false;
    for (size_t i = 0; i < index->serverSegments.size(); ++i) {
        const CIndexSegment* segment = index->serverSegments[i].get();
        const char* name = table->GetColumnName(segment->segmentField);
        // The entry of the same place, else the first of the column's name.
        CFieldValueBuffer* target = std::strcmp((*keys)[i].columnName, name) == 0 ? &(*keys)[i] : nullptr;
        for (size_t k = 0; !target && k < keys->Size(); ++k)
            if (std::strcmp((*keys)[k].columnName, name) == 0) target = &(*keys)[k];
        if (!target) throw CDBMSException(3, 49, nullptr);
        target->SetBytes(segment->key, segment->keyLength);
        target->isNull = segment->keyNull;
    }
    if (m_ptrCurrentRS) m_ptrCurrentRS->m_Prepared = 1;
    return true;
}
