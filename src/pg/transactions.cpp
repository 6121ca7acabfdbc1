// The driver transaction: flat, and one server transaction on every
// connection of the login.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection_calls.h"
#include "pg/cursor_key.h"
#include "runtime/lost_answers.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "pg/recorded_failure.h"
#include "pg/text_parameters.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

constexpr const char* kLostByReconnection = "the connection to the server was lost";

// Why the work of the open transaction is gone, or empty when it is whole.
std::string LostWorkReason(CPgSqlApi& api) {
    if (api.IsTransactionLost()) return kLostByReconnection;
    for (CDatabaseConnection& entry : api.ConnectionManager().m_Entries)
        if (entry.state && !entry.state->lostTransactionReason.empty())
            return entry.state->lostTransactionReason;
    return "";
}

enum class CommitOutcome { kCommitted, kRolledBack, kUnknown, kInProgress };

// What the answer to "select txid_status(id)" says of the transaction. An
// id the server calls "in the future" was never given out by it as it now
// stands (its id counter came back behind it after a crash, or it took over
// from a server that gave it): no transaction of that id committed there.
// An id too old to be known (null) or a failed question tells nothing.
CommitOutcome StatusOutcome(const PGresult* status) {
    if (status && PQresultStatus(status) == PGRES_TUPLES_OK && PQntuples(status) == 1 &&
        !PQgetisnull(status, 0, 0)) {
        const std::string said = PQgetvalue(status, 0, 0);
        if (said == "committed") return CommitOutcome::kCommitted;
        if (said == "aborted") return CommitOutcome::kRolledBack;
        return said == "in progress" ? CommitOutcome::kInProgress : CommitOutcome::kUnknown;
    }
    if (status && PQresultStatus(status) == PGRES_FATAL_ERROR) {
        const char* code = PQresultErrorField(status, PG_DIAG_SQLSTATE);
        if (code && std::strcmp(code, "22023") == 0) return CommitOutcome::kRolledBack;
    }
    return CommitOutcome::kUnknown;
}

// Times the outcome of a commit is asked while its old backend ends.
constexpr int kOutcomeQuestions = 200;

// The connection of entry was lost after its commit left, with the
// transaction's id (or "null": it changed nothing) in hand. That connection
// alone is made again (the others may still hold open transactions); it
// asks the server what became of that transaction; an old backend still at
// work is ended first, so that its commit is done or undone.
CommitOutcome LearnCommit(CPgSqlApi& api, CDatabaseConnection& entry, const std::string& id, int backend) {
    if (id == "null") return CommitOutcome::kCommitted;
    if (!api.ReconnectEntry(&entry) || !entry.state || PQstatus(entry.state->connection) != CONNECTION_OK)
        return CommitOutcome::kUnknown;
    const std::string pid = std::to_string(backend);
    for (int question = 0; question < kOutcomeQuestions; ++question) {
        const char* values[1] = {id.c_str()};
        PgResultHolder status(PgExecParams(*entry.state, "select txid_status($1::bigint)", 1, nullptr, values,
                                           nullptr, nullptr, 0));
        const CommitOutcome outcome = StatusOutcome(status.get());
        if (outcome != CommitOutcome::kInProgress) return outcome;
        if (question == 0) {
            const char* backends[1] = {pid.c_str()};
            PQclear(PgExecParams(*entry.state, "select pg_terminate_backend($1::int)", 1, nullptr, backends, nullptr,
                                 nullptr, 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return CommitOutcome::kUnknown;
}

// A connection that held a transaction when the commit began holds none at
// its turn: something ended it, and the server rolled its work back.
CDBMSException EndedBeforeCommit(const CDatabaseConnection& entry) {
    const std::string text = std::string("the transaction on database ") + entry.databaseName +
                             " ended before its commit, and the server rolled it back";
    return CDBMSException(3, 0, text.c_str());
}

// The connection ended before the server ran the commit: the server rolled
// the transaction back, so the outcome is known. why is the loss in the
// server's or libpq's words.
CDBMSException LostBeforeCommit(const std::string& why) {
    const std::string text = "the connection to the server was lost before the commit (" +
                             why.substr(0, why.find('\n')) + "), and the server rolled the transaction back";
    return CDBMSException(3, kHostErrorConnectionLost, text.c_str());
}

// Every connection of the login found lost is made again for the next call;
// each on its own, so that none ends another's transaction.
void ReconnectLostEntries(CPgSqlApi& api) {
    for (CDatabaseConnection& entry : api.ConnectionManager().m_Entries)
        if (entry.state && PgLostWhileIdle(entry.state->connection)) api.ReconnectEntry(&entry);
}

}  // namespace

void CPgSqlApi::RollbackAllConnections() {
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    bool failed = false;
    CDBMSException first;
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        CConnectionState* state = entry.state.get();
        if (!state) continue;
        state->lostTransactionReason.clear();
        if (state->transactionCount == 0) continue;
        if (!state->connection) {
            state->transactionCount = 0;
            state->joinedProgramTransaction = false;
            continue;
        }
        try {
            wrapper.RollbackTransaction(state);
        } catch (const CDBMSException& error) {
            if (!failed) first = error;
            failed = true;
        }
        state->transactionCount = 0;
    }
    if (failed) throw first;
}

void CPgSqlApi::ForgetLostWork() {
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        if (entry.state) entry.state->lostTransactionReason.clear();
}

std::string CPgSqlApi::LostTransactionReason() { return LostWorkReason(*this); }

void CPgSqlApi::NoteFailedStatement(const char* message) {
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        CConnectionState* state = entry.state.get();
        // A transaction the program began with its own statements is its own
        // to end.
        if (state && state->connection && state->transactionCount > 0 &&
            PQtransactionStatus(state->connection) == PQTRANS_INERROR)
            wrapper.RestartAbortedTransaction(state, FailedStatementReason(message));
    }
}

void CPgSqlApi::NoteRefusedChange(const char* message) {
    CPgConnection& wrapper = m_ConnectionManager.m_Connection;
    CWrapperStateGuard guard(wrapper);
    const std::string reason =
        std::string("a change in it was refused") + (message && *message ? std::string(": ") + message : "");
    for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) {
        CConnectionState* state = entry.state.get();
        if (state && state->connection && state->transactionCount > 0 &&
            PQstatus(state->connection) == CONNECTION_OK)
            wrapper.RestartAbortedTransaction(state, reason);
    }
}

bool CPgSqlApi::BeginTransaction() {
    ClearErrorRecord();
    // Asked after this transaction's commit, of that commit alone.
    m_CommitOutcomeUnknown = false;
    if (m_TransactionDepth != 0) return true;
    // Only an open transaction can have been lost.
    m_TransactionLost = 0;
    for (int attempt = 0;; ++attempt) {
        try {
            ForgetLostWork();
            m_ConnectionManager.BeginAll();
            m_TransactionDepth = 1;
            ++m_TransactionsBegun;
            return true;
        } catch (const CDBMSException& error) {
            // No connection stays inside a transaction the driver does not
            // know of.
            try {
                RollbackAllConnections();
            } catch (const CDBMSException&) {
                // The begin's own failure is the one to report.
            }
            setError(error);
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover()) continue;
            return false;
        } catch (...) {
            RecordUnexpectedError();
            return false;
        }
    }
}

bool CPgSqlApi::CommitTransaction() {
    ClearErrorRecord();
    std::string lost = LostWorkReason(*this);
    if (!lost.empty()) {
        // Committing what is left would keep part of a transaction as if it
        // were all of it.
        bool rolledBack = RollbackTransaction();
        std::string text = "Can not commit transaction. The transaction was rolled back because " + lost + ".";
        if (!rolledBack) text += std::string(" Ending it failed as well: ") + m_ErrorText;
        setError(text.c_str(), 4, 10);
        m_HostError = kHostErrorServer;
        m_LastHostError = kHostErrorServer;
        return false;
    }
    if (m_TransactionDepth > 0) --m_TransactionDepth;
    m_CommitOutcomeUnknown = false;
    CDatabaseConnection* committing = nullptr;
    bool committedAny = false;
    bool lostBeforeCommit = false;
    // The connections that hold a transaction now: each of them must commit
    // it. One that no longer holds it at its turn lost its work, and a
    // commit that sends nothing is no success.
    std::vector<bool> held;
    for (const CDatabaseConnection& entry : m_ConnectionManager.m_Entries)
        held.push_back(entry.state && entry.state->connection && entry.state->transactionCount > 0);
    try {
        CPgConnection& wrapper = m_ConnectionManager.m_Connection;
        CWrapperStateGuard guard(wrapper);
        for (size_t index = 0; index < m_ConnectionManager.m_Entries.size(); ++index) {
            CDatabaseConnection& entry = m_ConnectionManager.m_Entries[index];
            if (!entry.state || !entry.state->connection) {
                if (held[index]) throw EndedBeforeCommit(entry);
                continue;
            }
            committing = &entry;
            const bool open = entry.state->transactionCount > 0;
            if (held[index] && !open) throw EndedBeforeCommit(entry);
            std::string id;
            const int backend = PQbackendPID(entry.state->connection);
            // Ended before its commit left (the server's FATAL came first):
            // the server rolled the transaction back, so the outcome is
            // known, and the commit is not sent into the dead connection.
            std::string why;
            if (open && PgLostWhileIdle(entry.state->connection, &why)) {
                lostBeforeCommit = true;
                throw LostBeforeCommit(why);
            }
            bool neverRan = false;
            try {
                wrapper.CommitTransaction(entry.state.get(), &id, &neverRan);
            } catch (const CDBMSException& error) {
                // The end came as the answer to the question sent ahead of
                // the commit (a termination that crossed the commit on its
                // way): the server never ran the commit.
                if (error.code == kHostErrorConnectionLost && neverRan) {
                    lostBeforeCommit = true;
                    throw LostBeforeCommit(error.description);
                }
                if (error.code != kHostErrorConnectionLost || id.empty()) throw;
                const CommitOutcome outcome = LearnCommit(*this, entry, id, backend);
                if (outcome == CommitOutcome::kUnknown) throw;
                if (outcome == CommitOutcome::kRolledBack) {
                    const std::string why = error.description;
                    const std::string text = "the connection to the server was lost in the commit (" +
                                             why.substr(0, why.find('\n')) +
                                             "), and the server rolled the transaction back";
                    throw CDBMSException(3, 0, text.c_str());
                }
            }
            committedAny = committedAny || open;
        }
        ForgetLostWork();
        ++m_TransactionsCommitted;
        m_CursorPool.NoteCommit();
        KeepKeyGroupCursors();
        m_WalkVersionsInTransaction.clear();
        m_RecordsBeforeTransaction.clear();
        // The rows they locked are free now; their statements stay prepared,
        // and a walk goes on in the rows its block read (a batch that
        // commits every few lines).
        m_CursorPool.LetGoLockingCursors();
        return true;
    } catch (const CDBMSException& error) {
        // The connections not committed yet end their transactions too.
        try {
            RollbackAllConnections();
        } catch (const CDBMSException&) {
        }
        if (error.code != kHostErrorConnectionLost || lostBeforeCommit) {
            // Rolled back where nothing committed: the records are their
            // rows as before the transaction.
            if (!committedAny) RestoreRecordsBeforeTransaction();
            // Lost earlier, the connection is made again for the next call.
            ReconnectLostEntries(*this);
            setError(error);
            return false;
        }
        // The commit left and its answer was lost: the server may have
        // committed. Whatever the others did is said with it.
        m_CommitOutcomeUnknown = true;
        std::string what = "the commit";
        if (m_ConnectionManager.m_Entries.size() > 1 && committing)
            what += std::string(" on database ") + committing->databaseName;
        std::string text = OutcomeUnknownText(what, error.description);
        if (m_ConnectionManager.m_Entries.size() > 1)
            text += committedAny ? " The databases before it committed, those after it rolled back."
                                 : " The databases after it rolled back.";
        ReconnectLostEntries(*this);
        setError(text.c_str(), 3, kHostErrorConnectionLost);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

bool CPgSqlApi::RollbackTransaction() {
    ClearErrorRecord();
    m_TransactionLost = 0;
    m_TransactionRolledBack = m_TransactionsBegun;
    ForgetRolledBackWalkVersions();
    if (m_TransactionDepth > 0) --m_TransactionDepth;
    // Whether the rollback runs or the session took the transaction with
    // it, the rows are as they were before it.
    RestoreRecordsBeforeTransaction();
    try {
        RollbackAllConnections();
        m_CursorPool.ResetLockingCursors(true);
        return true;
    } catch (const CDBMSException& error) {
        if (error.code == kHostErrorConnectionLost) ReconnectAfterFailover();
        setError(error);
        return false;
    } catch (...) {
        RecordUnexpectedError();
        return false;
    }
}

bool CPgSqlApi::BeginTransactionHook() { return true; }

bool CPgSqlApi::EndTransactionHook() { return true; }

// ---- row counts inside transactions ----

void CPgSqlApi::SetUseRowCountInTransactions(bool on, CTableDefinition* table) {
    if (table)
        table->useRowCountInTransactions = on ? 1 : 0;
    else
        m_UseRowCountInTransactions = on ? 1 : 0;
}

bool CPgSqlApi::GetUseRowCountInTransactions(CTableDefinition* table) {
    return table ? table->useRowCountInTransactions != 0 : m_UseRowCountInTransactions != 0;
}

bool CPgSqlApi::UseRowCountInTransactions(CTableDefinition* table) {
    return m_UseRowCountInTransactions != 0 || (table && table->useRowCountInTransactions != 0);
}

namespace {

// The one value of a question of one row, or nothing when it failed or has
// none; the login's error record tells a failure.
bool OneValue(CPgSqlApi& api, const char* query, CFieldValueList* parameters, std::string* value) {
    bool read = false;
    if (api.ExecuteSQL(query, kCursorStatement, true, parameters, nullptr, -1, -1)) {
        api.RewindResultSet();
        if (api.FetchNextRow(nullptr)) {
            const char* text = api.GetValue(0, nullptr);
            read = text != nullptr;
            if (read) *value = text;
        }
    }
    api.CloseResultSet(false);
    return read;
}

}  // namespace

bool CPgSqlApi::CurrentTransactionId(std::string* id) {
    ClearErrorRecord();
    // The id with its epoch: it never names another transaction later.
    return RunRecordingFailure(*this, [&] { return OneValue(*this, "SELECT txid_current()::text", nullptr, id); });
}

bool CPgSqlApi::ServerIdentity(std::string* identity) {
    ClearErrorRecord();
    identity->clear();
    // Asked first whether the login may: a refused call would fail the
    // transaction it runs in.
    std::string allowed;
    const bool asked = RunRecordingFailure(*this, [&] {
        return OneValue(*this, "SELECT has_function_privilege('pg_catalog.pg_control_system()', 'EXECUTE')::text",
                        nullptr, &allowed);
    });
    if (!asked) return false;
    if (allowed != "true") return true;
    return RunRecordingFailure(*this, [&] {
        return OneValue(*this, "SELECT system_identifier::text FROM pg_catalog.pg_control_system()", nullptr,
                        identity);
    });
}

int32_t CPgSqlApi::TransactionOutcome(const std::string& id) {
    ClearErrorRecord();
    // Only a number can be an id the server gave; anything else is no
    // question to send.
    if (id.empty() || id.size() > 19 || id.find_first_not_of("0123456789") != std::string::npos)
        return kNotATransactionId;
    CConnectionState* state = m_CurrentState;
    if (!state || !state->connection || PQstatus(state->connection) != CONNECTION_OK) {
        if (!state || !state->connection || !ReconnectAfterFailover()) return -1;
        state = m_CurrentState;
        if (!state || !state->connection) return -1;
    }
    // Asked beside the program's open transaction, never in it: a refused
    // question (an id the server calls "in the future") is taken back by
    // its savepoint and leaves the program's work whole.
    const bool inTransaction = PQtransactionStatus(state->connection) == PQTRANS_INTRANS;
    if (inTransaction) {
        PgResultHolder saved(PgExec(*state, "savepoint kvx_outcome"));
        if (!saved || PQresultStatus(saved.get()) != PGRES_COMMAND_OK) return -1;
    }
    const char* values[1] = {id.c_str()};
    PgResultHolder status(PgExecParams(*state, "select txid_status($1::bigint)", 1, nullptr, values, nullptr,
                                       nullptr, 0));
    const CommitOutcome said = StatusOutcome(status.get());
    // An id the server answers NULL for is one it no longer knows.
    const bool forgotten = status && PQresultStatus(status.get()) == PGRES_TUPLES_OK &&
                           PQntuples(status.get()) == 1 && PQgetisnull(status.get(), 0, 0);
    const int32_t outcome = said == CommitOutcome::kCommitted    ? 1
                            : said == CommitOutcome::kRolledBack ? 0
                            : forgotten                          ? kForgottenTransaction
                                                                 : -1;
    if (inTransaction) PQclear(PgExec(*state, "rollback to savepoint kvx_outcome; release savepoint kvx_outcome"));
    return outcome;
}

bool CPgSqlApi::TypeTakesText(uint32_t typeOid, const char* text, bool* takes) {
    *takes = true;
    CConnectionState* state = m_CurrentState;
    if (!state || !state->connection || PQstatus(state->connection) != CONNECTION_OK || !text) return false;
    // The value goes as a parameter of the type: the server's input of the
    // type reads it. A refusal in the program's transaction is taken back
    // by its savepoint and leaves the program's work whole.
    const bool inTransaction = PQtransactionStatus(state->connection) == PQTRANS_INTRANS;
    if (inTransaction) {
        PgResultHolder saved(PgExec(*state, "savepoint kvx_value"));
        if (!saved || PQresultStatus(saved.get()) != PGRES_COMMAND_OK) return false;
    }
    const Oid types[1] = {static_cast<Oid>(typeOid)};
    const char* values[1] = {text};
    PgResultHolder read(PgExecParams(*state, "select $1", 1, types, values, nullptr, nullptr, 0));
    bool asked = false;
    if (read && PQresultStatus(read.get()) == PGRES_TUPLES_OK) {
        asked = true;
    } else if (read) {
        // Class 22, a data exception: the text is no value of the type.
        const char* code = PQresultErrorField(read.get(), PG_DIAG_SQLSTATE);
        if (code && std::strncmp(code, "22", 2) == 0) {
            *takes = false;
            asked = true;
        }
    }
    if (inTransaction) PQclear(PgExec(*state, "rollback to savepoint kvx_value; release savepoint kvx_value"));
    return asked;
}
