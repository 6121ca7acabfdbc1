// The dialog control model: what a person can and cannot do to a dialog,
// and the headless presenter's Cancel.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dialog.h"

namespace {

// Defines one control of each kind the tests use, with no Cancel button. Edit 11 is read-only,
// combo 14 is sorted, and up-down 12 has range 0 to 10 and edit 10 as the buddy that shows its
// position.
DialogTemplate Form() {
    return {7,
            "Form",
            100,
            50,
            "MS Sans Serif",
            8,
            {
                {kDialogOk, ControlKind::DefaultButton, "OK", 0, 0, 10, 10},
                {10, ControlKind::Edit, "", 0, 0, 10, 10},
                {11, ControlKind::Edit, "", 0, 0, 10, 10, kControlReadOnly},
                {12, ControlKind::UpDown, "", 0, 0, 10, 10, 0, 10},
                {13, ControlKind::CheckBox, "Box", 0, 0, 10, 10},
                {14, ControlKind::ComboBox, "", 0, 0, 10, 10, kControlSorted},
            }};
}

TEST(DialogModel, PersonSideInputFollowsTheControls) {
    std::vector<std::string> events;
    // Records each event as "kind:control". On Init it widens the up-down to 0..65535 at 5432, and
    // a Cancel command ends the dialog with 0.
    DialogWindow w(Form(), [&](DialogWindow& d, const DialogEvent& e) {
        events.push_back(std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.control));
        if (e.kind == DialogEventKind::Init) {
            d.SetRange(12, 0, 65535);
            d.SetPosition(12, 5432);
        }
        if (e.kind == DialogEventKind::Command && e.control == kDialogCancel) d.End(0);
    }, nullptr);
    w.Open();
    EXPECT_EQ(w.Text(10), "5432") << "the up-down shows its position in its buddy";

    // The arrows start from a typed number and stop at the range's ends.
    EXPECT_TRUE(w.Type(10, "65534"));
    EXPECT_TRUE(w.Arrow(12, 5));
    EXPECT_EQ(w.Text(10), "65535");
    uint32_t number = 0;
    EXPECT_TRUE(w.Number(10, &number));
    EXPECT_EQ(number, 65535u);
    // "12x" is not wholly a number, so Number fails.
    EXPECT_TRUE(w.Type(10, "12x"));
    EXPECT_FALSE(w.Number(10, &number));

    EXPECT_FALSE(w.Type(11, "x")) << "read-only";
    EXPECT_FALSE(w.Type(14, "x")) << "a combo box that takes no typing";
    w.Enable(13, false);
    EXPECT_FALSE(w.Click(13));
    w.Enable(13, true);
    EXPECT_TRUE(w.Click(13));
    EXPECT_TRUE(w.IsChecked(13));

    // Items are added out of order and read back sorted.
    for (const char* item : {"beta", "Alpha", "gamma"}) w.AddItem(14, item);
    EXPECT_EQ(w.Items(14), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Index 3 is past the three items, so the choice is refused and the text is unchanged.
    EXPECT_FALSE(w.Choose(14, 3));
    EXPECT_TRUE(w.Choose(14, 1));
    EXPECT_EQ(w.Text(14), "beta");

    // Escape is Cancel even without a Cancel button; then nothing more.
    EXPECT_TRUE(w.PressEscape());
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(w.Result(), 0);
    EXPECT_FALSE(w.Click(13));
    // Only the Init, the enabled click, the valid choice and Escape's Cancel appear. Typing, the
    // arrows and the refused actions raise no event.
    EXPECT_EQ(events, (std::vector<std::string>{"0:0", "1:13", "3:14", "1:2"}));
}

TEST(DialogModel, HeadlessPresenterOpensTheDialogAndAnswersCancel) {
    // A null presenter makes DialogPresenter() the headless one that this test runs.
    SetDialogPresenter(nullptr);
    std::vector<std::string> notes;
    // The note callback captures nothing, so it reaches `notes` through a static pointer.
    static std::vector<std::string>* sink = nullptr;
    sink = &notes;
    UnshownMessageNote previous = SetUnshownDialogNote([](const char* text) { sink->push_back(text); });
    bool opened = false;
    int32_t result = DialogPresenter().RunModal(Form(), [&](DialogWindow& d, const DialogEvent& e) {
        if (e.kind == DialogEventKind::Init) opened = true;
        if (e.kind == DialogEventKind::Command) d.End(e.control == kDialogCancel ? 0 : 1);
    }, nullptr);
    EXPECT_TRUE(opened);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(notes, (std::vector<std::string>{"\"Form\" answered Cancel"}));
    // A dialog whose procedure does not end on Escape could not be shown.
    EXPECT_EQ(DialogPresenter().RunModal(Form(), [](DialogWindow&, const DialogEvent&) {}, nullptr), -1);
    // Puts back the earlier note so other tests keep it.
    SetUnshownDialogNote(previous);
}

}  // namespace
