// Bulk load: rows streamed into a table by COPY FROM STDIN in CSV form, on
// the current database's connection, outside the cursors. The copy state
// lives in the libpq connection between CopyBegin and CopyEnd.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/recorded_failure.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

namespace {

constexpr const char* kCopyAbandoned = "the driver abandoned the copy";

bool IsError(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN;
}

// Ends a copy whose end was sent (or is to be sent with reason) and reads
// every result the server still has, so that the connection can run the
// next statement. Answers the first failed result, which the caller owns,
// or none.
PGresult* FinishCopy(PGconn* connection, const char* reason) {
    // Outside COPY state libpq refuses the end: nothing is lost by trying.
    if (reason) PQputCopyEnd(connection, reason);
    PGresult* failed = nullptr;
    // The bound guards against a connection that keeps answering COPY_IN
    // because its end could not be sent.
    for (int i = 0; i < 64; ++i) {
        PGresult* result = PQgetResult(connection);
        if (!result) break;
        if (PQresultStatus(result) == PGRES_COPY_IN) {
            PQclear(result);
            if (PQputCopyEnd(connection, reason ? reason : kCopyAbandoned) < 0) break;
            continue;
        }
        if (!failed && IsError(result))
            failed = result;
        else
            PQclear(result);
    }
    return failed;
}

}  // namespace

bool CPgSqlApi::CopyBegin(CTableDefinition* table, bool withColumnList) {
    std::vector<std::string> columns;
    if (table && withColumnList) {
        const int32_t first = table->options.hasRecnum ? 1 : 0;
        for (int32_t c = first; c < table->ColumnCount(); ++c)
            columns.push_back(table->columns[static_cast<size_t>(c)]->name);
    }
    return CopyIntoColumns(table, columns);
}

bool CPgSqlApi::CopyIntoColumns(CTableDefinition* table, const std::vector<std::string>& columns) {
    ClearErrorRecord();
    m_SqlBuffer.Reset();
    return RunRecordingFailure(*this, [&] {
        if (!table) throw CDBMSException(3, 35, nullptr);
        std::string statement = std::string("COPY ") + table->qualifiedName;
        if (!columns.empty()) {
            statement += "(";
            for (size_t c = 0; c < columns.size(); ++c) {
                if (c > 0) statement += ",";
                statement += QuoteSqlIdentifier(columns[c]);
            }
            statement += ")";
        }
        statement += " FROM STDIN CSV";
        m_SqlBuffer.AppendText(statement.c_str());
        if (!m_CurrentState || !m_CurrentState->connection) ThrowNotConnected();
        PGresult* result = m_Connection.Execute(statement.c_str(), m_CurrentState);
        if (PQresultStatus(result) != PGRES_COPY_IN) {
            // Not a copy at all (the server took some other statement): there
            // is nothing to send lines to.
            throw CDBMSException(3, 0, "The statement did not start a copy.");
        }
        if (m_CurrentState->transactionCount > 0) m_CurrentState->copyTransaction = true;
        return true;
    });
}

bool CPgSqlApi::CopyLine(std::string_view lines) {
    ClearErrorRecord();
    return RunRecordingFailure(*this, [&] {
        if (!m_CurrentState || !m_CurrentState->connection) ThrowNotConnected();
        PGconn* connection = m_CurrentState->connection;
        if (lines.size() > static_cast<size_t>(INT_MAX)) throw CDBMSException(3, 0, "The copy block is too large.");
        if (lines.empty() || PQputCopyData(connection, lines.data(), static_cast<int>(lines.size())) == 1) return true;
        // The copy cannot go on: end it on the server and raise what the
        // server said about it (its context names the line), else libpq's
        // own message.
        const std::string message = PQerrorMessage(connection);
        m_Connection.m_State = m_CurrentState;
        PGresult* failed = FinishCopy(connection, kCopyAbandoned);
        CountRoundTrip(*m_CurrentState);
        if (failed || PQstatus(connection) == CONNECTION_BAD) m_Connection.ThrowServerError(failed);
        throw CDBMSException(3, 0, message.c_str());
    });
}

bool CPgSqlApi::CopyEnd() {
    ClearErrorRecord();
    return RunRecordingFailure(*this, [&] {
        if (!m_CurrentState || !m_CurrentState->connection) ThrowNotConnected();
        PGconn* connection = m_CurrentState->connection;
        m_Connection.m_State = m_CurrentState;
        const bool sent = PQputCopyEnd(connection, nullptr) == 1;
        const std::string message = PQerrorMessage(connection);
        PGresult* failed = FinishCopy(connection, sent ? nullptr : kCopyAbandoned);
        CountRoundTrip(*m_CurrentState);
        // A lost connection is code 4245, whatever was or was not sent.
        if (failed || PQstatus(connection) == CONNECTION_BAD) m_Connection.ThrowServerError(failed);
        if (!sent) throw CDBMSException(3, 0, message.c_str());
        return true;
    });
}
