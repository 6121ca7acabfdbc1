// Event-log reports: errors and warnings that a driver running as a service
// cannot show, written to the system log (syslog, or $KVX_EVENTLOG_FILE).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Event ids of the driver's message table.
constexpr uint32_t kEventInformation = 0x40050102;
constexpr uint32_t kEventDebug = 0x40050103;  // never written
constexpr uint32_t kEventWarning = 0x80050101;
constexpr uint32_t kEventError = 0xC0050100;

// The event source the reports are written under.
extern const char* const kEventSourceName;

// Longest event text; longer texts are cut.
constexpr size_t kEventTextMax = 8191;

// In service mode only: one error (or warning) event carrying the text, the
// process id, the host's and the driver's paths. The text is never used as
// a format.
void ReportToEventLog(const char* text, bool warning);
void ReportEventLog(uint32_t eventId, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WriteEventLog(uint32_t eventId, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
