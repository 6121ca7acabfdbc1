// The process-wide embedded-SQL statement of the driver commands and the
// helpers its commands share: parameter types, the choice of the statement
// cursor and the stored-procedure call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/call_driver.h"
#include "commands/driver_command_esql.h"
#include "dbdk/server_login.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Tests a stored dataType, where IsDateTypeNumber tests a type number that a value read reports.
bool IsDateType(uint32_t type) { return type == kDfDate || type == kDfDateTime; }

// Rewrites an entry's value from one date order into another; false when
// it is no date text (it stays as it was).
bool ReorderDate(CFieldValueBuffer& entry, int32_t from, int32_t to, char separator) {
    // Null or empty data is no date, and nothing is written.
    if (!entry.data || !*entry.data) return false;
    char out[kNormalizedDateTextSize] = {};
    // NormalizeDateText answers the length written; zero or less means the text was no date.
    const int32_t n = NormalizeDateText(entry.data, from, out, to, separator);
    if (n <= 0) return false;
    entry.SetBytes(out, static_cast<uint32_t>(n));
    return true;
}

}  // namespace

// Both lists are cleared together, so keys stays parallel to parameters.
void EsqlStatement::ClearParameters() {
    parameters.Clear();
    keys.clear();
}

EsqlStatement g_EsqlStatement;

// Maps type numbers as follows: 0 to ASCII; 2 to date; 7 to binary; 8 and 9 to date-time; 1, 3 to
// 5, 10 to 18 and 22 to numeric. Any other number, such as 6 or 19, gives unset.
int32_t ParameterTypeClass(int32_t type) {
    switch (type) {
        case 0: return kDfAscii;
        case 1: case 3: case 4: case 5: case 22: return kDfNumeric;
        case 2: return kDfDate;
        case 7: return kDfBinary;
        case 8: case 9: return kDfDateTime;
        default: return type >= 10 && type <= 18 ? kDfNumeric : kDfUnset;
    }
}

// On a failed select, handle -1 clears the current cursor quietly. Any other handle reports the
// error and leaves the current cursor as it was.
int16_t CheckEmbeddedSqlCursor(CServerLogin* login, int32_t handle) {
    if (login && login->dbms && login->dbms->SelectResultSet(handle)) {
        if (IsTraceLevel(0)) {
            const std::string line = std::to_string(handle) + "] - Active";
            TraceLine(0, "EmbeddedSQLCursor[", line.c_str());
        }
        login->currentEsqlCursor = handle;
        return 0;
    }
    if (handle == -1) {
        if (login) login->currentEsqlCursor = -1;
        return -1;
    }
    ReportDriverError(static_cast<uint16_t>(kHostErrorServer), "Invalid Cursor Handle");
    return -1;
}

int32_t ChooseStatementCursor(DriverCommand& c) {
    TakeCommandServer(c);
    return SelectStatementCursor(c);
}

// The order decides: a table's cursor comes first, by its table number and the kind, count and
// direction Execute stored on the file. Next comes the login's current cursor, and last the
// statement's own kind, count and direction.
int32_t SelectStatementCursor(DriverCommand& c) {
    if (!c.dbms) return -1;
    if (c.file) {
        c.dbms->SelectDatabaseByIndex(c.file->databaseEntry);
        return c.dbms->SelectCursor(c.file->tableNumber, c.file->esqlStatementKind, -1, c.file->esqlParameterCount,
                                    c.file->esqlDirection, false, nullptr)
                   ? 0
                   : -1;
    }
    if (c.login && c.login->currentEsqlCursor != -1) {
        c.dbms->ReselectLoginDatabase();
        return CheckEmbeddedSqlCursor(c.login, c.login->currentEsqlCursor);
    }
    const EsqlStatement& s = EsqlState();
    return c.dbms->ReselectLoginCursor(s.Kind(), s.ParameterCount(), s.Direction()) ? 0 : -1;
}

int16_t BuildParameterPlaceholders(CServerLogin* login) {
    if (!login || !login->dbms) return -1;
    CDBMS* dbms = login->dbms;
    EsqlStatement& s = EsqlState();
    std::string name;
    int32_t inputs = 0;
    uint32_t returnType = 0;
    bool hasOutput = false;
    if (!dbms->PrepareProcedureCall(s.text.c_str(), &s.parameters, kStatementProcedure, &name, &inputs, &returnType,
                                    &hasOutput))
        return -1;
    // The prepare step may change the parameter list, so keys is resized to keep the two parallel.
    s.keys.resize(s.parameters.Size());

    // Date values are sent in Ymd order with '-', and put back in the program's format after the
    // call.
    const int32_t programFormat = HostAttributeGetNumeric(DF_DATE_FORMAT);
    std::string call = name + "(";
    bool datesRewritten = false;
    int32_t next = 0;
    for (CFieldValueBuffer& entry : s.parameters.entries) {
        if (IsDateType(entry.dataType) && ReorderDate(entry, programFormat, kDateFormatYmd, '-'))
            datesRewritten = true;
        // Entries with index -1, and output entries when the call has outputs, get no placeholder.
        // For example, return, in a, out b and in c give "name($1, $2)", with a at 0 and c at 1.
        if (entry.parameterIndex == -1) continue;
        if (hasOutput && entry.parameterMode == kParamOutput) {
            entry.parameterIndex = -1;
            continue;
        }
        entry.parameterIndex = next++;
        if (next > 1) call += ", ";
        std::snprintf(entry.placeholder, sizeof entry.placeholder, "$%ld", static_cast<long>(next));
        call += entry.placeholder;
    }
    call += ")";
    // The count is the number of values the call binds.
    s.parameters.count = static_cast<uint32_t>(next);
    // The text becomes the call itself, so a later execute runs the rewritten call.
    s.text = call;

    dbms->CallProcedure(s.text.c_str(), &s.parameters, kStatementProcedure, returnType);
    // The call keeps its failure in the connection's error record.
    const bool failed = dbms->m_ErrorClass != 0;

    // The program's separator is used, or '/' when the separator attribute is 0.
    if (datesRewritten) {
        const char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
        for (CFieldValueBuffer& entry : s.parameters.entries)
            if (IsDateType(entry.dataType)) ReorderDate(entry, kDateFormatYmd, programFormat, separator ? separator : '/');
    }
    return failed ? -1 : 0;
}

std::string ProgramDateText(DriverCommand& c, const char* value) {
    // The zero date answers empty text.
    if (std::strncmp(value, "0001-01-01", 10) == 0) return "";
    // The server's text is read in Ymd order when its date style is Ymd, and in Mdy order
    // otherwise.
    const int32_t serverOrder = c.dbms && c.dbms->GetDateStyle() == kDateFormatYmd ? kDateFormatYmd : kDateFormatMdy;
    char out[kNormalizedDateTextSize] = {};
    const char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    NormalizeDateText(value, serverOrder, out, HostAttributeGetNumeric(DF_DATE_FORMAT), separator ? separator : '/');
    return out;
}
