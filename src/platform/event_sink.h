// Where event-log reports go on Linux: records appended to $KVX_EVENTLOG_FILE
// when it is set, else syslog (facility LOG_USER). The file record is
//   "<YYYY-MM-DD HH:MM:SS> <Type> 0x<id, 8 hex digits> <source> (<n> bytes)\n"
// followed by the n bytes of the text and "\n"; the byte count keeps records
// apart whatever the text holds. Failures are silent.
#pragma once
#include <cstdint>
#include <string>

enum class EventType { Error, Warning, Information };

void WriteSystemEvent(EventType type, uint32_t eventId, const char* source, const std::string& text);
