// A dialog presenter that plays a person's input from a script, and message
// boxes that remember what they showed. Steps run in order across nested
// dialogs (a step that clicks About is followed by the About box's steps).
// A step the person could not do (a disabled control, say) fails the test.
#pragma once
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dialog.h"
#include "platform/message_box.h"

namespace kvx_test {

class ScriptedDialogs final : public IDialogPresenter {
public:
    using Step = std::function<void(DialogWindow&)>;

    // Installs a presenter and returns it (owned by the platform layer until
    // SetDialogPresenter(nullptr)).
    static ScriptedDialogs* Install() {
        auto presenter = std::make_unique<ScriptedDialogs>();
        ScriptedDialogs* raw = presenter.get();
        SetDialogPresenter(std::move(presenter));
        return raw;
    }

    int32_t RunModal(const DialogTemplate& dialogTemplate, DialogProcedure procedure, DialogWindow* owner) override {
        shown.push_back(dialogTemplate.caption);
        DialogWindow window(dialogTemplate, std::move(procedure), owner);
        window.Open();
        while (!window.Ended()) {
            if (steps_.empty()) {
                ADD_FAILURE() << "the script ended with \"" << dialogTemplate.caption << "\" open";
                window.PressEscape();
                break;
            }
            Step step = std::move(steps_.front());
            steps_.pop_front();
            step(window);
        }
        return window.Ended() ? window.Result() : -1;
    }

    ScriptedDialogs& Then(Step step) {
        steps_.push_back(std::move(step));
        return *this;
    }
    ScriptedDialogs& Type(int32_t id, std::string text) {
        return Then([id, text](DialogWindow& d) { EXPECT_TRUE(d.Type(id, text)) << "type into " << id; });
    }
    ScriptedDialogs& Click(int32_t id) {
        return Then([id](DialogWindow& d) { EXPECT_TRUE(d.Click(id)) << "click " << id; });
    }
    ScriptedDialogs& DropDown(int32_t id) {
        return Then([id](DialogWindow& d) { EXPECT_TRUE(d.DropDown(id)) << "drop down " << id; });
    }
    ScriptedDialogs& Choose(int32_t id, std::string item) {
        return Then([id, item](DialogWindow& d) {
            std::vector<std::string> items = d.Items(id);
            auto at = std::find(items.begin(), items.end(), item);
            ASSERT_NE(at, items.end()) << item << " is not in the list of " << id;
            EXPECT_TRUE(d.Choose(id, static_cast<int32_t>(at - items.begin())));
        });
    }
    ScriptedDialogs& Arrow(int32_t id, int32_t steps) {
        return Then([id, steps](DialogWindow& d) { EXPECT_TRUE(d.Arrow(id, steps)) << "arrow " << id; });
    }
    ScriptedDialogs& Enter() {
        return Then([](DialogWindow& d) { EXPECT_TRUE(d.PressEnter()); });
    }
    ScriptedDialogs& Escape() {
        return Then([](DialogWindow& d) { EXPECT_TRUE(d.PressEscape()); });
    }
    bool Done() const { return steps_.empty(); }

    std::vector<std::string> shown;  // captions of the dialogs shown, in order

private:
    std::deque<Step> steps_;
};

class RecordedBoxes final : public IMessageBoxes {
public:
    static RecordedBoxes* Install() {
        auto boxes = std::make_unique<RecordedBoxes>();
        RecordedBoxes* raw = boxes.get();
        SetMessageBoxes(std::move(boxes));
        return raw;
    }
    void ShowError(const std::string& caption, const std::string& text) override {
        errors.push_back(caption + ": " + text);
    }
    MessageBoxAnswer AskYesNo(const std::string&, const std::string&) override { return MessageBoxAnswer::No; }
    MessageBoxAnswer AskOkCancel(const std::string& caption, const std::string& text) override {
        warnings.push_back(caption + ": " + text);
        return okCancelAnswer;
    }

    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    MessageBoxAnswer okCancelAnswer = MessageBoxAnswer::Cancel;
};

}  // namespace kvx_test
