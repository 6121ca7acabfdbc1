// kvxdeploy: copies the driver files of one edition from the folder beside
// the program into an application's folder.
#include <string>
#include <vector>

#include "app.hpp"
#include "globals.hpp"

int main(int argc, char** argv) {
    kvxdeploy::initGlobals();
    std::vector<std::string> args(argv, argv + argc);
    if (argc > 0) kvxdeploy::programName = argv[0];
    if (auto status = kvxdeploy::init(args)) return *status;
    return kvxdeploy::main();
}
