// The deployment log beside the program and the debug log in the current
// folder. Each entry opens the file append-only, writes and closes it again.
#pragma once

#include <ctime>
#include <string>
#include <utility>

#include "deployer.hpp"

namespace kvxdeploy {

inline constexpr const char* kDeploymentLogName = "kvx_deployment.log";
inline constexpr const char* kDebugLogName = "kvx_debug.log";

// "Jan  2 15:04:05": English month names whatever the locale.
std::string timeStamp(std::time_t when);

class Debugger {
public:
    bool active = false;
    void activate() { active = true; }
    // The message is escaped (visibleText), as in the deployment log.
    void log(const std::string& message) const;
    void err(const std::string& message) const;
};

inline Debugger NewDebugger() { return Debugger{}; }

// Appends one entry to the deployment log, its message escaped
// (visibleText): a name in it stays on its line and starts no entry.
Error log(const std::string& message);
// The whole deployment log.
std::pair<std::string, Error> readLog();
// Its end: at most `limit` bytes, from the start of an entry, and how many
// bytes before them are left out (none when it is shown whole).
struct LogTail {
    std::string text;
    size_t skipped = 0;
};
std::pair<LogTail, Error> readLogTail(size_t limit);
// The deployment log's path.
std::string deploymentLogPath();

// Appends a text to a file created with owner-only rights when missing; a
// link or a named pipe in its place is refused, and so is a file of several
// names unless `secondName` allows one.
Error appendFile(const std::string& path, const std::string& text, bool secondName);

}  // namespace kvxdeploy
