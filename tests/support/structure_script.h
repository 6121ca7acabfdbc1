// The structure script collected in scripting mode, read through
// CALL_DRIVER 118's two-call record (length first, then the text).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/session.h"

namespace kvx_test {

inline std::string StructureScript(kvxhost::Session& s) {
    unsigned char record[16] = {};
    s.CallDriver(0, 118, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record));
    uint32_t length = 0;
    std::memcpy(&length, record + 10, sizeof length);
    std::string text(length + 1, '\0');
    char* buffer = text.data();
    std::memcpy(record + 2, &buffer, sizeof buffer);
    s.CallDriver(0, 118, std::nullopt, std::nullopt, reinterpret_cast<intptr_t>(record));
    text.resize(length);
    return text;
}

}  // namespace kvx_test
