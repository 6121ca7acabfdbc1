// Id 22, the statement family: the text, the fields a table binds to the
// result columns, close, execute, fetch, values of the current row and the
// next result set of a procedure call.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/call_driver.h"
#include "commands/driver_command_esql.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "model/driver_field.h"
#include "model/driver_file.h"
#include "model/record_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Each item is a function of its own, out of line: the family's dispatch
// stays a few tests and a jump, as every value a program reads passes it.

int32_t FirstField(const CDriverFile& file) { return file.hasRecnum ? 0 : 1; }

[[gnu::noinline]] CommandAnswer SetText(DriverCommand& c) {
    if (!HasText(c.string2, kHostErrorBadArgument)) return Direct(-1);
    EsqlStatement& s = EsqlState();
    s.text = c.string2;
    int32_t result = 0;
    if (c.file && c.dbms && !c.dbms->SelectDatabaseByIndex(c.file->databaseEntry)) result = -1;
    s.SetKind(kStatementNone);
    s.SetParameterCount(0);
    g_DriverSettings.m_ProcedureResults.clear();
    s.SetDirection(1);
    s.ClearParameters();
    return Result(result);
}

[[gnu::noinline]] CommandAnswer AppendText(DriverCommand& c) {
    if (!HasText(c.string2, kHostErrorBadArgument)) return Direct(-1);
    EsqlState().text += c.string2;
    return Result(0);
}

[[gnu::noinline]] CommandAnswer UnbindFields(DriverCommand& c) {
    if (c.file) {
        c.file->esqlNextColumn = 0;
        for (int32_t f = FirstField(*c.file); f <= c.file->numFields; ++f) c.file->fields[f].esqlColumn = -1;
    } else {
        TakeCommandServer(c);
        if (c.dbms) c.dbms->ReselectLoginDatabase();
    }
    return Result(0);
}

// The inverse-key columns of a field take result columns of their own
// right after it; the row loads them with their field.
int32_t InverseKeyColumns(const CDriverField& field) {
    return (field.inverseKeyC != -1) + (field.inverseKeyD != -1) + (field.inverseKeyB != -1);
}

[[gnu::noinline]] CommandAnswer BindField(DriverCommand& c) {
    if (!HasText(c.string1, kHostErrorMissingText)) return Direct(-1);
    if (!c.file) {
        if (DriverState* state = GetDriverState()) {
            state->lastErrorCode = static_cast<uint16_t>(kHostErrorServer);
            std::snprintf(state->lastErrorText, sizeof state->lastErrorText, "%s", "Table not open");
        }
        return Result(-1);
    }
    CDriverFile& file = *c.file;
    const int32_t n = std::atoi(c.string1);
    if (n < -1 || n > file.numFields || (n == 0 && !file.hasRecnum))
        return Refuse(kHostErrorBadFieldNumber, Result(-1));
    if (n >= 0) {
        file.fields[n].esqlColumn = file.esqlNextColumn++;
        return Result(0);
    }
    for (int32_t f = FirstField(file); f <= file.numFields; ++f) {
        CDriverField& field = file.fields[f];
        const bool overlap = field.dataType == kDfOverlap;
        if (overlap && field.startOffSet == 0 && field.endOffSet == 0) continue;
        field.esqlColumn = file.esqlNextColumn++;
        file.esqlNextColumn = static_cast<int16_t>(file.esqlNextColumn + InverseKeyColumns(field));
    }
    return Result(0);
}

[[gnu::noinline]] CommandAnswer CloseStatement(DriverCommand& c) {
    if (DriverState* state = GetDriverState(); state && state->commandServer) {
        c.login = state->commandServer;
        c.dbms = c.login->dbms;
        if (c.dbms && c.login->currentEsqlCursor != -1) c.dbms->SelectResultSet(c.login->currentEsqlCursor);
    }
    EsqlStatement& s = EsqlState();
    g_DriverSettings.m_ProcedureResults.clear();
    s.callMode = 0;
    s.ClearParameters();
    if (ChooseStatementCursor(c) != 0) return Result(-1);
    c.dbms->CloseResultSet(false);
    return Result(0);
}

[[gnu::noinline]] CommandAnswer Execute(DriverCommand& c) {
    if (!c.login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    EsqlStatement& s = EsqlState();
    TraceLine(0, "ExecuteStatement: ", s.text.c_str());
    int32_t handle = -1;
    TakeCommandServer(c);
    if (!c.file && c.login) handle = c.login->currentEsqlCursor;
    ChooseStatementCursor(c);
    if (!c.dbms) return Refuse(kHostErrorNoConnection, Direct(-1));

    if (s.Kind() != kStatementAsWritten) {
        if (!s.parameters.Empty() || s.callMode == 2) {
            s.SetKind(kStatementProcedure);
            s.callMode = 0;
            if (BuildParameterPlaceholders(c.login) != 0) {
                ReportDriverError(static_cast<uint16_t>(kHostErrorServer), c.dbms->m_ErrorText);
                return Result(-1);
            }
            return Result(0);
        }
        s.SetKind(kStatementPlain);
    }
    s.SetParameterCount(static_cast<int32_t>(s.parameters.Size()));
    s.parameters.count = static_cast<uint32_t>(s.parameters.Size());
    if (c.file) {
        c.file->esqlStatementKind = s.Kind();
        c.file->esqlParameterCount = s.ParameterCount();
        c.file->esqlDirection = s.Direction();
    }
    if (!c.dbms->ExecuteStatementCursor(s.text.c_str(), handle, c.file ? c.file->tableNumber : -1,
                                        s.parameters.Empty() ? nullptr : &s.parameters, s.Kind())) {
        // A lost connection is told as one (its outcome may be unknown).
        const int32_t code = c.dbms->m_HostError == kHostErrorConnectionLost ? kHostErrorConnectionLost
                                                                             : kHostErrorServer;
        ReportDriverError(static_cast<uint16_t>(code), c.dbms->m_ErrorText);
        return Result(-1);
    }
    return Result(0);
}

[[gnu::noinline]] CommandAnswer FetchRow(DriverCommand& c) {
    CTableDefinition* target = c.file ? c.file->tableDefinition : nullptr;
    if (!target) TakeCommandServer(c);
    if (!c.login || !c.dbms) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    SelectStatementCursor(c);
    int32_t result = 0;
    if (!c.dbms->IsResultReady() && !c.dbms->RewindResultSet()) {
        TraceLine(0, "SQL_FETCH_NEXT_ROW [NOT FOUND]", "");
        result = -1;
    }
    if (!c.dbms->FetchNextRow(target)) {
        TraceLine(0, "SQL_FETCH_NEXT_ROW [NOT FOUND]", "");
        result = -1;
        if (c.dbms->m_ErrorCode > 0)
            ReportDriverError(static_cast<uint16_t>(c.dbms->m_ErrorCode), c.dbms->m_ErrorText);
    } else {
        TraceLine(0, "SQL_FETCH_NEXT_ROW [FOUND]", "");
    }
    if (c.file) {
        CDriverFile& file = *c.file;
        if (result == 0) {
            for (int32_t f = FirstField(file); f <= file.numFields; ++f)
                RetrieveColumnValue(&file, f, kFromResultSet, false);
            file.recordState = kRecordFound;
            file.recordWasFound = 1;
            file.bufferChanged = 0;
            file.rowLoaded = 1;
        } else {
            file.bufferChanged = 1;
            file.recordState = file.recordWasFound == 1 ? kRecordFound : kNoRecord;
            file.rowLoaded = file.recordWasFound == 1 ? 1 : 0;
        }
    }
    return Result(result);
}

[[gnu::noinline]] void TraceValue(int32_t column, std::string_view answer) {
    const std::string line = std::to_string(column - 1) + "] : \"" + std::string(answer) + "\"";
    TraceLine(0, "GetFetchedValue[", line.c_str());
}

// The end of a value read: the trace line, the answer written into the
// program's text.
inline CommandAnswer AnswerValue(DriverCommand& c, char* target, int32_t column, std::string_view answer,
                                 int32_t result) {
    if (IsTraceLevel(0)) TraceValue(column, answer);
    if (!WriteAnswer(target, c.room2, answer)) return Result(-1);
    return Result(result);
}

// A date or date-time value is made anew in the program's form.
[[gnu::noinline]] CommandAnswer AnswerDate(DriverCommand& c, char* target, int32_t column, const char* value,
                                           int32_t result) {
    const std::string date = ProgramDateText(c, value);
    return AnswerValue(c, target, column, date, result);
}

[[gnu::noinline]] CommandAnswer ReadValue(DriverCommand& c) {
    int32_t column = 0;
    char* target = c.string2;
    if (c.string1) {
        column = TextNumber(c.string1);
    } else {
        if (!HasText(c.string2, kHostErrorBadArgument)) return Direct(-1);
        column = TextNumber(c.string2);
        c.string2[0] = '\0';
    }
    if (!c.file) TakeCommandServer(c);
    if (!c.login || !c.dbms) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    SelectStatementCursor(c);
    // A value is written from where the result holds it; only a date is
    // made anew in the program's form.
    const char* value = nullptr;
    int32_t type = 0;
    const int32_t result = c.dbms->ReadColumnValue(column, &value, &type) ? 0 : -1;
    if (value && IsDateTypeNumber(type)) return AnswerDate(c, target, column, value, result);
    return AnswerValue(c, target, column, value ? CutTrailingBlanks(value) : std::string_view(""), result);
}

[[gnu::noinline]] CommandAnswer NextResultSet(DriverCommand& c) {
    const int32_t chosen = ChooseStatementCursor(c);
    (void)chosen;
    std::deque<std::string>& names = g_DriverSettings.m_ProcedureResults;
    if (names.empty()) {
        TraceLine(0, "SQL_NEXT_RESULT_SET [NOT FOUND]", "");
        return Result(-1);
    }
    TraceLine(0, "SQL_NEXT_RESULT_SET [FOUND]", "");
    if (!c.dbms || !c.dbms->FetchRefCursor(&names, EsqlState().Kind())) {
        if (c.dbms) ReportDriverError(static_cast<uint16_t>(c.dbms->m_ErrorCode), c.dbms->m_ErrorText);
        return Result(-1);
    }
    return Result(0);
}

}  // namespace

CommandAnswer RunStatementFamily(DriverCommand& c) {
    // A text is taken whatever the connection (it needs no server): a text
    // refused here would leave the previous one for the next execute to
    // run, one the program may have been told had failed.
    if (c.number == 0) return SetText(c);
    if (c.number == 1) return AppendText(c);
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    // A connection that stays lost has raised 4245: the program is told so
    // by the result too.
    if (!ConnectionAlive(c)) return Result(-1);
    switch (c.number) {
        case 2: return UnbindFields(c);
        case 3: return BindField(c);
        case 4: return CloseStatement(c);
        case 5: return Execute(c);
        case 6: return FetchRow(c);
        case 7: return ReadValue(c);
        case 8: case 11: return NextResultSet(c);
        default: return Refuse(kHostErrorBadArgument, Result(-1));
    }
}
