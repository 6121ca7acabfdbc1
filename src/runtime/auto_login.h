// The automatic login: a silent login with the remembered connection when
// the user asked for it (or pop-ups are suppressed), otherwise the login
// dialog, shown through the platform's dialog presenter (headless on Linux:
// it answers Cancel; tests install a scripted one). The dialog's About
// button shows the About box.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dialog.h"

// The login road of the driver layer above, handed to AutoLogin by its
// caller.
class ILoginConnector {
public:
    virtual ~ILoginConnector() = default;
    // Logs in to server; errors go to the runtime.
    virtual void Login(const char* server, const char* user, const char* password, const char* database,
                       int32_t* port, const char* unixSocket) = 0;
    // Logs out of server.
    virtual void Logout(const char* server) = 0;
    // Whether server has a login now.
    virtual bool HasLogin(const char* server) = 0;
    // The databases the first login's server has, as its login read them.
    virtual std::vector<std::string> DatabaseNames() = 0;
    // Makes database the one file opens select (none when it is the login
    // database).
    virtual void SelectDialogDatabase(const char* database) = 0;
};

// The dialog's state: one process-wide record, zeroed at the start of each
// AutoLogin.
struct LoginDialogState {
    char server[256];
    char user[256];
    char password[256];
    char database[256];
    int32_t trustedAllowed;  // always 0: the Trusted Connection box is disabled
    int32_t trusted;
    int32_t serverFixed;     // the caller asked for this server: the box is disabled
    int32_t savePassword;    // 0, 1 or 2 as the saved connections keep it
    int32_t loggedIn;        // a login was made from the current values
    int32_t port;
};

// Dialog ids and control ids.
constexpr int32_t kLoginDialogId = 101;
constexpr int32_t kAboutDialogId = 116;
constexpr int32_t kAboutBitmapId = 128;
constexpr int32_t kIdServer = 1000;
constexpr int32_t kIdUser = 1001;
constexpr int32_t kIdPassword = 1002;
constexpr int32_t kIdSavePassword = 1003;
constexpr int32_t kIdLogonAutomatically = 1004;
constexpr int32_t kIdTrusted = 1005;
constexpr int32_t kIdDatabase = 1015;
constexpr int32_t kIdAbout = 1018;
constexpr int32_t kIdAboutText = 1020;
constexpr int32_t kIdPortUpDown = 1026;
constexpr int32_t kIdPort = 1027;

const DialogTemplate& LoginDialogTemplate();
const DialogTemplate& AboutDialogTemplate();

// The process-wide dialog state.
LoginDialogState& LoginDialogStateRecord();

// Fills the dialog state from the remembered connection.
void LoadLoginDefaults();
// Logs in with the dialog's server, user, password, database and port: 0
// when the runtime then holds no error; -1 after showing (unless pop-ups are
// suppressed) and reporting the error, or silently when there is no text.
int32_t LoginFromDialog(DialogWindow& dialog);
// True when a login was made from the dialog and its server, user or
// password (ignoring letter case) or port has changed since.
bool ReadLoginDialog(const DialogWindow& dialog);
void LoginDialogInit(DialogWindow& dialog);
void LoginDialogProc(DialogWindow& dialog, const DialogEvent& event);
void AboutDialogProc(DialogWindow& dialog, const DialogEvent& event);

// Logs in to server (256 bytes, in and out; empty for the remembered
// server); user and password (256 bytes each) receive what was used.
// attempted is 0 on the first call; 1 skips the silent login. 0 when a
// login was attempted (the runtime's error state tells whether it worked),
// 0xFFFF when the user cancelled or, with pop-ups suppressed, the silent
// login was not possible or failed.
// The logins go through connector.
uint16_t AutoLogin(ILoginConnector& connector, char* server, char* user, char* password, int32_t* attempted);
