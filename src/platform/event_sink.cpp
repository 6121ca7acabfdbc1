#include "platform/event_sink.h"
#include "platform/private_file.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

const char* TypeName(EventType type) {
    switch (type) {
        case EventType::Error: return "Error";
        case EventType::Warning: return "Warning";
        case EventType::Information: return "Information";
    }
    return "Information";
}

int SyslogPriority(EventType type) {
    switch (type) {
        case EventType::Error: return LOG_ERR;
        case EventType::Warning: return LOG_WARNING;
        case EventType::Information: return LOG_INFO;
    }
    return LOG_INFO;
}

void WriteSyslog(EventType type, uint32_t eventId, const char* source, const std::string& text) {
    // No openlog: the host's own syslog identity stays as the host set it.
    syslog(LOG_USER | SyslogPriority(type), "%s (event 0x%08X): %s", source,
           static_cast<unsigned>(eventId), text.c_str());
}

// False when the file was refused or could not be opened (errno says why).
bool AppendRecord(const char* path, EventType type, uint32_t eventId, const char* source,
                  const std::string& text) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string record = std::string(stamp) + " " + TypeName(type) + " ";
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(eventId));
    record += id;
    record += " ";
    record += source;
    record += " (" + std::to_string(text.size()) + " bytes)\n";
    record += text;
    record += "\n";

    int fd = OpenPrivateFileDescriptor(path, PrivateFileMode::Append);
    if (fd < 0) return false;
    // One write: concurrent writers append whole records.
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

}  // namespace

void WriteSystemEvent(EventType type, uint32_t eventId, const char* source, const std::string& text) {
    const char* file = std::getenv("KVX_EVENTLOG_FILE");
    if (file && *file) {
        if (AppendRecord(file, type, eventId, source, text)) return;
        // The record is not lost: it goes to syslog, with the reason the
        // file was not written.
        const int error = errno;
        WriteSyslog(EventType::Warning, eventId, source,
                    std::string("the event-log file ") + file + " was not written: " +
                        PrivateFileFailureText(error));
    }
    WriteSyslog(type, eventId, source, text);
}
