// The functions the driver installs on the server (inverse keys and the
// collation bounds) and the reading of server version answers.
#pragma once
#include <cstdint>
#include <string>

enum class ServerFunction { InverseKeyUpper, InverseKeyAscii, InverseKeyDate, InverseKeyNum, LowestHighestChar };

const char* ServerFunctionName(ServerFunction function);

// The schema the functions live in: the ToolsSchema setting, else the
// default schema.
std::string ToolsSchemaName();

// The CREATE OR REPLACE FUNCTION statement of a function in the schema;
// empty for a schema name that would end the function body early.
std::string ServerFunctionStatement(ServerFunction function, const std::string& schema);

// The same answer as FLOWEST_HIGHEST_CHARv2 ("lowest*highest"), as a plain
// query for a role that may not create the function: it needs no rights.
extern const char* const kLowestHighestCharQuery;

// A character code as the bytes of its UTF-8 form, packed little-endian
// (first byte lowest); codes are one UTF-16 unit (a lone surrogate becomes
// U+FFFD, as the Windows conversion gives it).
int32_t PackUtf8(uint32_t code);

// Reads "lowest*highest" into bounds[0] and bounds[1]: 0 and the highest
// code as UTF-8 bytes. Without "*" the bounds are 1 and the fallback
// highest character (see FallbackHighestCharacter).
void ParseLowestHighest(const char* answer, bool utf8Client, int32_t* bounds);

// A highest character when the collation could not be asked: U+FFFF as
// UTF-8 for a UTF-8 client encoding (255 alone is no UTF-8), else 255.
int32_t FallbackHighestCharacter(bool utf8Client);

struct ServerVersion {
    int32_t number = 99999999;
    int32_t major = 0;
    int32_t minor = 0;
};

// From server_version_num (0 leaves the version as it is).
void ServerVersionFromNumber(int32_t versionNum, ServerVersion* version);
// From the "select version()" text: its first three digits.
void ServerVersionFromText(const char* text, ServerVersion* version);
