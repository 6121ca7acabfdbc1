#include "pg/pg_cursor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_manager.h"
#include "pg/connection_state.h"
#include "pg/connection_wrapper.h"
#include "pg/held_columns.h"
#include "model/error_record.h"
#include "model/type_mapping.h"
#include "pg/pg_result.h"
#include "pg/session_settings_kept.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"
#include "runtime/sql_transaction_end.h"
#include "runtime/trace.h"

namespace {

bool IsErrorStatus(ExecStatusType status) {
    return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR || status == PGRES_FATAL_ERROR;
}

// The server lost the prepared statement (a new server session): SQLSTATE
// 26000, or its English text where the state is unknown.
bool IsMissingStatement(const CDBMSException& error) {
    if (std::strcmp(ServerState(error), "26000") == 0) return true;
    return std::strstr(error.description, "prepared statement") && std::strstr(error.description, "does not exist");
}

// Taken back alone when the server will not run the statement as it was
// planned; the transaction goes on.
constexpr const char* kPlanSavepoint = "savepoint kvx_plan";
constexpr const char* kPlanSavepointRelease = "release savepoint kvx_plan";
constexpr const char* kPlanSavepointTakenBack = "rollback to savepoint kvx_plan; release savepoint kvx_plan";

bool AcceptsPreparation(int32_t kind) {
    return (kind >= 1 && kind <= 11) || (kind >= 13 && kind <= 19) || kind == 21;
}

// Where a result ends with a row's version: "ctid" (tid), "xmin" (xid) and
// the table's file (oid). No column of a table can take those two names.
int32_t RowVersionColumn(const PGresult* result, int32_t columns) {
    if (columns < 3) return -1;
    const int32_t first = columns - 3;
    if (PQftype(result, first) != kPgTid || PQftype(result, first + 1) != kPgXid ||
        PQftype(result, first + 2) != kPgOid)
        return -1;
    const char* place = PQfname(result, first);
    const char* writer = PQfname(result, first + 1);
    return place && writer && std::strcmp(place, "ctid") == 0 && std::strcmp(writer, "xmin") == 0 ? first : -1;
}

// Parameter types as the server is told them: citext by the OID the
// catalogue reader found, "char" as varchar; 0 lets the server decide.
Oid ParameterType(uint32_t typeOid) {
    if (typeOid == kPgCitext) return static_cast<Oid>(g_DriverSettings.m_CitextOid);
    if (typeOid == kPgChar) return kPgVarchar;
    if (typeOid == kPgServerText) return 0;
    return typeOid;
}

// Stores a value of a result into a row buffer, growing the buffer when
// the value does not fit its slot.
void StoreValue(CFieldValueBuffer& buffer, const char* value, uint32_t length) {
    if (!buffer.StoreRowValue(value, length)) throw CDBMSException(3, 54, nullptr);
}

std::string IdText(const CCursorKey& key) {
    char text[160];
    std::snprintf(text, sizeof text, "File : %" PRId32 ", Cursor : %d, Index : %" PRId32 " ",
                  static_cast<int32_t>(key.tableNumber), key.kind, static_cast<int32_t>(key.index));
    return text;
}

}  // namespace

bool PlannedForAnotherShape(const CDBMSException& error) { return std::strcmp(ServerState(error), "0A000") == 0; }

// A result as row lists read it: the lists share its ownership with the
// cursor, so a row stays readable after the cursor has moved on to
// another result.
class CPgRowSource final : public CRowSource {
public:
    explicit CPgRowSource(PGresult* result) : result_(result) {}
    ~CPgRowSource() override { PQclear(result_); }
    CPgRowSource(const CPgRowSource&) = delete;
    CPgRowSource& operator=(const CPgRowSource&) = delete;

    const PGresult* Result() const { return result_; }
    PGresult* Owned() const { return result_; }

    const char* Value(int32_t row, int32_t column, uint32_t* length) const override {
        const char* value = PQgetvalue(result_, row, column);
        uint32_t n = static_cast<uint32_t>(PQgetlength(result_, row, column));
        // The field conversion takes a date and time without the server's
        // time-zone offset; a year before Christ keeps its " BC" after it,
        // so that the field refuses the value instead of reading it AD.
        const bool beforeChrist = n > 3 && std::memcmp(value + n - 3, " BC", 3) == 0;
        if (n > 10 && !beforeChrist && PQftype(result_, column) == kPgTimestampTz) {
            for (uint32_t i = 10; i < n; ++i) {
                if (value[i] == '-' || value[i] == '+') {
                    n = i;
                    break;
                }
            }
        }
        *length = n;
        return value;
    }
    bool IsNull(int32_t row, int32_t column) const override { return PQgetisnull(result_, row, column) != 0; }

private:
    PGresult* result_;
};

void WriteCursorTrace(CTracer* trace, int32_t level, const char* text) {
    if (!trace || !trace->m_On || level > trace->m_Level) return;
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CTraceSink* sink = trace->m_MainSink;
    if (!trace->m_On || !sink || level > trace->m_Level) return;
    sink->WriteStamped(text ? text : "", true);
    if (TraceFlush) sink->Flush();
    SeparatorWritten = false;
}

CPgCursor::CPgCursor(CConnectionManager* manager, CPgConnection* connection, CTracer* trace)
    : m_Manager(manager), m_Connection(connection), m_Trace(trace), m_RowList(&m_OwnRows) {
    m_Key.database = manager ? manager->m_CurrentEntry : -1;
}

CPgCursor::~CPgCursor() {
    Close();
    ReleaseResult();
}

void CPgCursor::ReleaseResult() {
    if (m_Result && !(m_Source && m_Source->Result() == m_Result)) PQclear(m_Result);
    m_Source.reset();
    m_Result = nullptr;
    m_ColumnTypesMapped = false;
}

void CPgCursor::MapColumnTypes() {
    m_ColumnTypes.resize(static_cast<size_t>(m_Columns > 0 ? m_Columns : 0));
    for (int32_t column = 0; column < m_Columns; ++column)
        m_ColumnTypes[static_cast<size_t>(column)] =
            static_cast<int32_t>(MapPgTypeToDataFlex(static_cast<uint32_t>(PQftype(m_Result, column))));
    m_ColumnTypesMapped = true;
}

void CPgCursor::Trace(const char* text) const { WriteCursorTrace(m_Trace, 0, text); }

bool CPgCursor::Tracing() const { return m_Trace && m_Trace->m_On && 0 <= m_Trace->m_Level; }

bool CPgCursor::Connected() const {
    return m_Connection && m_Connection->m_State && m_Connection->m_State->connection;
}

void CPgCursor::Close() {
    if (Tracing()) {
        std::string line = "CursorClosed ID = ";
        line += m_Key.HasStatementName() ? std::string(m_Key.statementName) : IdText(m_Key);
        Trace(line.c_str());
    }
    try {
        Reset(true);
    } catch (...) {
        // A cursor is closed whatever the server says.
    }
    ReleaseResult();
    m_Key.constraint.reset();
    m_Key.keyParameters = nullptr;
    m_Lengths.clear();
    m_Formats.clear();
    m_Values.clear();
    m_Signature.clear();
    m_Parameters = nullptr;
    m_Manager = nullptr;
    m_Connection = nullptr;
    m_Trace = nullptr;
    m_Row = -1;
    m_Positioned = 0;
}

CFieldValueList* CPgCursor::SetKey(const CCursorKey& key) {
    ReleaseLiveness();
    m_Key.kind = key.kind;
    m_Key.tableNumber = key.tableNumber;
    m_Key.index = key.index;
    m_Key.rowLimit = key.rowLimit;
    m_Key.forUpdate = key.forUpdate;
    m_Key.database = key.database;
    m_Key.constraint = key.constraint;
    m_Key.parameterCount = key.parameterCount;
    m_Key.SetStatementName(key.statementName);
    m_Key.keyParameters = key.keyParameters;
    return m_Key.keyParameters;
}

bool CPgCursor::BindParameters(CFieldValueList* list) {
    if (list) {
        m_Parameters = list;
        // The bound buffers' (column, mode, type) against the last run's, in
        // place: a run of the same shape allocates nothing. Only a changed
        // shape records the new one.
        const BoundShape* known = m_Signature.data();
        const size_t knownCount = m_Signature.size();
        size_t bound = 0;
        bool same = true;
        for (const CFieldValueBuffer& buffer : list->entries) {
            if (buffer.parameterIndex < 0) continue;
            if (bound >= knownCount || known[bound].column != static_cast<uint32_t>(buffer.columnPosition) ||
                known[bound].mode != buffer.parameterMode || known[bound].type != buffer.typeOid) {
                same = false;
                break;
            }
            ++bound;
        }
        if (same && bound == knownCount) {
            m_Prepared = 1;
        } else {
            m_Signature.clear();
            for (const CFieldValueBuffer& buffer : list->entries)
                if (buffer.parameterIndex >= 0)
                    m_Signature.push_back(
                        {static_cast<uint32_t>(buffer.columnPosition), buffer.parameterMode, buffer.typeOid});
            m_Prepared = 0;
        }
    } else {
        m_Parameters = nullptr;
        if (!m_Signature.empty()) {
            m_Signature.clear();
            m_Prepared = 0;
        }
    }
    if (!m_Key.HasStatementName()) m_Prepared = 0;
    return m_Prepared != 0;
}

void CPgCursor::Execute(const char* text, const CCursorKey& key, bool newStatement, const char* constraint,
                        CStatementBracket* bracket) {
    // The lists belong to the caller: they are used for this run only.
    struct ForgetLists {
        CPgCursor& cursor;
        ~ForgetLists() {
            cursor.m_Parameters = nullptr;
            cursor.m_Key.keyParameters = nullptr;
        }
    } forget{*this};

    const bool prepared = key.parameterCount > 0 && (m_Parameters || key.keyParameters);
    // A statement without a name has nothing to run by name.
    if (!newStatement && prepared && !m_Key.HasStatementName()) newStatement = true;
    try {
        if (newStatement) {
            SetKey(key);
            m_Key.SetConstraint(constraint);
            if (prepared) {
                Prepare(text);
                ExecutePrepared(m_Key.parameterCount);
            } else {
                ExecuteDirect(text, bracket);
            }
        } else {
            m_Key.keyParameters = key.keyParameters;
            if (prepared)
                RunPreparedBefore(text);
            else
                ExecuteDirect(text, bracket);
        }
    } catch (const CDBMSException& error) {
        // A new session knows none of the cursor's statements.
        if (IsMissingStatement(error)) ForgetStatements();
        throw;
    }
}

void CPgCursor::RunPreparedBefore(const char* text) {
    try {
        ExecutePrepared(m_Key.parameterCount, true);
        return;
    } catch (const CDBMSException& error) {
        if (!PlannedForAnotherShape(error)) throw;
        // The old plan serves nothing any more. Without the text the caller
        // prepares it anew.
        const std::vector<std::string> stale{m_Key.statementName};
        ClearStatementName();
        m_Prepared = 0;
        DropStatements(stale);
        if (!text || !*text) throw;
    }
    Prepare(text);
    ExecutePrepared(m_Key.parameterCount);
}

void CPgCursor::Prepare(const char* text) {
    m_Positioned = 0;
    if (!text || !*text) throw CDBMSException(3, 26, nullptr);
    if (!Connected()) ThrowNotConnected();
    Reset(false);
    if (!AcceptsPreparation(m_Key.kind)) ReportAssert("false", "recordset", __LINE__);

    m_Key.SetStatementName(UniqueName().c_str());
    const int32_t n = m_Key.parameterCount > 0 ? m_Key.parameterCount : 0;
    m_Types.assign(static_cast<size_t>(n), 0);
    int32_t m = 0;
    if (m_Parameters) {
        for (const CFieldValueBuffer& buffer : m_Parameters->entries) {
            if (buffer.parameterIndex < 0 || buffer.parameterIndex >= n) continue;
            m_Types[static_cast<size_t>(buffer.parameterIndex)] = ParameterType(buffer.typeOid);
            ++m;
        }
    }
    if (m_Key.keyParameters) {
        int32_t position = m;
        for (const CFieldValueBuffer& buffer : m_Key.keyParameters->entries) {
            if (position >= n) break;
            m_Types[static_cast<size_t>(position++)] = ParameterType(buffer.typeOid);
        }
    }
    try {
        PgResultHolder result(PgPrepare(*m_Connection->m_State, m_Key.statementName, text, n, m_Types.data()));
        if (!result) m_Connection->ThrowServerError(nullptr);
        if (IsErrorStatus(PQresultStatus(result.get()))) m_Connection->ThrowServerError(result.release());
    } catch (...) {
        ClearStatementName();
        throw;
    }
    if (m_ColumnsHeldTo) RefusePreparedNotHeld();
}

int32_t CPgCursor::CollectParameters(int32_t n, bool trace) {
    // The tables keep their room from run to run; every place starts as
    // NULL text and is filled from the lists.
    const size_t size = static_cast<size_t>(n);
    if (m_Values.size() != size) m_Values.resize(size);
    if (m_Lengths.size() != size) m_Lengths.resize(size);
    if (m_Formats.size() != size) m_Formats.resize(size);
    std::fill(m_Values.begin(), m_Values.end(), nullptr);
    std::fill(m_Lengths.begin(), m_Lengths.end(), 0);
    std::fill(m_Formats.begin(), m_Formats.end(), 0);
    const char** values = m_Values.data();
    int* lengths = m_Lengths.data();
    int* formats = m_Formats.data();
    auto traceValue = [this](const CFieldValueBuffer& buffer, const char* value) {
        std::string line = std::string("Parameter : ") + buffer.placeholder + " = '" + (value ? value : "<null>") + "'";
        Trace(line.c_str());
    };
    // The main list: an empty value is SQL NULL, unless it is bound as the
    // empty text (a column that takes no NULL).
    int32_t m = 0;
    bool binary = false;
    if (m_Parameters) {
        for (const CFieldValueBuffer& buffer : m_Parameters->entries) {
            if (buffer.parameterIndex < 0 || buffer.parameterIndex >= n) continue;
            const size_t position = static_cast<size_t>(buffer.parameterIndex);
            const char* empty = buffer.parameterMode == kParamEmptyText ? "" : nullptr;
            values[position] = buffer.length > 0 && buffer.data ? buffer.data : empty;
            lengths[position] = static_cast<int>(buffer.length);
            formats[position] = buffer.typeOid == kPgBytea ? 1 : 0;
            binary = binary || formats[position] != 0;
            if (trace) traceValue(buffer, buffer.data);
            ++m;
        }
    }
    // The key list follows: an empty key is the empty text, a NULL key NULL.
    if (m_Key.keyParameters) {
        int32_t position = m;
        for (const CFieldValueBuffer& buffer : m_Key.keyParameters->entries) {
            if (position >= n) break;
            const size_t place = static_cast<size_t>(position++);
            values[place] = buffer.isNull ? nullptr : buffer.data ? buffer.data : "";
            lengths[place] = buffer.data && !buffer.isNull ? static_cast<int>(buffer.length) : 0;
            formats[place] = buffer.typeOid == kPgBytea ? 1 : 0;
            binary = binary || formats[place] != 0;
            if (trace) traceValue(buffer, values[place]);
        }
    }
    m_AllText = !binary;
    return m;
}

void CPgCursor::TakeResult(PGresult* result) {
    if (!result) m_Connection->ThrowServerError(nullptr);
    ExecStatusType status = PQresultStatus(result);
    if (IsErrorStatus(status)) m_Connection->ThrowServerError(result);
    m_Result = result;
    m_HeldChecked = nullptr;
    m_LocksLetGo = 0;
    m_CommittedSince = 0;
    m_ColumnTypesMapped = false;
    if (status == PGRES_TUPLES_OK) {
        m_Rows = static_cast<uint32_t>(PQntuples(result));
        m_Columns = PQnfields(result);
    } else {
        m_Rows = 0;
        m_Columns = 0;
    }
    m_RowVersionColumn = RowVersionColumn(result, m_Columns);
}

void CPgCursor::ExecutePrepared(int32_t parameterCount, bool planMayBeOld) {
    if (!Connected()) ThrowNotConnected();
    m_Positioned = 0;
    Reset(false);
    const bool tracing = Tracing();
    if (tracing) {
        std::string line = "Execute PreparedStmt: ";
        line += m_Key.HasStatementName() ? m_Key.statementName : "<null>";
        Trace(line.c_str());
    }

    const int32_t n = parameterCount > 0 ? parameterCount : 0;
    CollectParameters(n, tracing);
    CConnectionState& state = *m_Connection->m_State;
    PgNoteTransaction(state);
    const bool inTransaction = PQtransactionStatus(state.connection) == PQTRANS_INTRANS;
    const uint64_t transaction = state.transactionsSeen;
    // A statement planned before the transaction's first look at its table
    // may meet a table another program changed since; the server's refusal
    // to run the old plan would abort the program's transaction, so the run
    // goes under a savepoint, in the same round trip.
    const bool guarded = planMayBeOld && inTransaction && m_RanInTransaction != transaction;
    // All-text parameters go without format codes: libpq then sends one
    // "all text" code instead of one per parameter, which the server reads
    // alike.
    const int* formats = m_AllText ? nullptr : m_Formats.data();
    PGresult* result = guarded ? RunUnderPlanSavepoint(n, formats)
                               : PgExecPrepared(state, m_Key.statementName, n, m_Values.data(), m_Lengths.data(),
                                                formats, 0);
    try {
        TakeResult(result);
    } catch (...) {
        m_Lengths.clear();
        m_Formats.clear();
        throw;
    }
    if (inTransaction) m_RanInTransaction = transaction;
    // The pointers into the caller's buffers are not kept.
    m_Values.assign(m_Values.size(), nullptr);
}

PGresult* CPgCursor::RunUnderPlanSavepoint(int32_t n, const int* formats) {
    CConnectionState& state = *m_Connection->m_State;
    PGresult* results[3];
    PgExecPreparedBetween(state, kPlanSavepoint, m_Key.statementName, n, m_Values.data(), m_Lengths.data(), formats,
                          kPlanSavepointRelease, results);
    PgResultHolder begun(results[0]), ended(results[2]);
    PGresult* ran = results[1];
    if (!begun || PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
        PQclear(ran);
        m_Connection->ThrowServerError(begun.release());
    }
    if (!ran || !IsErrorStatus(PQresultStatus(ran))) return ran;
    const char* code = PQresultErrorField(ran, PG_DIAG_SQLSTATE);
    if (!code || std::strcmp(code, "0A000") != 0) return ran;  // the transaction failed with it, as ever
    CDBMSException error;
    error.SetKind(3);
    error.SetDescription(PQresultErrorMessage(ran));
    SetServerState(error, code);
    PQclear(ran);
    m_Values.assign(m_Values.size(), nullptr);
    // The table's shape changed: what stored definitions are held to is
    // asked again.
    state.stampsKnown = false;
    PgResultHolder takenBack(PgExec(state, kPlanSavepointTakenBack));
    if (!takenBack || PQresultStatus(takenBack.get()) != PGRES_COMMAND_OK)
        m_Connection->ThrowServerError(takenBack.release());
    throw error;
}

void CPgCursor::ExecuteDirect(const char* text, CStatementBracket* bracket) {
    // A statement of another database runs on that database's connection;
    // the manager and the login's wrapper go back on every way out.
    struct Switch {
        CConnectionManager* manager = nullptr;
        CPgConnection* wrapper = nullptr;
        int32_t savedEntry = -1;
        CConnectionState* savedState = nullptr;
        ~Switch() {
            if (!manager) return;
            manager->SelectEntry(savedEntry);
            wrapper->Attach(savedState);
        }
    } back;
    if (m_Manager && m_Connection) {
        int32_t current = m_Manager->m_CurrentEntry;
        int32_t count = m_Manager->EntryCount();
        if (current >= 0 && current < count && m_Key.database >= 0 && m_Key.database < count &&
            m_Key.database != current) {
            CConnectionState* savedState = m_Connection->m_State;
            if (CConnectionState* state = m_Manager->SelectEntry(m_Key.database)) {
                back.manager = m_Manager;
                back.wrapper = m_Connection;
                back.savedEntry = current;
                back.savedState = savedState;
                m_Connection->Attach(state);
            }
        }
    }
    m_Positioned = 0;
    Reset(false);
    if (!Connected()) ThrowNotConnected();
    if (!bracket) {
        TakeResult(PgExec(*m_Connection->m_State, text ? text : ""));
        // A commit of a failed transaction: the server rolled it back and
        // says so by the tag alone.
        if (CommitRolledBack(text, PQcmdStatus(m_Result))) throw CDBMSException(3, 0, kCommitRolledBackText);
        return;
    }
    PGresult* results[3];
    PgExecBetween(*m_Connection->m_State, bracket->begin, text ? text : "", bracket->end, results);
    PgResultHolder begun(results[0]), statement(results[1]);
    bracket->ended.reset(results[2]);
    bracket->began = begun && PQresultStatus(begun.get()) == PGRES_COMMAND_OK;
    if (!bracket->began) m_Connection->ThrowServerError(begun.release());
    TakeResult(statement.release());
}

void CPgCursor::Deallocate() {
    if (!m_Key.HasStatementName() && m_Kept.empty()) return;
    if (!Connected()) ThrowNotConnected();
    std::vector<std::string> names;
    if (m_Key.HasStatementName()) names.emplace_back(m_Key.statementName);
    for (KeptStatement& kept : m_Kept) names.push_back(std::move(kept.name));
    m_Kept.clear();
    DropStatements(names);
    ClearStatementName();
    m_Prepared = 0;
    Reset(false);
}

void CPgCursor::DropStatements(const std::vector<std::string>& names) {
    if (names.empty()) return;
    // A lost connection took its prepared statements with it.
    CConnectionState* owner = m_Connection->m_State;
    if (m_Manager && m_Key.database >= 0 && m_Key.database < m_Manager->EntryCount() &&
        m_Manager->m_Entries[static_cast<size_t>(m_Key.database)].state)
        owner = m_Manager->m_Entries[static_cast<size_t>(m_Key.database)].state.get();
    if (!owner->connection || PQstatus(owner->connection) == CONNECTION_BAD) return;
    std::string statement;
    for (const std::string& name : names) statement += "DEALLOCATE " + name + ";";
    if (Tracing()) Trace(("Execute : " + statement).c_str());
    try {
        const COwnDeallocations own(owner->connection);
        ExecuteDirect(statement.c_str());
    } catch (const CDBMSException& error) {
        WriteCursorTrace(m_Trace, -1, error.description);
    }
}

void CPgCursor::ForgetStatementsNotHeld(const std::set<std::string>& held) {
    if (m_Key.HasStatementName() && held.count(m_Key.statementName) == 0) {
        ClearStatementName();
        m_Prepared = 0;
    }
    m_Kept.erase(std::remove_if(m_Kept.begin(), m_Kept.end(),
                                [&](const KeptStatement& kept) { return held.count(kept.name) == 0; }),
                 m_Kept.end());
}

bool CPgCursor::SwitchStatement(uint64_t shape, const ByteBlock& columns) {
    std::optional<KeptStatement> taken;
    for (auto kept = m_Kept.begin(); kept != m_Kept.end(); ++kept) {
        if (kept->shape == shape && !ByteBlock::Differs(columns, kept->columns)) {
            taken = std::move(*kept);
            m_Kept.erase(kept);
            break;
        }
    }
    if (m_Key.HasStatementName()) {
        KeptStatement current;
        current.name = m_Key.statementName;
        current.shape = m_TextShape;
        ByteBlock::Assign(current.columns, m_ColumnBitmap);
        m_Kept.push_back(std::move(current));
    }
    ClearStatementName();
    m_Prepared = 0;
    if (m_Kept.size() > kKeptStatements) {
        const std::vector<std::string> oldest{std::move(m_Kept.front().name)};
        m_Kept.erase(m_Kept.begin());
        if (Connected()) DropStatements(oldest);
        Reset(false);
    }
    if (!taken) return false;
    m_Key.SetStatementName(taken->name.c_str());
    m_TextShape = taken->shape;
    ByteBlock::Assign(m_ColumnBitmap, taken->columns);
    return true;
}

void CPgCursor::Reset(bool deallocate) {
    ReleaseLiveness();
    std::exception_ptr failure;
    if (deallocate) {
        try {
            Deallocate();
        } catch (...) {
            failure = std::current_exception();
        }
        m_OwnParameters.Clear();
        m_OwnRows.Clear();
        m_RowList = nullptr;
    }
    ReleaseResult();
    m_Rows = 0;
    m_Columns = 0;
    m_RowVersionColumn = -1;
    m_Positioned = 0;
    m_LocksLetGo = 0;
    m_CommittedSince = 0;
    m_Row = -1;
    // Without open large objects there is nothing to close (the common case,
    // on every statement run).
    if (m_Connection && m_Connection->m_State && !m_Connection->m_State->openLobs.empty()) m_Connection->CloseLobs();
    m_LobOverrides.clear();
    m_LobPositions.clear();
    if (failure) std::rethrow_exception(failure);
}

void CPgCursor::Unkey() {
    try {
        Reset(true);
    } catch (const CDBMSException&) {
        // Without a connection there is no statement left to drop.
    }
    // Statements of the old key never run under a new one.
    m_Kept.clear();
    m_Key.Clear();
    m_Signature.clear();
    m_ColumnBitmap.ClearAll();
    m_OwnParameters.Clear();
    m_OwnRows.Clear();
    m_RowList = &m_OwnRows;
    m_Parameters = nullptr;
    m_Prepared = 0;
    m_Lengths.clear();
    m_Formats.clear();
    m_Values.clear();
}

bool CPgCursor::Rewind() {
    m_Positioned = 1;
    m_Row = -1;
    if (!m_RowList) {
        m_OwnRows.Clear();
        m_RowList = &m_OwnRows;
    }
    return true;
}

bool CPgCursor::FetchNext(CTableDefinition* table, bool noLoad) {
    if (table) RefuseColumnsNotHeld(*table);
    if (m_Rows >= 1 && int64_t{m_Row} + 1 < int64_t{m_Rows}) {
        ++m_Row;
        if (!noLoad) LoadRow(table);
        return true;
    }
    return false;
}

bool CPgCursor::LoadRow(CTableDefinition* table) {
    if (!table) return true;
    if (!m_Result || m_Row < 0 || static_cast<uint32_t>(m_Row) >= m_Rows) return false;
    RefuseColumnsNotHeld(*table);
    RefuseValuesNotHeld(*table);
    if (!m_RowList) m_RowList = &m_OwnRows;
    CFieldValueList& rows = *m_RowList;

    // The key of the row's RowID; a table without that index has none.
    auto copyPrimaryKey = [this, table] {
        const int32_t number = table->options.primaryIndex;
        if (number < 0) return;
        for (const auto& index : table->dfIndexes) {
            if (index && index->indexNum == number) {
                CopyKeyValues(index.get());
                return;
            }
        }
    };

    // The row's version goes with the key: a row loaded without one has
    // none the record's changes could key on.
    auto takeVersion = [this, table] {
        // A reread by the version reads the row found: its key is as it
        // was. Any other read tells its own (NoteKeyNamedOneRow).
        if (m_Key.kind != kCursorRowByVersion) table->keyNamedOneRow = false;
        if (m_RowVersionColumn < 0) {
            table->rowVersion.Forget();
            return;
        }
        const auto text = [this](int32_t column) {
            return std::string(PQgetvalue(m_Result, m_Row, column),
                               static_cast<size_t>(PQgetlength(m_Result, m_Row, column)));
        };
        table->rowVersion.Take(text(m_RowVersionColumn), text(m_RowVersionColumn + 1), text(m_RowVersionColumn + 2));
    };

    if (rows.Empty()) {
        const int32_t loaded = m_RowVersionColumn >= 0 ? m_RowVersionColumn : m_Columns;
        for (int32_t column = 0; column < loaded; ++column) AppendResultColumn(column);
        copyPrimaryKey();
        takeVersion();
        return true;
    }

    // The row is taken lazily (see CFieldValueList::LoadLazily). Which
    // column each entry reads follows from the entries, their fetch flags
    // or the column bitmap, and the result's width: it is worked out again
    // only when one of these changed, or another reader mapped the list
    // since (see CFieldValueList::Generation).
    if (!m_Source || m_Source->Result() != m_Result) m_Source = std::make_shared<CPgRowSource>(m_Result);
    const bool byIcf = IcfActive(*table) && m_Key.kind < 10;
    if (rows.Generation() != m_MappedGeneration || m_Columns != m_MappedColumns || byIcf != m_MappedByIcf ||
        (byIcf && ByteBlock::Differs(m_ColumnBitmap, m_MappedBitmap))) {
        m_MappedByIcf = byIcf;
        m_MappedColumns = m_Columns;
        if (byIcf) ByteBlock::Assign(m_MappedBitmap, m_ColumnBitmap);
        int32_t column = 0;
        const int32_t selected = m_RowVersionColumn >= 0 ? m_RowVersionColumn : m_Columns;
        const size_t count = rows.entries.size();
        for (size_t i = 0; i < count; ++i) {
            CFieldValueBuffer& buffer = rows.entries[i];
            const bool takesPart = byIcf ? buffer.columnPosition >= 0 && m_ColumnBitmap.Test(buffer.columnPosition)
                                         : buffer.selected != 0;
            // More fetching buffers than the statement selected: the rest
            // keep their values rather than read outside the result.
            const int32_t mapped = takesPart && column < selected ? column++ : -1;
            // An entry that keeps its value takes it in while its row is
            // still there to read.
            if (mapped < 0 && buffer.sourceColumn >= 0) (void)rows[i];
            buffer.sourceColumn = mapped;
        }
        rows.MarkChanged();
        m_MappedGeneration = rows.Generation();
    }
    rows.LoadLazily(m_Source, m_Row);
    copyPrimaryKey();
    takeVersion();
    return true;
}

namespace {

[[noreturn]] void RefuseChangedTable(CPgConnection* connection, const CTableDefinition& table,
                                     const std::string& change) {
    // The next open of the table asks the server its stamp, and reads the
    // table anew.
    if (connection && connection->m_State)
        connection->m_State->tableStamps.erase(
            std::make_pair(std::string(table.schemaName), std::string(table.tableName)));
    const std::string text = "The table " + std::string(table.tableName) +
                             " was changed by another program since this program opened it (" + change +
                             "): close the table and open it again.";
    throw CDBMSException(3, 0, text.c_str());
}

}  // namespace

void CPgCursor::RefusePreparedNotHeld() {
    const CTableDefinition& table = *m_ColumnsHeldTo;
    CConnectionState& state = *m_Connection->m_State;
    PgResultHolder described(PgDescribePrepared(state, m_Key.statementName));
    if (!described) m_Connection->ThrowServerError(nullptr);
    if (IsErrorStatus(PQresultStatus(described.get()))) m_Connection->ThrowServerError(described.release());
    std::string change;
    for (int at = 0; at < PQnfields(described.get()) && change.empty(); ++at) {
        const char* name = PQfname(described.get(), at);
        for (int32_t c = 0; name && c < table.ColumnCount() && change.empty(); ++c) {
            const CColumnDefinition& column = *table.GetColumn(c);
            if (std::strcmp(column.name, name) == 0) change = ColumnChange(column, described.get(), at);
        }
    }
    if (change.empty()) return;
    // The statement was prepared for the table as the server holds it now:
    // it serves no run through this definition.
    const std::vector<std::string> stale{m_Key.statementName};
    ClearStatementName();
    m_Prepared = 0;
    DropStatements(stale);
    RefuseChangedTable(m_Connection, table, change);
}

void CPgCursor::RefuseColumnsNotHeld(CTableDefinition& table) {
    if (!m_Result || m_HeldChecked == m_Result) return;
    m_ChangedColumns.clear();
    const int32_t selected = m_RowVersionColumn >= 0 ? m_RowVersionColumn : m_Columns;
    std::string firstChange;
    for (int32_t c = 0; c < table.ColumnCount(); ++c) {
        // The place the select list gave the column, where the result has
        // it under its name.
        const CColumnDefinition& column = *table.GetColumn(c);
        const int32_t at = column.resultIndex;
        if (at < 0 || at >= selected) continue;
        const char* name = PQfname(m_Result, at);
        if (!name || std::strcmp(name, column.name) != 0) continue;
        const std::string change = ColumnChange(column, m_Result, at);
        if (change.empty()) continue;
        if (firstChange.empty()) firstChange = change;
        m_ChangedColumns.emplace_back(c, at);
    }
    if (firstChange.empty()) {
        m_HeldChecked = m_Result;
        return;
    }
    // A save through this definition would store what its fields hold, cut
    // to the old type. Only a definition held to the table's stamp has its
    // saves refused once the stamp shows the change; any other one refuses
    // the find.
    const char* spare = table.options.spareName;
    const std::string origin(spare, strnlen(spare, sizeof table.options.spareName));
    const bool stamped = origin.rfind("kvx-origin ", 0) == 0 && origin.find(" stamp=") != std::string::npos;
    CConnectionState* state = m_Connection ? m_Connection->m_State : nullptr;
    if (!state || !stamped || !HeldInTableOrder(*state, table, m_Result, selected)) {
        m_ChangedColumns.clear();
        RefuseChangedTable(m_Connection, table, firstChange);
    }
    // Where the stamp the connection knows is still the one the definition
    // was made from, the next call asks the server anew.
    const auto known =
        state->tableStamps.find(std::make_pair(std::string(table.schemaName), std::string(table.tableName)));
    if (known != state->tableStamps.end() && origin.find(" stamp=" + known->second.stamp + " ") != std::string::npos)
        state->tableStamps.erase(known);
    m_HeldChecked = m_Result;
}

void CPgCursor::RefuseValuesNotHeld(CTableDefinition& table) {
    for (const auto& [c, at] : m_ChangedColumns) {
        if (PQgetisnull(m_Result, m_Row, at)) continue;
        const CColumnDefinition& column = *table.GetColumn(c);
        if (!HeldWhole(column, PQftype(m_Result, at), PQgetvalue(m_Result, m_Row, at),
                       PQgetlength(m_Result, m_Row, at)))
            RefuseChangedTable(m_Connection, table, ColumnChange(column, m_Result, at));
    }
}

void CPgCursor::AppendResultColumn(int32_t column) {
    CheckColumn(column);
    const bool hasRow = m_Row >= 0 && static_cast<uint32_t>(m_Row) < m_Rows;
    const char* value = hasRow ? PQgetvalue(m_Result, m_Row, column) : "";
    uint32_t length = hasRow ? static_cast<uint32_t>(PQgetlength(m_Result, m_Row, column)) : 0;
    CFieldValueBuffer buffer;
    buffer.dataType = kDfUnset;
    buffer.typeOid = PQftype(m_Result, column);
    buffer.selected = 1;
    buffer.columnPosition = -1;
    buffer.parameterIndex = -1;
    if (const char* name = PQfname(m_Result, column)) {
        size_t n = strnlen(name, sizeof buffer.columnName - 1);
        std::memcpy(buffer.columnName, name, n);
        buffer.columnName[n] = '\0';
    }
    if (!buffer.Allocate(length, length + 2, 1)) throw CDBMSException(3, 54, nullptr);
    StoreValue(buffer, value, length);
    buffer.isNull = hasRow && PQgetisnull(m_Result, m_Row, column) ? 1 : 0;
    m_RowList->AppendFieldValue(std::move(buffer));
}

void CPgCursor::CopyKeyValues(CDFIndex* index) {
    if (!index || !m_RowList) return;
    CFieldValueList& rows = *m_RowList;
    for (auto& segment : index->serverSegments) {
        if (!segment || segment->segmentField < 0 || static_cast<size_t>(segment->segmentField) >= rows.Size())
            continue;
        const size_t place = static_cast<size_t>(segment->segmentField);
        const CFieldValueBuffer& buffer = rows[place];
        segment->SetKey(buffer.data, buffer.data ? buffer.length : 0);
        // A NULL column goes on from NULL, not from an empty text.
        if (rows.IsNullAt(place)) segment->SetNullKey();
    }
}

void CPgCursor::CheckColumn(int32_t column) const {
    if (!m_Result || column < 0 || column >= m_Columns) throw CDBMSException(3, 49, nullptr);
}

const char* CPgCursor::GetValueWithLength(int32_t column, int32_t* length) {
    CheckColumn(column);
    if (length) *length = PQgetlength(m_Result, m_Row, column);
    return PQgetvalue(m_Result, m_Row, column);
}

bool CPgCursor::IsNull(int32_t column) {
    CheckColumn(column);
    return PQgetisnull(m_Result, m_Row, column) != 0;
}

uint32_t CPgCursor::GetLobOid(int32_t column) {
    CheckColumn(column);
    auto found = m_LobOverrides.find(m_Row * m_Columns + column);
    if (found != m_LobOverrides.end()) return found->second;
    const char* value = PQgetvalue(m_Result, m_Row, column);
    if (!value || !*value) return 0;
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

void CPgCursor::SetLobOid(int32_t column, uint32_t oid) {
    CheckColumn(column);
    m_LobOverrides[m_Row * m_Columns + column] = oid;
}

std::shared_ptr<CPgRowSource> CPgCursor::ShareRows() {
    if (!m_Result) return nullptr;
    if (!m_Source || m_Source->Result() != m_Result) m_Source = std::make_shared<CPgRowSource>(m_Result);
    return m_Source;
}

void CPgCursor::TakeRowsBack(const std::shared_ptr<CPgRowSource>& rows) {
    if (!rows) return;
    // Whoever held the rows it reads now sees them gone.
    ReleaseLiveness();
    ReleaseResult();
    m_Source = rows;
    m_Result = rows->Owned();
    m_HeldChecked = nullptr;
    m_LocksLetGo = 0;
    m_CommittedSince = 0;
    m_Rows = static_cast<uint32_t>(PQntuples(m_Result));
    m_Columns = PQnfields(m_Result);
    m_RowVersionColumn = RowVersionColumn(m_Result, m_Columns);
    m_Row = -1;
    m_LobOverrides.clear();
    m_LobPositions.clear();
}

std::shared_ptr<CPgCursor> CPgCursor::Liveness() {
    if (!m_Liveness) {
        // The handle holds the cursor's owner, so a locked weak reference
        // keeps the cursor; the cycle ends when the handle is released.
        m_Liveness = std::make_shared<std::shared_ptr<CPgCursor>>(weak_from_this().lock());
    }
    return std::shared_ptr<CPgCursor>(m_Liveness, this);
}
