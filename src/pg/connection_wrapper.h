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

class CTracer;

// The connection text: host, port, dbname, user and password, each as
// keyword='value' with ' and \ escaped by a backslash, so that no value can
// add keywords; connect_timeout follows when the timeout is above 0.
std::string BuildConnectionText(const char* host, const char* port, const char* database, const char* user,
                                const char* password, int32_t connectTimeout);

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
    void CommitTransaction(CConnectionState* state);
    void RollbackTransaction(CConnectionState* state);

    // Throws the server error of the result (which it clears) or, without
    // one, the connection's message. A failed statement inside a server
    // transaction rolls it back and starts a new one first, so that the
    // driver transaction stays usable. Code 4245 when the connection is bad.
    [[noreturn]] void ThrowServerError(PGresult* result);

    CSchemaList* GetSchemaList();
    CDatabaseList* DatabaseList();
    // The schema of the citext extension into out (when given).
    bool GetCitextSchema(std::string* out);
    void Attach(CConnectionState* state);

    void ClearResult();
    // Closes the open large-object descriptors of the state (the wrapper's
    // when none is given). Only a healthy open transaction still has them:
    // otherwise the server dropped them already and they are just forgotten.
    void CloseLobs(CConnectionState* state = nullptr);
    // Forgets them without a word to the server (its transaction ends them).
    void ForgetLobs(CConnectionState* state = nullptr);
    PGconn* Handle() const { return m_State ? m_State->connection : nullptr; }

    CConnectionState* m_State = nullptr;
    PGresult* m_LastResult = nullptr;
    int32_t m_Rows = 0;
    int32_t m_Columns = 0;
    CTracer* m_Trace = nullptr;

private:
    bool TraceOn(int32_t level) const;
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
