#include <iostream>

#include "app.hpp"

namespace kvxdeploy {

// Until the full-screen interface exists the incomplete command line is
// refused: the missing item has already been printed.
int startScreen() {
    std::cout << std::endl;
    std::cerr << "the command line is incomplete: give -edition and -target" << std::endl;
    return kExitRefused;
}

}  // namespace kvxdeploy
