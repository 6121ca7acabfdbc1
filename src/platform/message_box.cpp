#include "platform/message_box.h"

#include <atomic>

namespace {

std::atomic<UnshownMessageNote> g_Note{nullptr};

// Without a display nobody can answer: behave as if the box was cancelled and
// leave the text in the trace so that it is not lost.
class HeadlessMessageBoxes final : public IMessageBoxes {
public:
    void ShowError(const std::string& caption, const std::string& text) override {
        std::string line = caption + ": " + text;
        if (UnshownMessageNote note = g_Note.load()) note(line.c_str());
    }
    MessageBoxAnswer AskYesNo(const std::string&, const std::string&) override {
        return MessageBoxAnswer::No;
    }
};

HeadlessMessageBoxes g_Headless;
std::unique_ptr<IMessageBoxes> g_Installed;

}  // namespace

MessageBoxAnswer IMessageBoxes::AskOkCancel(const std::string& caption, const std::string& text) {
    std::string line = caption + ": " + text;
    if (UnshownMessageNote note = g_Note.load()) note(line.c_str());
    return MessageBoxAnswer::Ok;
}

IMessageBoxes& MessageBoxes() {
    return g_Installed ? *g_Installed : static_cast<IMessageBoxes&>(g_Headless);
}

void SetUnshownMessageNote(UnshownMessageNote note) {
    g_Note.store(note);
}

void SetMessageBoxes(std::unique_ptr<IMessageBoxes> boxes) {
    g_Installed = std::move(boxes);
}
