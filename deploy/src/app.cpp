/*
 * Prepares and starts a deployment. init declares three flags: a boolean that turns on debug
 * logging, and two text flags whose values go to the shared deployer's setters. It then parses the
 * arguments. main checks the driver file and asks the deployer whether it is ready. It then either
 * copies unattended, turning the result into an exit status, or waits for Enter and opens the
 * full-screen interface.
 */
#include "app.hpp"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "cli.hpp"
#include "copy_tree.hpp"
#include "globals.hpp"
#include "utf8.hpp"

namespace kvxdeploy {

static bool debugFlag = false;

std::optional<int> init(const std::vector<std::string>& argv) {
    Deployer& job = command->deployer;
    std::vector<FlagSpec> flags = {
        {"D", "use for debugging", true, nullptr, &debugFlag},
        {"edition", "classic or unicode", false,
         [&job](const std::string& v) { return job.setEdition(v); }, nullptr},
        {"target", "valid target path", false,
         [&job](const std::string& v) { return job.setTargetPath(v); }, nullptr},
    };
    // The platform decides which editions this tool accepts, so it is set
    // before the flags are read.
    job.setPlatform(kPlatform);
    job.setVersion(kVersion);
    // Drops the program name: {"kvxdeploy", "-target", "/x"} gives {"-target", "/x"}, and an empty
    // or one-element argv gives no arguments.
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    std::string programName = argv.empty() ? "kvxdeploy" : argv[0];
    // A value here means the parse ended the program: 0 after help, 2 after a refusal.
    if (auto status = parseFlags(flags, args, programName, std::cerr)) return status;
    if (debugFlag) debug.activate();
    debug.log(std::string("Driver: ") + kDriverCode);
    debug.log(std::string("Platform: ") + kPlatform);
    return std::nullopt;
}

void waitForEnter() {
    std::cout.flush();
    char c;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A read cut short by a signal is retried; end of file or an error ends the wait, as a
        // newline does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

int main() {
    if (pathMissing(driverFilePath())) {
        std::cout << "DEPLOYMENT TOOL HAS BEEN CORRUPTED. PLEASE RUN INSTALLER AGAIN!" << std::endl;
        waitForEnter();
        return kExitCorrupted;
    }
    auto [ready, message] = command->deployer.isReady();
    std::cout << message << std::endl;
    if (ready) {
        // Install scripts rely on the status: a failed copy is reported.
        Warnings warnings;
        Error e = command->deployer.run(warnings);
        for (const std::string& w : warnings) std::cerr << "WARNING: " << visibleText(w) << std::endl;
        if (e) {
            std::cerr << "ERROR: " << visibleText(*e) << std::endl;
            // An error that begins with kTargetBusy gets its own status; any other failure counts
            // as a failed copy.
            return e->rfind(kTargetBusy, 0) == 0 ? kExitTargetBusy : kExitCopyFailed;
        }
        return kExitOk;
    }
    command.reset();
    std::cout << "PRESS ENTER TO CONTINUE" << std::flush;
    waitForEnter();
    return startScreen();
}

}  // namespace kvxdeploy
