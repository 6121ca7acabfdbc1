/*
 * Fills a GUID from the kernel's random bytes and formats it as braced upper-case hexadecimal.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool CoCreateGuid(PlatformGuid* guid) {
    if (!guid) return false;
    uint8_t bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop retries until
        // all 16 are filled.
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    PlatformGuid made{};
    std::memcpy(&made.Data1, bytes, 4);
    std::memcpy(&made.Data2, bytes + 4, 2);
    std::memcpy(&made.Data3, bytes + 6, 2);
    std::memcpy(made.Data4, bytes + 8, 8);
    // Overwrites the top four bits of Data3 and the top two bits of Data4[0], leaving the rest
    // random.
    made.Data3 = static_cast<uint16_t>((made.Data3 & 0x0FFF) | 0x4000);      // version 4
    made.Data4[0] = static_cast<uint8_t>((made.Data4[0] & 0x3F) | 0x80);     // variant 1
    *guid = made;
    return true;
}

std::string StringFromCLSID(const PlatformGuid& g) {
    // 38 characters plus the terminator.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}
