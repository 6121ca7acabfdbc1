// The command line: flags with one or two dashes, parsing stops at the first
// argument that is not a flag, handlers run in command-line order and the
// first refusal ends the parse.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deployer.hpp"

namespace kvxdeploy {

struct FlagSpec {
    std::string name;   // without dashes
    std::string help;
    bool isBool = false;
    // Text flags: called with the value; a returned error refuses it.
    std::function<Error(const std::string&)> handler;
    // Boolean flags: set to the flag's value.
    bool* target = nullptr;
};

// Parses `args` (without the program name). Gives no value when the program
// goes on, else the exit status; refusals and the usage go to `err`.
std::optional<int> parseFlags(const std::vector<FlagSpec>& flags, const std::vector<std::string>& args,
                              const std::string& programName, std::ostream& err);

std::string usageText(const std::vector<FlagSpec>& flags, const std::string& programName);

}  // namespace kvxdeploy
