// Server logins: one record per logged-in server name, in a list whose head
// DriverState holds (newest first). Each owns its connection object and
// links the records of the files opened on it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/driver_state.h"

class CDBMS;
struct CDriverFile;

struct CServerLogin {
    char* serverName;        // owned; compared without regard to case
    char* userName;          // owned
    char* loginUser;         // owned: a second copy of the user name
    char* password;          // owned; wiped when the record goes
    CDBMS* dbms;             // owned: the login's database interface
    char databaseName[512];  // named at login ("server//database" or the override); empty: default
    int32_t currentEsqlCursor;  // current embedded-SQL cursor of the driver commands, -1 none
    CServerLogin* next;
    CServerLogin* previous;
    CDriverFile* firstFile;  // chain of the open files, through nextFile / previousFile
    int32_t recordDeleted;   // a record was deleted since the transaction began
    int32_t transactionDepth;
    int32_t shared;          // a shared login keeps its record and connection at logout
    int32_t tableDefinitionCheck;
    // Given anew by every successful login: statements of the flat embedded-
    // SQL functions tell by it that their login is the one they prepared on.
    uint64_t loginSerial;
    // The program passed the password itself (DBDK_Login); a login made
    // from a saved connection or the login dialog keeps its password to
    // itself.
    int32_t passwordFromProgram;
};

// Process-wide texts of the login road (256 bytes each, plain variables).
constexpr size_t kLoginTextSize = 256;
// Server name of the last successful login (attribute kvx_server_name).
extern char CurrentServerName[kLoginTextSize];
// Database the last successful login made current.
extern char LoginDatabase[kLoginTextSize];
// Database every login uses when the server argument names none
// (attribute kvx_db_name); empty: the default database.
extern char DatabaseNameOverride[kLoginTextSize];
// Database chosen in the login dialog that file opens select instead;
// empty when the choice was the login database.
extern char ConnectionDatabase[kLoginTextSize];

// Copies text into one of the texts above, cut to fit.
void SetLoginText(char (&target)[kLoginTextSize], const char* text);

// The login core. server may be "server//database"; database (or none) is
// used when it names no database. Errors go to the runtime.
void DBDKLogin(const char* server, const char* user, const char* password, const char* database,
               int32_t* port, const char* unixSocket = nullptr);

// 0 when a login of that name exists or the automatic login made one,
// 0xFFFF when the user gave up.
uint16_t EnsureServerLoggedIn(const char* server);

// Closes the login's files and ends its connection.
void LogoutServer(CServerLogin* login);
// Frees the record's texts, takes it out of the list when it is in it and
// frees it. The connection object must be gone already.
void FreeServerLogin(CServerLogin* login);

// The login whose server name equals name without regard to case, or none.
CServerLogin* FindServerLogin(const char* name);
// The head of the login list, or none without DriverState. Inline: every
// CALL_DRIVER asks for it.
inline CServerLogin* FirstServerLogin() {
    DriverState* state = GetDriverState();
    return state ? state->servers : nullptr;
}

// The login's chain of open files: a new file goes first.
void LinkLoginFile(CServerLogin* login, CDriverFile* file);
void UnlinkLoginFile(CDriverFile* file);
