#include "terminal.hpp"

#include <curses.h>
#include <term.h>

namespace kvxdeploy {

bool terminalCanPlaceCursor(int fd) {
    int err = 0;
    // The terminal's description alone; the screen itself is not touched.
    if (setupterm(nullptr, fd, &err) != OK) return false;
    char* cup = tigetstr("cup");
    bool ok = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    return ok;
}

}  // namespace kvxdeploy
