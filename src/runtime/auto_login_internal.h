// What the automatic login shares with its dialog's procedures.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>

#include "runtime/auto_login.h"

namespace login_dialog_detail {

// The login road of the AutoLogin that runs now (none outside one).
extern ILoginConnector* g_Connector;
// The server of a login the dialog made that had none before, so that
// Cancel can take it back.
extern std::string g_DialogMadeLogin;

// No message box or dialog is shown with pop-ups suppressed or in service
// mode.
bool MayShowWindows();

template <size_t N>
void CopyCut(char (&target)[N], const std::string& text) {
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

}  // namespace login_dialog_detail
