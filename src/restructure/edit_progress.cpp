/*
 * Builds progress messages tied to statement positions and delivers them through the program's
 * callback.
 */
#include "restructure/edit_progress.h"

#include <cstdio>

#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace restructure {

void Announce(Announcements* notes, size_t before, const char* format, const char* argument, int16_t kind) {
    char message[512];
    // The message is cut to 511 characters; a null argument becomes an empty string.
    std::snprintf(message, sizeof message, format, argument ? argument : "");
    notes->push_back({before, message, kind});
}

void AppendAnnouncements(Announcements* to, const Announcements& notes, size_t offset) {
    for (const Announcement& note : notes) to->push_back({note.before + offset, note.text, note.kind});
}

bool Progress(ProgressCallback callback, const Announcement& note) {
    // Any nonzero return from the callback counts as a cancel.
    if (!callback || callback(note.text.c_str(), note.kind) == 0) return true;
    ReportDriverError(kHostErrorServer, "Execution has been canceled");
    return false;
}

}  // namespace restructure
