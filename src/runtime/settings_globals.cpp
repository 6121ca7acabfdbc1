/*
 * Defines the settings records and the applied flags declared in settings.h, each starting at its
 * declared default.
 */
#include "runtime/settings.h"

#include <cstdio>

CConfigSettings g_ConfigSettings;
CDriverSettings g_DriverSettings;

int32_t UseRowCountFlag = 0;
int32_t ForceFieldsNotNullFlag = 0;
int32_t ForceNullByType[3] = {0, 0, 0};
uint8_t PerformanceCountersOn = 0;
char DefaultOwnerName[256] = {};

std::string DriverRegistryKey() {
    char key[256];
    // snprintf cuts a longer key at 255 bytes.
    std::snprintf(key, sizeof key, "SOFTWARE\\Orvane Labs\\%s\\v%s\\%s\\", "Korvex-Unicode",
                  std::to_string(17).c_str(), "PostgreSQL Driver");
    return key;
}
