// Finds on an index with nullable key columns. NULL is the lowest value of
// its column: it comes before every value going up an ascending segment and
// after every value going down (and the other way round in a descending
// one), in every statement alike, so that each row is reached by every find
// and by walks both ways. The comparisons never match NULL, so a NULL key is
// written as IS NULL, and the rows below a value as a condition of their own
// (IS NULL). Each condition pins its leading columns to one value, or to
// NULL or to NOT NULL, and orders them as the server index holds them; only
// the free columns after them get an explicit NULLS FIRST or NULLS LAST, so
// the index still yields the rows in order of the pinned columns.
//
// An empty text key the program gives (not one taken from a found row) is
// one value for NULL, '' and blanks, the lowest of the column: pinned, the
// column is NULL or at most all blanks, the key; compared, the rows above
// it are those above all blanks, none lies below it, and from it on every
// row does. Its NULL and non-NULL rows then share the pinned column, which
// is ordered with NULL lowest like a free one.
#include <strings.h>

#include <string>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// How a condition restricts its compared column.
enum CompareForm : uint32_t { kCompareValue = 0, kCompareNull = 1, kCompareNotNull = 2, kCompareNone = 3 };

bool Nullable(const CTableDefinition& table, const CIndexSegment& segment) {
    const CColumnDefinition* column = table.GetColumn(segment.segmentField);
    return column && column->nullable;
}

// Conditions of the same kind and key width differ by the NULL and empty
// keys they are written for and their form; 0 stays the shape of indexes
// without nullable key columns or empty keys.
uint64_t Shape(uint64_t formMask, int32_t width, CompareForm form) {
    uint64_t pinned = 0;
    for (int32_t i = 0; i < width && i < 30; ++i) {
        if (formMask & (uint64_t{1} << i)) pinned |= uint64_t{1} << (2 * i);
        if (formMask & (uint64_t{1} << (32 + i))) pinned |= uint64_t{2} << (2 * i);
    }
    return (pinned << 3) | (form + 1);
}

}  // namespace

bool CPgSqlApi::HasNullableKey(const CTableDefinition& table, const CDFIndex& index) {
    for (const auto& segment : index.serverSegments)
        if (segment && Nullable(table, *segment)) return true;
    return false;
}

bool CPgSqlApi::WritesPerKeyForm(const CTableDefinition& table, const CDFIndex& index) {
    return HasNullableKey(table, index) || index.KeyFormMask() != 0 || index.ownSegments >= 0;
}

void CPgSqlApi::AppendSegmentExpression(CTableDefinition* table, const CIndexSegment& segment) {
    const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
    const bool lower = segment.lowerCase && column.typeOid != kPgCitext;
    if (lower) m_SqlBuffer.AppendText("lower(");
    m_SqlBuffer.AppendQuoted(column.name);
    // A column kept as text is found and ordered in its own type, as the
    // server's index orders it; only where that type is not known, by its
    // text (see GetIndexParameterList).
    if (column.typeOid == kPgServerText && column.serverTypeOid == 0) m_SqlBuffer.AppendText("::text");
    if (lower) m_SqlBuffer.AppendText(")");
}

void CPgSqlApi::BuildNullableOrderBy(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t pinned,
                                     int32_t equal) {
    m_SqlBuffer.AppendText(" order by ");
    const int32_t n = index->ServerSegmentCount();
    const auto heldNull = [index](int32_t i) {
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
        return segment.keyNull && !segment.keyEmpty;
    };
    int32_t skipped = 0;
    while (skipped < equal && skipped < n && heldNull(skipped)) ++skipped;
    // A list left empty keeps them all.
    if (skipped >= n) equal = 0;
    bool first = true;
    for (int32_t i = 0; i < n; ++i) {
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
        if (i < equal && heldNull(i)) continue;
        if (!first) m_SqlBuffer.AppendText(", ");
        first = false;
        AppendSegmentExpression(table, segment);
        const bool desc = BuildCompareOperator(&segment, n, findType, nullptr);
        if (desc) m_SqlBuffer.AppendText(" DESC");
        // A free column (or one pinned to the empty value): NULL as its
        // lowest value, against the server's own placing of NULL (last
        // ascending, first descending).
        if ((i >= pinned || segment.keyEmpty) && Nullable(*table, segment))
            m_SqlBuffer.AppendText(desc ? " NULLS LAST" : " NULLS FIRST");
    }
}

void CPgSqlApi::BuildNullableFindConditions(CTableDefinition* table, CDFIndex* index, int32_t findType,
                                            int32_t rowLimit, const char* constraint, const std::string& suffix,
                                            const std::string& unlimited) {
    CFindStatement* statement = index->GetFindStatement(findType);
    if (!statement) return;
    const int32_t n = index->ServerSegmentCount();
    const uint64_t nullMask = index->KeyFormMask();
    // The segments the key compares: those that order equal keys only when
    // the key may be shared and they have one.
    const int32_t compared = index->ComparedSegments();
    int32_t present = 0;
    while (present < compared && !index->serverSegments[static_cast<size_t>(present)]->keyAbsent) ++present;
    const char* citext = CurrentCitextSchema();
    CFieldValueList* keys = table->GetIndexParameterList(index);
    statement->keyFormMask = nullMask;

    std::string extra;
    if (constraint) {
        const char* p = constraint;
        while (*p == ' ') ++p;
        if (*p) extra = p;
    }
    auto tail = [&](int32_t pinned, int32_t equal, bool whole) {
        m_SqlBuffer.Reset();
        BuildNullableOrderBy(table, index, findType, pinned, equal);
        m_SqlBuffer.AppendText(whole ? unlimited.c_str() : suffix.c_str());
        return std::string(m_SqlBuffer.Text());
    };
    // Whether the rows of a condition may hold NULL in the segments it pins
    // to the key (the first `count`) or in those it leaves free (from `from`
    // on): then several of them may share one key, and such a condition
    // reads its rows whole.
    auto pinnedNull = [&](int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
            if (segment.keyNull || (segment.keyEmpty && Nullable(*table, segment))) return true;
        }
        return false;
    };
    auto freeNull = [&](int32_t from) {
        for (int32_t i = from; i < n; ++i)
            if (Nullable(*table, *index->serverSegments[static_cast<size_t>(i)])) return true;
        return false;
    };
    auto keepKey = [keys](const CIndexSegment& segment, size_t place) {
        if (!keys || place >= keys->Size()) return;
        (*keys)[place].SetBytes(segment.key, segment.keyLength);
        (*keys)[place].isNull = segment.keyNull;
    };
    // equal: the leading segments the condition holds equal to the key.
    auto add = [&](const std::string& condition, int32_t width, int32_t pinned, int32_t equal, uint64_t shape,
                   bool whole) {
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText(condition.c_str());
        if (!extra.empty()) {
            const bool connective =
                strncasecmp(extra.c_str(), "and ", 4) == 0 || strncasecmp(extra.c_str(), "or ", 3) == 0;
            m_SqlBuffer.AppendText(connective ? " " : " and ");
            m_SqlBuffer.AppendText(extra.c_str());
        }
        const std::string text = m_SqlBuffer.Text();
        const std::string order = tail(pinned, equal, whole);
        statement->AddStatement(text.c_str(), static_cast<uint32_t>(width), static_cast<uint32_t>(rowLimit), findType,
                                order.c_str(), shape);
    };
    // "column IS NULL" / "column IS NOT NULL", through the index's expression.
    auto nullTest = [&](const CIndexSegment& segment, bool isNull) {
        AppendSegmentExpression(table, segment);
        m_SqlBuffer.AppendText(isNull ? " IS NULL" : " IS NOT NULL");
    };
    auto equality = [&](const CIndexSegment& segment, int32_t number, bool citextOperator) {
        if (segment.keyNull) return nullTest(segment, true);
        const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
        if (segment.keyEmpty) {
            const bool nullable = Nullable(*table, segment);
            if (nullable) {
                m_SqlBuffer.AppendText("(");
                nullTest(segment, true);
                m_SqlBuffer.AppendText(" OR ");
            }
            AppendSegmentExpression(table, segment);
            BuildCitextOperator(column.name, &column, "<=", citext);
            m_SqlBuffer.AppendText(("$" + std::to_string(number)).c_str());
            if (nullable) m_SqlBuffer.AppendText(")");
            return;
        }
        AppendSegmentExpression(table, segment);
        if (citextOperator && !(segment.lowerCase && column.typeOid != kPgCitext))
            BuildCitextOperator(column.name, &column, "=", citext);
        else
            m_SqlBuffer.AppendText(" = ");
        m_SqlBuffer.AppendText(("$" + std::to_string(number)).c_str());
    };

    if (findType == kFindFirst || findType == kFindLast) {
        const CIndexSegment& first = *index->serverSegments[0];
        if (!Nullable(*table, first)) {
            // The leading column holds no NULL: the one condition is the
            // constraint, as on any index.
            BuildWhereConditions(table, index, findType, rowLimit, constraint);
            return;
        }
        std::string bare = extra;
        if (strncasecmp(bare.c_str(), "and ", 4) == 0)
            bare.erase(0, 4);
        else if (strncasecmp(bare.c_str(), "or ", 3) == 0)
            bare.erase(0, 3);
        const std::string saved = std::move(extra);
        extra = bare.empty() ? std::string() : "and (" + bare + ")";
        // Going up the NULL rows come first, going down last.
        const bool up = !BuildCompareOperator(&first, n, findType, nullptr);
        for (bool isNull : {up, !up}) {
            m_SqlBuffer.Reset();
            m_SqlBuffer.AppendText("(");
            nullTest(first, isNull);
            m_SqlBuffer.AppendText(")");
            add(m_SqlBuffer.Text(), 0, 1, 0, Shape(0, 0, isNull ? kCompareNull : kCompareNotNull),
                isNull || freeNull(1));
        }
        extra = saved;
        return;
    }

    if (findType == kFindEQ || findType == kFindRefresh) {
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("(");
        for (int32_t i = 0; i < present; ++i) {
            const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(i)];
            if (i > 0) m_SqlBuffer.AppendText(" AND ");
            equality(segment, i + 1, true);
            keepKey(segment, static_cast<size_t>(i));
        }
        m_SqlBuffer.AppendText(")");
        // The segments left free order the rows as a walk does (NULL
        // lowest): an EQ answers the first of its key in the index's order.
        add(m_SqlBuffer.Text(), present, present, present, Shape(nullMask, n, kCompareValue), pinnedNull(present));
        return;
    }

    // One key width after the other, the whole key first: the leading
    // columns equal to the key (or NULL with it), the last one compared.
    for (int32_t width = present; width >= 1; --width) {
        if (!table->loaded) throw CDBMSException(3, 34, nullptr);
        const CIndexSegment& segment = *index->serverSegments[static_cast<size_t>(width - 1)];
        if (segment.segmentField < 0 || segment.segmentField >= table->ColumnCount())
            throw CDBMSException(3, 35, nullptr);
        m_SqlBuffer.Reset();
        m_SqlBuffer.AppendText("(");
        for (int32_t i = 0; i < width - 1; ++i) {
            equality(*index->serverSegments[static_cast<size_t>(i)], i + 1, false);
            m_SqlBuffer.AppendText(" AND ");
        }
        const std::string prefix = m_SqlBuffer.Text();
        keepKey(segment, static_cast<size_t>(segment.segmentPosition));

        const char* op = "=";
        const bool up = !BuildCompareOperator(&segment, present, findType, &op);
        const bool inclusive = op[1] == '=';
        const bool others = pinnedNull(width - 1) || freeNull(width);
        auto restricted = [&](CompareForm form) {
            m_SqlBuffer.Reset();
            m_SqlBuffer.AppendText(prefix.c_str());
            nullTest(segment, form == kCompareNull);
            m_SqlBuffer.AppendText(")");
            add(m_SqlBuffer.Text(), width, width, width - 1, Shape(nullMask, width, form),
                others || form == kCompareNull);
        };
        if (segment.keyEmpty && !up && !inclusive) {
            // Nothing lies below the empty value. (Up to it, <= all blanks
            // and then NULL, is the value condition below.)
        } else if (segment.keyEmpty && up && inclusive) {
            // From the empty value on: every row.
            if (Nullable(*table, segment)) restricted(kCompareNull);
            restricted(kCompareNotNull);
        } else if (!segment.keyNull) {
            const CColumnDefinition& column = *table->GetColumn(segment.segmentField);
            m_SqlBuffer.Reset();
            m_SqlBuffer.AppendText(prefix.c_str());
            AppendSegmentExpression(table, segment);
            if (!segment.lowerCase || column.typeOid == kPgCitext) {
                BuildCitextOperator(column.name, &column, op, citext);
            } else {
                m_SqlBuffer.AppendText(" ");
                m_SqlBuffer.AppendText(op);
                m_SqlBuffer.AppendText(" ");
            }
            m_SqlBuffer.AppendText(("$" + std::to_string(width)).c_str());
            m_SqlBuffer.AppendText(")");
            add(m_SqlBuffer.Text(), width, width, width - 1, Shape(nullMask, width, kCompareValue), others);
            // Going down, the NULL rows follow the lowest value.
            if (!up && Nullable(*table, segment)) restricted(kCompareNull);
        } else if (up) {
            if (inclusive) restricted(kCompareNull);
            restricted(kCompareNotNull);
        } else if (inclusive) {
            restricted(kCompareNull);
        }
    }
    // Nothing lies below an all-NULL key: a statement without conditions
    // would read from the end.
    if (statement->count == 0) add("(false)", n, n, 0, Shape(nullMask, n, kCompareNone), false);
}
