#include "pg/connection_wrapper.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include <libpq/libpq-fs.h>

#include "pg/connection_calls.h"
#include "model/error_record.h"
#include "pg/pg_result.h"
#include "runtime/lost_answers.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Server notices (NOTICE, WARNING) are of no use to a DataFlex program.
void DropNotice(void*, const char*) {}

bool IsErrorStatus(ExecStatusType status) {
    return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR || status == PGRES_FATAL_ERROR;
}

// A refusal that a table of another shape than the one a stored definition
// holds gives: a column, table or type the statement names that the server
// does not know, or a value written where the server generates it (class
// 42), a value its column's type refuses (class 22), NULL where the column
// refuses it (23502). Others give them too: the tables' stamps are then
// only asked once more.
bool MetAnotherShape(const char* code) {
    // 0A000: a prepared statement's result is no more of the type it had.
    return code && (std::strncmp(code, "42", 2) == 0 || std::strncmp(code, "22", 2) == 0 ||
                    std::strcmp(code, "23502") == 0 || std::strcmp(code, "0A000") == 0);
}

}  // namespace

void ThrowNotConnected() {
    throw CDBMSException(3, 0, "No connection to the server: it was lost and is not made again yet.");
}

std::string FailedStatementReason(const char* message) {
    return message && *message ? std::string("a statement in it failed: ") + message
                               : std::string("a statement in it failed");
}

void NoteLostWork(CConnectionState& state, const CDBMSException& error) {
    if (state.lostTransactionReason.empty()) state.lostTransactionReason = FailedStatementReason(error.description);
}

CPgConnection::~CPgConnection() { ClearResult(); }

bool CPgConnection::TraceOn(int32_t level) const {
    return IsTraceLevel(level) && m_Trace && m_Trace->m_On && level <= m_Trace->m_Level;
}

void CPgConnection::ClearResult() {
    if (m_LastResult) PQclear(m_LastResult);
    m_LastResult = nullptr;
}

std::unique_ptr<CConnectionState> CPgConnection::Connect(const char* host, const char* database, const char* user,
                                                         const char* password, const char* port) {
    auto state = std::make_unique<CConnectionState>();
    CConnectionState* previous = m_State;
    m_State = state.get();
    try {
        std::string text = BuildConnectionText(host, port, database, user, password,
                                               g_DriverSettings.m_ConnectionTimeout);
        PgConnect(*state, text.c_str());
        explicit_bzero(text.data(), text.size());  // it holds the password
        if (PQstatus(state->connection) == CONNECTION_BAD) ThrowServerError(nullptr);
        PQsetNoticeProcessor(state->connection, DropNotice, nullptr);
        state->citextFlag = GetCitextSchema(&state->citextSchema) ? 1 : 0;
    } catch (...) {
        // No half-made connection survives, and the wrapper goes back to the
        // connection it served before.
        ClearResult();
        PgFinish(*state);
        m_State = previous;
        throw;
    }
    return state;
}

PGresult* CPgConnection::Execute(const char* text, CConnectionState* state) {
    if (state) m_State = state;
    if (!m_State || !m_State->connection) ThrowNotConnected();
    ClearResult();
    m_LastResult = PgExec(*m_State, text);
    if (!m_LastResult) ThrowServerError(nullptr);
    ExecStatusType status = PQresultStatus(m_LastResult);
    if (status == PGRES_COMMAND_OK) {
        m_Rows = 0;
        m_Columns = 0;
    } else if (status == PGRES_TUPLES_OK) {
        m_Rows = PQntuples(m_LastResult);
        m_Columns = PQnfields(m_LastResult);
    } else if (IsErrorStatus(status)) {
        ThrowServerError(m_LastResult);
    }
    return m_LastResult;
}

void CPgConnection::StartTransaction(CConnectionState* state) {
    if (state->transactionCount != 0) return;
    // The server tells (libpq keeps it from every answer) whether the
    // program's own SQL statements hold a transaction open: the driver's
    // count knows only its own. A begin or commit sent into that
    // transaction would end it under the program.
    const PGTransactionStatusType open =
        state->connection ? PQtransactionStatus(state->connection) : PQTRANS_UNKNOWN;
    if (open == PQTRANS_INERROR)
        throw CDBMSException(3, 0,
                             "The program's own SQL transaction is aborted by a failed statement: roll it back "
                             "before the transaction begins.");
    // Counted as open before it is sent: a failed start is still ended by
    // the next commit or rollback.
    state->transactionCount = 1;
    state->copyTransaction = false;
    state->joinedProgramTransaction = open == PQTRANS_INTRANS;
    Execute(state->joinedProgramTransaction ? kJoinTransactionText : kStartTransactionText, state);
}

void CPgConnection::EndJoinedTransaction(CConnectionState* state, bool commit, bool* neverRan) {
    state->joinedProgramTransaction = false;
    // The program ended its transaction inside the driver's: the savepoint
    // went with it, and the program's end decided the driver's work too.
    if (state->connection && PQstatus(state->connection) == CONNECTION_OK &&
        PQtransactionStatus(state->connection) == PQTRANS_IDLE)
        throw CDBMSException(3, 0,
                             commit ? "Can not commit transaction: the program's own SQL transaction it was part "
                                      "of ended inside it, and its end decided the transaction's work."
                                    : "Can not roll the transaction back: the program's own SQL transaction it "
                                      "was part of ended inside it, and its end decided the transaction's work.");
    try {
        Execute(commit ? kReleaseJoinedText : kRollbackJoinedText, state);
    } catch (const CDBMSException& error) {
        // A release never commits: a lost connection took the program's
        // transaction, and the driver's work in it, back.
        if (neverRan && error.code == kHostErrorConnectionLost) *neverRan = true;
        throw;
    }
}

void CPgConnection::CommitTransaction(CConnectionState* state, std::string* transactionId, bool* neverRan) {
    if (neverRan) *neverRan = false;
    if (state->transactionCount == 0) return;
    --state->transactionCount;
    CloseLobs(state);
    if (transactionId) transactionId->clear();
    // The work stays in the program's transaction, for its end to decide.
    if (state->joinedProgramTransaction) return EndJoinedTransaction(state, true, neverRan);
    // An aborted transaction (its commit rolls back) or one the server does
    // not see open takes the plain commit.
    if (!transactionId || !state->connection || PQtransactionStatus(state->connection) != PQTRANS_INTRANS) {
        Execute(kCommitTransactionText, state);
        return;
    }
    m_State = state;
    ClearResult();
    PGresult* results[2];
    PgExecTakingId(*state, kCommitTransactionText, results);
    PgResultHolder id(results[0]);
    if (id && PQresultStatus(id.get()) == PGRES_TUPLES_OK && PQntuples(id.get()) == 1)
        *transactionId = PQgetisnull(id.get(), 0, 0) ? "null" : PQgetvalue(id.get(), 0, 0);
    m_LastResult = results[1];
    // The commit's answer came: done, whatever followed it.
    if (m_LastResult && PQresultStatus(m_LastResult) == PGRES_COMMAND_OK) return;
    if (id && IsErrorStatus(PQresultStatus(id.get()))) {
        // The server ended the session as its answer to the question (a
        // termination that crossed the commit on its way): it reads the
        // pipeline in order, so it never reached the commit behind it.
        // libpq's own notes of a lost connection carry no SQLSTATE, and a
        // crash is not taken as such an end.
        if (neverRan && EndedBeforeCommit(PQresultErrorField(id.get(), PG_DIAG_SQLSTATE))) *neverRan = true;
        // A question refused on a live session leaves the transaction open
        // and aborted, the commit skipped: it ends here, as the commit would
        // have ended it, so that the session holds none.
        if (PQstatus(state->connection) == CONNECTION_OK && PQtransactionStatus(state->connection) != PQTRANS_IDLE)
            PQclear(PgExec(*state, "rollback transaction"));
        ThrowServerError(id.release());
    }
    ThrowServerError(m_LastResult && IsErrorStatus(PQresultStatus(m_LastResult)) ? m_LastResult : nullptr);
}

void CPgConnection::RollbackTransaction(CConnectionState* state) {
    if (state->transactionCount == 0) return;
    --state->transactionCount;
    // The transaction may be aborted, when the server refuses lo_close too;
    // the rollback ends the descriptors anyway.
    ForgetLobs(state);
    // Only the driver transaction's own work goes; the program's before it
    // stays, for its end to decide.
    if (state->joinedProgramTransaction) return EndJoinedTransaction(state, false, nullptr);
    Execute("rollback transaction", state);
}

void CPgConnection::ThrowServerError(PGresult* result) {
    CDBMSException error;
    error.SetKind(3);
    PGconn* connection = Handle();
    if (result) {
        error.SetDescription(PQresultErrorMessage(result));
        const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        SetServerState(error, code);
        // The stored definitions are held to the tables' stamps again at
        // the next open that takes one.
        if (m_State && MetAnotherShape(code)) m_State->stampsKnown = false;
        if (result != m_LastResult) PQclear(result);
        ClearResult();
        // The server refuses every statement of an aborted transaction: end
        // it and open a new one. Not on a broken connection, and not when
        // the restart itself is what failed.
        CConnectionState* state = m_State;
        if (state && state->transactionCount > 0 && !m_Restarting && PQstatus(connection) == CONNECTION_OK)
            RestartAbortedTransaction(state, FailedStatementReason(error.description));
    } else {
        error.SetDescription(PQerrorMessage(connection));
    }
    if (PQstatus(connection) == CONNECTION_BAD) {
        error.SetCode(kHostErrorConnectionLost);
        // A lost connection's story may be split: the result holds the
        // server's last words (the FATAL of a terminated backend, say) and
        // the connection libpq's note of the end, or the connection holds
        // both. Told whole, as libpq would tell it.
        const std::string told = error.description;
        const std::string more = connection ? PQerrorMessage(connection) : "";
        if (more.find(told) != std::string::npos)
            error.SetDescription(more.c_str());
        else if (told.find(more) == std::string::npos)
            error.SetDescription((told + more).c_str());
    }
    throw error;
}

void CPgConnection::RestartAbortedTransaction(CConnectionState* state, const std::string& reason) {
    if (state->lostTransactionReason.empty()) state->lostTransactionReason = reason;
    m_Restarting = true;
    try {
        RollbackTransaction(state);
        StartTransaction(state);
    } catch (...) {
        // The failure that aborted the transaction is the one to report.
    }
    m_Restarting = false;
    m_State = state;
}

bool CPgConnection::GetCitextSchema(std::string* out) {
    if (out) out->clear();
    if (!m_State || !m_State->connection) ThrowNotConnected();
    PgResultHolder holder(PgExec(*m_State,
                                 "SELECT n.nspname FROM pg_extension e INNER JOIN pg_namespace n on "
                                 "e.extnamespace = n.oid where e.extname = 'citext'"));
    PGresult* result = holder.get();
    if (!result) ThrowServerError(nullptr);
    bool found = false;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
        const char* schema = PQgetvalue(result, 0, 0);
        if (schema && *schema) {
            found = true;
            if (out) *out = schema;
        }
    }
    return found;
}

CSchemaList* CPgConnection::GetSchemaList() {
    ClearResult();
    m_Rows = 0;
    m_Columns = 0;
    if (!m_State || !m_State->connection) ThrowNotConnected();
    PgResultHolder holder(PgExec(*m_State, "select nspname from pg_catalog.pg_namespace order by 1"));
    PGresult* result = holder.get();
    if (!result) ThrowServerError(nullptr);
    ExecStatusType status = PQresultStatus(result);
    // A failed query is an error, not an empty answer.
    if (IsErrorStatus(status)) ThrowServerError(holder.release());
    std::unique_ptr<CSchemaList> list;
    if (status == PGRES_TUPLES_OK) {
        list = std::make_unique<CSchemaList>();
        for (int row = 0; row < PQntuples(result); ++row) {
            if (PQgetisnull(result, row, 0)) continue;
            CSchemaName name;
            CopyName512(name.name, PQgetvalue(result, row, 0));
            list->names.push_back(name);
        }
    }
    holder.reset();
    if (list && list->names.empty()) throw CDBMSException(1, 59, nullptr);
    return list.release();
}

CDatabaseList* CPgConnection::DatabaseList() {
    ClearResult();
    m_Rows = 0;
    m_Columns = 0;
    if (!m_State || !m_State->connection) ThrowNotConnected();
    PgResultHolder holder(PgExec(*m_State,
                                 "select datname, encoding, spcname from pg_catalog.pg_database d join "
                                 "pg_catalog.pg_tablespace t on (dattablespace = t.oid) order by datname"));
    PGresult* result = holder.get();
    if (!result) ThrowServerError(nullptr);
    ExecStatusType status = PQresultStatus(result);
    if (IsErrorStatus(status)) ThrowServerError(holder.release());
    std::unique_ptr<CDatabaseList> list;
    if (status == PGRES_TUPLES_OK) {
        list = std::make_unique<CDatabaseList>();
        bool trace = TraceOn(0);
        if (trace) TraceLine(0, "DatabaseList: ", nullptr);
        for (int row = 0; row < PQntuples(result); ++row) {
            if (PQgetisnull(result, row, 0)) continue;
            CDatabaseRecord record;
            CopyName512(record.name, PQgetvalue(result, row, 0));
            CopyName512(record.defaultTablespace, PQgetisnull(result, row, 2) ? "" : PQgetvalue(result, row, 2));
            int encoding = PQgetisnull(result, row, 1) ? 0 : std::atoi(PQgetvalue(result, row, 1));
            CopyName512(record.encoding, pg_encoding_to_char(encoding));
            if (trace) {
                std::string line = std::string(record.name) + "\t- Default Tablespace : " +
                                   record.defaultTablespace + "\t- Encoding : " + record.encoding;
                TraceLine(0, "Database : ", line.c_str());
            }
            list->databases.push_back(record);
        }
    }
    holder.reset();
    if (list && list->databases.empty()) throw CDBMSException(1, 59, nullptr);
    return list.release();
}

void CPgConnection::Attach(CConnectionState* state) {
    m_State = state;
    if (TraceOn(0)) {
        char line[64];
        std::snprintf(line, sizeof(line), "Connection ID = %" PRIuPTR, reinterpret_cast<uintptr_t>(state));
        TraceLine(0, line, nullptr);
    }
}

void CPgConnection::CloseLobs(CConnectionState* state) {
    if (!state) state = m_State;
    if (!state) return;
    if (state->connection && PQtransactionStatus(state->connection) == PQTRANS_INTRANS) {
        for (const auto& [oid, lob] : state->openLobs) {
            CountRoundTrip(*state);
            lo_close(state->connection, lob.descriptor);
        }
    }
    state->openLobs.clear();
}

void CPgConnection::ForgetLobs(CConnectionState* state) {
    if (!state) state = m_State;
    if (state) state->openLobs.clear();
}
