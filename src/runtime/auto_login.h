// The automatic login: a silent login with the remembered connection when
// the user asked for it (or pop-ups are suppressed), otherwise the login
// dialog. Without a display the dialog is a stand-in that answers Cancel;
// tests install a scripted one.
#pragma once
#include <cstdint>
#include <memory>

// The login road of the driver layer above, handed to AutoLogin by its
// caller: the login itself, and the database that file opens select.
class ILoginConnector {
public:
    virtual ~ILoginConnector() = default;
    // Logs in to server; errors go to the runtime.
    virtual void Login(const char* server, const char* user, const char* password, const char* database,
                       int32_t* port, const char* unixSocket) = 0;
    // Makes database the one file opens select (none when it is the login
    // database).
    virtual void SelectDialogDatabase(const char* database) = 0;
};

// The dialog's state, zeroed at the start of each AutoLogin.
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
    ILoginConnector* connector;  // who makes the login: AutoLogin's caller
};

class ILoginDialog {
public:
    virtual ~ILoginDialog() = default;
    // Shows the dialog modally over the state; 1 after Connect (a login was
    // made from the state, see LoginFromDialogState), anything else for
    // Cancel or a dialog that could not be shown.
    virtual int32_t Run(LoginDialogState& state) = 0;
};

ILoginDialog& LoginDialog();
// Replaces the dialog (nullptr restores the headless stand-in).
void SetLoginDialog(std::unique_ptr<ILoginDialog> dialog);

// The dialog's login from its current values, through state.connector: 0
// when the runtime then holds no error; -1 after showing (unless pop-ups are
// suppressed) and reporting the error, or without a connector.
int32_t LoginFromDialogState(LoginDialogState& state);

// Fills the state from the remembered connection.
void LoadLoginDefaults(LoginDialogState& state);

// Logs in to server (256 bytes, in and out; empty for the remembered
// server); user and password (256 bytes each) receive what was used.
// attempted is 0 on the first call; 1 skips the silent login. 0 when a
// login was attempted (the runtime's error state tells whether it worked),
// 0xFFFF when the user cancelled or, with pop-ups suppressed, the silent
// login was not possible or failed.
// The logins go through connector.
uint16_t AutoLogin(ILoginConnector& connector, char* server, char* user, char* password, int32_t* attempted);
