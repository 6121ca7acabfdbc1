#include "esql/esql_statement.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "esql/esql_commit_outcome.h"
#include "esql/esql_reconnect.h"
#include "esql/pgxx_deallocations.h"
#include "kvx/loader_globals.h"
#include "model/dbms.h"
#include "pg/session_settings_kept.h"
#include "runtime/lost_answers.h"
#include "runtime/host_calls.h"
#include "runtime/sql_transaction_end.h"
#include "runtime/trace.h"

namespace {

IESqlLogins* g_Logins = nullptr;

constexpr Oid kDateOid = 1082;
constexpr Oid kVarcharOid = 1043;
constexpr const char* kDuplicatePreparedStatement = "42P05";

// One embedded-SQL trace line: "ESQL <id>" and the parts; built only when
// the trace takes it.
template <class... Parts>
void TraceStatement(int32_t id, const Parts&... parts) {
    if (!IsTraceLevel(0)) return;
    std::string line = "ESQL " + std::to_string(id);
    (line.append(parts), ...);
    TraceLine(0, line.c_str(), "");
}

ESqlLogin NewestLogin() {
    IESqlLogins* logins = GetESqlLogins();
    return logins ? logins->Newest() : ESqlLogin{};
}

bool StillLoggedIn(const ESqlLogin& login) {
    IESqlLogins* logins = GetESqlLogins();
    return login.dbms && logins && logins->IsLoggedIn(login);
}

bool IsOkStatus(const PGresult* result) {
    if (!result) return false;
    ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

bool HasState(const PGresult* result, const char* state) {
    const char* actual = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return actual && std::strcmp(actual, state) == 0;
}

void Deallocate(PGconn* connection, const std::string& name) {
    const COwnDeallocations own(connection);
    PQclear(PQexec(connection, ("DEALLOCATE " + name).c_str()));
}

bool IsBroken(PGconn* connection) { return PQstatus(connection) == CONNECTION_BAD; }

}  // namespace

void SetESqlLogins(IESqlLogins* logins) { g_Logins = logins; }
IESqlLogins* GetESqlLogins() { return g_Logins; }

int32_t CESqlStatement::NextResultSet() {
    SetLastError(kESqlNoResultSets, "Not valid for this driver.");
    return kESqlNoResultSets;
}

void CESqlStatement::SetLastError(int32_t code, const char* text) {
    m_LastCode = code;
    m_LastText = text ? text : "";
    if (code != kESqlOk) TraceStatement(m_Id, " setting last result to: ", std::to_string(code), " - ", m_LastText);
}

CESqlPgStatement::CESqlPgStatement(int32_t id) : CESqlStatement(id), m_StatementName("qztesql" + std::to_string(id)) {
    ESqlLogin login = NewestLogin();
    if (!login.dbms) return;
    m_ServerName = login.serverName ? login.serverName : "";
    const char* database = login.dbms->GetCurrentDatabaseName();
    m_DatabaseName = database ? database : "";
}

CESqlPgStatement::~CESqlPgStatement() {
    FreeResult();
    // A login that logged out or reconnected took the server statement with
    // its connection; the connection the statement kept may be gone.
    if (m_Prepared)
        if (PGconn* connection = LiveConnection(); connection && PreparedOn(connection)) {
            // The server refuses it inside a failed transaction: it goes
            // once that has ended.
            if (PQtransactionStatus(connection) == PQTRANS_INERROR) {
                pgxx::DeferDeallocation(connection, m_BackendPid, ServerStatementName());
            } else {
                SendAnswerless(m_Login.dbms, connection, [&] { Deallocate(connection, ServerStatementName()); });
            }
        }
    for (char* text : m_Parameters) std::free(text);
    TraceStatement(m_Id, " closed.");
}

PGconn* CESqlPgStatement::LiveConnection() const {
    if (!m_Connection || !StillLoggedIn(m_Login)) return nullptr;
    CDBMS* api = m_Login.dbms;
    return api && api->ConnectionHandleOf(m_DatabaseName.c_str()) == m_Connection ? m_Connection : nullptr;
}

PGresult* CESqlPgStatement::PrepareOn(PGconn* connection) {
    std::vector<Oid> types(m_TypedParameters, kVarcharOid);
    auto prepare = [&] {
        return PQprepare(connection, m_StatementName.c_str(), m_Text.c_str(), static_cast<int>(types.size()),
                         types.empty() ? nullptr : types.data());
    };
    pgxx::DeallocateDeferred(connection);
    pgxx::ForgetDeferred(connection, m_StatementName);
    PGresult* result = prepare();
    // A DEALLOCATE refused earlier (say in an aborted transaction) left the
    // name behind: it goes, and the prepare is tried once more. A failed
    // transaction refuses the DEALLOCATE as well (only its end can be
    // prepared there): the old statement goes once it has ended, and this
    // one takes a name of its own.
    if (result && HasState(result, kDuplicatePreparedStatement)) {
        PQclear(result);
        if (PQtransactionStatus(connection) == PQTRANS_INERROR) {
            pgxx::DeferDeallocation(connection, PQbackendPID(connection), m_StatementName);
            static int spare = 0;
            m_StatementName = "qztesql" + std::to_string(m_Id) + "_" + std::to_string(++spare);
        } else {
            Deallocate(connection, m_StatementName);
        }
        result = prepare();
    }
    if (IsOkStatus(result)) {
        m_BackendPid = PQbackendPID(connection);
        m_Drops = StatementDropsOf(connection);
        m_SingleDrops = SingleDropsOf(connection);
    }
    return result;
}

bool CESqlPgStatement::PreparedOn(PGconn* connection) {
    return PQbackendPID(connection) == m_BackendPid && StatementDropsOf(connection) == m_Drops &&
           pgxx::HeldAfterDeallocations(connection, ServerStatementName(), &m_SingleDrops);
}

PGresult* CESqlPgStatement::ExecuteOn(PGconn* connection) {
    if (!PreparedOn(connection)) {
        // A reconnection took the server statement with the old session, or
        // the program's DISCARD ALL or DEALLOCATE (of all, or of it) dropped it.
        PGresult* prepared = PrepareOn(connection);
        if (!IsOkStatus(prepared)) return prepared;
        PQclear(prepared);
    }
    const int n = static_cast<int>(m_Parameters.size());
    return PQexecPrepared(connection, ServerStatementName().c_str(), n, n ? m_Parameters.data() : nullptr, nullptr,
                          nullptr, 0);
}

bool CESqlPgStatement::Reconnect(CDBMS* api, PGconn* connection) {
    return api && IsBroken(connection) && api->CurrentConnectionHandle() == connection &&
           api->ReconnectAfterFailover();
}

void CESqlPgStatement::FreeResult() {
    if (m_Result) PQclear(m_Result);
    m_Result = nullptr;
    m_Rows = m_Columns = 0;
}

int32_t CESqlPgStatement::Prepare(uint32_t /*mode*/) {
    if (m_Prepared) {
        SetLastError(kESqlAlreadyPrepared, "Cannot prepare, statement already prepared.");
        return kESqlAlreadyPrepared;
    }
    TraceStatement(m_Id, " preparing statement.");
    ClearLastError();
    ESqlLogin login = NewestLogin();
    CDBMS* api = login.dbms;
    if (!api) {
        SetLastError(kESqlPrepareFailed, "Not logged in");
        return kESqlPrepareFailed;
    }

    const char* current = api->GetCurrentDatabaseName();
    const std::string previous = current ? current : "";
    if (api->SelectDatabase(m_DatabaseName.c_str(), -1) < 0) {
        // Preparing on whatever database happens to be current would run the
        // program's SQL in the wrong place.
        SetLastError(kESqlPrepareFailed, *api->m_ErrorText ? api->m_ErrorText : "Failed to prepare statement");
        return kESqlPrepareFailed;
    }
    PGconn* connection = api->CurrentConnectionHandle();
    std::string lost;
    if (!connection || !MadeLiveAgain(api, connection, m_Text.c_str(), &lost)) {
        if (!previous.empty()) api->SelectDatabase(previous.c_str(), -1);
        SetLastError(kESqlPrepareFailed, lost.empty() ? "Failed to prepare statement" : lost.c_str());
        return kESqlPrepareFailed;
    }
    m_TypedParameters = m_Parameters.size();
    const bool outsideTransaction = PQtransactionStatus(connection) == PQTRANS_IDLE;
    const bool ownTransaction = InOwnTransaction(api, connection);
    PGresult* result = PrepareOn(connection);
    if (!IsOkStatus(result) && outsideTransaction && Reconnect(api, connection)) {
        PQclear(result);
        result = PrepareOn(connection);
    } else if (!IsOkStatus(result) && ownTransaction && IsBroken(connection)) {
        // The program's transaction went with the connection.
        const std::string why = result ? PQresultErrorMessage(result) : PQerrorMessage(connection);
        if (result) PQclear(result);
        api->NoteSqlTransactionLost(connection);
        Reconnect(api, connection);
        if (!previous.empty()) api->SelectDatabase(previous.c_str(), -1);
        SetLastError(kESqlPrepareFailed, SqlTransactionLostText(why).c_str());
        return kESqlPrepareFailed;
    }
    if (!previous.empty()) api->SelectDatabase(previous.c_str(), -1);

    if (!result) {
        SetLastError(kESqlPrepareFailed, "Failed to prepare statement");
        return kESqlPrepareFailed;
    }
    if (!IsOkStatus(result)) {
        SetLastError(kESqlPrepareFailed, PQresultErrorMessage(result));
        PQclear(result);
        api->NoteFailedStatement(m_LastText.c_str());
        return kESqlPrepareFailed;
    }
    PQclear(result);
    m_Prepared = true;
    m_Login = login;
    m_Connection = connection;
    return kESqlOk;
}

int32_t CESqlPgStatement::Execute(int32_t count) {
    if (!m_Prepared) {
        SetLastError(kESqlNotPrepared, "Cannot execute, statement not prepared.");
        return kESqlNotPrepared;
    }
    FreeResult();
    m_Row = -1;
    PGconn* connection = LiveConnection();
    PGresult* result = nullptr;
    if (connection) {
        // As on the record path: a connection found lost before the
        // statement leaves is made again first (inside the program's
        // transaction that ends it, and the statement does not run).
        std::string lost;
        if (!MadeLiveAgain(m_Login.dbms, connection, m_Text.c_str(), &lost)) {
            SetLastError(kESqlExecuteFailed, lost.c_str());
            return kESqlExecuteFailed;
        }
        pgxx::DeallocateDeferred(connection);
        const bool outsideTransaction = PQtransactionStatus(connection) == PQTRANS_IDLE;
        const bool ownTransaction = InOwnTransaction(m_Login.dbms, connection);
        const OwnSqlCommit commit(m_Login.dbms, connection, m_Text.c_str());
        std::string failure;
        if (commit.LostAhead(&failure)) {
            Reconnect(m_Login.dbms, connection);
            SetLastError(kESqlExecuteFailed, failure.c_str());
            return kESqlExecuteFailed;
        }
        result = ExecuteOn(connection);
        if (!IsOkStatus(result) && IsBroken(connection)) {
            // Lost while the statement was on its way: the server may have
            // done it, so it never runs again. The connection is made again
            // for the next call.
            const std::string why = result ? PQresultErrorMessage(result) : PQerrorMessage(connection);
            if (commit.IsCommit()) {
                if (result) PQclear(result);
                Reconnect(m_Login.dbms, connection);
                failure = commit.Learn(why);
                if (failure.empty()) {
                    m_Executed = true;
                    return kESqlOk;
                }
                SetLastError(kESqlExecuteFailed, failure.c_str());
                return kESqlExecuteFailed;
            }
            // The program's own transaction went with it: all of it.
            if (ownTransaction) m_Login.dbms->NoteSqlTransactionLost(connection);
            Reconnect(m_Login.dbms, connection);
            if (ownTransaction) {
                if (result) PQclear(result);
                SetLastError(kESqlExecuteFailed, SqlTransactionLostText(why).c_str());
                return kESqlExecuteFailed;
            }
            if (outsideTransaction) {
                if (result) PQclear(result);
                SetLastError(kESqlExecuteFailed, OutcomeUnknownText(StatementForText(m_Text.c_str()), why).c_str());
                return kESqlExecuteFailed;
            }
        }
    }
    if (!result) {
        SetLastError(kESqlExecuteFailed, "Failed to execute statement");
        return kESqlExecuteFailed;
    }
    if (!IsOkStatus(result)) {
        SetLastError(kESqlExecuteFailed, PQresultErrorMessage(result));
        PQclear(result);
        // The statement runs in the connection's transaction as it stands:
        // inside the driver's, its failure is that transaction's.
        if (StillLoggedIn(m_Login)) m_Login.dbms->NoteFailedStatement(m_LastText.c_str());
        return kESqlExecuteFailed;
    }
    // A commit of a failed transaction: the server rolled it back and says
    // so by the tag alone.
    if (CommitRolledBack(m_Text.c_str(), PQcmdStatus(result))) {
        PQclear(result);
        SetLastError(kESqlExecuteFailed, kCommitRolledBackText);
        return kESqlExecuteFailed;
    }
    m_Result = result;
    m_Rows = PQntuples(result);
    m_Columns = PQnfields(result);
    TraceStatement(m_Id, " executed with rowcount: ", std::to_string(count), " parameters");
    m_Executed = true;
    return kESqlOk;
}

int32_t CESqlPgStatement::NextRow() {
    if (!m_Executed) {
        SetLastError(kESqlNotExecuted, "Cannot get next row, statement not executed.");
        return kESqlNotExecuted;
    }
    ClearLastError();
    // Past the end the row stays one past the last (never wraps).
    if (m_Row < m_Rows) ++m_Row;
    if (m_Row < m_Rows) return kESqlOk;
    TraceStatement(m_Id, " no more rows to fetch.");
    return kESqlNoMoreRows;
}

int32_t CESqlPgStatement::ColumnCount(int64_t* out) {
    if (!m_Executed) {
        SetLastError(kESqlNotExecuted, "Cannot get column count, statement not executed.");
        return kESqlNotExecuted;
    }
    ClearLastError();
    if (out) *out = m_Columns;
    return kESqlOk;
}

int32_t CESqlPgStatement::RowCount(int64_t* out) {
    if (!m_Executed) {
        SetLastError(kESqlNotExecuted, "Cannot get row count, statement not executed.");
        return kESqlNotExecuted;
    }
    ClearLastError();
    if (out) *out = m_Rows;
    return kESqlOk;
}

int32_t CESqlPgStatement::ColumnData(int32_t column, const char** out) {
    if (!m_Executed) {
        SetLastError(kESqlNotExecuted, "Cannot get column data, statement not executed.");
        return kESqlNotExecuted;
    }
    if (column < 1 || column > m_Columns) {
        SetLastError(kESqlBadColumn, "Invalid column number.");
        return kESqlBadColumn;
    }
    ClearLastError();
    const int field = column - 1;
    const Oid type = PQftype(m_Result, field);
    // Before the first row and past the last there is no value: an empty
    // text, as for SQL NULL.
    const char* text = "";
    if (m_Row >= 0 && m_Row < m_Rows && !PQgetisnull(m_Result, m_Row, field)) {
        text = PQgetvalue(m_Result, m_Row, field);
        if (type == kDateOid) {
            if (std::strcmp(text, "0001-01-01") == 0) {
                text = "";
            } else {
                const int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
                const char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
                int32_t serverFormat = kDateFormatYmd;
                if (StillLoggedIn(m_Login)) serverFormat = m_Login.dbms->GetDateStyle();
                // Without the runtime's format (or for a text no date form
                // fits, such as infinity) the server's text is the answer.
                if (format >= kDateFormatMdy && format <= kDateFormatYmd && separator != '\0' &&
                    NormalizeDateText(text, serverFormat, m_DateText, format, separator) > 0)
                    text = m_DateText;
            }
        }
    }
    if (IsTraceLevel(0))
        TraceStatement(m_Id, " column ", std::to_string(column), ", native type: ", std::to_string(type), " data: [",
                       text, "]");
    if (out) *out = text;
    return kESqlOk;
}

int32_t CESqlPgStatement::SetParameter(int32_t number, const char* text) {
    ClearLastError();
    if (number < 1 || number > kMaxParameters) {
        SetLastError(kESqlBadParameter, "");
        return kESqlBadParameter;
    }
    // A null text is stored as never set: SQL NULL.
    char* copy = nullptr;
    if (text) {
        copy = strdup(text);
        if (!copy) {
            SetLastError(kESqlBadParameter, "Out of memory");
            return kESqlBadParameter;
        }
    }
    if (m_Parameters.size() < static_cast<size_t>(number)) m_Parameters.resize(static_cast<size_t>(number), nullptr);
    char*& slot = m_Parameters[static_cast<size_t>(number) - 1];
    std::free(slot);
    slot = copy;
    TraceStatement(m_Id, " set parameter ", std::to_string(number - 1), " data: [", text ? text : "", "]");
    return kESqlOk;
}

int32_t CESqlPgStatement::GetParameter(int32_t number, const char** out) {
    if (number < 1 || static_cast<size_t>(number) > m_Parameters.size()) {
        SetLastError(kESqlBadParameter, "");
        return kESqlBadParameter;
    }
    ClearLastError();
    const char* text = m_Parameters[static_cast<size_t>(number) - 1];
    TraceStatement(m_Id, " get parameter ", std::to_string(number - 1), ": [", text ? text : "", "]");
    if (out) *out = text;
    return kESqlOk;
}

int32_t ESqlStatementTable::Open() {
    if (m_Entries.empty()) m_Entries.emplace_back();
    size_t id = 1;
    while (id < m_Entries.size() && m_Entries[id]) ++id;
    if (id == m_Entries.size()) m_Entries.emplace_back();
    auto statement = std::make_unique<CESqlPgStatement>(static_cast<int32_t>(id));
    if (IsTraceLevel(0)) {
        std::string line = "ESQL Statement opened, assigned ID: " + std::to_string(id) + ", server: " +
                           statement->m_ServerName + ", database: " + statement->m_DatabaseName;
        TraceLine(0, line.c_str(), "");
    }
    m_Entries[id] = std::move(statement);
    return static_cast<int32_t>(id);
}

bool ESqlStatementTable::Close(int32_t id) {
    if (!Find(id)) return false;
    std::unique_ptr<CESqlStatement> statement = std::move(m_Entries[static_cast<size_t>(id)]);
    statement.reset();
    return true;
}

ESqlStatementTable& ESqlStatements() {
    static ESqlStatementTable* table = new ESqlStatementTable;  // lives to the end of the process
    return *table;
}
