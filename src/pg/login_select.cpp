// Choosing the current database of a login: a further database of the same
// server is connected on first use, an entry is made current again by index.
#include <cstring>

#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/session_settings_kept.h"
#include "runtime/errors.h"

int32_t CPgSqlApi::SelectDatabase(const char* name, int32_t encoding) {
    ClearErrorRecord();
    if (!name || !*name) {
        setError(DBMSErrorTexts[25], 3, 25);
        return -1;
    }
    if (std::strcmp(name, m_ConnectionManager.m_CurrentDatabase) == 0 && m_ConnectionManager.CurrentEntry()) {
        if (encoding >= 0) m_ConnectionManager.SetClientEncoding(encoding);
        return m_ConnectionManager.m_CurrentEntry;
    }
    int32_t previous = m_ConnectionManager.m_CurrentEntry;
    bool made = false;
    try {
        EnsureConnected();
        int32_t before = m_ConnectionManager.EntryCount();
        m_CurrentState = m_ConnectionManager.OpenDatabase(name, m_LoginHost, m_LoginUser, m_LoginPassword,
                                                          m_LoginPort);
        made = m_ConnectionManager.EntryCount() > before;
        BindCurrentConnection();
        // A connection of its own is set up once; an entry made before only
        // becomes current, as by its index.
        if (made && !SetBinaryOutputEscape()) throw CDBMSException(m_ErrorClass, m_ErrorCode, m_ErrorText);
        m_ConnectionManager.SetSchemaList(m_Connection.GetSchemaList());
        if (encoding >= 0) m_ConnectionManager.SetClientEncoding(encoding);
        LoadDatabaseBounds();
        TraceSelectedDatabase(name);
        if (made) {
            if (!SetDateStyleIso(2) || !SetExactFloatOutput())
                throw CDBMSException(m_ErrorClass, m_ErrorCode, m_ErrorText);
            ClearSessionNotes(m_CurrentState->connection);  // the set-up's own statements
            // Last, once nothing of the set-up can fail inside it: the new
            // connection joins the open driver transaction, so that its
            // rollback undoes this database's work too.
            JoinOpenTransaction(m_CurrentState);
        }
        return m_ConnectionManager.m_CurrentEntry;
    } catch (const CDBMSException& error) {
        setError(error);
        if (made) {
            // A half set-up connection serves nobody: it goes, and the
            // database that was current before stays current.
            m_ConnectionManager.m_Entries.pop_back();
            m_CurrentState = m_ConnectionManager.SelectEntry(previous);
            if (!m_CurrentState) m_ConnectionManager.m_CurrentEntry = -1;
            BindCurrentConnection();
        }
        return -1;
    }
}

bool CPgSqlApi::SelectDatabaseByIndex(int32_t index) { return MakeEntryCurrent(index, true); }

bool CPgSqlApi::ReselectLoginDatabase() { return MakeEntryCurrent(m_ConnectionManager.m_LoginEntry, false); }

namespace {

// The two selections made anew; out of line, so that the test before it
// saves and restores nothing.
[[gnu::noinline]] bool SelectLoginCursorAgain(CPgSqlApi& api, int32_t kind, int32_t parameterCount,
                                              int32_t rowLimit) {
    api.ReselectLoginDatabase();
    return api.SelectCursor(-1, kind, -1, parameterCount, rowLimit, false, nullptr);
}

}  // namespace

// A program reads a result value by value, each through this: while neither
// the database nor the cursor changed, the two selections are one test.
bool CPgSqlApi::ReselectLoginCursor(int32_t kind, int32_t parameterCount, int32_t rowLimit) {
    const int32_t entry = m_ConnectionManager.m_LoginEntry;
    if (entry == m_ConnectionManager.m_CurrentEntry && m_ConnectionManager.CurrentEntry() && m_ptrCurrentRS &&
        m_ptrCurrentRS->Key().Matches(entry, -1, kind, -1, parameterCount, rowLimit, false, nullptr)) {
        ClearErrorRecord();
        return true;
    }
    return SelectLoginCursorAgain(*this, kind, parameterCount, rowLimit);
}

bool CPgSqlApi::MakeEntryCurrent(int32_t index, bool loadBounds) {
    ClearErrorRecord();
    // Record work makes its database current first: the settings a statement
    // of the program changed are set again before it reads or writes.
    if (index == m_ConnectionManager.m_CurrentEntry && m_ConnectionManager.CurrentEntry())
        return KeepSessionSettings(*this);
    try {
        EnsureConnected();
        CConnectionState* state = m_ConnectionManager.SelectEntry(index);
        if (!state) {
            setError(DBMSErrorTexts[30], 3, 30);
            return false;
        }
        m_CurrentState = state;
        BindCurrentConnection();
        // The session settings stay with the connection.
        m_ConnectionManager.SetSchemaList(m_Connection.GetSchemaList());
        if (loadBounds) LoadDatabaseBounds();
        TraceSelectedDatabase(m_ConnectionManager.m_CurrentDatabase);
        return KeepSessionSettings(*this);
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

void CPgSqlApi::KeepCurrentDatabase() {
    if (m_ConnectionManager.CurrentEntry()) m_ConnectionManager.m_LoginEntry = m_ConnectionManager.m_CurrentEntry;
}
