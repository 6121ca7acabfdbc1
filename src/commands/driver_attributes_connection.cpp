// The attributes of a login (1301-1399), chosen by the server selector, and
// the embedded-SQL database of a login.
#include <cstring>
#include <string>

#include "commands/driver_attributes.h"
#include "commands/driver_attributes_internal.h"
#include "dbdk/server_login.h"
#include "model/dbms.h"
#include "platform/caller_text.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"

namespace {

// The one id read quietly: SelectServerLogin is told to leave "no login" unreported, so probing
// the connection state of a missing login just answers 0 with no error raised.
constexpr int32_t kConnectState = 1316;

// Turns a null pointer into an empty text, because building a std::string from a null pointer is
// undefined.
std::string OrEmpty(const char* text) { return text ? text : ""; }

// The login's last server error, else the driver's own.
std::string LastErrorText(CDBMS* dbms) {
    // The login's text is read through without a null check, so m_LastErrorText must point at a
    // text. Only an empty one (first byte zero) gives way to the driver's.
    const char* text = dbms->m_LastErrorText;
    DriverState* state = GetDriverState();
    // Without a driver state, the login's empty text is what is returned.
    if (!*text && state) text = state->lastErrorText;
    return text;
}

// The login of a database call: none with the error raised (also 4245 for
// a connection that is lost and cannot be restored).
CServerLogin* LiveLogin(int32_t selector) {
    CServerLogin* login = SelectServerLogin(selector);
    if (!login) return nullptr;
    // SelectServerLogin has already raised its error when it yields none. Here a login whose
    // connection cannot be ensured is also given up.
    return EnsureLoginConnection(login->dbms) ? login : nullptr;
}

void CopyLoginDatabase(CServerLogin* login, const char* name) {
    // The copy is capped at the field's size minus one, so the terminator always fits. A longer
    // name is cut to that length, not refused.
    const size_t length = strnlen(name, sizeof login->databaseName - 1);
    std::memcpy(login->databaseName, name, length);
    login->databaseName[length] = '\0';
}

}  // namespace

// Fills the caller's buffer with the embedded-SQL database. It tries the login's own name first,
// then the override, then the connection's database, then the login database. After the first
// check, every failure leaves the buffer empty.
void GetEsqlDatabase(int32_t selector, char* buffer, int32_t size) {
    if (!buffer || size <= 0) {
        HostReportError(kHostErrorMissingText, nullptr);
        return;
    }
    // The buffer is cleared before the login lookup, so a failed lookup or a name that does not
    // fit leaves an empty text behind.
    buffer[0] = '\0';
    CServerLogin* login = LiveLogin(selector);
    if (!login) return;
    const char* answer = login->databaseName[0]   ? login->databaseName
                         : DatabaseNameOverride[0] ? DatabaseNameOverride
                         : ConnectionDatabase[0]   ? ConnectionDatabase
                                                   : LoginDatabase;
    const size_t length = std::strlen(answer);
    // The name and its terminator must both fit. For example, with size 8 a name of 8 characters
    // is refused and the buffer stays empty.
    if (length >= static_cast<size_t>(size)) {
        HostReportError(kHostErrorTextDoesNotFit, nullptr);
        return;
    }
    std::memcpy(buffer, answer, length + 1);
}

// Names the embedded-SQL database of a login. An empty text clears the login's own name without
// selecting anything, so GetEsqlDatabase falls back to the override and connection names.
void SetEsqlDatabase(int32_t selector, const char* text) {
    if (!text) {
        HostReportError(kHostErrorMissingText, nullptr);
        return;
    }
    // The name's width is checked before any connection is made or restored.
    if (!ServerNameFits(text, "database")) return;
    CServerLogin* login = LiveLogin(selector);
    if (!login) return;
    CDBMS* dbms = login->dbms;
    // A database that cannot be selected leaves the login on its current
    // connection with no database of its own named.
    if (!*text || dbms->SelectDatabase(text, -1) != -1)
        CopyLoginDatabase(login, text);
    else
        login->databaseName[0] = '\0';
    // These two calls run whether or not the select succeeded.
    dbms->KeepCurrentDatabase();
    dbms->ClearError();
}

// Reads the numeric connection attributes. The first switch returns none for ids not served here,
// before any login lookup that could raise an error. A missing login answers 0, which marks the id
// as served.
KvxNumber ConnectionNumber(const KvxAttributeCall& call) {
    const bool quiet = call.id == kConnectState;
    switch (call.id) {
        case 1302: case 1312: case 1314: case 1316: case 1318: case 1320: case 1322: case 1382: break;
        default: return std::nullopt;
    }
    CServerLogin* login = SelectServerLogin(call.item, quiet);
    if (!login) return 0;
    CDBMS* dbms = login->dbms;
    switch (call.id) {
        case 1302: return dbms->GetCursorCount();
        case 1312: return dbms->GetMaxCursors();
        // Ids 1314 and 1382 give the same answer.
        case 1314: case 1382: return dbms->IsCitextAvailable(0) ? 1 : 0;
        case 1316: {
            // A sub of 0 asks about the current connection. Any other sub is resolved through the
            // caller's registered text into a database name, and a failed resolution answers 0.
            if (call.sub == 0) return dbms->IsConnectionAlive(nullptr) ? 1 : 0;
            std::string database;
            if (!ResolveCallerText(call.sub, &database)) return 0;
            return dbms->IsConnectionAlive(database.c_str()) ? 1 : 0;
        }
        case 1318: return dbms->IsCitextAvailable(1) ? 1 : 0;
        case 1320: return dbms->GetServerMajorVersion();
        // Only id 1322 reaches this default.
        default: return dbms->GetServerMinorVersion();
    }
}

// Reads the text connection attributes. Id 1305 answers from the override without a login when one
// is set, and otherwise falls through to the login's current database. Id 1307 goes through
// GetEsqlDatabase. Any other id outside the list answers none.
KvxText ConnectionText(const KvxAttributeCall& call, int32_t size) {
    switch (call.id) {
        case 1305:
            if (DatabaseNameOverride[0]) return std::string(DatabaseNameOverride);
            break;
        case 1307: {
            // The buffer is zero-filled, and the resize cuts it at the first terminator. A failed
            // GetEsqlDatabase therefore yields an empty text.
            std::string answer(static_cast<size_t>(size), '\0');
            GetEsqlDatabase(call.item, answer.data(), size);
            answer.resize(std::strlen(answer.c_str()));
            return answer;
        }
        case 1301: case 1303: case 1309: case 1311: case 1313: break;
        default: return std::nullopt;
    }
    CServerLogin* login = SelectServerLogin(call.item);
    // An empty text after SelectServerLogin has raised its error.
    if (!login) return std::string();
    CDBMS* dbms = login->dbms;
    switch (call.id) {
        case 1301: return OrEmpty(login->loginUser);
        // Only a password the program itself gave at login is handed back.
        case 1303: return login->passwordFromProgram ? OrEmpty(login->password) : std::string();
        case 1305: return OrEmpty(dbms->GetCurrentDatabaseName());
        case 1309: return LastErrorText(dbms);
        case 1311: return OrEmpty(dbms->GetServerEncoding());
        // Only id 1313 reaches this default.
        default:
            dbms->GetServerVersionNumber();  // fetches the version text once per login
            return OrEmpty(dbms->GetServerVersionString());
    }
}

// Only id 1312 can be set. It counts as served even when no login is found, because the lookup has
// already raised its error.
bool SetConnectionNumber(const KvxAttributeCall& call, int32_t value) {
    if (call.id != 1312) return false;
    if (CServerLogin* login = SelectServerLogin(call.item)) login->dbms->SetMaxCursors(value);
    return true;
}

// Id 1307 sets the embedded-SQL database of the item's login. Id 1305 sets the driver-wide
// override, with no login needed.
bool SetConnectionText(const KvxAttributeCall& call, const char* text) {
    if (call.id == 1307) {
        SetEsqlDatabase(call.item, text);
        return true;
    }
    if (call.id != 1305) return false;
    if (!text) {
        HostReportError(kHostErrorMissingText, nullptr);
        return true;
    }
    // Trailing blanks go; a name of blanks only keeps one.
    std::string name = text;
    const size_t end = name.find_last_not_of(' ');
    // Worked cases: "abc  " gives end 2 and keeps "abc"; "   " gives npos and keeps " "; "" stays
    // empty.
    name.erase(end == std::string::npos ? (name.empty() ? 0 : 1) : end + 1);
    // A name that does not fit is refused with 4097, and the override keeps its old value.
    if (FitsWidth(name, kLoginTextSize - 1)) SetLoginText(DatabaseNameOverride, name.c_str());
    return true;
}
