/*
 * Keeps the state of a modal dialog's controls and plays both sides of it: the procedure reads and
 * changes controls through the program-side methods, while a presenter feeds input through the
 * person-side ones, which check Usable and then report to the procedure through Send. Once End is
 * called, Send delivers no more events and person-side input is refused. DialogPresenter uses the
 * installed presenter or, when none is installed, the headless one, which opens the dialog, writes
 * the installed note and answers Escape.
 */
#include "platform/dialog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

namespace {

// Read with load and replaced with exchange, so a note can be swapped without a lock; null leaves
// headless dialogs unnoted.
std::atomic<UnshownMessageNote> g_Note{nullptr};

// Without a display nobody can fill a dialog in: it opens (so that it is
// the same dialog a person would have seen), is answered with Escape and
// leaves a note in the trace.
class HeadlessDialogPresenter final : public IDialogPresenter {
public:
    // The note goes out after Init has run and before Escape, whether or not the Init handler
    // already ended the dialog.
    int32_t RunModal(const DialogTemplate& dialogTemplate, DialogProcedure procedure, DialogWindow* owner) override {
        DialogWindow window(dialogTemplate, std::move(procedure), owner);
        window.Open();
        if (UnshownMessageNote note = g_Note.load()) {
            std::string line = "\"" + dialogTemplate.caption + "\" answered Cancel";
            note(line.c_str());
        }
        // Escape only sends the Cancel command; the dialog ends only if the procedure calls End,
        // and otherwise the result is -1.
        if (!window.Ended()) window.PressEscape();
        return window.Ended() ? window.Result() : -1;
    }
};

HeadlessDialogPresenter g_Headless;
std::unique_ptr<IDialogPresenter> g_Installed;

}  // namespace

// Copies the template, so the window does not depend on the caller's template; controls keep
// template order, which PressEnter relies on to pick the first default button.
DialogWindow::DialogWindow(const DialogTemplate& dialogTemplate, DialogProcedure procedure, DialogWindow* owner)
    : template_(dialogTemplate), procedure_(std::move(procedure)), owner_(owner) {
    for (const ControlTemplate& spec : template_.controls) {
        Control control;
        control.spec = spec;
        // Labels and buttons show their template text; the boxes start empty.
        if (spec.kind != ControlKind::Edit && spec.kind != ControlKind::ComboBox) control.text = spec.text;
        controls_.push_back(std::move(control));
    }
}

// Negative ids never match, so labels with id -1 cannot be read or changed; with duplicate ids the
// first control in template order wins.
DialogWindow::Control* DialogWindow::Find(int32_t id) {
    if (id < 0) return nullptr;
    for (Control& control : controls_)
        if (control.spec.id == id) return &control;
    return nullptr;
}

const DialogWindow::Control* DialogWindow::Find(int32_t id) const {
    return const_cast<DialogWindow*>(this)->Find(id);
}

std::string DialogWindow::Text(int32_t id) const {
    const Control* control = Find(id);
    return control ? control->text : std::string();
}

void DialogWindow::SetText(int32_t id, const std::string& text) {
    if (Control* control = Find(id)) control->text = text;
}

// Accepts only a non-empty text made wholly of decimal digits: a sign, a space or any other
// character gives false.
bool DialogWindow::Number(int32_t id, uint32_t* number) const {
    *number = 0;
    const Control* control = Find(id);
    if (!control || control->text.empty()) return false;
    uint64_t value = 0;
    for (char c : control->text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit so the 64-bit value cannot overflow: "4294967295" gives
        // UINT32_MAX, "4294967296" gives false.
        if (value > UINT32_MAX) return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

bool DialogWindow::IsChecked(int32_t id) const {
    const Control* control = Find(id);
    return control && control->checked;
}

void DialogWindow::SetChecked(int32_t id, bool checked) {
    if (Control* control = Find(id)) control->checked = checked;
}

bool DialogWindow::IsEnabled(int32_t id) const {
    const Control* control = Find(id);
    return control && control->enabled;
}

void DialogWindow::Enable(int32_t id, bool enabled) {
    if (Control* control = Find(id)) control->enabled = enabled;
}

void DialogWindow::ClearList(int32_t id) {
    if (Control* control = Find(id)) {
        control->items.clear();
        control->selection = -1;
    }
}

void DialogWindow::AddItem(int32_t id, const std::string& text) {
    Control* control = Find(id);
    if (!control) return;
    auto& items = control->items;
    // upper_bound with the case-blind compare puts a new entry after entries equal to it ignoring
    // case: adding "beta" to {"alpha", "Beta", "gamma"} gives {"alpha", "Beta", "beta", "gamma"}.
    if (control->spec.style & kControlSorted) {
        // A sorted list orders without regard to letter case.
        auto lower = [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
            });
        };
        items.insert(std::upper_bound(items.begin(), items.end(), text, lower), text);
    } else {
        items.push_back(text);
    }
}

std::vector<std::string> DialogWindow::Items(int32_t id) const {
    const Control* control = Find(id);
    return control ? control->items : std::vector<std::string>();
}

int32_t DialogWindow::Selection(int32_t id) const {
    const Control* control = Find(id);
    return control ? control->selection : -1;
}

// Swapped bounds are put in order, so SetRange(id, 10, 1) keeps 1..10; the stored position is not
// clamped here, only by the next SetPosition.
void DialogWindow::SetRange(int32_t id, int32_t lowest, int32_t highest) {
    if (Control* control = Find(id)) {
        control->lowest = std::min(lowest, highest);
        control->highest = std::max(lowest, highest);
    }
}

void DialogWindow::SetPosition(int32_t id, int32_t position) {
    Control* control = Find(id);
    if (!control) return;
    // With the default range 0..100, SetPosition(id, 150) stores 100 and writes "100" into the
    // buddy; an unknown buddy id changes no text.
    control->position = std::clamp(position, control->lowest, control->highest);
    SetText(control->spec.buddy, std::to_string(control->position));
}

void DialogWindow::SetFocus(int32_t id) {
    if (Find(id)) focus_ = id;
}

void DialogWindow::End(int32_t result) {
    ended_ = true;
    result_ = result;
}

// A procedure that calls End inside a handler gets no later events from this window.
void DialogWindow::Send(DialogEventKind kind, int32_t id) {
    if (!ended_ && procedure_) procedure_(*this, DialogEvent{kind, id});
}

bool DialogWindow::Usable(int32_t id, Control** control) {
    *control = Find(id);
    return !ended_ && *control && (*control)->enabled;
}

void DialogWindow::Open() { Send(DialogEventKind::Init, 0); }

bool DialogWindow::Click(int32_t id) {
    Control* control = nullptr;
    if (!Usable(id, &control)) return false;
    switch (control->spec.kind) {
    case ControlKind::CheckBox:
        control->checked = !control->checked;
        focus_ = id;
        Send(DialogEventKind::Command, id);
        return true;
    case ControlKind::Button:
    case ControlKind::DefaultButton:
        focus_ = id;
        Send(DialogEventKind::Command, id);
        return true;
    // Clicking a box only moves the focus; no Command is sent for it.
    case ControlKind::Edit:
    case ControlKind::ComboBox:
        focus_ = id;
        return true;
    default:
        return false;
    }
}

bool DialogWindow::Type(int32_t id, const std::string& text) {
    Control* control = nullptr;
    if (!Usable(id, &control)) return false;
    // Edits take typing unless read-only, combo boxes only when editable; typing drops any chosen
    // entry, so Selection then answers -1.
    bool typable = (control->spec.kind == ControlKind::Edit && !(control->spec.style & kControlReadOnly)) ||
                   (control->spec.kind == ControlKind::ComboBox && (control->spec.style & kControlEditable));
    if (!typable) return false;
    control->text = text;
    control->selection = -1;
    focus_ = id;
    return true;
}

bool DialogWindow::DropDown(int32_t id) {
    Control* control = nullptr;
    if (!Usable(id, &control) || control->spec.kind != ControlKind::ComboBox) return false;
    Send(DialogEventKind::DropDown, id);
    return true;
}

bool DialogWindow::Choose(int32_t id, int32_t index) {
    Control* control = nullptr;
    if (!Usable(id, &control) || control->spec.kind != ControlKind::ComboBox) return false;
    // An index outside the list changes nothing; a valid one copies the entry into the text and
    // confirms it to the procedure.
    if (index < 0 || static_cast<size_t>(index) >= control->items.size()) return false;
    control->selection = index;
    control->text = control->items[static_cast<size_t>(index)];
    focus_ = id;
    Send(DialogEventKind::SelectionConfirmed, id);
    return true;
}

bool DialogWindow::Arrow(int32_t id, int32_t steps) {
    Control* control = nullptr;
    if (!Usable(id, &control) || control->spec.kind != ControlKind::UpDown) return false;
    // The arrows start from the number the buddy shows, which the person may
    // have typed.
    uint32_t shown = 0;
    // The buddy's number is the start only when it parses and is at most the highest value;
    // otherwise the stored position is. With range 0..100, buddy "40" and steps -50, the result
    // clamps to 0; buddy "500" falls back to the stored position.
    int32_t from = Number(control->spec.buddy, &shown) && shown <= static_cast<uint32_t>(control->highest)
                       ? static_cast<int32_t>(shown)
                       : control->position;
    SetPosition(id, from + steps);
    return true;
}

bool DialogWindow::PressEnter() {
    // Clicks only the first default button; when it is disabled or the dialog has ended, Click
    // answers false and no other button is tried.
    for (const Control& control : controls_)
        if (control.spec.kind == ControlKind::DefaultButton) return Click(control.spec.id);
    return false;
}

bool DialogWindow::PressEscape() {
    if (ended_) return false;
    // Sends Cancel even when the template has no control with that id; ending the dialog is left
    // to the procedure.
    Send(DialogEventKind::Command, kDialogCancel);
    return true;
}

IDialogPresenter& DialogPresenter() {
    // After SetDialogPresenter(nullptr) the headless presenter is used again.
    return g_Installed ? *g_Installed : static_cast<IDialogPresenter&>(g_Headless);
}

void SetDialogPresenter(std::unique_ptr<IDialogPresenter> presenter) { g_Installed = std::move(presenter); }

// Answers the previous note so a caller can put it back.
UnshownMessageNote SetUnshownDialogNote(UnshownMessageNote note) { return g_Note.exchange(note); }
