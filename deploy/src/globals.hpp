// Process-wide values, set before anything else runs.
#pragma once

#include <memory>
#include <string>

#include "deployer.hpp"
#include "logs.hpp"

namespace kvxdeploy {

// The job the command line describes.
struct Command {
    Deployer deployer;
};

// Folder of the running program: base of files/ and of the deployment log.
extern std::string EXPATH;
// Null once the screen has taken over.
extern std::unique_ptr<Command> command;
extern Debugger debug;
// The program as it was started (argv[0]).
extern std::string programName;

void initGlobals();

}  // namespace kvxdeploy
