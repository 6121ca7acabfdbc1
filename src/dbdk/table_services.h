// Small services on an open table or the driver that attributes, driver
// commands, migration and the ".int" writer share.
#pragma once
#include <cstdint>
#include <string>

struct CDriverFile;

// Splits "DATABASE=...;SCHEMA=..." (names in any case, blanks around names
// and values ignored, the later part winning). Both come back empty for a
// text without "=".
void ParseDatabaseSchemaText(const char* text, std::string* database, std::string* schema);

// Switches the column-fetch cache on or off for the whole driver.
void SetIcfEnabled(bool on);

// Longest open path GetHostOpenPath asks the runtime for.
constexpr int32_t kHostOpenPathMax = 8 * 1024 * 1024;

// The runtime's DF_OPEN_PATH in a new buffer (free with free()), its size in
// *size when given; none after raising 10 (no memory, or a path that does
// not fit kHostOpenPathMax bytes).
char* GetHostOpenPath(int32_t* size);
