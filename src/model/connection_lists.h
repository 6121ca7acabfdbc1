// Name lists read from a server: the schemas of one database and the
// databases of the server.
#pragma once
#include <cstdint>
#include <vector>

struct CSchemaName {
    char name[512] = {};
};

class CSchemaList {
public:
    virtual ~CSchemaList() = default;
    bool Contains(const char* name) const;
    std::vector<CSchemaName> names;
};

struct CDatabaseRecord {
    char name[512] = {};
    char defaultTablespace[512] = {};
    char encoding[512] = {};
    uint8_t boundsCached = 0;
    // Lowest and highest character of the collation, then 0 and 255.
    int32_t bounds[4] = {0, 255, 0, 255};
};

class CDatabaseList {
public:
    virtual ~CDatabaseList() = default;
    std::vector<CDatabaseRecord> databases;
};

// Copies at most 511 characters into a 512-byte name field.
void CopyName512(char (&target)[512], const char* text);
