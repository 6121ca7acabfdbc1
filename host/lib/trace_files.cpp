/*
 * Reads a trace file's lines, removing the fixed-width time stamp that leads each one; lines
 * without that exact prefix stay unchanged.
 */
#include "lib/trace_files.h"

#include <cctype>
#include <fstream>

namespace kvxhost {

std::string StripTimeStamp(std::string_view line) {
    static constexpr std::string_view kPattern = " dd:dd:dd.ddd> ";
    if (line.size() < kPattern.size()) return std::string(line);
    for (size_t i = 0; i < kPattern.size(); ++i) {
        char c = line[i];
        // A 'd' in the pattern accepts any digit, so " 99:99:99.999> " also matches; the cast
        // keeps isdigit defined for bytes above 127.
        bool matches = kPattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kPattern[i];
        if (!matches) return std::string(line);
    }
    return std::string(line.substr(kPattern.size()));
}

std::vector<std::string> ReadTraceLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(StripTimeStamp(line));
    return lines;
}

}  // namespace kvxhost
