// How many rows share a key as a find's index holds it: a walk on a table
// without a NOT NULL unique key goes on from a record only where its key
// tells the record's row apart.
#include <cstdlib>
#include <string>

#include "model/column_definition.h"
#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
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
