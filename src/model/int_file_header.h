// The header of an ".int" file: the lines before the first field, index or
// table line. The open reads it first and keeps a copy in the file record;
// the line that ended it is read again by the field stage.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

struct IntFileHeader {
    char serverName[256];     // SERVER_NAME
    char databaseName[256];   // DB_NAME or DATABASE_SPACE_NAME
    char ownerName[256];      // SCHEMA_NAME
    char pgNamespace[256];    // PG_NAMESPACE or NAME_SPACE
    char tableName[256];      // TABLE_NAME or DATABASE_NAME
    int32_t hintsEnabled;     // DISABLE_HINTS: 1 unless the value is 1; -1 when not stated
    char pendingKeyword[256]; // keyword of the line that ended the header
    char pendingValue[256];   // its value
    int32_t localDictionary;  // LOCAL_DICTIONARY
    int32_t encodingId;       // ENCODING_ID; -1 when absent
    int32_t systemFile;       // SYSTEM_FILE: YES 1, NO 0
    int32_t numberOfDfFields; // NUMBER_DF_FIELDS
};

static_assert(std::is_trivially_copyable_v<IntFileHeader> && std::is_standard_layout_v<IntFileHeader>);

// The header an open starts from: everything empty, hints not stated.
inline void ClearIntFileHeader(IntFileHeader* header) {
    std::memset(header, 0, sizeof *header);
    header->hintsEnabled = -1;
}
