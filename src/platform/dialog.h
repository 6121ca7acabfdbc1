// Modal dialogs over a small control model. A dialog is a template (the
// controls with their ids, kinds, texts and places) and a procedure that
// answers the dialog's events; the presenter shows it and plays the person's
// input: clicks, typing, dropping a list down, choosing an entry, the arrows
// of an up-down control, Enter and Escape. Linux has no window to show a
// dialog in: the default presenter is headless (it opens the dialog, answers
// Escape, as a cancelled dialog would, and notes it in the trace); tests
// install a scripted presenter.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_box.h"

enum class ControlKind { DefaultButton, Button, Label, ComboBox, Edit, CheckBox, UpDown, Picture };

// Style bits of a control template.
enum : uint32_t {
    kControlPassword = 1u << 0,      // edit: shows no text
    kControlReadOnly = 1u << 1,      // edit: the person cannot type in it
    kControlMultiline = 1u << 2,
    kControlSorted = 1u << 3,        // combo box: its list is kept sorted
    kControlRightAligned = 1u << 4,  // label, up-down
    kControlNoBorder = 1u << 5,
    kControlArrowKeys = 1u << 6,     // up-down: the arrow keys move it
    kControlNoThousands = 1u << 7,   // up-down: its buddy's number without separators
    kControlEditable = 1u << 8,      // combo box: the person may type a text of their own
};

// The standard command ids: the default button and Escape.
constexpr int32_t kDialogOk = 1;
constexpr int32_t kDialogCancel = 2;

struct ControlTemplate {
    int32_t id;  // -1 for a label nobody refers to
    ControlKind kind;
    std::string text;
    int16_t x, y, width, height;  // dialog units
    uint32_t style = 0;
    int32_t buddy = 0;  // up-down: the edit whose number it moves
};

struct DialogTemplate {
    int32_t resourceId;
    std::string caption;
    int16_t width, height;  // dialog units
    std::string font;
    int16_t fontPoints;
    std::vector<ControlTemplate> controls;
};

enum class DialogEventKind {
    Init,                // the dialog opens
    Command,             // a button or check box was clicked, or Enter / Escape
    DropDown,            // a combo box's list is about to drop down
    SelectionConfirmed,  // an entry of a combo box's list was chosen
};

struct DialogEvent {
    DialogEventKind kind;
    int32_t control;
};

class DialogWindow;
using DialogProcedure = std::function<void(DialogWindow&, const DialogEvent&)>;

// One open dialog: the state of its controls. The procedure changes it
// through the program-side operations; a presenter plays the person's input
// through the person-side ones, which respect what a person could do (a
// disabled control takes no input) and send the procedure its events.
class DialogWindow {
public:
    DialogWindow(const DialogTemplate& dialogTemplate, DialogProcedure procedure, DialogWindow* owner);

    const DialogTemplate& Template() const { return template_; }
    DialogWindow* Owner() const { return owner_; }
    bool HasControl(int32_t id) const { return Find(id) != nullptr; }

    // Program side.
    std::string Text(int32_t id) const;
    void SetText(int32_t id, const std::string& text);
    // The control's text as an unsigned number: false (and 0) when it does
    // not start with a digit or does not fit.
    bool Number(int32_t id, uint32_t* number) const;
    bool IsChecked(int32_t id) const;
    void SetChecked(int32_t id, bool checked);
    bool IsEnabled(int32_t id) const;
    void Enable(int32_t id, bool enabled);
    void ClearList(int32_t id);
    void AddItem(int32_t id, const std::string& text);
    std::vector<std::string> Items(int32_t id) const;
    int32_t Selection(int32_t id) const;  // -1 none
    // Up-down control: the range and the position (which its buddy shows).
    void SetRange(int32_t id, int32_t lowest, int32_t highest);
    void SetPosition(int32_t id, int32_t position);
    int32_t Focus() const { return focus_; }
    void SetFocus(int32_t id);
    void CenterOnScreen() { centered_ = true; }
    void BringToForeground() { foreground_ = true; }
    bool Centered() const { return centered_; }
    bool InForeground() const { return foreground_; }
    void End(int32_t result);
    bool Ended() const { return ended_; }
    int32_t Result() const { return result_; }

    // Person side: each answers false when a person could not do it (no
    // such control, disabled, read-only, or the dialog has ended).
    void Open();  // sends Init
    bool Click(int32_t id);
    bool Type(int32_t id, const std::string& text);  // replaces the text
    bool DropDown(int32_t id);
    bool Choose(int32_t id, int32_t index);
    bool Arrow(int32_t id, int32_t steps);  // up-down: positive is up
    bool PressEnter();                      // the default button
    bool PressEscape();                     // Cancel, with or without a Cancel button

private:
    struct Control {
        ControlTemplate spec;
        std::string text;
        bool enabled = true;
        bool checked = false;
        std::vector<std::string> items;
        int32_t selection = -1;
        int32_t lowest = 0, highest = 100, position = 0;
    };
    Control* Find(int32_t id);
    const Control* Find(int32_t id) const;
    bool Usable(int32_t id, Control** control);
    void Send(DialogEventKind kind, int32_t id);

    DialogTemplate template_;
    DialogProcedure procedure_;
    DialogWindow* owner_;
    std::vector<Control> controls_;
    int32_t focus_ = 0;
    bool centered_ = false;
    bool foreground_ = false;
    bool ended_ = false;
    int32_t result_ = -1;
};

class IDialogPresenter {
public:
    virtual ~IDialogPresenter() = default;
    // Shows the dialog modally over owner (none: no owner) and returns the
    // result its procedure ended it with; -1 when it could not be shown.
    virtual int32_t RunModal(const DialogTemplate& dialogTemplate, DialogProcedure procedure,
                             DialogWindow* owner) = 0;
};

IDialogPresenter& DialogPresenter();
// Replaces the presenter (nullptr restores the headless default).
void SetDialogPresenter(std::unique_ptr<IDialogPresenter> presenter);
// Where the headless presenter notes the dialogs nobody saw (the driver's
// trace); the runtime installs it at load. Answers the note it replaces.
UnshownMessageNote SetUnshownDialogNote(UnshownMessageNote note);
