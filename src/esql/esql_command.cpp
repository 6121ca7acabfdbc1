#include "esql/esql_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "esql/esql_commit_outcome.h"
#include "esql/esql_reconnect.h"
#include "esql/esql_trace.h"
#include "model/dbms.h"
#include "runtime/lost_answers.h"
#include "runtime/sql_text.h"
#include "runtime/sql_transaction_end.h"
#include "runtime/trace.h"

namespace {

using kvx::automation::ToUtf8;

// A failure that ended the program's own transaction as the server did
// (its commit, lost on the way and learned, or lost ahead): told as it
// stands, never as a statement of a transaction the loss took.
class OwnTransactionEnded : public pgxx::Exception {
public:
    using pgxx::Exception::Exception;
};

// The catalogue's lists joined by single blanks; an unnamed argument is an
// empty entry, so blanks are not collapsed (positions must stay aligned).
// Names come escaped (a backslash as two, a blank as backslash and s), so a
// name with a blank in it stays one entry.
std::vector<std::string> SplitBlanks(const char* text) {
    std::vector<std::string> items;
    std::string item;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') {
            items.push_back(std::move(item));
            item.clear();
        } else if (*c == '\\' && c[1]) {
            ++c;
            item += *c == 's' ? ' ' : *c;
        } else {
            item += *c;
        }
    }
    items.push_back(std::move(item));
    return items;
}

// An OID from the catalogue's list, 1043 (varchar) when missing or unreadable.
Oid ArgumentOid(const std::vector<std::string>& types, size_t index) {
    if (index >= types.size()) return pgxx::oid::kVarchar;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(types[index].c_str(), &end, 10);
    if (errno != 0 || end == types[index].c_str() || *end != '\0' || value > 0xFFFFFFFFull) return pgxx::oid::kVarchar;
    return static_cast<Oid>(value);
}

// The last column types the call's placeholders: every argument's type, 0
// for a pseudo-type (the server works out a polymorphic one from the call).
const char kRoutineQuery[] =
    "SELECT p.pronargs, p.prorettype, p.proretset, array_to_string(array(SELECT replace(replace(coalesce(x, ''), "
    "chr(92), chr(92) || chr(92)), ' ', chr(92) || 's') FROM unnest(p.proargnames) WITH ORDINALITY u(x, o) "
    "ORDER BY o), ' '), "
    "array_to_string(coalesce(p.proallargtypes,p.proargtypes), ' '), array_to_string(p.proargmodes, ' '), "
    "p.prokind = 'p', array_to_string(array(SELECT CASE WHEN t.typtype = 'p' THEN 0 ELSE t.oid END "
    "FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY a(o, i) "
    "JOIN pg_type t ON t.oid = a.o ORDER BY a.i), ' '), p.pronargdefaults FROM pg_proc p WHERE p.oid = ";

// The routines a signature could mean that takes more arguments with
// defaults for the rest: its types ($2) begin the routine's input types.
// Those of the first schema on the search path come first.
const char kDefaultedSignatureQuery[] =
    "SELECT p.oid, p.oid::regprocedure::text, n.nspname FROM pg_proc p JOIN pg_namespace n ON n.oid = "
    "p.pronamespace, parse_ident($1) AS i(parts), (SELECT coalesce(array_agg(t::regtype::oid ORDER BY o), '{}') "
    "FROM unnest($2::text[]) WITH ORDINALITY AS g(t, o)) AS g(given) WHERE p.proname = "
    "i.parts[cardinality(i.parts)] AND CASE WHEN cardinality(i.parts) > 1 THEN n.nspname = "
    "i.parts[cardinality(i.parts) - 1] ELSE n.nspname = ANY (current_schemas(true)) END AND p.pronargs > "
    "cardinality(g.given) AND p.pronargs - p.pronargdefaults <= cardinality(g.given) AND (SELECT "
    "coalesce(array_agg(a ORDER BY o), '{}') FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS x(a, o) WHERE "
    "o <= cardinality(g.given)) = g.given ORDER BY array_position(current_schemas(true), n.nspname), 2";

// The routines a name without a signature could mean: in its schema, or in
// every schema of the search path.
const char kSameNameQuery[] =
    "SELECT p.oid::regprocedure::text FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace, "
    "parse_ident($1) AS i(parts) WHERE p.proname = i.parts[cardinality(i.parts)] AND CASE WHEN "
    "cardinality(i.parts) > 1 THEN n.nspname = i.parts[cardinality(i.parts) - 1] ELSE n.nspname = ANY "
    "(current_schemas(true)) END ORDER BY 1";

// A bare name that the server could not take for one routine: when several
// share it, the refusal names them, so the program can name the signature.
void RefuseSharedName(const pgxx::Connection& connection, const std::string& qualified) {
    pgxx::QueryParams params(1);
    params.AddText(qualified);
    pgxx::Result found = pgxx::ExecQuery(connection, kSameNameQuery, &params);
    PGresult* rows = found.get();
    if (PQntuples(rows) < 2) return;
    std::string names;
    for (int r = 0; r < PQntuples(rows); ++r) names += (r > 0 ? ", " : "") + std::string(PQgetvalue(rows, r, 0));
    throw std::runtime_error("The routine name " + qualified + " is not unique: it names " + names +
                             "; name the signature");
}

// The types of a signature's argument list ("(integer, numeric(10,2))") as a
// text array literal, each type quoted whole: commas inside parentheses or
// double quotes belong to their type.
std::string SignatureTypes(const std::string& arguments) {
    std::string inner = arguments.substr(1);
    const size_t close = inner.rfind(')');
    if (close != std::string::npos) inner.erase(close);
    std::vector<std::string> types;
    std::string type;
    int depth = 0;
    bool quoted = false;
    auto add = [&] {
        const size_t first = type.find_first_not_of(" \t\r\n");
        const size_t last = type.find_last_not_of(" \t\r\n");
        types.push_back(first == std::string::npos ? std::string() : type.substr(first, last - first + 1));
        type.clear();
    };
    for (char c : inner) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '(') ++depth;
        if (!quoted && c == ')') --depth;
        if (!quoted && depth == 0 && c == ',') {
            add();
            continue;
        }
        type += c;
    }
    add();
    if (types.size() == 1 && types[0].empty()) types.clear();
    std::string literal = "{";
    for (size_t i = 0; i < types.size(); ++i) {
        literal += i > 0 ? ",\"" : "\"";
        for (char c : types[i]) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

// A signature that names no routine exactly may name one by its first
// arguments, the others having defaults: that routine's OID as text, or
// empty. Several in the same schema are refused by name.
std::string RoutineByLeadingArguments(const pgxx::Connection& connection, const std::string& qualified,
                                      const std::string& arguments) {
    pgxx::QueryParams params(2);
    params.AddText(qualified);
    params.AddText(SignatureTypes(arguments));
    pgxx::Result found = pgxx::ExecQuery(connection, kDefaultedSignatureQuery, &params);
    PGresult* rows = found.get();
    if (PQntuples(rows) < 1) return std::string();
    int same = 1;
    while (same < PQntuples(rows) && std::string(PQgetvalue(rows, same, 2)) == PQgetvalue(rows, 0, 2)) ++same;
    if (same > 1) {
        std::string names;
        for (int r = 0; r < same; ++r) names += (r > 0 ? ", " : "") + std::string(PQgetvalue(rows, r, 1));
        throw std::runtime_error("The signature " + qualified + arguments + " is not unique: it begins " + names +
                                 "; name the whole signature");
    }
    return PQgetvalue(rows, 0, 0);
}

}  // namespace

void CESqlCommandBase::SetCommandText(std::u16string text) {
    if (IsPrepared()) throw std::runtime_error("CommandText can't be set after Prepare");
    m_CommandText = std::move(text);
}

void CESqlCommandBase::SetCommandType(ESQL_COMMAND_TYPE type) {
    if (IsPrepared()) throw std::runtime_error("CommandType can't be set after Prepare");
    m_CommandType = type;
}

CESqlCommand::~CESqlCommand() { Close(); }

bool CESqlCommand::ReconnectLogin() const {
    CDBMS& login = root_->RequireLogin();
    PGconn* connection = login.CurrentConnectionHandle();
    if (!connection || PQstatus(connection) != CONNECTION_BAD) return false;
    if (login.ReconnectAfterFailover()) return true;
    // Made again inside a driver transaction, whose work is lost: the
    // login's own words say so.
    if (*login.m_ErrorText) throw pgxx::Exception(login.m_ErrorText);
    return false;
}

bool CESqlCommand::ConnectionBroken() const {
    PGconn* connection = root_->RequireLogin().CurrentConnectionHandle();
    return connection && PQstatus(connection) == CONNECTION_BAD;
}

std::string CESqlCommand::CheckedText() const {
    if (statement_) return statement_->Text();
    // Before its prepare a text still tells an end of the transaction.
    return m_CommandType == ESQL_COMMAND_TYPE_ESQL ? ToUtf8(m_CommandText) : std::string();
}

void CESqlCommand::ReconnectQuietly() const {
    try {
        ReconnectLogin();
    } catch (const pgxx::Exception&) {
        // Still lost: the next call tries again.
    }
}

template <class Work>
void CESqlCommand::RunReconnecting(Work&& work, const pgxx::TransactionBracket* bracket) {
    CDBMS& login = root_->RequireLogin();
    bool ownTransaction = false;
    if (PGconn* connection = login.CurrentConnectionHandle()) {
        std::string why;
        if (!MadeLiveAgain(&login, connection, CheckedText().c_str(), &why)) throw pgxx::Exception(why);
        ownTransaction = InOwnTransaction(&login, connection);
    }
    for (int attempt = 0;; ++attempt) {
        try {
            work();
            return;
        } catch (const OwnTransactionEnded&) {
            throw;
        } catch (const pgxx::Exception& error) {
            // The program's own transaction went with the connection: the
            // statement never runs outside it.
            if (ownTransaction && ConnectionBroken()) {
                login.NoteSqlTransactionLost(login.CurrentConnectionHandle());
                ReconnectQuietly();
                throw pgxx::Exception(SqlTransactionLostText(error.what()));
            }
            if (!bracket || !bracket->Sent()) {
                if (attempt > 0 || !ReconnectLogin()) throw;
                continue;
            }
            if (!ConnectionBroken()) throw;
            // Inside a driver transaction the login says that it was lost.
            if (root_->IsInTransaction()) {
                ReconnectLogin();
                throw;
            }
            try {
                ReconnectLogin();
            } catch (const pgxx::Exception&) {
                // Still lost: the next call tries again; the outcome is what
                // the program must learn now.
            }
            throw pgxx::Exception(
                OutcomeUnknownText(StatementForText(statement_ ? statement_->Text().c_str() : nullptr), error.what()));
        }
    }
}

void CESqlCommand::Prepare() {
    if (!m_DatabaseName.empty()) {
        // Leaves that database current on the login afterwards. One that
        // cannot be selected stops the command: its SQL must not run in
        // whatever database is current instead.
        CDBMS& login = root_->RequireLogin();
        if (login.SelectDatabase(ToUtf8(m_DatabaseName).c_str(), -1) < 0)
            throw _com_error(E_FAIL, kvx::automation::ToUtf16(*login.m_ErrorText ? login.m_ErrorText
                                                                                 : "Cannot select the database"));
    }
    root_->RequireLogin();
    // Asked anew at each use: the login may have selected another database or
    // reconnected since.
    std::shared_ptr<CESqlPgInterface> root = root_;
    auto connection = std::make_shared<pgxx::Connection>(
        [root]() -> PGconn* { return root->RequireLogin().CurrentConnectionHandle(); },
        [root](PGconn* on, const std::function<void()>& send) { SendAnswerless(root->AttachedDatabase(), on, send); });
    const std::string text = ToUtf8(m_CommandText);
    RunReconnecting([&] {
        // A second prepare starts over: the old parameters describe the old statement.
        parameters_.clear();
        outputs_.clear();
        returnValue_.reset();
        returnsSet_ = false;
        call_.reset();
        ran_.reset();
        if (m_CommandType == ESQL_COMMAND_TYPE_ESQL) {
            pgxx::PreparedStatementPtr statement = pgxx::PreparedStatement::Prepare(connection, text);
            std::vector<pgxx::ValuePtr>& values = statement->Parameters();
            for (size_t i = 0; i < values.size(); ++i)
                parameters_.push_back(
                    std::make_shared<CESqlPgParameter>(root_, values[i], static_cast<int32_t>(i + 1)));
            statement_ = std::move(statement);
            return;
        }
        // ESQL_COMMAND_TYPE_SP and ESQL_COMMAND_TYPE_SF: a stored procedure or
        // function, looked up and called by name.
        PrepareRoutine(connection, text);
    });
}

void CESqlCommand::PrepareRoutine(const pgxx::ConnectionPtr& connection, const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    std::string arguments;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            parts.push_back(std::move(current));
            current.clear();
        } else if (text[i] == '(') {
            arguments = text.substr(i);
            break;
        } else {
            current += text[i];
        }
    }
    parts.push_back(std::move(current));
    if (parts.size() > 2) throw std::runtime_error("Unexpected procedure/function name format");

    // Unquoted parts are quoted as they stand, so they keep their case and
    // cannot change what the call does.
    std::string qualified;
    for (const std::string& part : parts) {
        if (!qualified.empty()) qualified += ".";
        const bool quoted = part.size() >= 2 && part.front() == '"' && part.back() == '"';
        qualified += quoted ? part : QuoteSqlIdentifier(part);
    }

    pgxx::QueryParams params(1);
    params.AddText(qualified + arguments);
    // A signature names one routine (a type that does not resolve fails
    // with the server's words), or one whose further arguments all have
    // defaults; a bare name must name one routine alone.
    const std::string query =
        std::string(kRoutineQuery) + (arguments.empty() ? "to_regproc($1)" : "to_regprocedure($1)");
    pgxx::Result found = pgxx::ExecQuery(*connection, query.c_str(), &params);
    if (PQntuples(found.get()) < 1 && !arguments.empty()) {
        const std::string oid = RoutineByLeadingArguments(*connection, qualified, arguments);
        if (!oid.empty()) {
            pgxx::QueryParams byOid(1);
            byOid.AddText(oid);
            found = pgxx::ExecQuery(*connection, (std::string(kRoutineQuery) + "$1::oid").c_str(), &byOid);
        }
    }
    PGresult* row = found.get();
    if (PQntuples(row) < 1) {
        if (arguments.empty()) {
            RefuseSharedName(*connection, qualified);
            throw std::runtime_error("Stored function not found");
        }
        // The server's own words for this quote the name whole, doubling
        // the quotes of a qualified name.
        throw std::runtime_error("function " + qualified + arguments + " does not exist");
    }
    auto field = [&](int column) -> const char* { return PQgetisnull(row, 0, column) ? nullptr : PQgetvalue(row, 0, column); };
    const int argumentCount = std::atoi(field(0) ? field(0) : "0");
    const Oid returnType = static_cast<Oid>(std::strtoul(field(1) ? field(1) : "0", nullptr, 10));
    const bool returnsSet = field(2) && std::string(field(2)) == "t";
    const std::vector<std::string> names = field(3) ? SplitBlanks(field(3)) : std::vector<std::string>();
    const std::vector<std::string> types = field(4) ? SplitBlanks(field(4)) : std::vector<std::string>();
    const bool hasModes = field(5) != nullptr;
    const std::vector<std::string> modes = hasModes ? SplitBlanks(field(5)) : std::vector<std::string>();
    // A procedure, whatever it returns, is called by CALL, which takes every
    // argument, OUT ones included (sent as NULL), and answers one row of the
    // INOUT and OUT values. pronargs counts the input arguments only, and
    // the last pronargdefaults of them have defaults.
    const bool procedure = field(6) && std::string(field(6)) == "t";
    const std::vector<std::string> typed = field(7) ? SplitBlanks(field(7)) : std::vector<std::string>();
    const int defaults = std::atoi(field(8) ? field(8) : "0");
    const size_t count = hasModes ? modes.size() : static_cast<size_t>(std::max(argumentCount, 0));
    auto modeOf = [&](size_t a) { return hasModes ? modes[a] : std::string("i"); };
    auto isInput = [](const std::string& mode) { return mode == "i" || mode == "b" || mode == "v"; };
    auto nameOf = [&](size_t index) { return index < names.size() ? names[index] : std::string(); };

    // The placeholders carry the argument types of the routine found, so
    // the server calls that routine and no other overload of its name. A
    // function's call takes its input arguments only.
    std::vector<RoutineArgument> callArguments;
    std::vector<int> placeholderOf(count, -1);
    int input = 0;
    for (size_t a = 0; a < count; ++a) {
        const std::string mode = modeOf(a);
        if (!procedure && !isInput(mode)) continue;
        RoutineArgument argument;
        argument.name = nameOf(a);
        argument.type = a < typed.size() ? ArgumentOid(typed, a) : 0;
        argument.variadic = mode == "v";
        if (isInput(mode)) argument.defaulted = input++ >= argumentCount - defaults;
        placeholderOf[a] = static_cast<int>(callArguments.size());
        callArguments.push_back(std::move(argument));
    }
    auto call = std::make_unique<RoutineCall>((procedure ? "CALL " : "SELECT * FROM ") + qualified, callArguments);
    pgxx::PreparedStatementPtr statement =
        pgxx::PreparedStatement::Prepare(connection, call->FullText(), call->FullTypes());
    std::vector<pgxx::ValuePtr>& described = statement->Parameters();
    if (described.size() != callArguments.size()) throw std::runtime_error("Stored function not found");

    for (size_t a = 0; a < count; ++a) {
        const std::string mode = modeOf(a);
        pgxx::ValuePtr value;
        ESQL_PARAMETER_TYPE type = ESQL_PARAMETER_TYPE_IN;
        if (isInput(mode)) {
            value = described[static_cast<size_t>(placeholderOf[a])];
            if (mode == "b") {
                type = ESQL_PARAMETER_TYPE_INOUT;
                outputs_.push_back(value);
            }
        } else {
            // A procedure's placeholder of it stays NULL.
            const Oid typeOid = ArgumentOid(types, a);
            value = pgxx::Value::Make(connection, typeOid);
            type = typeOid == pgxx::oid::kRefcursor ? ESQL_PARAMETER_TYPE_RSET : ESQL_PARAMETER_TYPE_OUT;
            outputs_.push_back(value);
        }
        auto parameter = std::make_shared<CESqlPgParameter>(root_, value, static_cast<int32_t>(a + 1));
        parameter->SetType(type);
        parameter->SetName(nameOf(a));
        parameters_.push_back(std::move(parameter));
    }
    // Without output arguments a function answers its value as the one column.
    if (outputs_.empty() && !procedure && !returnsSet && returnType != pgxx::oid::kVoid) {
        pgxx::ValuePtr value = pgxx::Value::Make(connection, returnType);
        outputs_.push_back(value);
        returnValue_ = std::make_shared<CESqlPgParameter>(root_, value, 0);
    }
    returnsSet_ = returnsSet;
    call_ = std::move(call);
    statement_ = std::move(statement);
}

void CESqlCommand::TraceInputs() const {
    if (!IsTraceLevel(0)) return;
    std::string text = statement_->Text();
    try {
        if (call_) text = call_->TextFor(*statement_);
    } catch (const std::exception&) {
        // The run refuses the call and says why; the trace shows the full one.
    }
    TraceLine(0, nullptr, ("[ESQL] " + text).c_str());
    int32_t number = returnValue_ ? 2 : 1;
    for (const CESqlPgParameterPtr& parameter : parameters_) {
        const ESQL_PARAMETER_TYPE type = parameter->Type();
        if (type == ESQL_PARAMETER_TYPE_IN || type == ESQL_PARAMETER_TYPE_INOUT)
            TraceESqlParameters(*parameter->Value(), number, parameter->Name(), ESqlTraceDirection::In);
        ++number;
    }
}

void CESqlCommand::TraceOutputs() const {
    if (!IsTraceLevel(0)) return;
    if (returnValue_) TraceESqlParameters(*returnValue_->Value(), 1, u"RETVAL", ESqlTraceDirection::Out);
    int32_t number = returnValue_ ? 2 : 1;
    for (const CESqlPgParameterPtr& parameter : parameters_) {
        if (parameter->Type() != ESQL_PARAMETER_TYPE_IN)
            TraceESqlParameters(*parameter->Value(), number, parameter->Name(), ESqlTraceDirection::Out);
        ++number;
    }
}

void CESqlCommand::Execute() {
    if (!statement_) Prepare();
    if (active_) {
        active_->Close();
        active_.reset();
    }
    // A run that fails leaves no answer, not the last run's.
    if (returnValue_) returnValue_->Value()->SetNull();
    TraceInputs();
    std::shared_ptr<CESqlPgInterface> root = root_;
    pgxx::TransactionBracket bracket(*statement_->GetConnection(), statement_->Text(),
                                     [root] { return root->IsInTransaction(); });
    RunReconnecting([&] {
        CESqlPgRecordSetPtr result;
        bracket.Run([&] {
            if (m_CommandType == ESQL_COMMAND_TYPE_ESQL) {
                if (RunStatement()) result = MakeRecordSet(statement_);
            } else {
                result = ExecuteRoutine();
            }
            pending_ = std::move(result);
            executed_ = true;
        });
    }, &bracket);
    TraceOutputs();
}

bool CESqlCommand::RunStatement() {
    CDBMS& login = root_->RequireLogin();
    const std::string& text = statement_->Text();
    const OwnSqlCommit commit(&login, statement_->GetConnection()->Get(), text.c_str());
    std::string failure;
    if (commit.LostAhead(&failure)) {
        ReconnectQuietly();
        throw OwnTransactionEnded(failure);
    }
    pgxx::Result ran;
    try {
        ran = statement_->Execute();
    } catch (const pgxx::Exception& error) {
        if (!commit.IsCommit() || !ConnectionBroken()) throw;
        ReconnectQuietly();
        failure = commit.Learn(error.what());
        if (!failure.empty()) throw OwnTransactionEnded(failure);
        return false;
    }
    // A commit of a failed transaction: the server rolled it back and says
    // so by the tag alone.
    if (ran && CommitRolledBack(text.c_str(), PQcmdStatus(ran.get()))) throw pgxx::Exception(kCommitRolledBackText);
    return true;
}

CESqlPgRecordSetPtr CESqlCommand::ExecuteRoutine() {
    pgxx::PreparedStatementPtr run = call_ ? call_->StatementFor(statement_) : statement_;
    ran_ = run;
    pgxx::Result result = run->Execute();
    PGresult* rows = result.get();
    run->rowCount = 0;
    if (PQntuples(rows) >= 1) {
        const int columns = PQnfields(rows);
        for (int c = 0; c < columns && static_cast<size_t>(c) < outputs_.size(); ++c) {
            const pgxx::ValuePtr& value = outputs_[static_cast<size_t>(c)];
            if (PQgetisnull(rows, 0, c))
                value->SetNull();
            else
                value->SetText(std::string(PQgetvalue(rows, 0, c), static_cast<size_t>(PQgetlength(rows, 0, c))), false);
        }
    }
    if (PQnfields(rows) > 0 && returnsSet_) return MakeRecordSet(run);
    return nullptr;
}

CESqlPgRecordSetPtr CESqlCommand::GetNextResult() {
    if (active_) {
        active_->Close();
        return nullptr;
    }
    if (pending_) {
        active_ = std::move(pending_);
        pending_.reset();
        return active_;
    }
    return nullptr;
}

void CESqlCommand::RequirePrepared() const {
    if (!statement_) throw _com_error(E_FAIL, u"Command is not prepared");
}

int32_t CESqlCommand::GetParameterCount() const {
    RequirePrepared();
    return static_cast<int32_t>(parameters_.size());
}

CESqlPgParameterPtr CESqlCommand::GetParameter(int32_t index) const {
    RequirePrepared();
    return parameters_.at(static_cast<size_t>(index));
}

void CESqlCommand::GetReturnValue(VARIANT* out) const {
    RequirePrepared();
    if (!returnValue_) {
        VariantClear(out);
        return;
    }
    returnValue_->GetValue(out);
}

int32_t CESqlCommand::GetRowCount() const {
    if (!statement_ || !executed_) throw _com_error(E_FAIL, u"Command is not executed");
    return (ran_ ? ran_ : statement_)->rowCount;
}

void CESqlCommand::Close() {
    if (pending_) pending_->Close();
    pending_.reset();
    if (active_) active_->Close();
    active_.reset();
}
