/*
 * Implements the login-session, trace and open-table entry points of CPgSqlApi. Most of them are
 * thin readers and setters over the login's values or calls into m_ConnectionManager. The table
 * entry points share one pattern: clear the error record, call EnsureConnected, check the
 * arguments, then delegate. A CDBMSException is caught and turned into setError plus a false or -1
 * result, so callers read failures from the error record and no exception leaves these methods.
 */
#include "pg/pg_sql_api.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// A null pointer and an empty text both count as no name, so no argument check below passes null
// on to strcasecmp or the connection manager.
bool IsEmpty(const char* text) { return !text || !*text; }

}  // namespace


// Owned buffers and parts are released and borrowed pointers are cleared before every connection
// is closed. The password is wiped with explicit_bzero, which, unlike a plain memset, is not
// dropped as a dead store.
CPgSqlApi::~CPgSqlApi() {
    m_DatabaseList.reset();
    std::free(m_ServerVersionText);
    m_ServerVersionText = nullptr;
    m_SqlBuffer2.reset();
    m_CurrentState = nullptr;
    m_ptrCurrentRS = nullptr;
    m_SqlBuffer.Reset();
    m_RelationParameters.Clear();
    m_ConnectionManager.CloseAll();
    m_Connection.ClearResult();
    m_Connection.m_State = nullptr;
    explicit_bzero(m_LoginPassword, sizeof(m_LoginPassword));
}

// ---- error record, trace ----

bool CPgSqlApi::ClearError() {
    ClearErrorRecord();
    return true;
}

void CPgSqlApi::EnsureConnected() {
    ClearErrorRecord();
    if (!m_CurrentState || !m_CurrentState->connection) throw CDBMSException(3, 47, nullptr);
}

void CPgSqlApi::WriteTrace(const char* text, int32_t level, bool stamped, bool newline) {
    if (!m_Trace || !m_Trace->m_On || level > m_Trace->m_Level) return;  // cheap test before the lock
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    // The test is repeated under the lock because the tracer's state may change between the
    // unlocked test and taking the lock. This second test also requires a main sink to be set.
    if (!m_Trace || !m_Trace->m_On || !m_Trace->m_MainSink || level > m_Trace->m_Level) return;
    CTraceSink* sink = m_Trace->m_MainSink;
    // A null text is written as "" when stamped and as "<null>" when not.
    if (stamped)
        sink->WriteStamped(text ? text : "", newline);
    else
        sink->Write(text ? text : "<null>", newline);
    if (TraceFlush) sink->Flush();
    SeparatorWritten = false;
}

void CPgSqlApi::SetTrace(CTracer* tracer) {
    m_Trace = tracer;
    m_Connection.m_Trace = tracer;
}

void CPgSqlApi::SetTraceLevel(int32_t level) { m_TraceLevel = level; }

// ---- login values and session ----

uint32_t CPgSqlApi::GetPort() { return m_LoginPort; }

void CPgSqlApi::SetPort(uint32_t port) { m_LoginPort = port; }

bool CPgSqlApi::DateFormatHook() { return false; }

// A connection libpq has found broken is none: a login on it connects anew.
// No round trip: a session that ended unnoticed is found by its next use.
// Nor is one a forked child inherited: it is its parent's session.
bool CPgSqlApi::IsConnected() {
    return m_CurrentState && m_CurrentState->connection && PQstatus(m_CurrentState->connection) != CONNECTION_BAD &&
           !PgOpenedElsewhere(*m_CurrentState);
}

void CPgSqlApi::SetServerAddress(const char* serverName, uint32_t first, uint32_t second) {
    // A name longer than the field is cut to the field's size minus one and always ends in '\0'. A
    // null name leaves the field empty.
    size_t length = serverName ? strnlen(serverName, sizeof(m_ConnectionManager.m_ServerName) - 1) : 0;
    std::memcpy(m_ConnectionManager.m_ServerName, serverName ? serverName : "", length);
    m_ConnectionManager.m_ServerName[length] = '\0';
    m_ConnectionManager.m_AddressNumbers[0] = first;
    m_ConnectionManager.m_AddressNumbers[1] = second;
}

int32_t CPgSqlApi::GetTransactionDepth() { return m_TransactionDepth; }

const char* CPgSqlApi::GetCurrentDatabaseName() {
    ClearErrorRecord();
    return m_ConnectionManager.m_CurrentDatabase;
}

bool CPgSqlApi::SpareOperationA() { return true; }

int32_t CPgSqlApi::SpareOperationB() { return 0; }

bool CPgSqlApi::SpareOperationC() { return true; }

// ---- connections ----

bool CPgSqlApi::IsKnownSchema(const char* name) {
    CDatabaseConnection* entry = m_ConnectionManager.CurrentEntry();
    if (!entry || IsEmpty(name) || !entry->schemaList) return false;
    return entry->schemaList->Contains(name);
}

int32_t CPgSqlApi::GetClientEncodingId(const char* database) {
    // With no database named, the encoding is asked of the current entry and nothing is selected.
    // Naming one makes it the current database first, and that selection stays after the call
    // returns.
    if (IsEmpty(database)) return m_ConnectionManager.GetClientEncodingCode(nullptr);
    if (SelectDatabase(database, -1) == -1) return -1;
    return m_ConnectionManager.GetClientEncodingCode(database);
}

const char* CPgSqlApi::GetClientEncodingName(const char* database) {
    // As in GetClientEncodingId, naming a database selects it. A failed selection gives nullptr,
    // and so does having no current entry.
    if (!IsEmpty(database) && SelectDatabase(database, -1) == -1) return nullptr;
    CDatabaseConnection* entry = m_ConnectionManager.CurrentEntry();
    if (!entry) return nullptr;
    return pg_encoding_to_char(static_cast<int>(entry->encodingNumber));
}

bool CPgSqlApi::IsConnectionAlive(const char* database) {
    CDatabaseConnection* entry = m_ConnectionManager.CurrentEntry();
    // The current entry is used when no name is given or the name matches it ignoring case. Only
    // otherwise is the entry searched for by name. A CheckAlive result of 0 counts as alive.
    if (!IsEmpty(database) && (!entry || strcasecmp(database, entry->databaseName) != 0))
        entry = m_ConnectionManager.FindEntryIgnoringCase(database);
    return entry && entry->CheckAlive() == 0;
}

const char* CPgSqlApi::CurrentCitextSchema() const {
    return m_CurrentState && !m_CurrentState->citextSchema.empty() ? m_CurrentState->citextSchema.c_str()
                                                                     : nullptr;
}

// ---- open tables ----

bool CPgSqlApi::TableExists(const char* schema, const char* table) {
    ClearErrorRecord();
    try {
        EnsureConnected();
        if (IsEmpty(schema)) {
            setError(DBMSErrorTexts[90], 4, 90);
            return false;
        }
        if (IsEmpty(table)) {
            setError(DBMSErrorTexts[41], 3, 41);
            return false;
        }
        // An unknown schema does not fail the call. The warning is traced at level -1, and the
        // lookup then uses the configured default schema.
        if (!IsKnownSchema(schema)) {
            if (IsTraceLevel(-1)) {
                std::string line = std::string("WARNING: Table owner (") + schema +
                                   ") not found.  Using 'public' instead.";
                WriteTrace(line.c_str(), -1, true, true);
            }
            schema = g_DriverSettings.m_DefaultSchema.c_str();
        }
        return m_ConnectionManager.TableExists(schema, table) != 0;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

int32_t CPgSqlApi::OpenTable(const char* schema, const char* table) {
    // Each pass starts from a cleared error record. A lost connection repeats the whole sequence,
    // checks included, only when ReconnectAfterFailover succeeds; any other failure returns -1
    // with the error recorded.
    for (;;) {
        ClearErrorRecord();
        try {
            EnsureConnected();
        } catch (const CDBMSException& error) {
            setError(error);
            return -1;
        }
        if (IsEmpty(schema)) {
            setError(DBMSErrorTexts[25], 3, 25);
            return -1;
        }
        if (IsEmpty(table)) {
            setError(DBMSErrorTexts[41], 3, 41);
            return -1;
        }
        if (RefusedByLostSqlTransaction()) return -1;
        try {
            return m_ConnectionManager.OpenTable(schema, table);
        } catch (const CDBMSException& error) {
            setError(error);
            if (error.code == kHostErrorConnectionLost && ReconnectAfterFailover()) continue;
            return -1;
        } catch (...) {
            setError(DBMSErrorTexts[17], 4, 17);
            return -1;
        }
    }
}

bool CPgSqlApi::CloseTable(CTableDefinition* table) {
    ClearErrorRecord();
    try {
        // The record's key group and the table's cursors are let go before the definition is
        // removed from the manager's list.
        LeaveKeyGroup(table);
        ReleaseFileCursors(static_cast<int32_t>(table->tableNumber));
        // A definition that is not listed here belongs to someone else.
        return m_ConnectionManager.RemoveTable(table);
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

int32_t CPgSqlApi::BuildQualifiedTableName(CTableDefinition* table) {
    m_ConnectionManager.QualifyTableName(table);
    // Returns 1 when QualifyTableName left a non-empty qualified name, else 0.
    return table->qualifiedName[0] ? 1 : 0;
}
