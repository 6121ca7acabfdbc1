// The login core, the logout of one login and the login list.
#include "dbdk/server_login.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/transactions.h"
#include "esql/esql_interface.h"
#include "esql/esql_logins.h"
#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/connection_lists.h"
#include "pg/pg_sql_api.h"
#include "platform/message_box.h"
#include "runtime/auto_login.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/event_log.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

char CurrentServerName[kLoginTextSize] = {};
char LoginDatabase[kLoginTextSize] = {};
char DatabaseNameOverride[kLoginTextSize] = {};
char ConnectionDatabase[kLoginTextSize] = {};

namespace {

bool IsEmpty(const char* text) { return !text || !*text; }

bool SameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// A malloc'd copy, or none after raising error 10.
char* CopyText(const char* text) {
    size_t length = std::strlen(text ? text : "");
    void* block = nullptr;
    if (!CheckedMalloc(&block, length + 1)) return nullptr;
    std::memcpy(block, text ? text : "", length + 1);
    return static_cast<char*>(block);
}

void FreeSecret(char*& text) {
    if (!text) return;
    explicit_bzero(text, std::strlen(text));
    std::free(text);
    text = nullptr;
}

void FreeLoginTexts(CServerLogin* login) {
    std::free(login->serverName);
    std::free(login->userName);
    std::free(login->loginUser);
    login->serverName = login->userName = login->loginUser = nullptr;
    FreeSecret(login->password);
}

bool IsListed(const CServerLogin* login) {
    for (CServerLogin* entry = FirstServerLogin(); entry; entry = entry->next)
        if (entry == login) return true;
    return false;
}

void LinkAtHead(CServerLogin* login) {
    DriverState* state = GetDriverState();
    if (!state) return;
    login->previous = nullptr;
    login->next = state->servers;
    if (state->servers) state->servers->previous = login;
    state->servers = login;
}

void TraceLoginLine(const char* server, const char* user) {
    std::string text = std::string(server) + ",UserName=" + (user ? user : "") + ")";
    TraceLine(0, "Login (ServerName=", text.c_str());
}

bool PopupsSuppressed() { return g_DriverSettings.m_SuppressPopups || g_ConfigSettings.ServiceMode; }

// The runtime's pending error text ("" when it has none or cannot tell).
std::string HostErrorText() {
    char text[KVX_HOST_ERROR_TEXT_SIZE] = {};
    int16_t number = 0;
    HostGetErrorText(&number, text);
    text[sizeof(text) - 1] = '\0';
    return text;
}

// A login that cannot be used again: its connection object goes, and the
// record leaves the list before it is freed.
// Embedded SQL runs on the database object of the last login that
// succeeded; a logout ends only its own object's attachment.
void AttachToEmbeddedSql(CDBMS* dbms) { g_ESqlInterface->AttachDatabase(dbms); }
void DetachFromEmbeddedSql(CDBMS* dbms) {
    if (g_ESqlInterface->AttachedDatabase() == dbms) g_ESqlInterface->DetachDatabase();
}
bool LogoutDatabase(CDBMS* dbms, bool closeAll) {
    DetachFromEmbeddedSql(dbms);
    return dbms->Logout(closeAll);
}

void DiscardLogin(CServerLogin* login) {
    // Freed without a logout: embedded SQL must not keep the freed object.
    DetachFromEmbeddedSql(login->dbms);
    delete login->dbms;
    login->dbms = nullptr;
    FreeServerLogin(login);
}

// Stores the login's texts; false (error 10 raised, old texts kept) when
// memory runs out.
bool StoreLoginTexts(CServerLogin* login, const char* server, const char* user, const char* password) {
    char* copies[4] = {CopyText(server), CopyText(user), CopyText(user), CopyText(password)};
    if (!copies[0] || !copies[1] || !copies[2] || !copies[3]) {
        for (int i = 0; i < 3; ++i) std::free(copies[i]);
        FreeSecret(copies[3]);
        return false;
    }
    FreeLoginTexts(login);
    login->serverName = copies[0];
    login->userName = copies[1];
    login->loginUser = copies[2];
    login->password = copies[3];
    return true;
}

// The login road the automatic login and its dialog take.
class ServerLoginConnector final : public ILoginConnector {
public:
    void Login(const char* server, const char* user, const char* password, const char* database, int32_t* port,
               const char* unixSocket) override {
        DBDKLogin(server, user, password, database, port, unixSocket);
    }
    void Logout(const char* server) override { DBDK_Logout(server); }
    bool HasLogin(const char* server) override {
        std::string name = server ? server : "";
        size_t split = name.find("//");
        if (split != std::string::npos) name.resize(split);
        return !name.empty() && FindServerLogin(name.c_str()) != nullptr;
    }
    std::vector<std::string> DatabaseNames() override {
        std::vector<std::string> names;
        CServerLogin* login = FirstServerLogin();
        // A fresh list from the server, the caller's to free.
        std::unique_ptr<CDatabaseList> list(login && login->dbms ? login->dbms->GetDatabaseList() : nullptr);
        if (list)
            for (const CDatabaseRecord& record : list->databases) names.emplace_back(record.name);
        return names;
    }
    void SelectDialogDatabase(const char* database) override {
        SetLoginText(ConnectionDatabase, std::strcmp(database, LoginDatabase) == 0 ? "" : database);
    }
};

// The login list as the flat embedded-SQL functions see it.
class EmbeddedSqlLogins final : public IESqlLogins {
public:
    ESqlLogin Newest() override {
        CServerLogin* login = FirstServerLogin();
        if (!login || !login->dbms) return {};
        return {login->serverName, login->dbms, login->loginSerial};
    }
    bool IsLoggedIn(const ESqlLogin& wanted) override {
        for (CServerLogin* login = FirstServerLogin(); login; login = login->next)
            if (login->dbms == wanted.dbms && login->loginSerial == wanted.serial) return true;
        return false;
    }
};

EmbeddedSqlLogins g_EmbeddedSqlLogins;
[[maybe_unused]] const bool g_EmbeddedSqlLoginsHandedIn = (SetESqlLogins(&g_EmbeddedSqlLogins), true);

uint64_t NextLoginSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

}  // namespace

void SetLoginText(char (&target)[kLoginTextSize], const char* text) {
    size_t length = text ? strnlen(text, kLoginTextSize - 1) : 0;
    std::memmove(target, text ? text : "", length);
    target[length] = '\0';
}

CServerLogin* FindServerLogin(const char* name) {
    if (!name) return nullptr;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next)
        if (login->serverName && strcasecmp(login->serverName, name) == 0) return login;
    return nullptr;
}

void LinkLoginFile(CServerLogin* login, CDriverFile* file) {
    if (!login || !file) return;
    file->login = login;
    file->dbms = login->dbms;
    file->previousFile = nullptr;
    file->nextFile = login->firstFile;
    if (login->firstFile) login->firstFile->previousFile = file;
    login->firstFile = file;
}

void UnlinkLoginFile(CDriverFile* file) {
    if (!file) return;
    CServerLogin* login = file->login;
    if (file->previousFile)
        file->previousFile->nextFile = file->nextFile;
    else if (login && login->firstFile == file)
        login->firstFile = file->nextFile;
    if (file->nextFile) file->nextFile->previousFile = file->previousFile;
    file->nextFile = nullptr;
    file->previousFile = nullptr;
}

void FreeServerLogin(CServerLogin* login) {
    if (!login) return;
    FreeLoginTexts(login);
    // A record that never made it into the list (a failed first login) is
    // not unlinked: its links are its own.
    if (IsListed(login)) {
        if (login->previous)
            login->previous->next = login->next;
        else if (DriverState* state = GetDriverState())
            state->servers = login->next;
        if (login->next) login->next->previous = login->previous;
    }
    if (DriverState* state = GetDriverState())
        if (state->commandServer == login) state->commandServer = nullptr;
    std::free(login);
}

void DBDKLogin(const char* server, const char* user, const char* password, const char* database,
               int32_t* port, const char* /*unixSocket*/) {
    if (!EntryInitialize()) return;
    WriteBeginLine("DBDKLogin");
    if (!user) user = "";
    if (!password) password = "";

    std::string serverName = server ? server : "";
    std::string databaseName;
    size_t split = serverName.find("//");
    if (split != std::string::npos) {
        databaseName = serverName.substr(split + 2);
        serverName.resize(split);
    } else if (!IsEmpty(database)) {
        databaseName = database;
    }

    CServerLogin* login = FindServerLogin(serverName.c_str());
    if (login && login->dbms && login->dbms->IsConnected()) {
        // PostgreSQL roles are case-sensitive, and a login made with another
        // password is not this caller's to reuse.
        if (SameText(login->userName, user) && SameText(login->password, password)) return;
        bool shared = login->shared != 0;
        // An error left by an earlier call must not stop this login.
        if (DriverState* state = GetDriverState()) {
            state->lastErrorCode = 0;
            state->lastErrorText[0] = '\0';
        }
        DBDK_Logout(serverName.c_str());
        DriverState* state = GetDriverState();
        if (state && state->lastErrorCode != 0) return;
        login = shared ? FindServerLogin(serverName.c_str()) : nullptr;
    }

    bool reused = login != nullptr;
    if (!login) {
        void* block = nullptr;
        if (!CheckedMalloc(&block, sizeof(CServerLogin))) return;
        std::memset(block, 0, sizeof(CServerLogin));
        login = static_cast<CServerLogin*>(block);
    }
    if (!login->dbms) {
        CPgSqlApi* api = new (std::nothrow) CPgSqlApi();
        if (!api) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            if (!reused) FreeServerLogin(login);
            return;
        }
        if (!reused) {
            login->shared = 0;
            login->currentEsqlCursor = -1;
        }
        login->dbms = api;
        for (CDriverFile* file = login->firstFile; file; file = file->nextFile) file->dbms = api;
    }
    login->dbms->SetTrace(&g_Tracer);

    uint32_t portNumber = port && *port > 0 ? static_cast<uint32_t>(*port) : 5432;
    const char* loginDatabase =
        databaseName.empty() ? g_DriverSettings.m_DefaultDatabase.c_str() : databaseName.c_str();
    bool connected = login->dbms->Login(serverName.c_str(), user, password, loginDatabase, &portNumber);
    if (connected)
        AttachToEmbeddedSql(login->dbms);
    else
        DetachFromEmbeddedSql(login->dbms);  // a failed login leaves its object unattached
    if (connected && !StoreLoginTexts(login, serverName.c_str(), user, password)) {
        LogoutDatabase(login->dbms, true);
        connected = false;
    } else if (!connected) {
        TraceLoginLine(serverName.c_str(), user);
        std::string text = login->dbms->m_ErrorText;
        RedactSecret(text, password);  // the runtime shows the text
        HostReportError(kHostErrorServer, text.c_str());
        TraceLine(0, "Logon was NOT successful", "");
    }
    if (!connected) {
        // Files still open on a login that was found again keep their
        // record (and its connection object) to close against; otherwise the
        // record goes, out of the list first.
        if (!reused || !login->firstFile) DiscardLogin(login);
        WriteEndLine("DBDKLogin");
        return;
    }

    std::memset(login->databaseName, 0, sizeof(login->databaseName));
    if (!databaseName.empty())
        std::strncpy(login->databaseName, databaseName.c_str(), sizeof(login->databaseName) - 1);
    login->dbms->SetUseRowCountInTransactions(UseRowCountFlag == 1, nullptr);
    if (const char* version = login->dbms->GetServerVersionString()) TraceLine(0, version, "");
    TraceLoginLine(serverName.c_str(), user);
    login->tableDefinitionCheck = 1;
    login->loginSerial = NextLoginSerial();
    login->passwordFromProgram = 0;
    // A new connection is in no transaction of the driver's.
    if (login->dbms->GetTransactionDepth() > 0) login->dbms->RollbackTransaction();
    login->transactionDepth = 0;
    login->recordDeleted = 0;
    SetLoginText(LoginDatabase, login->dbms->GetCurrentDatabaseName());
    if (!IsListed(login)) LinkAtHead(login);
    SetLoginText(CurrentServerName, serverName.c_str());
    if (g_ConfigSettings.SqlMaxCursors != -1) login->dbms->SetMaxCursors(g_ConfigSettings.SqlMaxCursors);
    WriteEndLine("DBDKLogin");
}

uint16_t EnsureServerLoggedIn(const char* server) {
    if (!IsEmpty(server) && FindServerLogin(server)) return 0;
    char serverBuffer[256] = {};
    char user[256] = {};
    char password[256] = {};
    if (server) std::strncpy(serverBuffer, server, sizeof(serverBuffer) - 1);
    int32_t retry = 0;
    ServerLoginConnector connector;
    for (;;) {
        uint16_t result = AutoLogin(connector, serverBuffer, user, password, &retry);
        std::string text = result == kDriverFailed || HostGetLastError() == 0 ? std::string() : HostErrorText();
        RedactSecret(text, password);
        explicit_bzero(password, sizeof(password));
        if (result == kDriverFailed) return kDriverFailed;
        if (HostGetLastError() == 0) return 0;
        retry = 1;
        if (!PopupsSuppressed()) MessageBoxes().ShowError("Error", text);
        ReportToEventLog(text.c_str(), false);
    }
}

void LogoutServer(CServerLogin* login) {
    if (!login) return;
    if (!login->shared) {
        // Its connection ends, and with it the program's open transaction.
        NoteTransactionEndedByLogout(login, false);
        // Only checks that each handle still leads to its record: completing a
        // lazy open here would read the catalogue just to close the file.
        for (CDriverFile* file = login->firstFile; file; file = file->nextFile)
            if (GetDriverTable(file->fileHandle, false) != file) ReportDriverError(kHostErrorStaleHandle, nullptr);
        while (CDriverFile* file = login->firstFile) {
            int32_t handle = file->fileHandle;
            DBDK_FileClose(handle, 0);
            if (login->firstFile == file) {
                // The close left the record first in the chain (it failed, or
                // the handle had no record): it leaves the chain and is
                // released here all the same, so that the logout ends.
                UnlinkLoginFile(file);
                if (HostOffers(&LoaderGlobals::ReleaseFileData) && HostGetFileData(handle) == file)
                    HostReleaseFileData(handle);
                FreeDriverFile(file);
            }
        }
    } else if (login->dbms) {
        login->dbms->ClearCursors();
    }
    // The connection ends even when a close above left an error pending.
    if (login->dbms) LogoutDatabase(login->dbms, !login->shared);
    if (!login->shared) {
        delete login->dbms;
        login->dbms = nullptr;
    }
    if (DriverState* state = GetDriverState())
        if (state->commandServer == login) state->commandServer = nullptr;
}
