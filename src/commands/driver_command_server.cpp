// Driver commands about servers and their logins: table existence, the
// current database, error texts, cursor limits, server information, client
// encodings and the login's own settings.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/call_driver.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// The connection's recorded error goes to the program; -1.
CommandAnswer ReportConnectionError(CDBMS* dbms) {
    if (dbms->m_ErrorCode > 0 || dbms->m_ErrorText[0])
        ReportDriverError(static_cast<uint16_t>(dbms->m_HostError), dbms->m_ErrorText);
    return Result(-1);
}

// "server" or "server*database": the login of the server part (with a
// connection) and the database part, empty when there is none.
CServerLogin* LoginAndDatabase(const char* text, std::string* database) {
    std::string name = text ? text : "";
    size_t star = name.find('*');
    database->clear();
    if (star != std::string::npos) {
        *database = name.substr(star + 1);
        name.resize(star);
    }
    CServerLogin* login = FindServerLogin(name.c_str());
    return login && login->dbms ? login : nullptr;
}

const char* OrNone(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

constexpr int64_t kLongIsNumberUpTo = 100000;

// Id 4: does a table exist in a database (String2 the schema, String1 the
// table, Long the address of the database name or 0).
CommandAnswer TableExists(DriverCommand& c) {
    if (!c.string1 || !c.string2) return Refuse(kHostErrorMissingText, Direct(-1));
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!ConnectionAlive(c)) return Result(0);
    // A Long up to 100000 is a number, not the address of a name: the
    // default database, and nothing is read there. A negative one is
    // neither.
    std::string given;
    if (c.number < 0) return Refuse(kHostErrorBadArgument, Direct(-1));
    if (c.number > kLongIsNumberUpTo && !TextFromLong(c.number, &given)) return Direct(-1);
    // A longer name reaches the database the server cuts it to.
    if (!ServerNameFits(given, "database") || !ServerNameFits(c.string1, "table") ||
        !ServerNameFits(c.string2, "schema"))
        return Result(-1);
    std::string database = !given.empty() ? given : g_DriverSettings.m_DefaultDatabase;
    if (IsTraceLevel(0)) {
        std::string line = database + "." + c.string2 + "." + c.string1;
        TraceLine(0, "FindOutTableExist: ", line.c_str());
    }
    if (c.dbms->SelectDatabase(database.c_str(), -1) == -1) return ReportConnectionError(c.dbms);
    const char* schema = *c.string2 ? c.string2 : database.c_str();
    if (c.dbms->TableExists(schema, c.string1)) return Result(1);
    if (c.dbms->m_ErrorCode > 0) return ReportConnectionError(c.dbms);
    return Result(0);
}

// Ids 14 and 92: the last error text of a login's connection.
CommandAnswer LastErrorText(DriverCommand& c) {
    CServerLogin* login = c.function == 92 && c.string1 && *c.string1 ? FindServerLogin(c.string1) : c.login;
    if (!login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    if (!c.string2) return Refuse(kHostErrorMissingSetterText, Direct(-1));
    const char* text = login->dbms ? login->dbms->m_LastErrorText : "";
    DriverState* state = GetDriverState();
    if (!*text && state) text = state->lastErrorText;
    WriteString2(c, text);
    return Result(0);
}

void Notify(DriverCommand& c, const std::string& text, int16_t kind) {
    if (c.callback) c.callback(text.c_str(), kind);
}

// Id 18: makes a database the current one of a login (String2 may name
// another logged-in server).
CommandAnswer SetCurrentDatabase(DriverCommand& c) {
    if (!HasText(c.string1, kHostErrorMissingText)) return Direct(-1);
    if (!c.login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!ConnectionAlive(c)) return Result(0);
    CServerLogin* login = c.login;
    if (c.string2 && std::strlen(c.string2) >= 2) {
        CServerLogin* named = FindServerLogin(c.string2);
        if (named && named->dbms) {
            login = named;
            TraceLine(0, "CurrentServer: ", c.string2);
        }
    }
    CDBMS* dbms = login->dbms;
    Notify(c, "Set Current Database", 0);
    if (dbms->SelectDatabase(c.string1, -1) == -1) {
        Notify(c, dbms->m_ErrorText, 9);
        return Result(-1);
    }
    size_t length = strnlen(c.string1, sizeof(login->databaseName) - 1);
    std::memcpy(login->databaseName, c.string1, length);
    login->databaseName[length] = '\0';
    Notify(c, std::string("Current Database now is : ") + c.string1, 6);
    dbms->ClearError();
    dbms->KeepCurrentDatabase();
    return Result(0);
}

// Id 26: the find-cursor limit of a server, or its capacity and use.
CommandAnswer CursorLimit(DriverCommand& c) {
    if (!c.string1) {
        if (c.number > 0) return Refuse(kHostErrorBadArgument, Result(-1));
        return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    }
    CServerLogin* login = FindServerLogin(c.string1);
    if (!login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    if (!login->dbms) return Refuse(kHostErrorNoConnection, Direct(-1));
    if (c.string2 && std::strcmp(c.string2, "0") == 0) {
        login->dbms->SetMaxCursors(static_cast<int32_t>(c.number));
        if (IsTraceLevel(0)) {
            std::string line = std::string(c.string1) + " TO = " + std::to_string(c.number);
            TraceLine(0, "Defining MAX_OPEN_CURSORS OF : ", line.c_str());
        }
        return Result(0);
    }
    if (c.string2 && std::strcmp(c.string2, "1") == 0) return Direct(login->dbms->GetMaxCursors());
    return Direct(login->dbms->GetCursorCount());
}

// Id 45: information about a server, by name (and database after a "*").
CommandAnswer ServerInformation(DriverCommand& c) {
    if (!c.string1) return Refuse(kHostErrorBadArgument, Direct(-1));
    std::string database;
    CServerLogin* login = LoginAndDatabase(c.string1, &database);
    if (!login) return c.number == 6 ? Result(0) : Refuse(kHostErrorBadArgument, Result(-1));
    CDBMS* dbms = login->dbms;
    switch (c.number) {
        case 0: return Direct(dbms->GetServerMajorVersion());
        case 1: return Direct(dbms->IsCitextAvailable(1) ? 1 : 0);
        case 2:
        case 7: return Direct(dbms->IsCitextAvailable(0) ? 1 : 0);
        case 3: return Direct(dbms->GetServerMinorVersion());
        case 4: {
            if (!c.string2) return Refuse(kHostErrorBadArgument, Direct(-1));
            const char* version = dbms->GetServerVersionString();
            if (!version) return Result(-1);
            WriteString2(c, version);
            return Result(0);
        }
        case 5: {
            if (!c.string2) return Result(-1);
            const char* encoding = dbms->GetServerEncoding();
            WriteString2(c, encoding ? encoding : "");
            return Result(0);
        }
        case 6: return Direct(dbms->IsConnectionAlive(OrNone(database)) ? 1 : 0);
        default:
            ReportAssert("false", "dbdkdrvr", 2055);
            return Result(0);
    }
}

// Id 73: the client encoding of a login's database.
CommandAnswer ClientEncoding(DriverCommand& c) {
    if (!c.string1 || !c.string2) return Refuse(kHostErrorBadArgument, Direct(-1));
    std::string database;
    CServerLogin* login = LoginAndDatabase(c.string1, &database);
    if (!login) return Refuse(kHostErrorNotLoggedIn, Direct(-1));
    CDBMS* dbms = login->dbms;
    switch (c.number) {
        case 0: {
            const char* name = dbms->GetClientEncodingName(OrNone(database));
            if (!name) return Result(-1);
            WriteString2(c, name);
            return Result(0);
        }
        case 1:
            // Only a name the client library knows goes on to the server.
            if (!dbms->IsClientEncodingName(c.string2)) return Refuse(kHostErrorBadArgument, Result(-1));
            return Result(dbms->SetClientEncoding(c.string2, OrNone(database)) ? 0 : -1);
        case 3:
            WriteString2(c, std::to_string(dbms->GetClientEncodingId(OrNone(database))));
            return Result(0);
        default:
            return Refuse(kHostErrorBadArgument, Result(-1));
    }
}

// Id 77: row counts inside transactions, for the login named in String1.
CommandAnswer RowCountInTransactions(DriverCommand& c) {
    CServerLogin* login = c.string1 ? FindServerLogin(c.string1) : nullptr;
    if (!login || !login->dbms) return Result(0);
    if (c.number == 0) return Direct(login->dbms->GetUseRowCountInTransactions(nullptr) ? 1 : 0);
    if (c.number != 1) return Refuse(kHostErrorBadArgument, Result(-1));
    if (!c.string2) return Refuse(kHostErrorBadArgument, Direct(-1));
    login->dbms->SetUseRowCountInTransactions(c.string2[0] == '1', nullptr);
    return Result(0);
}

// Ids 50 and 89: the user name and password of a login. The password is
// answered only when the program gave it to the login itself.
CommandAnswer LoginCredential(DriverCommand& c) {
    if (!HasText(c.string2, kHostErrorMissingText)) return Direct(-1);
    CServerLogin* login = RequireLogin(c);
    if (!login) return Direct(-1);
    if (c.function == 50)
        WriteString2(c, login->loginUser ? login->loginUser : "");
    else
        WriteString2(c, login->passwordFromProgram && login->password ? login->password : "");
    return Result(0);
}

// Id 91: a login's part in driver transactions on (Long 1) or off.
CommandAnswer DriverTransactions(DriverCommand& c) {
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    CServerLogin* login = RequireLogin(c);
    if (!login) return Direct(-1);
    if (!login->dbms) return Refuse(kHostErrorNoConnection, Direct(-1));
    login->dbms->SetDriverTransactionsOn(c.number == 1);
    return Result(0);
}

}  // namespace

bool RunServerCommand(DriverCommand& c, CommandAnswer* answer) {
    CommandAnswer refusal;
    switch (c.function) {
        case 4: *answer = TableExists(c); return true;
        case 14:
        case 92: *answer = LastErrorText(c); return true;
        case 18: *answer = SetCurrentDatabase(c); return true;
        case 26: *answer = CursorLimit(c); return true;
        case 28: {
            if (!c.string1) {
                *answer = Refuse(kHostErrorBadArgument, Direct(-1));
            } else if (CServerLogin* login = FindServerLogin(c.string1)) {
                login->shared = 1;
                *answer = Result(0);
            } else {
                *answer = Refuse(kHostErrorNotLoggedIn, Direct(-1));
            }
            return true;
        }
        case 45: *answer = ServerInformation(c); return true;
        case 50:
        case 89: *answer = LoginCredential(c); return true;
        case 73: *answer = ClientEncoding(c); return true;
        case 77: *answer = RowCountInTransactions(c); return true;
        case 91: *answer = DriverTransactions(c); return true;
        case 95:
            if (HasConnection(c, &refusal))
                *answer = Result(c.dbms->InstallInverseKeyFunctions() ? 0 : -1);
            else
                *answer = refusal;
            return true;
        case 100:
            if (!HasText(c.string1, kHostErrorMissingText)) {
                *answer = Direct(-1);
            } else if (HasConnection(c, &refusal)) {
                const char* text = c.dbms->GetStatementText();
                WriteString1(c, text ? text : "");
                *answer = Result(0);
            } else {
                *answer = refusal;
            }
            return true;
        default: return false;
    }
}
