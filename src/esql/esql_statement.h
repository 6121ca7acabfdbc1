// Statements of the flat embedded-SQL functions: a numbered statement runs
// the program's own SQL as a server-side prepared statement on the
// connection of the newest login, with positional text parameters, and
// remembers the code and text of its last result.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "esql/esql_logins.h"
#include "model/date_texts.h"

// Result codes of the ESql* functions.
enum ESqlResult : int32_t {
    kESqlOk = 0,
    kESqlNoStatement = 1,
    kESqlNotPrepared = 2,
    kESqlNotExecuted = 3,
    kESqlBadColumn = 4,
    kESqlNoMoreRows = 5,
    kESqlBadParameter = 6,
    kESqlBadMode = 8,
    kESqlPrepareFailed = 9,
    kESqlExecuteFailed = 10,
    kESqlAlreadyPrepared = 11,
    kESqlNoResultSets = 14,
};

class CESqlStatement {
public:
    explicit CESqlStatement(int32_t id) : m_Id(id) {}
    virtual ~CESqlStatement() = default;
    CESqlStatement(const CESqlStatement&) = delete;
    CESqlStatement& operator=(const CESqlStatement&) = delete;

    virtual int32_t Prepare(uint32_t mode) = 0;
    virtual int32_t Execute(int32_t count) = 0;
    virtual int32_t NextRow() = 0;
    virtual int32_t ColumnCount(int64_t* out) = 0;
    virtual int32_t RowCount(int64_t* out) = 0;
    virtual int32_t ColumnData(int32_t column, const char** out) = 0;
    virtual int32_t SetParameter(int32_t number, const char* text) = 0;
    virtual int32_t GetParameter(int32_t number, const char** out) = 0;
    virtual int32_t NextResultSet();

    // Stores the last result; a failure (code not 0) is traced.
    void SetLastError(int32_t code, const char* text);
    void ClearLastError() {
        m_LastCode = kESqlOk;
        m_LastText.clear();
    }
    bool IsPrepared() const { return m_Prepared; }

    int32_t m_Id;
    std::string m_Text;
    int32_t m_LastCode = kESqlOk;
    std::string m_LastText;
    std::string m_ServerName;
    std::string m_DatabaseName;

protected:
    bool m_Prepared = false;
    bool m_Executed = false;
};

class CESqlPgStatement final : public CESqlStatement {
public:
    // Takes server and database from the newest login (empty without one).
    explicit CESqlPgStatement(int32_t id);
    // Frees the result and, while the login still holds the connection of
    // the prepare, the server statement.
    ~CESqlPgStatement() override;

    int32_t Prepare(uint32_t mode) override;
    int32_t Execute(int32_t count) override;
    int32_t NextRow() override;
    int32_t ColumnCount(int64_t* out) override;
    int32_t RowCount(int64_t* out) override;
    int32_t ColumnData(int32_t column, const char** out) override;
    int32_t SetParameter(int32_t number, const char* text) override;
    int32_t GetParameter(int32_t number, const char** out) override;

    // The protocol numbers parameters with 16 bits.
    static constexpr int32_t kMaxParameters = 65535;

private:
    // The connection of the prepare, while its login still has it.
    PGconn* LiveConnection() const;
    // PQprepare of the statement under its name on that connection.
    PGresult* PrepareOn(PGconn* connection);
    // Whether the server statement is still there: the same session, no
    // DISCARD ALL or DEALLOCATE ALL on it since the prepare, and after a
    // DEALLOCATE of one statement the server still holds it.
    bool PreparedOn(PGconn* connection);
    // The execution, prepared again first where the server statement is gone.
    PGresult* ExecuteOn(PGconn* connection);
    // After a failure that broke the connection: the login makes it again
    // when it is its current one (as the record path does); whether it did.
    bool Reconnect(CDBMS* api, PGconn* connection);
    void FreeResult();
    const std::string& ServerStatementName() const { return m_StatementName; }

    std::string m_StatementName;  // "qztesql<id>" on the server (or a spare name; see PrepareOn)
    ESqlLogin m_Login;       // the login of the prepare
    PGconn* m_Connection = nullptr;
    int m_BackendPid = 0;    // the session the server statement lives in
    uint64_t m_Drops = 0;    // the session's statement drops at the prepare
    uint64_t m_SingleDrops = 0;  // its DEALLOCATEs of one statement last seen with this one held
    size_t m_TypedParameters = 0;  // parameters typed varchar by the prepare
    PGresult* m_Result = nullptr;
    int32_t m_Rows = 0;      // of m_Result
    int32_t m_Columns = 0;
    int32_t m_Row = -1;
    char m_DateText[kNormalizedDateTextSize] = {};
    std::vector<char*> m_Parameters;  // owned texts; entry k-1 is $k, none: never set (NULL)
};

// The process-wide table of statements; the index is the statement id and
// entry 0 is never used.
class ESqlStatementTable {
public:
    // A new statement under the lowest free id.
    int32_t Open();
    // The open statement of that id, or none.
    CESqlStatement* Find(int32_t id) const {
        return id > 0 && static_cast<size_t>(id) < m_Entries.size() ? m_Entries[static_cast<size_t>(id)].get()
                                                                    : nullptr;
    }
    // Empties the entry first, then destroys the statement.
    bool Close(int32_t id);

private:
    std::vector<std::unique_ptr<CESqlStatement>> m_Entries;
};

ESqlStatementTable& ESqlStatements();
