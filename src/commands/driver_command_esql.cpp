// Embedded-SQL driver commands: the statement text (1, 2, 63), running it
// (3), its parameters (23, 24, 61, 86, 94, 112, 114), what its result holds
// (39, 40, 41) and the numbered statement cursors of a server (51 to 56).
#include "commands/driver_command_esql.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/call_driver.h"
#include "dbdk/server_login.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

// Error number and text put in the connection's error record when its result row position is -2
// (no result prepared), as ReadBoundValue and ColumnInformation do before answering.
constexpr int32_t kResultSetNotPrepared = 37;
constexpr const char* kResultSetNotPreparedText = "Resultset not prepared.";
// Bit of Long that makes id 86 file the statement as kStatementAsWritten (any other Long gives
// kStatementNone); id 114 answers this same value back while that kind holds.
constexpr int64_t kAsWrittenFlag = 65536;
// ReadBoundValue cuts every answer to this many bytes before writing it into the program's text.
constexpr size_t kLongestParameterAnswer = 16384;
constexpr uint32_t kVarcharOid = 1043;
// Both the size and the capacity allocated for the "return" entry that ResetParameters creates.
constexpr uint32_t kReturnEntryBytes = 64;

// The commandServer set here is the login that TakeCommandServer gives to commands without a
// table; ids 51, 53 and 54 set it, and id 52 clears it to nullptr.
void SetCommandServer(CServerLogin* login) {
    if (DriverState* state = GetDriverState()) state->commandServer = login;
}

// Id 3: runs the statement text on its own. Inside the program's
// transaction it is part of that transaction and ends none of it; only a
// transaction it began itself is committed or rolled back here.
CommandAnswer RunStatement(DriverCommand& c) {
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!ConnectionAlive(c)) return Result(-1);
    const EsqlStatement& s = EsqlState();
    TraceLine(0, "ExecuteStatement: ", s.text.c_str());
    using Run = CDBMS::OwnTransactionRun;
    // Decided once: a transaction open after a failed run is the one the
    // run began (or the connection's loss left in its place), never the
    // program's, begun by the entry points or by its own SQL.
    const bool began = c.dbms->GetTransactionDepth() == 0 && !c.dbms->InSqlTransaction();
    // Starts as committed so that a successful ExecuteSQL inside the program's transaction falls
    // through to the success answer below.
    Run run = Run::kCommitted;
    if (began)
        run = c.dbms->ExecuteSQLInOwnTransaction(s.text.c_str(), kStatementPlain);
    else if (!c.dbms->ExecuteSQL(s.text.c_str(), kStatementPlain, false, nullptr, nullptr, -1, -1))
        run = Run::kStatementFailed;
    if (run == Run::kCommitted) return Result(0);
    // The statement is never run again here: what reached the server and
    // what did not is the run's to know, and it ran again what surely did
    // not. A failed commit has ended its transaction already.
    const std::string text = c.dbms->m_ErrorText;
    // Every failure except a lost connection is reported as a server error.
    const int32_t code = c.dbms->m_ErrorCode == kHostErrorConnectionLost ? kHostErrorConnectionLost : kHostErrorServer;
    // Only a transaction this run began and that is still open is rolled back; after a failed
    // commit the depth is already 0, so nothing is rolled back.
    if (began && c.dbms->GetTransactionDepth() > 0) c.dbms->RollbackTransaction();
    // Why, in the server's words (or libpq's).
    HostReportError(code, text.empty() ? (code == kHostErrorConnectionLost ? "Connection has been lost" : nullptr)
                                       : text.c_str());
    return Result(-1);
}

// Id 63: the statement text through the two-call record at Long.
CommandAnswer StatementTextOut(DriverCommand& c) {
    const void* address = nullptr;
    // Long holds the address of the program's record, checked here for kTwoCallRecordSize bytes.
    if (!AddressFromLong(c.number, &address, kTwoCallRecordSize)) return Direct(-1);
    if (!address) return Refuse(kHostErrorBadArgument, Direct(-1));
    auto* record = static_cast<unsigned char*>(const_cast<void*>(address));
    const std::string& text = EsqlState().text;
    uint32_t length = 0;
    // Record layout: the buffer length is at bytes 10 to 13, and the buffer address is at bytes 2
    // to 9. memcpy is used because neither field is aligned.
    std::memcpy(&length, record + 10, sizeof length);
    // First call of the pair: a zero length asks for the size needed, the text plus its
    // terminator. For example, "SELECT 1" (8 characters) writes 9.
    if (length == 0) {
        if (!WritableAt(record + 10, sizeof length)) return Direct(-1);
        const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
        std::memcpy(record + 10, &needed, sizeof needed);
        return Result(0);
    }
    // Second call: the program has filled in a length, so the text goes to the buffer at the
    // stored address.
    uint64_t bufferAddress = 0;
    std::memcpy(&bufferAddress, record + 2, sizeof bufferAddress);
    const void* buffer = nullptr;
    if (!AddressFromLong(static_cast<int64_t>(bufferAddress), &buffer, length)) return Direct(-1);
    if (!buffer) return Refuse(kHostErrorBadArgument, Direct(-1));
    if (!WritableAt(buffer, length)) return Direct(-1);
    // Never more than the program said its buffer holds.
    return WriteAnswer(static_cast<char*>(const_cast<void*>(buffer)), length, text) ? Result(0) : Result(-1);
}

// Id 23: binds the value String1 under the name String2.
CommandAnswer BindParameter(DriverCommand& c) {
    if (!HasText(c.string2, kHostErrorBadArgument)) return Direct(-1);
    EsqlStatement& s = EsqlState();
    // Long packs the type number into bits 24 to 31 and the size into the low 24 bits. For
    // example, 0x02000008 gives type 2 (date) and size 8.
    const int32_t typeNumber = static_cast<int32_t>((c.number >> 24) & 0xFF);
    uint32_t size = static_cast<uint32_t>(c.number & 0xFFFFFF);
    const uint32_t type = static_cast<uint32_t>(ParameterTypeClass(typeNumber));
    // A zero size defaults to 16384 for type 0 (text) and to 256 for any other type.
    if (size == 0) size = typeNumber == 0 ? 16384 : 256;
    // The direction set by id 61 applies to this one binding only; it is reset to 0 straight
    // after.
    const uint32_t direction = static_cast<uint32_t>(s.nextDirection);
    s.nextDirection = 0;

    // A private copy: the program's own text is never rewritten.
    std::string value = c.string1 ? c.string1 : "";
    // A date-time value is turned into the normalized date text before it is stored. If formatting
    // fails, the answer is -1 and nothing is bound.
    if (type == kDfDateTime && !value.empty()) {
        char out[kNormalizedDateTextSize + 16] = {};
        int32_t length = 0;
        if (FormatDateText(c.dbms, kDfDateTime, 0, value.c_str(), out, sizeof out, &length) != 0) return Result(-1);
        value = out;
    }
    // The capacity is at least 256 bytes, otherwise the size plus a terminator. For example, size
    // 1000 gives 1001, and size 8 gives 256.
    const uint32_t capacity = size + 1 > 256 ? size + 1 : 256;
    const std::string name = c.string2;
    if (IsTraceLevel(0)) {
        const std::string line = name + "= '" + value + "'";
        TraceLine(0, "BindParameter:", line.c_str());
    }

    // An empty name never matches, so it always appends. That is also why the "return" entry,
    // whose key is empty, is never taken over.
    size_t at = s.keys.size();
    if (!name.empty())
        for (size_t i = 0; i < s.keys.size(); ++i)
            if (s.keys[i] == name) {
                at = i;
                break;
            }
    // A new entry starts with an unset type and index -1, which marks it as not yet numbered.
    if (at == s.keys.size()) {
        CFieldValueBuffer entry;
        entry.dataType = kDfUnset;
        std::snprintf(entry.columnName, sizeof entry.columnName, "%s", name.c_str());
        entry.parameterIndex = -1;
        s.parameters.AppendFieldValue(std::move(entry));
        s.keys.push_back(name);
    }
    // Binding a name again reuses its entry: the direction, type and value are replaced, and the
    // index is kept.
    CFieldValueBuffer& entry = s.parameters[at];
    entry.parameterMode = direction;
    // The number after the name's first character gives the index. For example, ":3" gives 2. A
    // name without a positive number after its first character takes its position in the list.
    if (entry.parameterIndex == -1) {
        const long n = name.size() > 1 ? std::atol(name.c_str() + 1) : 0;
        entry.parameterIndex = n > 0 ? static_cast<int32_t>(n - 1) : static_cast<int32_t>(s.parameters.Size() - 1);
    }
    // Type oid 0 when the command has no connection.
    entry.typeOid = c.dbms ? c.dbms->GetTypeOid(static_cast<int32_t>(type)) : 0;
    if (entry.Allocate(static_cast<uint32_t>(value.size()), capacity, 1)) {
        entry.dataType = type;
        entry.SetBytes(value.data(), static_cast<uint32_t>(value.size()));
    } else {
        entry.dataType = type;
    }
    return Result(0);
}

// Id 24: a parameter's value after a procedure call, else a column of the
// current row.
CommandAnswer ReadBoundValue(DriverCommand& c) {
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    // Long at or above 65536 carries a column number in its upper bits. For example, 131072 gives
    // column 2, and this form always reads the current row.
    const int64_t n = c.number >= 65536 ? c.number >> 16 : c.number;
    // The cursor's result becomes the answer unless a later step fails.
    const int32_t result = ChooseStatementCursor(c);
    const EsqlStatement& s = EsqlState();
    // The answer goes into String1 when it is given, otherwise into String2, each with its own
    // room.
    char* target = c.string1 ? c.string1 : c.string2;
    const size_t room = c.string1 ? c.room1 : c.room2;
    std::string answer;
    int32_t answerResult = result;
    // With row position -1 and bound parameters, n is a 1-based parameter. An n out of range
    // leaves the answer empty without an error.
    if (c.dbms->GetResultRowPosition() == -1 && !s.parameters.Empty() && c.number < 65536) {
        if (n >= 1 && static_cast<size_t>(n) <= s.parameters.Size()) {
            const CFieldValueBuffer& entry = s.parameters[static_cast<size_t>(n - 1)];
            if (entry.data) answer.assign(entry.data, entry.length);
        }
    } else {
        // Row position -2 means no result is prepared. The column count is then 0, so any n is
        // refused as a bad argument after the error record is set.
        const int32_t columns = c.dbms->GetResultRowPosition() == -2 ? 0 : c.dbms->GetColumnCount();
        if (c.dbms->GetResultRowPosition() == -2) c.dbms->setError(kResultSetNotPreparedText, 3, kResultSetNotPrepared);
        if (n < 1 || n > columns) {
            HostReportError(kHostErrorBadArgument, kBadArgumentText);
            answerResult = -1;
        } else {
            int32_t type = 0;
            const char* value = c.dbms->GetValue(static_cast<int32_t>(n - 1), &type);
            // Date and date-time values are rewritten in the program's date form.
            if (value) answer = IsDateTypeNumber(type) ? ProgramDateText(c, value) : std::string(value);
        }
    }
    if (answer.size() > kLongestParameterAnswer) answer.resize(kLongestParameterAnswer);
    if (IsTraceLevel(0)) {
        const std::string line = std::to_string(n) + "]='" + answer + "'";
        TraceLine(0, "GetBindParameter: [", line.c_str());
    }
    // A failed write into the program's text makes the answer -1.
    if (!WriteAnswer(target, room, answer)) answerResult = -1;
    return Result(answerResult);
}

// Id 94: a fresh parameter list holding the routine's return value.
CommandAnswer ResetParameters(DriverCommand& c) {
    EsqlStatement& s = EsqlState();
    // Entry 0 of the new list is "return", an output entry. Its index of -1 keeps it out of the
    // call's placeholders, and its empty key keeps keys parallel to parameters.
    s.ClearParameters();
    CFieldValueBuffer entry;
    std::snprintf(entry.columnName, sizeof entry.columnName, "%s", "return");
    entry.dataType = kDfAscii;
    entry.typeOid = kVarcharOid;
    entry.parameterMode = kParamOutput;
    entry.parameterIndex = -1;
    entry.Allocate(kReturnEntryBytes, kReturnEntryBytes, 1);
    s.parameters.AppendFieldValue(std::move(entry));
    s.keys.emplace_back();
    // Stored until Execute; a value of 2 there runs the statement as a procedure call, and Execute
    // then sets it back to 0.
    s.callMode = static_cast<int32_t>(c.number);
    return Result(0);
}

// Id 112: sets the DataFlex type of the 1-based parameter Long from the type number in String1.
// After id 94, Long 1 is the "return" entry.
CommandAnswer SetParameterType(DriverCommand& c) {
    if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
    EsqlStatement& s = EsqlState();
    if (c.number < 1 || static_cast<size_t>(c.number) > s.parameters.Size())
        return Refuse(kHostErrorBadArgument, Direct(-1));
    s.parameters[static_cast<size_t>(c.number - 1)].dataType =
        static_cast<uint32_t>(ParameterTypeClass(std::atoi(c.string1)));
    return Result(0);
}

// Ids 39 and 40.
CommandAnswer ResultCount(DriverCommand& c) {
    // Id 39 answers the chosen cursor's column count and id 40 its row count. A failed cursor
    // choice answers its own result.
    if (!c.login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    const int32_t chosen = ChooseStatementCursor(c);
    if (chosen != 0) return Result(chosen);
    return Direct(c.function == 39 ? c.dbms->GetColumnCount() : c.dbms->GetRowCount());
}

// Id 41: what String2 asks of column Long into String1.
CommandAnswer ColumnInformation(DriverCommand& c) {
    if (!c.login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    // A Long outside the columns' range is column -1 (none), worked out
    // without the subtraction overflowing at its low end.
    const int32_t column = c.number >= 1 && c.number <= INT32_MAX ? static_cast<int32_t>(c.number - 1) : -1;
    const int32_t chosen = ChooseStatementCursor(c);
    if (chosen != 0) return Result(chosen);
    if (!HasText(c.string2, kHostErrorMissingText)) return Direct(-1);
    // A String2 starting with a blank asks for item 0, the column name; otherwise atoi reads the
    // item number.
    const int32_t item = c.string2[0] == ' ' ? 0 : std::atoi(c.string2);
    CDBMS* dbms = c.dbms;
    if (item == 0) {
        char name[256] = {};
        // GetColumnName gets the room through size and writes back the length it used, which
        // becomes the answer.
        int32_t size = sizeof name;
        if (!dbms->GetColumnName(column, name, &size)) return Result(-1);
        return WriteString1(c, name) ? Result(size) : Result(-1);
    }
    // Items above 9 write the name into String1 and answer the column size directly.
    if (item > 9) {
        const char* name = dbms->GetColumnNamePtr(column);
        if (!WriteString1(c, name ? name : "")) return Direct(-1);
        return Direct(dbms->GetColumnSize(column));
    }
    // By this point chosen is 0, so the successful answers below are 0.
    if (item == 1) return WriteString1(c, std::to_string(dbms->GetColumnSize(column))) ? Result(chosen) : Result(-1);
    if (item == 4) {
        const char* name = dbms->GetColumnNamePtr(column);
        return WriteString1(c, name ? name : "") ? Result(chosen) : Result(-1);
    }
    // The error record is cleared first, so it holds nothing, or only the not-prepared error set
    // next.
    dbms->ClearErrorRecord();
    const bool prepared = dbms->GetResultRowPosition() != -2;
    if (!prepared) dbms->setError(kResultSetNotPreparedText, 3, kResultSetNotPrepared);
    std::string answer;
    switch (item) {
        // Items 2 and 7 answer "0" and items 3 and 5 empty text. Unprepared, items 6 and 8 give
        // "0" and item 9 gives "-1", as does item 9 for a column out of range.
        case 2: case 7: answer = "0"; break;
        case 3: case 5: break;
        case 6: answer = prepared ? std::to_string(dbms->GetResultColumnTypeOid(column)) : "0"; break;
        case 8:
            answer = prepared ? std::to_string(MapPgTypeToDataFlex(dbms->GetResultColumnTypeOid(column))) : "0";
            break;
        case 9:
            answer = !prepared || column < 0 || column >= dbms->GetColumnCount()
                         ? "-1"
                         : std::to_string(dbms->GetValueLength(column));
            break;
        default: break;
    }
    return WriteString1(c, answer) ? Result(chosen) : Result(-1);
}

// Ids 51 to 56 on the command's login: open, close and select a numbered statement cursor, report
// the current one, and set or read the statement limits.
CommandAnswer StatementCursor(DriverCommand& c) {
    CServerLogin* login = RequireLogin(c);
    if (!login) return Direct(-1);
    CDBMS* dbms = login->dbms;
    switch (c.function) {
        // Open: the login becomes the command server, and the new handle becomes its current
        // cursor and is the answer.
        case 51: {
            if (!dbms) return Refuse(kHostErrorNoConnection, Direct(-1));
            if (!EnsureLoginConnection(dbms)) return Result(-1);
            SetCommandServer(login);
            const int32_t h = dbms->AllocResultSet();
            if (h < 0) {
                ReportDriverError(static_cast<uint16_t>(kHostErrorServer), "Cannot open new Cursor");
                return Result(-1);
            }
            if (IsTraceLevel(0)) TraceLine(0, "EmbeddedSQLCursor[", (std::to_string(h) + "] - Open").c_str());
            login->currentEsqlCursor = h;
            return Result(h);
        }
        // Close of handle Long: the command server is cleared even when freeing fails. The current
        // cursor falls back to -1 only when it was the closed one.
        case 52: {
            const int32_t h = static_cast<int32_t>(c.number);
            SetCommandServer(nullptr);
            if (!dbms || !dbms->FreeResultSet(h)) {
                ReportDriverError(static_cast<uint16_t>(kHostErrorServer), "Invalid Cursor Handle");
                return Result(-1);
            }
            if (login->currentEsqlCursor == h) login->currentEsqlCursor = -1;
            if (IsTraceLevel(0)) TraceLine(0, "EmbeddedSQLCursor[", (std::to_string(h) + "] - Close").c_str());
            return Result(0);
        }
        case 53:
            SetCommandServer(login);
            return Result(CheckEmbeddedSqlCursor(login, static_cast<int32_t>(c.number)));
        case 54:
            SetCommandServer(login);
            return Direct(login->currentEsqlCursor);
        // Only a positive Long is taken as the new limit.
        case 55:
            if (c.number <= 0) return Refuse(kHostErrorBadArgument, Result(-1));
            return Result(dbms && dbms->SetMaxStatements(static_cast<int32_t>(c.number)) ? 0 : -1);
        // Reached by id 56 alone in RunEsqlCommand's dispatch; answers 0 without a connection.
        default:
            return Direct(dbms ? dbms->GetMaxResultSets() : 0);
    }
}

}  // namespace

// Returns false for ids it does not handle, with answer untouched; for every other id it fills
// answer.
bool RunEsqlCommand(DriverCommand& c, CommandAnswer* answer) {
    EsqlStatement& s = EsqlState();
    switch (c.function) {
        case 1:
        case 2:
            if (!HasText(c.string2, kHostErrorBadArgument)) {
                *answer = Direct(-1);
                return true;
            }
            // Id 1 starts a new text and id 2 appends to it. Unlike id 22's item 0, kind,
            // parameters and direction stay as they were.
            if (c.function == 1) s.text.clear();
            s.text += c.string2;
            *answer = Result(0);
            return true;
        case 3: *answer = RunStatement(c); return true;
        case 22: *answer = RunStatementFamily(c); return true;
        case 23: *answer = BindParameter(c); return true;
        case 24: *answer = ReadBoundValue(c); return true;
        case 39: case 40: *answer = ResultCount(c); return true;
        case 41: *answer = ColumnInformation(c); return true;
        case 51: case 52: case 53: case 54: case 55: case 56: *answer = StatementCursor(c); return true;
        case 61:
            // Only the low 32 bits are kept; BindParameter uses them for its next binding.
            s.nextDirection = static_cast<int32_t>(c.number & 0xFFFFFFFF);
            *answer = Direct(0);
            return true;
        case 63: *answer = StatementTextOut(c); return true;
        case 86:
            s.SetKind((c.number & kAsWrittenFlag) ? kStatementAsWritten : kStatementNone);
            *answer = Result(0);
            return true;
        case 94: *answer = ResetParameters(c); return true;
        case 112: *answer = SetParameterType(c); return true;
        case 114:
            *answer = Direct(s.Kind() == kStatementAsWritten ? 65536 : 0);
            return true;
        default: return false;
    }
}
