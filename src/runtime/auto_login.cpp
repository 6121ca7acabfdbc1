#include "runtime/auto_login.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/message_box.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/event_log.h"
#include "runtime/host_calls.h"
#include "runtime/saved_connections.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Without a display nobody can fill the dialog in: it answers as Cancel does.
class HeadlessLoginDialog final : public ILoginDialog {
public:
    int32_t Run(LoginDialogState& state) override {
        TraceLine(0, "Login dialog not shown (no display) for server: ", state.server);
        return 0;
    }
};

HeadlessLoginDialog g_HeadlessDialog;
std::unique_ptr<ILoginDialog> g_InstalledDialog;
LoginDialogState g_State;

bool PopupsSuppressed() { return g_DriverSettings.m_SuppressPopups; }
// No message box or dialog is shown in service mode either.
bool MayShowWindows() { return !g_DriverSettings.m_SuppressPopups && !g_ConfigSettings.ServiceMode; }

template <size_t N>
void CopyCut(char (&target)[N], const std::string& text) {
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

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
    text[sizeof(text) - 1] = '\0';
    return text;
}

}  // namespace

ILoginDialog& LoginDialog() {
    return g_InstalledDialog ? *g_InstalledDialog : static_cast<ILoginDialog&>(g_HeadlessDialog);
}

void SetLoginDialog(std::unique_ptr<ILoginDialog> dialog) {
    g_InstalledDialog = std::move(dialog);
}

void LoadLoginDefaults(LoginDialogState& state) {
    const CConnectionInfo& info = g_ConnectionInfo;
    state.port = g_DriverSettings.m_Port != 0 ? g_DriverSettings.m_Port : info.port;
    state.trusted = info.trusted ? 1 : 0;
    state.savePassword = info.savePassword;
    CopyCut(state.server, info.server);
    CopyCut(state.user, info.userName);
    CopyCut(state.database, info.databaseName);
    std::string password = DecryptPassword();
    CopyCut(state.password, password);
    explicit_bzero(password.data(), password.size());
    if (!state.database[0]) CopyCut(state.database, g_DriverSettings.m_DefaultDatabase);
}

int32_t LoginFromDialogState(LoginDialogState& state) {
    if (!state.connector) return -1;
    g_DriverSettings.m_Port = state.port;
    ClearDriverAndHostError();
    const char* socket = g_DriverSettings.m_UnixSocket ? g_DriverSettings.m_UnixSocket->c_str() : nullptr;
    state.connector->Login(state.server, state.user, state.password, state.database, &g_DriverSettings.m_Port,
                           socket);
    if (HostGetLastError() == 0) return 0;
    int16_t number = 0;
    std::string text = HostErrorText(&number);
    if (text.empty())
        if (DriverState* driver = GetDriverState()) text = driver->lastErrorText;
    if (text.empty()) return -1;
    if (MayShowWindows()) MessageBoxes().ShowError("Error", text);
    ReportToEventLog(text.c_str(), false);
    return -1;
}

uint16_t AutoLogin(ILoginConnector& connector, char* server, char* user, char* password, int32_t* attempted) {
    LoginDialogState& state = g_State;
    explicit_bzero(&state, sizeof state);
    // The password is needed only for the login itself.
    struct WipePassword {
        LoginDialogState& state;
        ~WipePassword() { explicit_bzero(state.password, sizeof state.password); }
    } wipe{state};
    std::string requested = server ? server : "";
    LoadLoginDefaults(state);
    state.loggedIn = 0;
    state.connector = &connector;

    const CConnectionInfo& info = g_ConnectionInfo;
    if (info.savePassword == 2 || info.iniComplete || PopupsSuppressed()) {
        bool tried = false;
        bool sameServer = state.server[0] && (state.user[0] || state.trusted) &&
                          strcasecmp(requested.c_str(), state.server) == 0;
        if ((!attempted || *attempted == 0) && (requested.empty() || sameServer)) {
            tried = true;
            const char* loginUser = state.trusted ? "" : state.user;
            const char* loginPassword = state.trusted ? "" : state.password;
            std::string loginServer = requested.empty() ? state.server : requested;
            g_DriverSettings.m_Port = state.port;
            const char* socket =
                g_DriverSettings.m_UnixSocket ? g_DriverSettings.m_UnixSocket->c_str() : nullptr;
            connector.Login(loginServer.c_str(), loginUser, loginPassword, state.database, &g_DriverSettings.m_Port,
                            socket);
            if (HostGetLastError() == 0) {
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
                std::snprintf(fallback, sizeof fallback, "Login error %d", number);
                text = fallback;
            }
            if (MayShowWindows()) MessageBoxes().ShowError("Error", text);
            ReportToEventLog(text.c_str(), false);
        }
        if (PopupsSuppressed()) return kDriverFailed;
    }

    if (!requested.empty()) {
        state.serverFixed = 1;
        CopyCut(state.server, requested);
    } else {
        state.serverFixed = 0;
    }
    state.trustedAllowed = 0;
    if (!MayShowWindows() || LoginDialog().Run(state) != 1) return kDriverFailed;

    CConnectionInfo& saved = g_ConnectionInfo;
    saved.server = state.server;
    saved.databaseName = state.database;
    saved.userName = state.user;
    saved.trusted = state.trusted == 1;
    saved.savePassword = state.savePassword;
    EncryptPassword(state.password);
    saved.port = state.port;
    SaveConnectionList();
    if (attempted) *attempted = 1;
    CopyOut(server, state.server);
    CopyOut(user, state.trusted ? "" : state.user);
    CopyOut(password, state.trusted ? "" : state.password);
    connector.SelectDialogDatabase(state.database);
    return 0;
}
