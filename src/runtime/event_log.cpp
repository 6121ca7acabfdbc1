/*
 * Writes driver errors and warnings to the system event sink. ReportToEventLog does so only in
 * service mode; it builds one message that adds the process id and the host's and driver's paths
 * to the text. ReportEventLog packs its variadic arguments into a va_list. WriteEventLog maps the
 * event id to an event type, formats the message into a bounded stack buffer and passes it to
 * WriteSystemEvent.
 */
#include "runtime/event_log.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/event_sink.h"
#include "platform/process_info.h"
#include "runtime/settings.h"

#ifndef KVX_VERSION_TEXT
#error "KVX_VERSION_TEXT must be defined by the build"
#endif

const char* const kEventSourceName = "Korvex\u2122 Unicode Edition for PostgreSQL 64-bit " KVX_VERSION_TEXT;

namespace {

// Paths in a report are taken with at most this many characters.
constexpr size_t kReportPathMax = 260;

}  // namespace

void ReportToEventLog(const char* text, bool warning) {
    if (!g_ConfigSettings.ServiceMode) return;
    std::string host = HostExecutablePath().substr(0, kReportPathMax);
    std::string driver = DriverModulePath().substr(0, kReportPathMax);
    // The caller's text is passed as a "%s" argument, so any "%" it contains is printed as it
    // stands. A null text becomes empty.
    ReportEventLog(warning ? kEventWarning : kEventError,
                   "%s\n\nProcess ID: %d\nProcess Path: %s\nDriver Path: %s\n%s", text ? text : "",
                   static_cast<int>(getpid()), host.c_str(), driver.c_str(), "\n");
}

void ReportEventLog(uint32_t eventId, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEventLog(eventId, format, args);
    va_end(args);
}

void WriteEventLog(uint32_t eventId, const char* format, va_list args) {
    EventType type;
    // Debug ids return before any formatting. Any id not listed here is written as Information.
    if (eventId == kEventWarning)
        type = EventType::Warning;
    else if (eventId == kEventError)
        type = EventType::Error;
    else if (eventId == kEventDebug)
        return;
    else
        type = EventType::Information;

    char text[kEventTextMax + 1];
    // vsnprintf cuts text longer than kEventTextMax and always ends it with a zero. A formatting
    // error drops the event.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) return;
    WriteSystemEvent(type, eventId, kEventSourceName, text);
}
