// The login dialog and the About box: their templates and procedures.
#include <cstdio>
#include <string>

#include "runtime/auto_login.h"
#include "runtime/auto_login_internal.h"
#include "runtime/saved_connections.h"

using namespace login_dialog_detail;

namespace {

// Guards the database box against a second fill while it is being filled
// (the login it needs may let the list drop down again).
bool g_FillingDatabases = false;

// Logs in again when the values changed since the dialog's login: false
// when there is no usable login afterwards.
bool EnsureDialogLogin(DialogWindow& dialog) {
    // Without a login of the dialog's own there is nothing to compare against, so LoginFromDialog
    // runs at once, and its zero answer counts as success.
    LoginDialogState& state = LoginDialogStateRecord();
    if (state.loggedIn == 0) return LoginFromDialog(dialog) == 0;
    // A false answer from ReadLoginDialog leaves the earlier login standing as usable.
    if (!ReadLoginDialog(dialog)) return true;
    // Otherwise the old session on the recorded server is logged out first. g_DialogMadeLogin is
    // cleared only when it names that server. Then loggedIn is reset and a new login is tried.
    if (g_Connector) g_Connector->Logout(state.server);
    if (g_DialogMadeLogin == state.server) g_DialogMadeLogin.clear();
    state.loggedIn = 0;
    return LoginFromDialog(dialog) == 0;
}

void ConnectClicked(DialogWindow& dialog) {
    LoginDialogState& state = LoginDialogStateRecord();
    if (!EnsureDialogLogin(dialog)) return;  // the dialog stays with the entries
    state.loggedIn = 1;
    state.trusted = dialog.IsChecked(kIdTrusted) ? 1 : 0;
    // savePassword holds 2 for automatic logon, 1 for a saved password and 0 for neither. The
    // automatic logon box wins over the save box, which matches how LoginDialogInit reads the
    // value back.
    state.savePassword = dialog.IsChecked(kIdLogonAutomatically) ? 2 : dialog.IsChecked(kIdSavePassword) ? 1 : 0;
    dialog.End(1);
}

void FillDatabaseBox(DialogWindow& dialog) {
    // Returns at once while a fill is in progress; the guard object below resets the flag on every
    // return path, the early ones included.
    if (g_FillingDatabases) return;
    struct Filling {
        Filling() { g_FillingDatabases = true; }
        ~Filling() { g_FillingDatabases = false; }
    } filling;
    LoginDialogState& state = LoginDialogStateRecord();
    if (!EnsureDialogLogin(dialog)) return;
    // Text and list are cleared only after a usable login, so a failed login leaves the previous
    // entries in place.
    dialog.SetText(kIdDatabase, "");
    dialog.ClearList(kIdDatabase);
    // loggedIn is set before the connector check, so the login counts as made even when no names
    // can be listed.
    state.loggedIn = 1;
    if (!g_Connector) return;
    for (const std::string& name : g_Connector->DatabaseNames()) dialog.AddItem(kIdDatabase, name);
}

void DatabaseChosen(DialogWindow& dialog) {
    int32_t index = dialog.Selection(kIdDatabase);
    std::vector<std::string> items = dialog.Items(kIdDatabase);
    // An index of -1 (nothing selected) or one past the list falls back to the typed text; for
    // example, index 3 with two items uses the edit text.
    std::string chosen = index >= 0 && static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)]
                                                                                 : dialog.Text(kIdDatabase);
    if (g_Connector) g_Connector->SelectDialogDatabase(chosen.c_str());
    // The chosen name goes both to the connector and into the state record that LoginDialogInit
    // shows the next time it runs.
    CopyCut(LoginDialogStateRecord().database, chosen);
}

void ServerListDropDown(DialogWindow& dialog) {
    // Rebuilt on every drop-down from g_ConnectionInfo in stored order, so item i is saved
    // connection i, which is what ServerChosen relies on.
    dialog.SetText(kIdServer, "");
    dialog.ClearList(kIdServer);
    for (size_t position = 0; position < g_ConnectionInfo.savedConnections.size(); ++position)
        dialog.AddItem(kIdServer, GetSavedConnectionName(static_cast<int32_t>(position)));
}

void ServerChosen(DialogWindow& dialog) {
    int32_t index = dialog.Selection(kIdServer);
    // With no selection, saved connection 0 is activated. The defaults are then reloaded and the
    // whole dialog is refilled from the state, in that order, so the fields show the newly active
    // connection's values.
    ActivateSavedConnection(index < 0 ? 0 : index);
    LoadLoginDefaults();
    LoginDialogInit(dialog);
}

ControlTemplate Label(const char* text, int16_t x, int16_t y, int16_t width, int16_t height, bool right = true) {
    // Labels have no control id (-1) and are right-aligned unless right is false, as it is for the
    // Database label.
    return {-1, ControlKind::Label, text, x, y, width, height, right ? kControlRightAligned : 0u};
}

}  // namespace

const DialogTemplate& LoginDialogTemplate() {
    // Built once on first call and returned by reference, so every login dialog shares this one
    // template.
    static const DialogTemplate kTemplate{
        kLoginDialogId,
        "Orvane Database Drivers Automatic Login for PostgreSQL",
        222,
        114,
        "MS Sans Serif",
        8,
        {
            {kDialogOk, ControlKind::DefaultButton, "&Connect", 163, 12, 50, 14},
            {kDialogCancel, ControlKind::Button, "&Cancel", 163, 28, 50, 14},
            Label("Server:", 3, 14, 40, 8),
            {kIdServer, ControlKind::ComboBox, "", 47, 12, 105, 60, kControlEditable},
            Label("User Name:", 3, 30, 40, 8),
            {kIdUser, ControlKind::Edit, "", 47, 27, 105, 13},
            Label("Password:", 3, 46, 40, 8),
            {kIdPassword, ControlKind::Edit, "", 47, 42, 105, 13, kControlPassword},
            {kIdSavePassword, ControlKind::CheckBox, "Save Password", 47, 87, 65, 10},
            {kIdLogonAutomatically, ControlKind::CheckBox, "Next time logon automatically", 47, 100, 106, 10},
            {kIdTrusted, ControlKind::CheckBox, "Trusted Connection", 115, 87, 78, 10},
            Label("Database:", 9, 60, 34, 10, false),
            {kIdDatabase, ControlKind::ComboBox, "", 47, 57, 105, 49, kControlEditable | kControlSorted},
            {kIdAbout, ControlKind::Button, "About", 163, 44, 50, 14},
            Label("Port:", 10, 73, 33, 11),
            {kIdPort, ControlKind::Edit, "", 47, 72, 44, 12},
            {kIdPortUpDown, ControlKind::UpDown, "", 88, 72, 11, 12,
             kControlArrowKeys | kControlNoThousands | kControlRightAligned, kIdPort},
        }};
    return kTemplate;
}

const DialogTemplate& AboutDialogTemplate() {
    static const DialogTemplate kTemplate{
        kAboutDialogId,
        "About Korvex",
        277,
        110,
        "MS Sans Serif",
        8,
        {
            {kDialogOk, ControlKind::DefaultButton, "OK", 246, 72, 27, 14},
            {kAboutBitmapId, ControlKind::Picture, "", 2, 0, 20, 20},
            {kIdAboutText, ControlKind::Edit, "", 54, 23, 94, 25,
             kControlReadOnly | kControlMultiline | kControlNoBorder},
        }};
    return kTemplate;
}

void LoginDialogInit(DialogWindow& dialog) {
    const LoginDialogState& state = LoginDialogStateRecord();
    dialog.SetText(kIdServer, state.server);
    dialog.SetText(kIdUser, state.user);
    dialog.SetText(kIdPassword, state.password);
    dialog.SetText(kIdDatabase, state.database);
    dialog.SetChecked(kIdSavePassword, state.savePassword != 0);
    dialog.SetChecked(kIdLogonAutomatically, state.savePassword == 2);
    dialog.SetChecked(kIdTrusted, state.trusted != 0);
    // A fixed server is shown but cannot be changed, and focus moves past it to the user name,
    // overriding the focus LoginDialogProc set before calling this.
    if (state.serverFixed) {
        dialog.Enable(kIdServer, false);
        dialog.SetFocus(kIdUser);
    }
    dialog.Enable(kIdTrusted, state.trustedAllowed != 0);
    // Every TCP port, not only those below 10000.
    dialog.SetRange(kIdPortUpDown, 0, 65535);
    dialog.SetPosition(kIdPortUpDown, state.port);
    // Automatic logon is offered only when a password is saved, the same rule the save box's
    // command handler applies.
    dialog.Enable(kIdLogonAutomatically, state.savePassword != 0);
}

void LoginDialogProc(DialogWindow& dialog, const DialogEvent& event) {
    switch (event.kind) {
    case DialogEventKind::Init:
        // Placement and focus come first; LoginDialogInit then fills the fields and may move the
        // focus.
        dialog.CenterOnScreen();
        dialog.BringToForeground();
        dialog.SetFocus(kIdServer);
        LoginDialogInit(dialog);
        return;
    case DialogEventKind::Command:
        switch (event.control) {
        case kIdSavePassword:
            // Unchecking Save Password also unchecks and disables automatic logon, keeping the
            // rule that automatic logon needs a saved password.
            if (!dialog.IsChecked(kIdSavePassword)) dialog.SetChecked(kIdLogonAutomatically, false);
            dialog.Enable(kIdLogonAutomatically, dialog.IsChecked(kIdSavePassword));
            return;
        case kIdTrusted: {
            bool trusted = dialog.IsChecked(kIdTrusted);
            // Checking trusted clears and disables user and password and enables automatic logon.
            // Unchecking re-enables the two fields but leaves the automatic logon box as it is.
            if (trusted) {
                dialog.Enable(kIdLogonAutomatically, true);
                dialog.SetText(kIdUser, "");
                dialog.SetText(kIdPassword, "");
            }
            dialog.Enable(kIdUser, !trusted);
            dialog.Enable(kIdPassword, !trusted);
            return;
        }
        case kDialogOk:
            ConnectClicked(dialog);
            return;
        case kDialogCancel:
            dialog.End(0);
            return;
        case kIdAbout:
            // The About box runs modally with this dialog passed in; its answer is not used.
            DialogPresenter().RunModal(AboutDialogTemplate(), AboutDialogProc, &dialog);
            return;
        default:
            return;
        }
    case DialogEventKind::DropDown:
        // The server list is refilled without a login, while the database list logs in first
        // through FillDatabaseBox.
        if (event.control == kIdServer) ServerListDropDown(dialog);
        if (event.control == kIdDatabase) FillDatabaseBox(dialog);
        return;
    case DialogEventKind::SelectionConfirmed:
        // Confirming a server reloads the whole dialog; confirming a database only records it.
        if (event.control == kIdServer) ServerChosen(dialog);
        if (event.control == kIdDatabase) DatabaseChosen(dialog);
        return;
    }
}

void AboutDialogProc(DialogWindow& dialog, const DialogEvent& event) {
    if (event.kind == DialogEventKind::Init) {
        dialog.CenterOnScreen();
        dialog.BringToForeground();
        // snprintf cuts a longer text to these 128 bytes rather than overrunning them.
        char text[128];
        std::snprintf(text, sizeof text, "%s %s", "KVX_PG " KVX_VERSION_TEXT, "");
        dialog.SetText(kIdAboutText, text);
        return;
    }
    if (event.kind != DialogEventKind::Command) return;
    // Other events are ignored; OK ends with 1 and Cancel with 0.
    if (event.control == kDialogOk) dialog.End(1);
    if (event.control == kDialogCancel) dialog.End(0);
}
