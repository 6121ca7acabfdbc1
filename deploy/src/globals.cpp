/*
 * Sets the process-wide values: the program's folder, read from /proc/self/exe, a command with a
 * fresh deployer, and the debugger.
 */
#include "globals.hpp"

#include <climits>
#include <unistd.h>

namespace kvxdeploy {

std::string EXPATH;
std::unique_ptr<Command> command;
Debugger debug;
std::string programName = "kvxdeploy";

static std::string ownFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program at "/kvxdeploy" gives "/", not an empty folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void initGlobals() {
    EXPATH = ownFolder();
    command = std::make_unique<Command>(Command{NewDeployer()});
    debug = NewDebugger();
}

}  // namespace kvxdeploy
