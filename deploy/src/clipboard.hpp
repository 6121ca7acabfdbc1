// The system clipboard: OSC 52 through the terminal (terminals and tmux), and
// wl-copy / xclip when a display is present; paste from tmux, wl-paste or
// xclip. Helpers run directly with fixed arguments, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace kvxdeploy {

std::string base64(const std::string& data);
// The OSC 52 sequence that puts a text on the terminal's clipboard.
std::string osc52(const std::string& text);
// Writes the sequence to `fd` and hands the text to the display's tool.
void copyToClipboard(const std::string& text, int fd);
// The clipboard's text; empty when none can be read.
std::string pasteFromClipboard();

// Runs a program with fixed arguments, feeds it `input` and gives its
// output; false when it cannot run, fails or exceeds `seconds`.
bool runHelper(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int seconds = 2);

}  // namespace kvxdeploy
