// One command of the embedded-SQL object model: an SQL text, a stored
// procedure or a stored function, prepared as a server-side statement on the
// login attached to the root, with its positional parameters and results.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "esql/esql_interface.h"
#include "esql/esql_results.h"
#include "esql/esql_routine_call.h"
#include "esql/pgxx.h"

class CESqlCommandBase {
public:
    virtual ~CESqlCommandBase() = default;

    const std::u16string& GetCommandText() const { return m_CommandText; }
    // Refused once prepared.
    void SetCommandText(std::u16string text);
    const std::u16string& GetDatabaseName() const { return m_DatabaseName; }
    // Used by the next prepare only.
    void SetDatabaseName(std::u16string name) { m_DatabaseName = std::move(name); }
    ESQL_COMMAND_TYPE GetCommandType() const { return m_CommandType; }
    // Refused once prepared; every type other than text takes the routine road.
    void SetCommandType(ESQL_COMMAND_TYPE type);
    ESQL_CURSOR_TYPE GetCursorType() const { return m_CursorType; }
    void SetCursorType(ESQL_CURSOR_TYPE type) { m_CursorType = type; }
    int32_t GetFetchRows() const { return m_FetchRows; }
    void SetFetchRows(int32_t rows) { m_FetchRows = rows; }

    virtual void Prepare() = 0;
    virtual bool IsPrepared() const = 0;
    virtual void Execute() = 0;
    virtual CESqlPgRecordSetPtr GetNextResult() = 0;
    virtual int32_t GetParameterCount() const = 0;
    virtual CESqlPgParameterPtr GetParameter(int32_t index) const = 0;
    virtual void GetReturnValue(VARIANT* out) const = 0;
    virtual int32_t GetRowCount() const = 0;
    virtual void Close() = 0;

protected:
    std::u16string m_CommandText;
    std::u16string m_DatabaseName;
    ESQL_COMMAND_TYPE m_CommandType = ESQL_COMMAND_TYPE_ESQL;
    // ESQL_CURSOR_TYPE_SERVER or ESQL_CURSOR_TYPE_CLIENT is kept for the
    // program to read back only: every result is read whole either way.
    ESQL_CURSOR_TYPE m_CursorType = ESQL_CURSOR_TYPE_UNSPECIFIED;
    int32_t m_FetchRows = 10;
};

class CESqlCommand : public CESqlCommandBase {
public:
    explicit CESqlCommand(std::shared_ptr<CESqlPgInterface> root) : root_(std::move(root)) {}
    ~CESqlCommand() override;

    void Prepare() override;
    bool IsPrepared() const override { return statement_ != nullptr; }
    void Execute() override;
    // First call after an execution: its record set; the next call closes it.
    CESqlPgRecordSetPtr GetNextResult() override;
    int32_t GetParameterCount() const override;
    CESqlPgParameterPtr GetParameter(int32_t index) const override;
    void GetReturnValue(VARIANT* out) const override;
    int32_t GetRowCount() const override;
    void Close() override;

    // The statement text sent to the server (the generated call of a
    // routine, with every argument).
    std::string StatementText() const { return statement_ ? statement_->Text() : std::string(); }
    bool ReturnsSet() const { return returnsSet_; }
    const CESqlPgParameterPtr& ReturnValue() const { return returnValue_; }

private:
    void PrepareRoutine(const pgxx::ConnectionPtr& connection, const std::string& text);
    // Runs work, on a connection made again first when it was found lost
    // (esql_reconnect.h). When work failed because the login's connection
    // broke, the login makes it again for the next call; work runs once
    // more only when none of it was sent (no bracket: a prepare, which
    // changes nothing; or the bracket's begin failed) and outside a driver
    // transaction. Sent outside a driver transaction, the server may have
    // done it: its outcome is unknown, and said.
    template <class Work>
    void RunReconnecting(Work&& work, const pgxx::TransactionBracket* bracket = nullptr);
    // Makes the login's connection again when it is broken: false when it
    // was not broken or stays so; throws the login's words when a driver
    // transaction was lost with it.
    bool ReconnectLogin() const;
    // The same, where a connection still lost is left to the next call.
    void ReconnectQuietly() const;
    bool ConnectionBroken() const;
    // The text a lost transaction's mark is asked about: the statement's,
    // or before the prepare the command's SQL text.
    std::string CheckedText() const;
    // Runs the SQL text's statement; a commit of the program's own
    // transaction asks its id ahead and learns a lost answer from the
    // server. False when the answer was learned so (no result to read).
    bool RunStatement();
    CESqlPgRecordSetPtr ExecuteRoutine();
    void RequirePrepared() const;
    void TraceInputs() const;
    void TraceOutputs() const;

    bool executed_ = false;
    bool returnsSet_ = false;
    pgxx::PreparedStatementPtr statement_;
    // A routine's call, and the statement of the routine's last run (the
    // full one or one that leaves defaulted arguments out).
    std::unique_ptr<RoutineCall> call_;
    pgxx::PreparedStatementPtr ran_;
    std::shared_ptr<CESqlPgInterface> root_;
    CESqlPgRecordSetPtr pending_;
    CESqlPgRecordSetPtr active_;
    CESqlPgParameterPtr returnValue_;
    std::deque<CESqlPgParameterPtr> parameters_;
    std::deque<pgxx::ValuePtr> outputs_;
};
