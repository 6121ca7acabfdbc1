// The progress messages of a structure edit's end. The statements are built
// first and run afterwards; each message is kept with the statement it
// comes before, and the runner hands it to the program's callback when the
// run gets there, so that the message comes as the work it names begins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvx/host_types.h"

namespace restructure {

// A message and the statement it comes before: its number in the
// statement list (the list's length: after the last statement).
struct Announcement {
    size_t before;
    std::string text;
    int16_t kind;
};
using Announcements = std::vector<Announcement>;

// Adds the message format, with its one argument, before statement before.
void Announce(Announcements* notes, size_t before, const char* format, const char* argument, int16_t kind);
// notes, each moved offset statements on, added to to.
void AppendAnnouncements(Announcements* to, const Announcements& notes, size_t offset);
// Asks the program's progress callback (none: go on) with the message;
// false when it cancelled (25000 raised).
bool Progress(ProgressCallback callback, const Announcement& note);

}  // namespace restructure
