// Start-up: the flags, the driver-file check and the road taken afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvxdeploy {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCorrupted = 1;    // driver file missing
inline constexpr int kExitRefused = 2;      // refused command line
inline constexpr int kExitCopyFailed = 3;   // the unattended copy failed
inline constexpr int kExitNoScreen = 4;     // the screen could not be started
inline constexpr int kExitTargetBusy = 5;   // another deployment held the target all the wait

// Defines the flags and parses the arguments (program name first); gives the
// exit status when the program ends here.
std::optional<int> init(const std::vector<std::string>& argv);
// Everything after the flags; gives the exit status.
int main();

// Reads one line from standard input byte by byte (so nothing after it is
// taken from the terminal); end of file counts as the line.
void waitForEnter();

// Runs the full-screen interface; gives the exit status.
int startScreen();

}  // namespace kvxdeploy
