// Message boxes and dialogs. Linux has no window to show them in: the default
// is headless (it answers as a cancelled box would and says so in the trace);
// tests install a scripted one.
#pragma once
#include <memory>
#include <string>

enum class MessageBoxAnswer { Ok, Cancel, Yes, No };

class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    virtual void ShowError(const std::string& caption, const std::string& text) = 0;
    virtual MessageBoxAnswer AskYesNo(const std::string& caption, const std::string& text) = 0;
    // A warning with OK and Cancel. Headless it answers OK, as nobody is
    // there to decline, and leaves the text in the trace.
    virtual MessageBoxAnswer AskOkCancel(const std::string& caption, const std::string& text);
};

IMessageBoxes& MessageBoxes();
// Where the headless boxes leave the text nobody saw (the driver's trace);
// the runtime installs it at load.
using UnshownMessageNote = void (*)(const char* text);
void SetUnshownMessageNote(UnshownMessageNote note);
// Replaces the message boxes (nullptr restores the headless default).
void SetMessageBoxes(std::unique_ptr<IMessageBoxes> boxes);
