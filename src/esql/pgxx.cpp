/*
 * Wraps libpq for the embedded-SQL layer. QueryParams gathers the parallel value, length and
 * format arrays that PQexecParams and PQexecPrepared take. CheckResult turns each PGresult into an
 * owned Result or throws an Exception. PreparedStatement prepares under a fresh GUID name and
 * records the session it prepared on, so that it can prepare again or defer its DEALLOCATE when
 * that session changes. TransactionBracket opens a transaction around one command unless the
 * command is exempt or a transaction is already open.
 */
#include "esql/pgxx.h"

#include <cctype>

#include "esql/pgxx_deallocations.h"
#include "esql/pgxx_value.h"
#include "pg/session_settings_kept.h"
#include "platform/guid.h"
#include "runtime/sql_text.h"

namespace pgxx {

std::string Connection::ErrorMessage() const {
    // A null message pointer becomes an empty string.
    const char* message = PQerrorMessage(Get());
    return message ? message : "";
}

void Connection::SendAnswerless(PGconn* connection, const std::function<void()>& send) const {
    // With a guard set, the guard runs the send and is given the connection; without one, the send
    // runs directly.
    if (guard_)
        guard_(connection, send);
    else
        send();
}

QueryParams::QueryParams(size_t n) {
    values_.reserve(n);
    lengths_.reserve(n);
    formats_.reserve(n);
}

// The text is kept in texts_ so that the pointer passed to libpq outlives this call; format 0 is
// text.
void QueryParams::AddText(std::string text) {
    const std::string& kept = texts_.emplace_back(std::move(text));
    AddBytes(kept.c_str(), static_cast<int32_t>(kept.size()), 0);
}

// A null data pointer is an SQL NULL, and its length and format are forced to 0.
void QueryParams::AddBytes(const char* data, int32_t length, int32_t format) {
    values_.push_back(data);
    lengths_.push_back(data ? length : 0);
    formats_.push_back(data ? format : 0);
}

Result CheckResult(const Connection& connection, PGresult* raw) {
    if (raw) {
        // The Result takes ownership before the status is checked, so the PGresult is cleared by
        // PQclear even when an Exception is thrown.
        Result result(raw, PQclear);
        switch (PQresultStatus(raw)) {
        case PGRES_EMPTY_QUERY:
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_COPY_OUT:
        case PGRES_COPY_IN: return result;
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
        case PGRES_FATAL_ERROR: throw Exception(PQresultErrorMessage(raw));
        default: throw Exception("Unexpected result status code");
        }
    }
    // A null result is reported as a lost connection while the connection is not CONNECTION_OK,
    // and otherwise with libpq's own message.
    if (PQstatus(connection.Get()) != CONNECTION_OK) throw Exception("Lost connection to the database server");
    throw Exception(connection.ErrorMessage());
}

Result ExecQuery(const Connection& connection, const char* text, const QueryParams* params) {
    // No parameter types are passed, so the server infers them; results are asked for in text
    // format.
    if (params)
        return CheckResult(connection, PQexecParams(connection.Get(), text, params->Count(), nullptr, params->Values(),
                                                    params->Lengths(), params->Formats(), 0));
    return CheckResult(connection, PQexec(connection.Get(), text));
}

void Rollback(const Connection& connection) { ExecQuery(connection, "rollback transaction"); }

std::string NewStatementName() {
    PlatformGuid guid;
    if (!CoCreateGuid(&guid)) throw Exception("Cannot create a statement name");
    return StringFromCLSID(guid);  // ASCII, so already UTF-8
}

// Records the connection, the backend PID and both drop counters at the prepare, which HeldOn
// compares against later.
void PreparedStatement::PrepareOn(PGconn* connection) {
    CheckResult(*connection_, PQprepare(connection, name_.c_str(), text_.c_str(), static_cast<int>(types_.size()),
                                        types_.empty() ? nullptr : types_.data()));
    preparedOn_ = connection;
    backendPid_ = PQbackendPID(connection);
    drops_ = StatementDropsOf(connection);
    singleDrops_ = SingleDropsOf(connection);
}

bool PreparedStatement::HeldOn(PGconn* connection) {
    // All three checks must pass: the same backend, no full drops since the prepare, and the
    // statement still held after single DEALLOCATEs. The last check may update singleDrops_.
    return PQbackendPID(connection) == backendPid_ && StatementDropsOf(connection) == drops_ &&
           HeldAfterDeallocations(connection, name_, &singleDrops_);
}

std::shared_ptr<PreparedStatement> PreparedStatement::Prepare(ConnectionPtr connection, std::string text,
                                                              std::vector<Oid> types) {
    PGconn* conn = connection->Get();
    // Pending deallocations of this connection are sent before the new statement is prepared.
    DeallocateDeferred(conn);
    std::shared_ptr<PreparedStatement> statement(new PreparedStatement(connection));
    statement->text_ = std::move(text);
    statement->types_ = std::move(types);
    statement->name_ = NewStatementName();
    try {
        statement->PrepareOn(conn);
    } catch (...) {
        // Clearing the name makes the destructor skip the DEALLOCATE and makes Execute return
        // nullptr.
        statement->name_.clear();  // nothing on the server to deallocate
        throw;
    }
    // The server's description gives one Value per parameter, typed by PQparamtype.
    Result description = CheckResult(*connection, PQdescribePrepared(connection->Get(), statement->name_.c_str()));
    const int count = PQnparams(description.get());
    statement->parameters_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        statement->parameters_.push_back(Value::Make(connection, PQparamtype(description.get(), i)));
    return statement;
}

// A wrapped result has no name, so Execute returns nullptr and the destructor does nothing.
std::shared_ptr<PreparedStatement> PreparedStatement::Wrap(ConnectionPtr connection, Result result) {
    std::shared_ptr<PreparedStatement> statement(new PreparedStatement(std::move(connection)));
    statement->result_ = std::move(result);
    return statement;
}

PreparedStatement::~PreparedStatement() {
    if (name_.empty()) return;
    try {
        PGconn* connection = connection_->Get();
        // After a reconnect, the DEALLOCATE is queued under the old connection and PID instead.
        if (connection != preparedOn_) {
            // Sent here it would fail on the wrong session (and end a transaction there).
            DeferDeallocation(preparedOn_, backendPid_, name_);
            return;
        }
        if (!HeldOn(connection)) return;  // its session ended, or the program's SQL dropped it
        // An aborted transaction would refuse the DEALLOCATE, so it is deferred.
        if (PQtransactionStatus(connection) == PQTRANS_INERROR) {
            DeferDeallocation(connection, backendPid_, name_);
            return;
        }
        const std::string deallocate = "deallocate " + QuoteSqlIdentifier(name_);
        connection_->SendAnswerless(connection, [&] {
            try {
                const COwnDeallocations own(connection);
                ExecQuery(*connection_, deallocate.c_str());
            } catch (const Exception&) {
                // Refused or lost: the guard watches for the loss.
            }
        });
    } catch (...) {
        // The connection may be gone or the transaction aborted: the server
        // drops the statement with its session, and a destructor must not throw.
    }
}

Result PreparedStatement::Execute() {
    if (name_.empty()) return nullptr;
    PGconn* connection = connection_->Get();
    // Prepares again only on the same connection when the server statement is gone.
    if (connection == preparedOn_ && !HeldOn(connection)) PrepareOn(connection);
    QueryParams params(parameters_.size());
    for (const ValuePtr& value : parameters_) {
        // A missing value, or bytes marked not present, are sent as NULL. Present bytes with a
        // null pointer are sent as an empty value.
        ValueBytes bytes = value ? value->Bytes() : ValueBytes{};
        if (bytes.present)
            params.AddBytes(bytes.data ? bytes.data : "", bytes.length, value->IsBinary() ? 1 : 0);
        else
            params.AddBytes(nullptr, 0, 0);
    }
    result_ = CheckResult(*connection_, PQexecPrepared(connection, name_.c_str(), params.Count(),
                                                       params.Values(), params.Lengths(), params.Formats(), 0));
    return result_;
}

TransactionBracket::TransactionBracket(const Connection& connection, const std::string& text,
                                       DriverTransactionTest inDriverTransaction)
    : connection_(connection), exempt_(IsExempt(text)), inDriverTransaction_(std::move(inDriverTransaction)) {}

// Only the first 15 characters are compared, lower-cased, and leading blanks are not skipped, so "
// vacuum" is not exempt. PostgreSQL refuses VACUUM and CREATE DATABASE inside a transaction block.
bool TransactionBracket::IsExempt(const std::string& text) {
    std::string lower = text.substr(0, 15);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("vacuum", 0) == 0 || lower.rfind("create database", 0) == 0;
}

// The driver test is asked again on every call.
bool TransactionBracket::Applies() const { return !exempt_ && !inDriverTransaction_(); }

void TransactionBracket::Begin() {
    opened_ = false;
    if (!Applies()) return;
    PGconn* connection = connection_.Get();
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    // A transaction that is already open, or failed, is left alone, so Commit and
    // RollbackAfterFailure act only on one this bracket started.
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) return;
    DeallocateDeferred(connection);
    ExecQuery(connection_, "start transaction");
    opened_ = true;
}

void TransactionBracket::Commit() {
    // Nothing is done if the bracket did not open a transaction or no longer applies.
    if (opened_ && Applies()) ExecQuery(connection_, "commit transaction");
}

void TransactionBracket::RollbackAfterFailure() {
    if (opened_ && Applies()) Rollback(connection_);
}

}  // namespace pgxx
