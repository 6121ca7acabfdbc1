// Reading back the driver's trace files. A main trace line starts with the
// local time: a blank, "HH:MM:SS.mmm", ">" and a blank.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kvxhost {

// The line without its leading time stamp; other lines unchanged.
std::string StripTimeStamp(std::string_view line);

// The file's lines, time stamps stripped; no lines when it does not exist.
std::vector<std::string> ReadTraceLines(const std::string& path);

}  // namespace kvxhost
