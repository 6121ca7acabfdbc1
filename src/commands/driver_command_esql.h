// Embedded SQL through CALL_DRIVER: the one statement the driver commands
// build, bind and run for the whole process (shared by every server and
// table, unguarded, as the runtime calls the driver from one thread), and
// the helpers its commands share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "commands/call_driver.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "model/field_value_buffer.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"

// Statement kinds, the class under which the statement's cursor is filed
// in the connection's cursor pool.
inline constexpr int32_t kStatementNone = 0;
inline constexpr int32_t kStatementProcedure = 15;
inline constexpr int32_t kStatementPlain = 18;
inline constexpr int32_t kStatementAsWritten = 21;

struct EsqlStatement {
    std::string text;
    int32_t callMode = 0;  // 2: the next execution is a procedure call
    CFieldValueList parameters;
    // Parallel to parameters: the key a binding finds its entry by (the
    // "return" entry has none, so no binding can take it over).
    std::vector<std::string> keys;
    int32_t nextDirection = 0;

    // Kind, parameter count and direction live in the driver settings'
    // command state, which the procedure calls update as they run. Inline:
    // every value a program reads asks for the three.
    int32_t Kind() const { return g_DriverSettings.m_CommandState[kStateKind]; }
    void SetKind(int32_t kind) { g_DriverSettings.m_CommandState[kStateKind] = kind; }
    int32_t ParameterCount() const { return g_DriverSettings.m_CommandState[kStateParameterCount]; }
    void SetParameterCount(int32_t count) { g_DriverSettings.m_CommandState[kStateParameterCount] = count; }
    int32_t Direction() const { return g_DriverSettings.m_CommandState[kStateDirection]; }
    void SetDirection(int32_t direction) { g_DriverSettings.m_CommandState[kStateDirection] = direction; }
    void ClearParameters();

private:
    // Places of the statement in the settings' command state.
    static constexpr size_t kStateKind = 0;
    static constexpr size_t kStateParameterCount = 1;
    static constexpr size_t kStateDirection = 3;
};

// Made with the module, not on first use: every id 22 call asks for it, and
// a function's static would be checked each time.
extern EsqlStatement g_EsqlStatement;
inline EsqlStatement& EsqlState() { return g_EsqlStatement; }

// The DataFlex type of a parameter type number.
int32_t ParameterTypeClass(int32_t type);
// Makes the statement cursor handle the login's current one: 0, or -1
// (25000 "Invalid Cursor Handle" for any handle but -1).
int16_t CheckEmbeddedSqlCursor(CServerLogin* login, int32_t handle);
// Selects the cursor of the statement for the command (the commandServer's
// when no table is given): 0 or -1.
int32_t ChooseStatementCursor(DriverCommand& c);
// The same for a command whose commandServer was taken already.
int32_t SelectStatementCursor(DriverCommand& c);
// Without a table, the commandServer becomes the command's login and its
// statement cursor, when it has one, is made current. Inline: every value
// read passes here.
inline void TakeCommandServer(DriverCommand& c) {
    DriverState* state = GetDriverState();
    CServerLogin* server = state ? state->commandServer : nullptr;
    if (c.file || !server) return;
    c.login = server;
    c.dbms = server->dbms;
    if (c.dbms && server->currentEsqlCursor != -1) c.dbms->SelectResultSet(server->currentEsqlCursor);
}
// Runs the statement text as a stored-procedure call: 0 or -1.
int16_t BuildParameterPlaceholders(CServerLogin* login);
inline bool IsDateTypeNumber(int32_t type) { return type == kDfDate || type == kDfDateTime; }
// Id 22: the statement family (Long selects the item).
CommandAnswer RunStatementFamily(DriverCommand& c);
// A date or date-time value of the current row in the program's date form
// (empty for the zero date "0001-01-01").
std::string ProgramDateText(DriverCommand& c, const char* value);
