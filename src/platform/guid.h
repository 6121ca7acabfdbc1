// GUIDs: the stand-ins for the Windows GUID creation and formatting the
// driver uses to name server-side prepared statements.
#pragma once
#include <cstdint>
#include <string>

// Laid out as the Windows GUID.
struct PlatformGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// A random (version 4, variant 1) GUID from the kernel's random source;
// false, with the GUID untouched, when no random bytes could be had.
bool CoCreateGuid(PlatformGuid* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": braces, upper-case hexadecimal
// digits in groups 8-4-4-4-12, 38 characters.
std::string StringFromCLSID(const PlatformGuid& guid);
