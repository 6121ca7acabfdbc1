// Login, logout and the list of logged-in servers as the runtime asks for them.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/server_login.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Closes the "(ServerName=" that each caller's prefix opens by appending ")" after the name; a
// null server is traced as an empty name.
void TraceLogoutLine(const char* prefix, const char* server) {
    std::string text = std::string(server ? server : "") + ")";
    TraceLine(0, prefix, text.c_str());
}

}  // namespace

extern "C" {

void DBDK_Login(const char* server, const char* user, const char* password) {
    EntryLock entry;
    // When the driver's first-call setup fails, nothing is logged in.
    if (!EntryInitialize()) return;
    if (IsTraceLevel(1)) {
        WriteSeparator();
        TraceLine(1, "Login", "");
    }
    // The database name override is passed only when it is non-empty; otherwise nullptr lets the
    // login pick its own database.
    DBDKLogin(server, user, password, DatabaseNameOverride[0] ? DatabaseNameOverride : nullptr,
              &g_DriverSettings.m_Port);
    std::string serverName = server ? server : "";
    // Cuts the name at its first "//": "host//db" becomes "host". With no "//", find gives npos,
    // and min keeps the whole length.
    serverName.resize(std::min(serverName.size(), serverName.find("//")));
    CServerLogin* login = FindServerLogin(serverName.c_str());
    // Marks the login only when its stored password matches the one just given; a null password is
    // compared as "".
    if (login && login->password && std::strcmp(login->password, password ? password : "") == 0)
        login->passwordFromProgram = 1;
}

void DBDK_Logout(const char* server) {
    // Called by the runtime's error handler while a find or a save reports:
    // that call goes on with the files and the connection a logout frees,
    // so the logout waits for its end.
    if (InsideHostErrorReport()) {
        // The name is copied into the lambda so the deferred call does not depend on the caller's
        // buffer.
        DeferToEndOfEntry([name = std::string(server ? server : "")] { DBDK_Logout(name.c_str()); });
        return;
    }
    EntryLock entry;
    DriverState* state = GetDriverState();
    if (!state) return;
    EntryFrame frame("Logout", true);
    // A null or empty server name logs out of every server.
    if (!server || !*server) {
        // Shared logins keep their record and stay in the list.
        CServerLogin* login = state->servers;
        while (login) {
            // Read before LogoutServer and FreeServerLogin, since a freed login can no longer give
            // its successor.
            CServerLogin* next = login->next;
            TraceLogoutLine("LogoutFrom: (ServerName=", login->serverName);
            LogoutServer(login);
            if (!login->shared) FreeServerLogin(login);
            login = next;
        }
        return;
    }
    CServerLogin* login = FindServerLogin(server);
    if (!login) {
        TraceLogoutLine("CAN NOT LogoutFrom: (ServerName=", server);
        HostReportError(kHostErrorNotLoggedIn, nullptr);
        return;
    }
    TraceLogoutLine("LogoutFrom: (ServerName=", login->serverName);
    LogoutServer(login);
    if (!login->shared) FreeServerLogin(login);
}

// Logins are numbered from 1. The loop counts all of them, copies the name of the nth, and returns
// the total. For example, with 3 logins n=2 copies the second name, while n=4 raises "No login
// number 4: the driver holds 3 logins". n=0 copies nothing, raises nothing and just returns the
// count.
int32_t DBDK_GetServerName(int32_t n, char* buffer, int16_t size) {
    EntryLock entry;
    int32_t count = 0;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next) {
        ++count;
        if (count != n || !buffer) continue;
        const char* name = login->serverName ? login->serverName : "";
        size_t length = std::strlen(name);
        // The name fits only with room for its terminator: an 8-character name needs a size of at
        // least 9.
        if (size > 0 && length < static_cast<size_t>(size))
            std::memcpy(buffer, name, length + 1);
        else
            HostReportError(kHostErrorTextDoesNotFit, nullptr);
    }
    if (n < 0 || n > count)
        HostReportError(kHostErrorBadArgument, ("No login number " + std::to_string(n) + ": the driver holds " +
                                                std::to_string(count) + (count == 1 ? " login" : " logins")).c_str());
    return count;
}

}  // extern "C"

KVX_PGSQL_ALIAS(Login);
KVX_PGSQL_ALIAS(Logout);
KVX_PGSQL_ALIAS(GetServerName);
