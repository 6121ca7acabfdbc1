/*
 * Logs the program in to a server, first silently with the remembered connection when the saved
 * settings or suppressed pop-ups call for it, otherwise through a modal login dialog. One
 * process-wide state record carries the boxes' values between AutoLogin, the dialog's calls into
 * LoginFromDialog and ReadLoginDialog, and the final save of the connection. The connector and the
 * name of a login the dialog made are set only while AutoLogin runs, and a scope guard clears them
 * on every return. Password copies are wiped after use and redacted from shown and logged errors.
 */
#include "runtime/auto_login.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/message_box.h"
#include "runtime/auto_login_internal.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/event_log.h"
#include "runtime/host_calls.h"
#include "runtime/saved_connections.h"
#include "runtime/settings.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace login_dialog_detail {

// Null outside AutoLogin, and LoginFromDialog then answers -1 without logging in.
ILoginConnector* g_Connector = nullptr;
// Server of a login the dialog created where none existed, so that a Cancel logs out only that
// login and never one made before.
std::string g_DialogMadeLogin;

bool MayShowWindows() { return !g_DriverSettings.m_SuppressPopups && !g_ConfigSettings.ServiceMode; }

}  // namespace login_dialog_detail

using namespace login_dialog_detail;

namespace {

LoginDialogState g_State;

bool PopupsSuppressed() { return g_DriverSettings.m_SuppressPopups; }

// Copies at most 255 bytes plus the terminator, so target needs 256; a null text copies as empty
// and a null target is skipped.
void CopyOut(char* target, const char* text) {
    if (!target) return;
    size_t length = strnlen(text ? text : "", 255);
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}

// The runtime's pending error as number and text.
std::string HostErrorText(int16_t* number) {
    char text[KVX_HOST_ERROR_TEXT_SIZE] = {};
    *number = 0;
    HostGetErrorText(number, text);
    // Forces termination in case the host filled the whole buffer.
    text[sizeof(text) - 1] = '\0';
    return text;
}

const char* UnixSocket() {
    return g_DriverSettings.m_UnixSocket ? g_DriverSettings.m_UnixSocket->c_str() : nullptr;
}

// A login error for the person (unless nobody may be shown anything) and
// the event log; the password it was made with never goes along.
void ShowLoginError(std::string text, const char* password) {
    RedactSecret(text, password ? password : "");
    if (MayShowWindows()) MessageBoxes().ShowError("Error", text);
    ReportToEventLog(text.c_str(), false);
}

// The dialog's box text, cut as the state's fields are.
void ReadBox(const DialogWindow& dialog, int32_t id, char (&target)[256]) { CopyCut(target, dialog.Text(id)); }

uint32_t PortBox(const DialogWindow& dialog) {
    uint32_t port = 0;
    dialog.Number(kIdPort, &port);  // not a number: 0, as the box reads it
    return port;
}

}  // namespace

LoginDialogState& LoginDialogStateRecord() { return g_State; }

void LoadLoginDefaults() {
    LoginDialogState& state = g_State;
    const CConnectionInfo& info = g_ConnectionInfo;
    // A nonzero port in the settings wins over the remembered one, e.g. settings 5433 and
    // remembered 5432 give 5433.
    state.port = g_DriverSettings.m_Port != 0 ? g_DriverSettings.m_Port : info.port;
    state.trusted = info.trusted ? 1 : 0;
    state.savePassword = info.savePassword;
    CopyCut(state.server, info.server);
    CopyCut(state.user, info.userName);
    CopyCut(state.database, info.databaseName);
    std::string password = DecryptPassword();
    CopyCut(state.password, password);
    // The decrypted temporary is wiped once the state holds its copy.
    explicit_bzero(password.data(), password.size());
    // An empty remembered database falls back to the configured default.
    if (!state.database[0]) CopyCut(state.database, g_DriverSettings.m_DefaultDatabase);
}

int32_t LoginFromDialog(DialogWindow& dialog) {
    LoginDialogState& state = g_State;
    ReadBox(dialog, kIdServer, state.server);
    ReadBox(dialog, kIdUser, state.user);
    ReadBox(dialog, kIdPassword, state.password);
    ReadBox(dialog, kIdDatabase, state.database);
    state.port = static_cast<int32_t>(PortBox(dialog));
    // Login takes the settings' port by pointer, so the dialog's port must be there first.
    g_DriverSettings.m_Port = state.port;
    // Cleared so that HostGetLastError afterwards reflects only this login.
    ClearDriverAndHostError();
    if (!g_Connector) return -1;
    // Read before Login, which would otherwise make the server look as if it already had a login.
    bool existed = g_Connector->HasLogin(state.server);
    g_Connector->Login(state.server, state.user, state.password, state.database, &g_DriverSettings.m_Port,
                       UnixSocket());
    if (HostGetLastError() == 0) {
        // A Cancel later takes back only a login the dialog made.
        if (!existed) g_DialogMadeLogin = state.server;
        return 0;
    }
    int16_t number = 0;
    std::string text = HostErrorText(&number);
    // The driver's last error text stands in for an empty host text; with neither, the failure
    // stays silent.
    if (text.empty())
        if (DriverState* driver = GetDriverState()) text = driver->lastErrorText;
    if (text.empty()) return -1;
    ShowLoginError(text, state.password);
    return -1;
}

bool ReadLoginDialog(const DialogWindow& dialog) {
    const LoginDialogState& state = g_State;
    // Nothing counts as changed until a login was made from the current values.
    if (state.loggedIn != 1) return false;
    char text[256];
    for (auto [id, kept] : {std::pair<int32_t, const char*>{kIdServer, state.server},
                            {kIdUser, state.user},
                            {kIdPassword, state.password}}) {
        ReadBox(dialog, id, text);
        bool changed = strcasecmp(text, kept) != 0;
        // The buffer is wiped after each comparison because one pass holds the password.
        explicit_bzero(text, sizeof text);
        if (changed) return true;
    }
    // Compared unsigned; a box that is not a number reads 0 and so differs from any nonzero port.
    return PortBox(dialog) != static_cast<uint32_t>(state.port);
}

uint16_t AutoLogin(ILoginConnector& connector, char* server, char* user, char* password, int32_t* attempted) {
    LoginDialogState& state = g_State;
    // Zeroed first so no value from an earlier call survives into this one.
    explicit_bzero(&state, sizeof state);
    // The password is needed only for the logins themselves, and the
    // connector only while this call runs.
    struct Scope {
        LoginDialogState& state;
        ~Scope() {
            explicit_bzero(state.password, sizeof state.password);
            g_Connector = nullptr;
            g_DialogMadeLogin.clear();
        }
    } scope{state};
    g_Connector = &connector;
    g_DialogMadeLogin.clear();
    std::string requested = server ? server : "";
    LoadLoginDefaults();
    state.loggedIn = 0;

    const CConnectionInfo& info = g_ConnectionInfo;
    // The silent attempt is considered only when the saved setting is 2, the configuration is
    // complete, or pop-ups are suppressed.
    if (info.savePassword == 2 || info.iniComplete || PopupsSuppressed()) {
        bool tried = false;
        bool sameServer = state.server[0] && (state.user[0] || state.trusted) &&
                          strcasecmp(requested.c_str(), state.server) == 0;
        // Tried only on the first call and only for no requested server or the remembered one,
        // matched ignoring case.
        if ((!attempted || *attempted == 0) && (requested.empty() || sameServer)) {
            tried = true;
            // A trusted login goes with empty user and password, which are also what the caller
            // receives.
            const char* loginUser = state.trusted ? "" : state.user;
            const char* loginPassword = state.trusted ? "" : state.password;
            std::string loginServer = requested.empty() ? state.server : requested;
            g_DriverSettings.m_Port = state.port;
            connector.Login(loginServer.c_str(), loginUser, loginPassword, state.database, &g_DriverSettings.m_Port,
                            UnixSocket());
            if (HostGetLastError() == 0) {
                // A database named "default", in any case, is left unselected on the silent path.
                if (strcasecmp(state.database, "default") != 0) connector.SelectDialogDatabase(state.database);
                CopyOut(server, loginServer.c_str());
                CopyOut(user, loginUser);
                CopyOut(password, loginPassword);
                return 0;
            }
        }
        if (tried) {
            int16_t number = 0;
            std::string text = HostErrorText(&number);
            if (text.empty()) {
                char fallback[64];
                // With no text, e.g. error 12 becomes "Login error 12".
                std::snprintf(fallback, sizeof fallback, "Login error %d", number);
                text = fallback;
            }
            ShowLoginError(text, state.password);
        }
        // With pop-ups suppressed no dialog can follow; otherwise a skipped or failed silent login
        // falls through to the dialog.
        if (PopupsSuppressed()) return kDriverFailed;
    }

    if (!requested.empty()) {
        // A requested server replaces the remembered one and locks its box.
        state.serverFixed = 1;
        CopyCut(state.server, requested);
    } else {
        state.serverFixed = 0;
    }
    state.trustedAllowed = 0;
    // In service mode nobody could answer the dialog.
    if (!MayShowWindows()) return kDriverFailed;

    // Cancel must leave the remembered connection and the port as they were,
    // though choosing a saved server in the dialog activates it, and takes
    // back the login the dialog made for its database list.
    CConnectionInfo remembered = g_ConnectionInfo;
    int32_t rememberedPort = g_DriverSettings.m_Port;
    // Only 1 counts as OK; any other answer, including a headless Cancel, takes the rollback path.
    int32_t result = DialogPresenter().RunModal(LoginDialogTemplate(), LoginDialogProc, nullptr);
    if (result != 1) {
        g_ConnectionInfo = remembered;
        g_DriverSettings.m_Port = rememberedPort;
        // Logs out only while that login still exists.
        if (!g_DialogMadeLogin.empty() && connector.HasLogin(g_DialogMadeLogin.c_str()))
            connector.Logout(g_DialogMadeLogin.c_str());
        return kDriverFailed;
    }

    CConnectionInfo& saved = g_ConnectionInfo;
    saved.server = state.server;
    saved.databaseName = state.database;
    saved.userName = state.user;
    saved.trusted = state.trusted == 1;
    saved.savePassword = state.savePassword;
    // The password goes to the remembered connection encrypted, never in clear.
    EncryptPassword(state.password);
    saved.port = state.port;
    // Without the cipher's key the password could only be kept in clear or
    // lost: the list is left as it is.
    if (SavedPasswordKeyConfigured())
        SaveConnectionList();
    else
        TraceLine(0, "WARNING: ",
                  "No key for saved passwords is configured (KVX_SAVED_PASSWORD_KEY): the connection is not "
                  "saved");
    // Marks the attempt so a later call skips the silent login.
    if (attempted) *attempted = 1;
    CopyOut(server, state.server);
    CopyOut(user, state.trusted ? "" : state.user);
    CopyOut(password, state.trusted ? "" : state.password);
    // Unlike the silent path, the dialog's database is selected even when it is "default".
    connector.SelectDialogDatabase(state.database);
    return 0;
}
