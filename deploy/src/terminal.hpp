// What the terminal named by TERM can do, asked before the screen starts.
#pragma once

namespace kvxdeploy {

// True when the terminal can place the cursor anywhere, which the screen
// needs; a dumb terminal cannot, and would show garbage.
bool terminalCanPlaceCursor(int fd);

}  // namespace kvxdeploy
