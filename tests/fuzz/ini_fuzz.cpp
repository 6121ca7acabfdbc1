// Fuzz target of the INI reader: any bytes as the file, read for [PGSQL]
// and parsed into a record. The section list must stay a well-formed list
// inside its buffer whatever the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    std::vector<uint8_t> copy(data, data + size);
    FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    if (!file) return 0;

    char list[kIniSectionBufferSize];
    std::vector<bool> cutLines;
    uint16_t status = ReadIniSectionFrom(file, "PGSQL", list, &cutLines);
    std::fclose(file);
    if (status != kIniSectionFound) return 0;

    size_t lines = 0;
    size_t at = 0;
    while (list[at] != '\0') {
        size_t length = strnlen(list + at, kIniSectionBufferSize - at);
        if (at + length + 1 >= kIniSectionBufferSize) std::abort();  // no room for the closing zero
        at += length + 1;
        ++lines;
    }
    if (lines != cutLines.size()) std::abort();

    CIniFile record("/fuzz/orvane.ini");
    ParseIniEntries(&record, list, &cutLines);
    return 0;
}
