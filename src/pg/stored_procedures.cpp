// PostgreSQL functions called as stored procedures: the schema found along
// the search path, the signature read from pg_proc to type the caller's
// parameter list (entry 0 the return value, then the arguments), the call
// with its return value and output arguments handed back through the list,
// and the refcursors it returned fetched one after the other. Names reach
// SQL as quoted identifiers, or as bound values in the catalogue questions.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "model/type_mapping.h"
#include "pg/cursor_key.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "pg/text_parameters.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"

namespace {

constexpr int32_t kParametersDoNotMatch = 122;
constexpr const char* kParametersDoNotMatchText = "Number of parameters does not match";
constexpr const char* kNoSuchProcedure = "The stored procedure doesn't exist";
constexpr const char* kNoQueuedCursor = "No cursor of the stored procedure is left to fetch.";
// m_CommandState: statement mode, parameter count, row limit.
constexpr size_t kCommandParameterCount = 1;
// Room of an argument entry the procedure has beyond the caller's list.
constexpr uint32_t kPaddedEntryBytes = 512;

// The fifth column says whether the routine is a procedure, which only CALL
// runs; servers before 11 have none (and no prokind). The last two tell the
// overloads of a name apart: how many arguments have defaults, and the
// signature as the server writes it.
constexpr int32_t kProceduresServerVersion = 110000;
constexpr const char* kSignatureQuery =
    "select p.pronargs, p.prorettype, array_to_string(coalesce(p.proallargtypes,p.proargtypes), ' '), "
    "array_to_string(p.proargmodes, ' '), p.prokind = 'p', p.pronargdefaults, p.oid::regprocedure::text "
    "from pg_proc p, pg_namespace n  where n.nspname = $1 and n.oid = p.pronamespace and p.proname = $2 "
    "order by p.oid";
constexpr const char* kSignatureQueryBefore11 =
    "select p.pronargs, p.prorettype, array_to_string(coalesce(p.proallargtypes,p.proargtypes), ' '), "
    "array_to_string(p.proargmodes, ' '), false, p.pronargdefaults, p.oid::regprocedure::text "
    "from pg_proc p, pg_namespace n  where n.nspname = $1 and n.oid = p.pronamespace and p.proname = $2 "
    "order by p.oid";
constexpr int32_t kSignatureColumns = 7;

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A part written as a quoted identifier stands for the name inside it.
std::string Unquoted(const std::string& part) {
    if (part.size() < 2 || part.front() != '"' || part.back() != '"') return part;
    std::string name;
    for (size_t i = 1; i + 1 < part.size(); ++i) {
        name += part[i];
        if (part[i] == '"' && part[i + 1] == '"') ++i;
    }
    return name;
}

// The dot-separated parts of a possibly qualified name; a dot inside double
// quotes belongs to the name.
std::vector<std::string> NameParts(const std::string& text) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == '.' && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    for (std::string& part : parts) part = Unquoted(Trimmed(part));
    return parts;
}

std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::istringstream in(text);
    for (std::string token; in >> token;) tokens.push_back(token);
    return tokens;
}

// Token i of the list, its last token once it runs out.
const std::string& TokenAt(const std::vector<std::string>& tokens, size_t i) {
    return tokens[i < tokens.size() ? i : tokens.size() - 1];
}

// One routine of the name, as the catalogue row gives it.
struct Signature {
    int32_t inputs = 0;  // pronargs
    uint32_t result = 0;
    std::vector<std::string> types;  // every argument's type
    std::vector<std::string> modes;  // none: every argument is an input
    bool procedure = false;
    int32_t defaults = 0;
    std::string text;  // name and argument types, for messages

    bool IsInput(size_t a) const {
        if (modes.empty()) return true;
        const std::string& mode = a < modes.size() ? modes[a] : modes.back();
        return mode == "i" || mode == "b" || mode == "v";
    }
};

// The arguments a program bound for the call (entry 0 is the return value):
// how many, and the kinds of those it did not bind as outputs.
struct GivenArguments {
    size_t all = 0;
    std::vector<uint32_t> inputKinds;
};

GivenArguments Given(const CFieldValueList& parameters) {
    GivenArguments given;
    for (size_t e = 1; e < parameters.Size(); ++e) {
        const CFieldValueBuffer& entry = parameters[e];
        if (entry.parameterIndex < 0) continue;
        ++given.all;
        if (entry.parameterMode != kParamOutput) given.inputKinds.push_back(entry.dataType);
    }
    return given;
}

// A routine takes the arguments given when their number fits its inputs
// (some may be left to their defaults), or when the program bound every
// argument, outputs included.
bool TakesCount(const Signature& routine, const GivenArguments& given) {
    const size_t inputs = given.inputKinds.size();
    if (inputs + static_cast<size_t>(routine.defaults) >= static_cast<size_t>(routine.inputs) &&
        inputs <= static_cast<size_t>(routine.inputs))
        return true;
    return given.all == routine.types.size();
}

// Texts of either kind go together; a value of no known kind fits anything.
bool SameKind(uint32_t given, uint32_t argument) {
    if (given == kDfUnset || argument == kDfUnset) return true;
    auto kind = [](uint32_t t) { return t == kDfText ? static_cast<uint32_t>(kDfAscii) : t; };
    return kind(given) == kind(argument);
}

bool TakesKinds(const Signature& routine, const GivenArguments& given) {
    size_t next = 0;
    for (size_t a = 0; a < routine.types.size() && next < given.inputKinds.size(); ++a) {
        if (!routine.IsInput(a)) continue;
        const uint32_t type = static_cast<uint32_t>(std::strtoul(routine.types[a].c_str(), nullptr, 10));
        if (!SameKind(given.inputKinds[next++], MapPgTypeToDataFlex(type))) return false;
    }
    return true;
}

// The overload the call means: the only routine of the name, else the one
// that takes the number of arguments given, else the one of those whose
// argument kinds match the values'. Null when none or several remain; the
// refusal text then names them all.
const Signature* ChooseOverload(const std::vector<Signature>& routines, const CFieldValueList& parameters,
                                const std::string& quoted, std::string* refusal) {
    if (routines.size() == 1) return &routines[0];
    const GivenArguments given = Given(parameters);
    std::vector<const Signature*> counted;
    for (const Signature& routine : routines)
        if (TakesCount(routine, given)) counted.push_back(&routine);
    if (counted.size() == 1) return counted[0];
    std::vector<const Signature*> kinds;
    for (const Signature* routine : counted)
        if (TakesKinds(*routine, given)) kinds.push_back(routine);
    if (kinds.size() == 1) return kinds[0];
    std::string names;
    for (const Signature& routine : routines) names += (names.empty() ? "" : ", ") + routine.text;
    const std::string count = std::to_string(given.inputKinds.size()) +
                              (given.inputKinds.size() == 1 ? " argument given" : " arguments given");
    if (counted.empty())
        *refusal = "No stored procedure " + quoted + " takes the " + count + "; there are " + names;
    else
        *refusal = "The stored procedure " + quoted + " is not unique for the " + count + ": there are " + names;
    return nullptr;
}

void SetType(CFieldValueBuffer& entry, uint32_t typeOid) {
    entry.typeOid = typeOid;
    entry.dataType = MapPgTypeToDataFlex(typeOid);
}

// CALL of a procedure with the arguments the list binds, in its order, and
// NULL for each output argument: CALL takes those too, a function call not.
std::string ProcedureCall(const std::string& name, const CFieldValueList* parameters) {
    std::string text = "CALL " + name + "(";
    bool first = true;
    for (size_t e = 0; parameters && e < parameters->Size(); ++e) {
        const CFieldValueBuffer& entry = (*parameters)[e];
        const char* argument = nullptr;
        if (entry.parameterIndex >= 0)
            argument = entry.placeholder;
        else if (e > 0 && entry.parameterMode == kParamOutput)
            argument = "NULL";
        if (!argument) continue;
        if (!first) text += ", ";
        text += argument;
        first = false;
    }
    return text + ")";
}

}  // namespace

bool CPgSqlApi::GetProcedureSchema(const char* procedure, std::string* schema) {
    if (!schema) return false;
    try {
        EnsureConnected();
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
    if (!ExecuteSQL("show search_path", kCursorStatement, true, nullptr, nullptr, -1, -1)) return false;
    RewindResultSet();
    if (!FetchNextRow(nullptr)) {
        CloseResultSet(false);
        return false;
    }
    const char* value = GetValue(0, nullptr);
    const std::string path = value ? value : "";
    CloseResultSet(false);

    std::string element;
    std::istringstream in(path);
    while (std::getline(in, element, ',')) {
        element = Trimmed(element);
        if (element == "\"$user\"")
            element = m_LoginUser;
        else
            element = Unquoted(element);
        if (element.empty()) continue;
        if (RoutineExists(procedure, element.c_str())) {
            *schema = element;
            break;
        }
    }
    return !schema->empty();
}

bool CPgSqlApi::PrepareProcedureCall(const char* statement, CFieldValueList* parameters, int32_t mode,
                                     std::string* quotedName, int32_t* inputCount, uint32_t* returnType,
                                     bool* hasOutput) {
    ClearErrorRecord();
    m_PreparedProcedure.clear();
    if (hasOutput) *hasOutput = false;
    const std::string text = statement ? statement : "";
    const size_t open = text.find('(');
    const std::vector<std::string> parts = NameParts(text.substr(0, open == std::string::npos ? 0 : open));
    if (open == std::string::npos || parts.size() > 3 || parts.back().empty() || !parameters) {
        setError(kParametersDoNotMatchText, 3, kParametersDoNotMatch);
        return false;
    }
    const std::string name = parts.back();
    std::string schema = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    const std::string quoted = schema.empty() ? QuoteSqlIdentifier(name)
                                              : QuoteSqlIdentifier(schema) + "." + QuoteSqlIdentifier(name);
    if (quotedName) *quotedName = quoted;
    if (schema.empty() && !GetProcedureSchema(name.c_str(), &schema)) schema = g_DriverSettings.m_DefaultSchema;

    CFieldValueList names = TextParameters({schema, name}, kPgVarchar);
    const char* signature =
        GetServerVersionNumber() >= kProceduresServerVersion ? kSignatureQuery : kSignatureQueryBefore11;
    if (!ExecuteSQL(signature, mode, true, &names, nullptr, -1, -1)) return false;
    RewindResultSet();
    if (!FetchNextRow(nullptr)) {
        CloseResultSet(true);
        ReportDriverError(static_cast<uint16_t>(kHostErrorServer), kNoSuchProcedure);
        setError(kNoSuchProcedure, 3, 0);
        return false;
    }
    std::vector<Signature> routines;
    do {
        const char* column[kSignatureColumns] = {};
        for (int32_t c = 0; c < kSignatureColumns; ++c) {
            column[c] = GetValue(c, nullptr);
            if (!column[c]) column[c] = "";
        }
        Signature routine;
        routine.inputs = static_cast<int32_t>(std::strtol(column[0], nullptr, 10));
        routine.result = static_cast<uint32_t>(std::strtoul(column[1], nullptr, 10));
        routine.types = Tokens(column[2]);
        routine.modes = Tokens(column[3]);
        routine.procedure = std::string(column[4]) == "t";
        routine.defaults = static_cast<int32_t>(std::strtol(column[5], nullptr, 10));
        routine.text = column[6];
        routines.push_back(std::move(routine));
    } while (FetchNextRow(nullptr));
    std::string refusal;
    const Signature* chosen = ChooseOverload(routines, *parameters, quoted, &refusal);
    if (!chosen) {
        CloseResultSet(true);
        ReportDriverError(static_cast<uint16_t>(kHostErrorServer), refusal.c_str());
        setError(refusal.c_str(), 3, 0);
        return false;
    }
    const int32_t arguments = chosen->inputs;
    const uint32_t result = chosen->result;
    const std::vector<std::string>& types = chosen->types;
    const std::vector<std::string>& modes = chosen->modes;
    if (inputCount) *inputCount = arguments;
    if (returnType) *returnType = result;
    if (chosen->procedure) m_PreparedProcedure = quoted;

    if (parameters->Empty()) {
        CFieldValueBuffer returned;
        returned.parameterIndex = -1;
        parameters->AppendFieldValue(std::move(returned));
    }
    SetType((*parameters)[0], result);
    if (!types.empty()) {
        // Entry 0 is the return value: the arguments follow it.
        while (parameters->Size() < static_cast<size_t>(arguments) + 1) {
            CFieldValueBuffer padding;
            SetType(padding, kPgVarchar);
            padding.Allocate(kPaddedEntryBytes, kPaddedEntryBytes, 1);
            padding.parameterIndex = -1;
            parameters->AppendFieldValue(std::move(padding));
        }
        for (size_t e = 1; e < parameters->Size(); ++e) {
            CFieldValueBuffer& entry = (*parameters)[e];
            SetType(entry, static_cast<uint32_t>(std::strtoul(TokenAt(types, e - 1).c_str(), nullptr, 10)));
            if (modes.empty()) {
                entry.parameterMode = kParamInput;
                continue;
            }
            const std::string& letter = TokenAt(modes, e - 1);
            if (letter == "i") {
                entry.parameterMode = kParamInput;
            } else if (letter == "o") {
                entry.parameterMode = kParamOutput;
                if (hasOutput) *hasOutput = true;
            } else {
                entry.parameterMode = kParamInputOutput;
            }
        }
    }
    CloseResultSet(true);
    return true;
}

bool CPgSqlApi::CallProcedure(const char* call, CFieldValueList* parameters, int32_t mode, uint32_t returnType) {
    const std::string text = call ? call : "";
    const bool procedure = !m_PreparedProcedure.empty() && text.rfind(m_PreparedProcedure + "(", 0) == 0;
    const std::string statement = procedure ? ProcedureCall(m_PreparedProcedure, parameters) : "select * from " + text;
    std::deque<std::string>& queue = g_DriverSettings.m_ProcedureResults;
    queue.clear();
    const std::string line = "Execute : " + statement;
    WriteTrace(line.c_str(), 0, true, true);
    try {
        if (ExecuteSQL(statement.c_str(), mode, false, parameters, nullptr, -1, -1)) {
            RewindResultSet();
            if (FetchNextRow(nullptr)) {
                CPgCursor* cursor = m_ptrCurrentRS;
                const int32_t columns = cursor->m_Columns;
                int32_t length = 0;
                if (parameters && !parameters->Empty()) {
                    if (returnType >= kPgRecord) {
                        (*parameters)[0].SetBytes("1", 1);
                    } else if (columns > 0) {
                        const char* value = cursor->GetValueWithLength(0, &length);
                        (*parameters)[0].SetBytes(value, static_cast<uint32_t>(length));
                    }
                    int32_t next = 0;
                    for (size_t e = 1; e < parameters->Size() && next < columns; ++e) {
                        CFieldValueBuffer& entry = (*parameters)[e];
                        if (entry.parameterMode == kParamInput) continue;
                        const char* value = cursor->GetValueWithLength(next++, &length);
                        entry.SetBytes(value, static_cast<uint32_t>(length));
                        if (entry.typeOid == kPgRefcursor) queue.emplace_back(value, static_cast<size_t>(length));
                    }
                }
                g_DriverSettings.m_CommandState[kCommandParameterCount] =
                    parameters ? static_cast<int32_t>(parameters->count) : 0;
                RewindResultSet();
                if (returnType == kPgRefcursor) {
                    while (FetchNextRow(nullptr)) {
                        const char* value = cursor->GetValueWithLength(0, &length);
                        queue.emplace_back(value, static_cast<size_t>(length));
                    }
                    RewindResultSet();
                }
            }
        }
    } catch (const CDBMSException& error) {
        setError(error);
    } catch (...) {
        RecordUnexpectedError();
    }
    // The call's own failure stays in the error record; a cursor it still
    // returned is fetched all the same, and its failure would cover it.
    if (!queue.empty()) {
        const uint32_t callClass = m_ErrorClass;
        const std::string callText = m_ErrorText;
        const int32_t callCode = m_ErrorCode;
        if (!FetchRefCursor(&queue, mode) || callClass == 0) return true;
        setError(callText.c_str(), callClass, callCode);
    }
    return true;
}

bool CPgSqlApi::FetchRefCursor(std::deque<std::string>* queue, int32_t mode) {
    ClearErrorRecord();
    if (!queue || queue->empty()) {
        setError(kNoQueuedCursor, 3, 0);
        return false;
    }
    const std::string statement = "fetch all in " + QuoteSqlIdentifier(queue->front().c_str()) + ";";
    queue->pop_front();
    const std::string line = "Execute : " + statement;
    WriteTrace(line.c_str(), 0, true, true);
    if (!ExecuteSQL(statement.c_str(), mode, true, nullptr, nullptr, -1, -1)) return false;
    RewindResultSet();
    g_DriverSettings.m_CommandState[kCommandParameterCount] = 0;
    return true;
}
