// The thin libpq wrapper through which the access layer runs its statements:
// connect, execute, server transactions and server errors. A login holds one
// and its connection manager another; both are pointed at a connection state
// before each use.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <libpq-fe.h>

#include "model/connection_lists.h"
#include "pg/connection_state.h"
#include "pg/inherited_leftovers.h"

class CDBMSException;
class CFieldValueBuffer;
class CTracer;

// The connection text: host, port, dbname, user and password, each as
// keyword='value' with ' and \ escaped by a backslash, so that no value can
// add keywords; connect_timeout follows when the timeout is above 0.
std::string BuildConnectionText(const char* host, const char* port, const char* database, const char* user,
                                const char* password, int32_t connectTimeout);

// Why a transaction lost its work to a failed statement with message (none:
// its text is unknown), as the commit's refusal tells it.
std::string FailedStatementReason(const char* message);

// A statement with no connection to go on (kind 3, code 0): one that was
// lost and not made again. Says so, for the program to read.
[[noreturn]] void ThrowNotConnected();

// Notes that the state's server transaction lost the work of the failed
// statement; the first such failure is the one kept.
void NoteLostWork(CConnectionState& state, const CDBMSException& error);

// The texts that begin and end a server transaction.
inline constexpr const char* kStartTransactionText = "start transaction";
inline constexpr const char* kCommitTransactionText = "commit transaction";
// The driver transaction inside the program's own SQL transaction.
inline constexpr const char* kJoinTransactionText = "savepoint kvx_driver_transaction";
inline constexpr const char* kReleaseJoinedText = "release savepoint kvx_driver_transaction";
inline constexpr const char* kRollbackJoinedText =
    "rollback to savepoint kvx_driver_transaction; release savepoint kvx_driver_transaction";

class CPgConnection {
public:
    CPgConnection() = default;
    CPgConnection(const CPgConnection&) = delete;
    CPgConnection& operator=(const CPgConnection&) = delete;
    ~CPgConnection();

    // Opens a connection and answers its new state, which also becomes the
    // wrapper's state. A failure throws kind 3 code 4245 with libpq's
    // message; nothing is left open and the wrapper keeps its former state.
    std::unique_ptr<CConnectionState> Connect(const char* host, const char* database, const char* user,
                                              const char* password, const char* port);

    // Runs a statement on the given state (which becomes the wrapper's), or
    // on the wrapper's state; the answer is the last result, owned by the
    // wrapper. Rows and columns are set for results with rows.
    PGresult* Execute(const char* text, CConnectionState* state = nullptr);

    void StartTransaction(CConnectionState* state);
    // With transactionId, a healthy transaction's id comes in the commit's
    // round trip (connection_calls.h PgExecTakingId): the number, "null"
    // when it has none (it changed nothing), empty when it did not arrive.
    // *neverRan (with transactionId) tells that the server ended the session
    // as its answer to that question: the commit behind it never ran, and
    // the transaction was rolled back with the session.
    void CommitTransaction(CConnectionState* state, std::string* transactionId = nullptr,
                           bool* neverRan = nullptr);
    void RollbackTransaction(CConnectionState* state);
    // Releases (commit) or goes back to (rollback) the savepoint of a driver
    // transaction that joined the program's own; ends no transaction.
    void EndJoinedTransaction(CConnectionState* state, bool commit, bool* neverRan);

    // Throws the server error of the result (which it clears) or, without
    // one, the connection's message. A failed statement inside a server
    // transaction rolls it back and starts a new one first, so that the
    // driver transaction stays usable. Code 4245 when the connection is bad.
    [[noreturn]] void ThrowServerError(PGresult* result);
    // The state's transaction lost its work (the server aborted it, or the
    // driver refused a change in it; reason says why, as the commit's
    // refusal tells it): the state keeps the first reason for the commit,
    // and the server transaction is rolled back and begins anew.
    void RestartAbortedTransaction(CConnectionState* state, const std::string& reason);

    CSchemaList* GetSchemaList();
    CDatabaseList* DatabaseList();
    // The schema of the citext extension into out (when given).
    bool GetCitextSchema(std::string* out);
    void Attach(CConnectionState* state);

    void ClearResult();
    // Forgets the last result without freeing it (a forked child's, which
    // its parent's other thread may have been changing at the fork).
    void AbandonResult() {
        KeepInheritedUnfreed(m_LastResult);
        m_LastResult = nullptr;
    }
    // Closes the open large-object descriptors of the state (the wrapper's
    // when none is given). Only a healthy open transaction still has them:
    // otherwise the server dropped them already and they are just forgotten.
    void CloseLobs(CConnectionState* state = nullptr);
    // Forgets them without a word to the server (its transaction ends them).
    void ForgetLobs(CConnectionState* state = nullptr);
    PGconn* Handle() const { return m_State ? m_State->connection : nullptr; }

    // Large objects on the wrapper's connection; libpq serves them only
    // inside a transaction, which the caller holds open. Failures throw
    // kind 3 code 0 with the failure's text.
    // The object's descriptor, opened for reading and writing on its first
    // use in the transaction and kept until the transaction ends.
    COpenLob& OpenLob(Oid oid);
    // Up to length bytes from position (read mode 2: from 0) into buffer,
    // which has room for length bytes; position moves past them.
    int32_t ReadLob(Oid oid, int32_t mode, uint32_t& position, uint32_t length, char* buffer);
    // Up to size bytes from the 0-based offset into buffer.
    int32_t ReadLobEx(Oid oid, uint32_t offset, uint32_t size, char* buffer);
    // The value becomes the object's whole content.
    void WriteLob(Oid oid, const CFieldValueBuffer& value);
    void WriteAppendLob(Oid oid, const CFieldValueBuffer& value);
    // The pieces the cursor's large-object operations are made of. A seek
    // to the offset the descriptor stands at costs no round trip; a
    // negative answer is a failure, after which the offset is not known.
    int64_t SeekLob(COpenLob& lob, int64_t offset, int whence);
    void WriteLobBytes(COpenLob& lob, const char* bytes, uint32_t length, const char* failure);
    void TruncateLob(Oid oid, int64_t length);
    Oid CreateLob();
    Oid ImportLobFile(const char* path);
    // Closes the object's descriptor if it is open (its failure changes
    // nothing) and deletes the object; false when the server refused.
    bool DropLob(Oid oid);

    CConnectionState* m_State = nullptr;
    PGresult* m_LastResult = nullptr;
    int32_t m_Rows = 0;
    int32_t m_Columns = 0;
    CTracer* m_Trace = nullptr;

private:
    bool TraceOn(int32_t level) const;
    PGconn* LobHandle() const;
    bool m_Restarting = false;
};

// Points a wrapper at a state for a while and back at its former state on
// every way out, so that work on another database's connection never leaves
// the wrapper on that connection.
class CWrapperStateGuard {
public:
    explicit CWrapperStateGuard(CPgConnection& wrapper) : m_Wrapper(wrapper), m_Saved(wrapper.m_State) {}
    ~CWrapperStateGuard() { m_Wrapper.m_State = m_Saved; }
    CWrapperStateGuard(const CWrapperStateGuard&) = delete;
    CWrapperStateGuard& operator=(const CWrapperStateGuard&) = delete;
    // Keeps the wrapper where it is now.
    void Release() { m_Saved = m_Wrapper.m_State; }

private:
    CPgConnection& m_Wrapper;
    CConnectionState* m_Saved;
};
