// The driver transaction over every login. A transaction belongs to the
// driver, not to a file: each login's connection object begins, commits or
// rolls back all of its connections, and the open files of the login are
// told what the transaction means for their finds and record buffers.
#include "dbdk/transactions.h"

#include <string>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/server_login.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Each record is kept whole when a transaction begins (its fields' values,
// its row and the walk it came from) and given back whole when it is
// aborted, after the server's rollback, so that the record is again the row
// whose values it shows.
void KeepFieldBuffers(CDriverFile* file) { SaveFieldBuffers(file); }
void PutBackFieldBuffers(CDriverFile* file) { RestoreFieldBuffers(file); }

// A login whose transactions were switched off by a driver command takes no
// part in driver transactions.
bool TransactionsEnabled(CDBMS* dbms) {
    return dbms && dbms->AreDriverTransactionsOn();
}

// A connection found broken still takes part: the login's own begin, commit
// and rollback make it again or report the transaction lost.
bool IsConnected(const CServerLogin* login) {
    return login->dbms && (login->dbms->IsConnected() || login->dbms->CurrentConnectionHandle());
}

// Calls work for each file of the login whose handle still leads back to
// its record. A file opened lazily and not used yet holds no rows, locks or
// record the transaction touches: it is neither read here nor can its
// failure to read fail a begin, commit or abort that went through.
template <class Work>
void ForEachOpenFile(CServerLogin* login, Work work) {
    for (CDriverFile* file = login->firstFile; file;) {
        CDriverFile* next = file->nextFile;
        if (GetDriverTable(file->fileHandle, false) == file && !file->lazyOpen) work(file);
        file = next;
    }
}

void ReportLoginError(CDBMS* dbms) {
    HostReportError(dbms->m_HostError, dbms->m_ErrorText);
}

// Files after a transaction ended without a commit of theirs.
void ReleaseFileLocks(CServerLogin* login, bool restoreBuffers) {
    ForEachOpenFile(login, [&](CDriverFile* file) {
        file->lockRows = 0;
        file->rowLocked = 0;
        if (login->recordDeleted == 1) file->closeCursorsPending = 1;
        if (restoreBuffers) PutBackFieldBuffers(file);
    });
}

// A login whose connection is gone cannot end its transaction on the server
// (the server ended it with the connection); the driver's side ends here,
// so that the next begin is not refused.
void AbandonTransaction(CServerLogin* login, bool restoreBuffers) {
    if (login->transactionDepth <= 0) return;
    if (login->dbms && login->dbms->GetTransactionDepth() > 0) login->dbms->RollbackTransaction();
    ReleaseFileLocks(login, restoreBuffers);
    login->transactionDepth = 0;
}

// Ends the login's transaction without keeping its work, as an abort does.
// False when the server refused the rollback as well (its error stays on
// the connection).
bool RollBackLogin(CServerLogin* login) {
    login->transactionDepth = 0;
    TraceLine(0, "RollBackTransaction: ", login->serverName);
    const bool rolledBack = login->dbms->RollbackTransaction();
    ReleaseFileLocks(login, true);
    return rolledBack;
}

std::string ServerName(const CServerLogin* login) { return login->serverName ? login->serverName : ""; }

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}

std::string NameList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// Why the login's open transaction cannot be committed whole, empty when
// it can: a statement in it failed, or its connection was lost (the server
// ended the transaction with it).
std::string LostWork(CServerLogin* login) {
    if (login->transactionDepth <= 0) return "";
    if (!IsConnected(login)) return "the connection to the server was lost";
    return login->dbms ? Trimmed(login->dbms->LostTransactionReason()) : "";
}

// Why the program's transaction lost its work to a logout; empty while none
// did (NoteTransactionEndedByLogout). All callers hold the entry lock.
std::string& TransactionEndedByLogout() {
    static std::string* why = new std::string;  // outlives every static object
    return *why;
}

// A transaction that lost work on one login is rolled back on all of them:
// committing the others would keep part of it as if it were all of it.
// cause ends "because ...".
void RollBackLostTransaction(const std::string& cause) {
    std::string failures;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        if (login->transactionDepth <= 0) continue;
        if (!IsConnected(login)) {
            HostReportError(kHostErrorTransactionLost, nullptr);
            AbandonTransaction(login, true);
            continue;
        }
        if (!RollBackLogin(login)) {
            failures += " Ending it failed on " + ServerName(login) + " as well: " +
                        Trimmed(login->dbms->m_ErrorText) + ".";
        }
    }
    const std::string text =
        "Can not commit transaction. The transaction was rolled back on every server because " + cause + "." + failures;
    HostReportError(kHostErrorServer, text.c_str());
}

}  // namespace

void FailTransactionOfRefusedChange(CDriverFile* file, const char* why) {
    if (!file || !file->login || file->login->transactionDepth <= 0 || !file->dbms) return;
    // A statement the server refused has done so already.
    if (!file->dbms->LostTransactionReason().empty()) return;
    const std::string text = std::string(file->tableName) + ": " + (why && *why ? why : "refused");
    file->dbms->NoteRefusedChange(Trimmed(text).c_str());
}

void JoinTransactionAtFirstUse(CDriverFile* file) {
    CServerLogin* login = file ? file->login : nullptr;
    if (g_DriverSettings.m_ScriptingMode || !login || login->transactionDepth <= 0 ||
        !TransactionsEnabled(login->dbms))
        return;
    file->lockRows = (file->fileMode & 2) ? 0 : 1;
    file->committedState = 0;
    file->rowLocked = 0;
    KeepFieldBuffers(file);
}

void BeginTransaction() {
    if (g_DriverSettings.m_ScriptingMode) return;
    TraceLine(1, "TransactionStart", "");
    CPerfTimer timer("TRANSACTION", "", "", "", true);
    // The transaction a logout ended is over: the program begins another.
    TransactionEndedByLogout().clear();
    std::vector<CServerLogin*> begun;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        if (login->transactionDepth > 0) {
            const std::string text = "Can not begin a transaction on " + ServerName(login) +
                                     ": the transaction begun before is still open (commit or abort it first).";
            HostReportError(kHostErrorTransactionActive, text.c_str());
            continue;
        }
        if (!IsConnected(login) || !TransactionsEnabled(login->dbms)) continue;
        // Keeping a record buffer may read from the server (a value left to
        // the server's default), and a failed read is told to the program:
        // then the begin fails as well, since a program told so never ends
        // the transaction.
        const uint64_t told = HostErrorsReported();
        ForEachOpenFile(login, [](CDriverFile* file) {
            file->lockRows = (file->fileMode & 2) ? 0 : 1;
            file->committedState = 0;
            file->rowLocked = 0;
            KeepFieldBuffers(file);
        });
        const bool kept = HostErrorsReported() == told;
        if (!kept || !login->dbms->BeginTransaction()) {
            int32_t code = login->dbms->m_HostError;
            std::string text = login->dbms->m_ErrorText;
            ReleaseFileLocks(login, true);
            ForEachOpenFile(login, [](CDriverFile* file) { file->committedState = 1; });
            // The program learns that the begin failed: no login that this
            // call began stays inside the transaction.
            for (CServerLogin* other : begun) {
                other->transactionDepth = 0;
                TraceLine(0, "RollBackTransaction: ", other->serverName);
                other->dbms->RollbackTransaction();
                ReleaseFileLocks(other, true);
                ForEachOpenFile(other, [](CDriverFile* file) { file->committedState = 1; });
            }
            if (kept) HostReportError(code, text.c_str());
            return;
        }
        login->recordDeleted = 0;
        ++login->transactionDepth;
        TraceLine(0, "BeginTransaction: ", login->serverName);
        begun.push_back(login);
    }
}

void NoteTransactionEndedByLogout(const CServerLogin* login, bool deinitializing) {
    if (!login || login->transactionDepth <= 0 || !TransactionsEnabled(login->dbms)) return;
    std::string& why = TransactionEndedByLogout();
    if (!why.empty()) return;  // the first one ended it
    why = deinitializing ? "the driver was de-initialised inside it, which logged out of " + ServerName(login)
                         : ServerName(login) + " was logged out inside it";
}

void CommitTransaction() {
    if (g_DriverSettings.m_ScriptingMode) return;
    TraceLine(1, "TransactionCommit", "");
    if (!TransactionEndedByLogout().empty()) {
        const std::string cause = std::move(TransactionEndedByLogout());
        TransactionEndedByLogout().clear();
        RollBackLostTransaction(cause);
        return;
    }
    // Every login's transaction is looked at before any login commits.
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        const std::string reason = LostWork(login);
        if (reason.empty()) continue;
        RollBackLostTransaction("on " + ServerName(login) + " " + reason);
        return;
    }
    std::vector<std::string> committed;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        bool connected = IsConnected(login);
        if (connected && login->transactionDepth > 0) {
            ForEachOpenFile(login, [&](CDriverFile* file) {
                file->lockRows = 0;
                file->rowLocked = 0;
                file->committedState = 1;
                if (login->recordDeleted == 1) file->closeCursorsPending = 1;
            });
            TraceLine(0, "CommitTransaction: ", login->serverName);
            login->transactionDepth = 0;
            if (login->dbms->CommitTransaction()) {
                committed.push_back(ServerName(login));
                continue;
            }
            // The server refused the commit and ended the transaction; the
            // logins not committed yet roll back. Those committed already
            // cannot be undone (that would take a two-phase commit): the
            // program is told which they are.
            // A commit whose answer the lost connection took may have been
            // done: that server is named as unknown, never as rolled back.
            ReleaseFileLocks(login, true);
            const int32_t code = login->dbms->m_HostError;
            const bool unknown = login->dbms->CommitOutcomeUnknown();
            std::string text = (unknown ? "Can not tell whether the transaction was committed on "
                                        : "Can not commit transaction on ") +
                               ServerName(login) + ": " + Trimmed(login->dbms->m_ErrorText) + ".";
            std::vector<std::string> rolledBack;
            if (!unknown) rolledBack.push_back(ServerName(login));
            for (CServerLogin* rest = login->next; rest; rest = rest->next) {
                if (rest->transactionDepth <= 0 || !IsConnected(rest)) continue;
                RollBackLogin(rest);
                rolledBack.push_back(ServerName(rest));
            }
            if (unknown) {
                if (!rolledBack.empty()) text += " The transaction was rolled back on " + NameList(rolledBack) + ".";
                if (!committed.empty()) text += " It stays committed on " + NameList(committed) + ".";
            } else if (committed.empty()) {
                text += " The transaction was rolled back on every server.";
            } else {
                text += " The transaction was rolled back on " + NameList(rolledBack) + " but stays committed on " +
                        NameList(committed) + ".";
            }
            HostReportError(code, text.c_str());
            return;
        }
        if (connected && !TransactionsEnabled(login->dbms)) continue;
        HostReportError(connected ? kHostErrorNoTransaction : kHostErrorTransactionLost, nullptr);
        if (!connected) AbandonTransaction(login, false);
    }
}

void RollBackTransaction() {
    if (g_DriverSettings.m_ScriptingMode) return;
    TraceLine(0, "TransactionAbort", "");
    CPerfTimer timer("TRANSACTION", "ABORT", "", "", true);
    // A transaction a logout ended is rolled back already, as asked: a login
    // made since then holds none of it and is not told of a missing one.
    const bool endedByLogout = !TransactionEndedByLogout().empty();
    TransactionEndedByLogout().clear();
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        // It ends a transaction the program's own SQL lost as well, as a
        // rollback statement would.
        if (login->dbms) {
            std::string ignored;
            login->dbms->SqlTransactionLostFails(login->dbms->CurrentConnectionHandle(), "rollback", &ignored);
        }
        if (!IsConnected(login)) {
            HostReportError(kHostErrorTransactionLost, nullptr);
            AbandonTransaction(login, true);
            continue;
        }
        if (login->transactionDepth < 1) {
            if (TransactionsEnabled(login->dbms) && !endedByLogout) HostReportError(kHostErrorNoTransaction, nullptr);
            continue;
        }
        if (!RollBackLogin(login)) ReportLoginError(login->dbms);
    }
}
