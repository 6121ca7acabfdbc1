// Login and logout of a server, and the lists the login reads from it.
#include <cstring>
#include <string>

#include "pg/pg_sql_api.h"
#include "pg/server_functions.h"
#include "pg/session_settings_kept.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

bool IsEmpty(const char* text) { return !text || !*text; }

// Copies at most 511 characters.
void KeepText(char (&target)[512], const char* text) { CopyName512(target, text); }

// A null list or an index outside the vector, negative ones included, makes each accessor below
// give its default answer: false, nothing done, or an empty tablespace name.
bool ValidIndex(const CDatabaseList* list, int32_t index) {
    return list && index >= 0 && static_cast<size_t>(index) < list->databases.size();
}

}  // namespace

// ---- the database list ----

bool HasCollationBounds(const CDatabaseList* list, int32_t index) {
    return ValidIndex(list, index) && list->databases[static_cast<size_t>(index)].boundsCached != 0;
}

// The record is marked cached, so HasCollationBounds answers true from now on. The record's whole
// bounds array is copied from the caller, so bounds must hold at least that many values.
void SetCollationBounds(CDatabaseList* list, int32_t index, const int32_t* bounds) {
    if (!ValidIndex(list, index)) return;
    CDatabaseRecord& record = list->databases[static_cast<size_t>(index)];
    record.boundsCached = 1;
    std::memcpy(record.bounds, bounds, sizeof(record.bounds));
}

// boundsCached is not checked here. LoadDatabaseBounds calls this only after HasCollationBounds
// has answered true.
bool GetCollationBounds(const CDatabaseList* list, int32_t index, int32_t* bounds) {
    if (!ValidIndex(list, index)) return false;
    std::memcpy(bounds, list->databases[static_cast<size_t>(index)].bounds, sizeof(int32_t) * 4);
    return true;
}

const char* GetDatabaseTablespace(const CDatabaseList* list, int32_t index) {
    return ValidIndex(list, index) ? list->databases[static_cast<size_t>(index)].defaultTablespace : "";
}

// ---- helpers of login and selection ----

void CPgSqlApi::BindCurrentConnection() {
    // The data reader is attached only to a state with a live handle. The connection object is
    // attached in every case, even to a null state.
    if (m_CurrentState && m_CurrentState->connection) m_DataReader.Attach(m_CurrentState, m_Trace);
    m_Connection.Attach(m_CurrentState);
}

void CPgSqlApi::TraceSelectedDatabase(const char* name) {
    if (!IsTraceLevel(0) || !m_Trace) return;
    WriteTrace("Select Database : ", 0, true, false);
    WriteTrace(name, 0, false, true);
}

// Bounds come from the record's cache when it has them. Otherwise they come from the server and
// are then cached. When no record has the current name (index -1), nothing is cached, and the
// server is asked again each time.
void CPgSqlApi::LoadDatabaseBounds() {
    // The server lists its databases by name; the record of the current
    // database is found by its name, not by the place of its connection.
    CDatabaseList* list = m_DatabaseList.get();
    int32_t index = -1;
    if (list) {
        // There is no break, so when names repeat, the last record with the name wins.
        for (size_t i = 0; i < list->databases.size(); ++i)
            if (std::strcmp(list->databases[i].name, m_ConnectionManager.m_CurrentDatabase) == 0)
                index = static_cast<int32_t>(i);
    }
    KeepText(m_ConnectionManager.m_CurrentTablespace, GetDatabaseTablespace(list, index));
    // These defaults stay in place when no record or load supplies values. On a failed load, only
    // the highest character is replaced.
    int32_t bounds[4] = {0, 255, 0, 255};
    if (HasCollationBounds(list, index)) {
        GetCollationBounds(list, index, bounds);
    } else {
        if (!LoadLowestHighestChar(bounds)) {
            // Unknown bounds still have to be text the connection accepts.
            bool utf8 = m_CurrentState && m_CurrentState->connection &&
                        PQclientEncoding(m_CurrentState->connection) == pg_char_to_encoding("UTF8");
            bounds[1] = FallbackHighestCharacter(utf8);
            // A failed bounds load is not the login's failure: its error record is cleared, so
            // Login still returns true with no error.
            ClearErrorRecord();
        }
        // Fallback values are cached as well, so later loads reuse them rather than asking the
        // server again.
        SetCollationBounds(list, index, bounds);
    }
    m_ConnectionManager.m_LowestCharacter = bounds[0];
    m_ConnectionManager.m_HighestCharacter = bounds[1];
}

// ---- login and logout ----

bool CPgSqlApi::Login(const char* host, const char* user, const char* password, const char* database,
                      uint32_t* port) {
    ClearErrorRecord();
    // The checks run host, user, then password, and only the first empty one is reported, each
    // with its own error number. Null and "" count alike.
    if (IsEmpty(host)) {
        setError(DBMSErrorTexts[22], 3, 22);
        return false;
    }
    if (IsEmpty(user)) {
        setError(DBMSErrorTexts[23], 3, 23);
        return false;
    }
    if (IsEmpty(password)) {
        setError(DBMSErrorTexts[24], 3, 24);
        return false;
    }
    const char* name = IsEmpty(database) ? g_DriverSettings.m_DefaultDatabase.c_str() : database;
    // A session that is already open is logged out completely, with every connection closed,
    // before the new one opens.
    if (m_CurrentState && m_CurrentState->connection) Logout(true);

    // A login that fails half-way leaves nothing open behind it.
    auto abandon = [this] {
        m_ConnectionManager.CloseAll();
        m_CurrentState = nullptr;
        m_DataReader.Detach();
        m_Connection.ClearResult();
        m_Connection.m_State = nullptr;
        m_DatabaseList.reset();
        explicit_bzero(m_LoginPassword, sizeof(m_LoginPassword));
        return false;
    };

    try {
        m_ConnectionManager.m_DataReader = &m_DataReader;
        m_ConnectionManager.m_Trace = m_Trace;
        m_ConnectionManager.m_Connection.m_Trace = m_Trace;
        // With no port given, the port of the last login is used.
        uint32_t portNumber = port ? *port : m_LoginPort;
        try {
            m_CurrentState = m_ConnectionManager.OpenDatabase(name, host, user, password, portNumber);
        } catch (const CDBMSException& error) {
            // Refused at the door (password, database, server): no
            // connection was lost, the login failed.
            std::string text = std::string("Unable to open database. ") + error.description;
            // A refused open is reported as class 4, code 28, with the server's reason appended.
            // It is not reported as a lost connection.
            setError(text.c_str(), 4, 28);
            return abandon();
        }
        m_Connection.Attach(m_CurrentState);
        m_ConnectionManager.SetSchemaList(m_Connection.GetSchemaList());
        m_ConnectionManager.m_LoginEntry = m_ConnectionManager.m_CurrentEntry;
        TraceSelectedDatabase(name);
        m_BackendPid = static_cast<uint32_t>(PQbackendPID(m_CurrentState->connection));
        // The connection is already open at this point, so a failed session setting still abandons
        // the whole login.
        if (!SetDateStyleIso(2) || !SetExactFloatOutput()) return abandon();
        KeepText(m_LoginHost, host);
        KeepText(m_LoginUser, user);
        // KeepText keeps at most 511 characters. The kept password is wiped by abandon.
        KeepText(m_LoginPassword, password);
        m_LoginPort = portNumber;
        BindCurrentConnection();
        // The list must be read before LoadDatabaseBounds, which looks up the current database's
        // record in it.
        m_DatabaseList.reset(m_Connection.DatabaseList());
        if (!SetAutoCommit(false) || !SetBinaryOutputEscape()) return abandon();
        ClearSessionNotes(m_CurrentState->connection);  // the set-up's own statements
        LoadDatabaseBounds();
        return true;
    } catch (const CDBMSException& error) {
        setError(error, 4);
        return abandon();
    }
}

bool CPgSqlApi::Logout(bool closeAll) {
    ClearErrorRecord();
    try {
        // When there is no connection, the logout fails with class 4 and changes nothing.
        EnsureConnected();
    } catch (const CDBMSException& error) {
        setError(error, 4);
        return false;
    }
    // Without closeAll, only the current state is dropped. Cursors, connections and the
    // transaction depth stay as they were.
    m_CurrentState = nullptr;
    if (closeAll) {
        ClearCursors();
        m_DataReader.Detach();
        m_Connection.ClearResult();
        m_Connection.m_State = nullptr;
        m_ConnectionManager.CloseAll();
        // Closing the connections ended their transactions.
        m_TransactionDepth = 0;
        m_TransactionLost = 0;
        // Cursors the server could not be told to drop went with their
        // connections: nothing of that is the logout's failure.
        ClearErrorRecord();
    }
    return true;
}

// The name comparison is exact and byte for byte, so letter case counts. A null name is never
// found.
bool CPgSqlApi::FindDatabase(const char* name) {
    if (!m_DatabaseList) {
        ReportAssert("m_DatabaseList != NULL", __FILE__, __LINE__);
        return false;
    }
    if (!name) return false;
    for (const CDatabaseRecord& record : m_DatabaseList->databases)
        if (std::strcmp(record.name, name) == 0) return true;
    return false;
}

CDatabaseList* CPgSqlApi::GetDatabaseList() {
    try {
        return m_Connection.DatabaseList();
    } catch (const CDBMSException& error) {
        setError(error);
        return nullptr;
    }
}

CSchemaList* CPgSqlApi::GetSchemaList() {
    // A retry happens once, and only after a lost connection. ReconnectAfterFailover runs before
    // the depth check, so when a transaction was open, the connection is remade but the error is
    // still reported, because the transaction did not survive.
    for (int attempt = 0;; ++attempt) {
        try {
            return m_Connection.GetSchemaList();
        } catch (const CDBMSException& error) {
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover() &&
                m_TransactionDepth == 0)
                continue;
            setError(error);
            return nullptr;
        }
    }
}
