// CDBMS::ExecuteSQLInOwnTransaction on one round trip: the begin, the
// statement and the commit go out together in pipeline mode. What it leaves
// behind, and what the server holds, is what BeginTransaction, ExecuteSQL
// and CommitTransaction leave; anything it cannot send that way takes them.
#include "pg/own_transaction.h"

#include <strings.h>

#include "model/error_record.h"
#include "runtime/lost_answers.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordCharacter(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool FitsOnePipeline(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) ++start;
    if (start == text.size() || !IsLetter(text[start])) return false;
    size_t end = text.size();
    while (end > start && (IsBlank(text[end - 1]) || text[end - 1] == ';')) --end;
    const std::string_view body = text.substr(start, end - start);
    // Two searches of one character each are memchr; a search for either
    // of them goes character by character.
    if (body.find('$') != std::string_view::npos || body.find(';') != std::string_view::npos) return false;
    size_t word = 0;
    while (word < body.size() && IsWordCharacter(body[word])) ++word;
    return !(word == 4 && strncasecmp(body.data(), "copy", 4) == 0);
}

bool CPgSqlApi::CanRunInOnePipeline(const char* statement) {
    if (m_TransactionDepth != 0 || m_TransactionLost || !m_CurrentState || !statement) return false;
    const CConnectionState& state = *m_CurrentState;
    const CDatabaseConnection* current = m_ConnectionManager.CurrentEntry();
    if (!current || current->state.get() != &state || m_Connection.m_State != &state) return false;
    if (!state.connection || state.transactionCount != 0 || !state.openLobs.empty()) return false;
    // A begin sent into the program's own SQL transaction would be ignored,
    // and the commit would end that transaction.
    if (PQstatus(state.connection) != CONNECTION_OK || PQpipelineStatus(state.connection) != PQ_PIPELINE_OFF ||
        PQtransactionStatus(state.connection) != PQTRANS_IDLE)
        return false;
    // The transaction spans every connection of the login.
    for (const CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state && entry.state->connection && entry.state.get() != &state) return false;
    return FitsOnePipeline(statement);
}

CDBMS::OwnTransactionRun CPgSqlApi::ExecuteSQLInOwnTransaction(const char* statement, int32_t kind) {
    for (int32_t attempt = 0;; ++attempt) {
        bool unsent = false;
        const OwnTransactionRun run = RunInOnePipeline(statement, kind, &unsent);
        // The server ended the session before it took the begin (an idle
        // session's end that crossed the statement on its way): nothing
        // ran, so it runs once on the connection made again.
        if (!unsent || attempt > 0 || !ReconnectAfterFailover()) return run;
    }
}

CDBMS::OwnTransactionRun CPgSqlApi::RunInOnePipeline(const char* statement, int32_t kind, bool* unsent) {
    ClearErrorRecord();
    // Made again before anything leaves, so that the statement surely runs
    // once.
    if (m_TransactionDepth == 0 && !ReconnectIfLostWhileIdle(statement)) return OwnTransactionRun::kStatementFailed;
    if (!CanRunInOnePipeline(statement)) return CDBMS::ExecuteSQLInOwnTransaction(statement, kind);
    ForgetLostWork();
    CConnectionState& state = *m_CurrentState;
    CStatementBracket bracket;
    bracket.begin = kStartTransactionText;
    bracket.end = kCommitTransactionText;
    CPgCursor* cursor = nullptr;
    // The server holds a transaction, as after BeginTransaction, once its
    // begin was done and its commit was not reached.
    auto leaveOpen = [&] {
        m_TransactionDepth = 1;
        state.transactionCount = 1;
    };
    try {
        const CCursorKey key = StatementKey(kind, -1, -1, nullptr, nullptr);
        bool reusable = false;
        cursor = TakeStatementCursor(key, nullptr, &reusable);
        if (!cursor) return OwnTransactionRun::kStatementFailed;
        RunOnCursor(cursor, statement, key, reusable, &bracket);
        m_ptrCurrentRS = cursor;
    } catch (const CDBMSException& error) {
        ForgetFailedRun(cursor);
        if (error.code == kHostErrorConnectionLost) {
            if (!bracket.began && EndedBeforeCommit(ServerState(error))) {
                *unsent = true;
                setError(error);
                return OwnTransactionRun::kStatementFailed;
            }
            // The begin, the statement and the commit left together: the
            // server had all of it and may have committed it, whichever of
            // their answers was lost.
            ReportOutcomeUnknown(StatementForText(statement), error.description);
            return OwnTransactionRun::kCommitFailed;
        }
        // The begin was refused: nothing ran, and the three round trips
        // take it.
        if (!bracket.began) return CDBMS::ExecuteSQLInOwnTransaction(statement, kind);
        leaveOpen();
        NoteLostWork(state, error);
        setError(error);
        return OwnTransactionRun::kStatementFailed;
    } catch (...) {
        if (bracket.began) leaveOpen();
        RecordUnexpectedError();
        return OwnTransactionRun::kStatementFailed;
    }
    if (bracket.ended && PQresultStatus(bracket.ended.get()) == PGRES_COMMAND_OK) {
        // The rows the statement locked are free now.
        m_CursorPool.ResetLockingCursors(false);
        return OwnTransactionRun::kCommitted;
    }
    // The failed commit ended the transaction, as the lost connection did.
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    wrapper.m_State = &state;
    try {
        wrapper.ThrowServerError(bracket.ended.release());
    } catch (const CDBMSException& error) {
        if (error.code == kHostErrorConnectionLost)
            ReportOutcomeUnknown(StatementForText(statement), error.description);
        else
            setError(error);
    }
    return OwnTransactionRun::kCommitFailed;
}
