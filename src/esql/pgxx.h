// pgxx: the embedded-SQL object model's thin layer over libpq. Failures
// become exceptions, results are shared handles freed with their last
// owner, and server-side prepared statements are deallocated when their last
// owner lets go. It borrows the connection the access layer holds and never
// keeps the handle: every operation asks for it anew.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pgxx {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Yields the PGconn to use at the moment of each call (the current one of a
// login, which may have reconnected since the last call).
class Connection {
public:
    using Source = std::function<PGconn*()>;
    // Runs its second argument, which sends what needs no answer on the
    // connection, and may watch it (a connection lost on the way).
    using AnswerlessGuard = std::function<void(PGconn*, const std::function<void()>&)>;
    explicit Connection(Source source, AnswerlessGuard guard = {})
        : source_(std::move(source)), guard_(std::move(guard)) {}

    // An empty source is a programming error: std::bad_function_call.
    PGconn* Get() const { return source_(); }
    std::string ErrorMessage() const;
    // Runs send (which must not throw) through the guard, when there is one.
    void SendAnswerless(PGconn* connection, const std::function<void()>& send) const;

private:
    Source source_;
    AnswerlessGuard guard_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A result shared by its owners; PQclear runs with the last of them.
using Result = std::shared_ptr<PGresult>;

// Parameters of a one-off parameterised statement; the arrays point into
// texts the object owns, so they stay valid while it lives.
class QueryParams {
public:
    explicit QueryParams(size_t n);
    QueryParams(const QueryParams&) = delete;
    QueryParams& operator=(const QueryParams&) = delete;

    void AddText(std::string text);
    // Bytes owned by someone else (a value that outlives the call), or SQL
    // NULL when data is none.
    void AddBytes(const char* data, int32_t length, int32_t format);

    int Count() const { return static_cast<int>(values_.size()); }
    const char* const* Values() const { return values_.empty() ? nullptr : values_.data(); }
    const int* Lengths() const { return lengths_.empty() ? nullptr : lengths_.data(); }
    const int* Formats() const { return formats_.empty() ? nullptr : formats_.data(); }

private:
    std::list<std::string> texts_;  // list: its elements never move
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// Wraps a raw result (freed on every path) and throws when it reports a
// failure; a missing result throws the connection's failure.
Result CheckResult(const Connection& connection, PGresult* raw);

// Runs a text, with parameters (types inferred by the server) or without.
Result ExecQuery(const Connection& connection, const char* text, const QueryParams* params = nullptr);

// "rollback transaction" on the connection.
void Rollback(const Connection& connection);

// A fresh server statement name: a new GUID in its braced text form.
std::string NewStatementName();

class Value;
using ValuePtr = std::shared_ptr<Value>;

// One server-side prepared statement, or one result made elsewhere (the
// rows of a refcursor). Made only under shared ownership.
class PreparedStatement : public std::enable_shared_from_this<PreparedStatement> {
public:
    // Prepares text under a new name and describes its parameters: one
    // value per placeholder, typed by the server where types gives no type
    // (an entry 0, or no entry). Throws on any failure.
    static std::shared_ptr<PreparedStatement> Prepare(ConnectionPtr connection, std::string text,
                                                      std::vector<Oid> types = {});
    // Wraps a result this statement did not prepare: it has no name and no
    // parameters, and executing it does nothing.
    static std::shared_ptr<PreparedStatement> Wrap(ConnectionPtr connection, Result result);

    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
    // Deallocates the server statement; a failure there is swallowed (the
    // connection may be gone already). Inside a failed transaction, or when
    // the login has another connection current, it is freed later
    // (DeallocateDeferred); a session that ended took it with it.
    ~PreparedStatement();

    // Runs the statement with the parameters' current values; results come
    // back as text. A null result for a wrapped result. A failed execution
    // keeps the previous result. On a connection whose session was made
    // anew since the prepare (a reconnection), it is prepared there again
    // under its name first.
    Result Execute();

    const std::string& Text() const { return text_; }
    const std::string& Name() const { return name_; }
    const ConnectionPtr& GetConnection() const { return connection_; }
    const Result& GetResult() const { return result_; }
    std::vector<ValuePtr>& Parameters() { return parameters_; }

    // Row state that the record sets fill from the result and move through.
    int32_t rowCount = 0;
    int32_t currentRow = -1;
    bool beforeFirst = true;
    bool afterLast = false;

private:
    explicit PreparedStatement(ConnectionPtr connection) : connection_(std::move(connection)) {}

    // Prepares the text under the name on that connection's session.
    void PrepareOn(PGconn* connection);
    // Whether the server statement is still there on the connection of the
    // prepare: the same session, no DISCARD ALL or DEALLOCATE ALL since, and
    // after a DEALLOCATE of one statement the server still holds it.
    bool HeldOn(PGconn* connection);

    std::string text_;
    std::vector<Oid> types_;  // kept for a prepare again on a new session
    std::string name_;
    ConnectionPtr connection_;
    // The session the server statement lives in.
    PGconn* preparedOn_ = nullptr;
    int backendPid_ = 0;
    uint64_t drops_ = 0;  // the session's statement drops at the prepare
    uint64_t singleDrops_ = 0;  // its DEALLOCATEs of one statement last seen with this one held
    Result result_;
    std::vector<ValuePtr> parameters_;
};
using PreparedStatementPtr = std::shared_ptr<PreparedStatement>;

// The transaction bracket of one command execution: outside a driver
// transaction a statement runs between "start transaction" and "commit
// transaction", and a failure while it runs rolls back. VACUUM and CREATE
// DATABASE (which refuse to run in a transaction) are sent bare; the test
// looks at the text's very first characters only. Inside a transaction the
// program began with its own statements (the server says one is open) the
// statement runs in it, unbracketed: that transaction's end is the
// program's, never a bracket's commit or rollback.
class TransactionBracket {
public:
    using DriverTransactionTest = std::function<bool()>;  // depth of the driver's transaction >= 1

    TransactionBracket(const Connection& connection, const std::string& text, DriverTransactionTest inDriverTransaction);

    // Runs work inside the bracket and commits; an exception from work rolls
    // back (when the bracket applies) and continues outwards, unless the
    // rollback fails, whose own exception then leaves instead.
    template <class Work>
    void Run(Work&& work) {
        sent_ = false;
        Begin();
        try {
            sent_ = true;
            work();
        } catch (...) {
            RollbackAfterFailure();
            throw;
        }
        Commit();
    }

    // After Run failed: whether the work had begun, so that the server may
    // have received what it sends (and done part of it, also outside the
    // bracket: a trigger's sequence or another database). A failed begin
    // sent nothing of it.
    bool Sent() const { return sent_; }

    static bool IsExempt(const std::string& text);

private:
    bool Applies() const;
    void Begin();
    void Commit();
    void RollbackAfterFailure();

    const Connection& connection_;
    bool exempt_;
    DriverTransactionTest inDriverTransaction_;
    bool sent_ = false;
    bool opened_ = false;  // this run's "start transaction" was sent
};

}  // namespace pgxx
