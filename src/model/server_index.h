// One server index of a table with its key columns.
#pragma once
#include <cstdint>
#include <vector>

struct CServerIndexColumn {
    int32_t column = 0;          // position in the table's columns
    int32_t position = -1;       // place within the index
    uint8_t descending = 0;
    uint8_t caseInsensitive = 0; // lower()/upper() of the column, or a citext column
};

class CServerIndexDefinition {
public:
    CServerIndexDefinition() = default;
    CServerIndexDefinition(const CServerIndexDefinition&) = default;
    CServerIndexDefinition& operator=(const CServerIndexDefinition&) = default;
    virtual ~CServerIndexDefinition() = default;

    char name[256] = {};
    int32_t dfIndexNumber = -1;  // 0 for the single-column index on RECNUM
    uint8_t unique = 0;
    uint8_t isConstraint = 0;    // dropping the index drops the constraint first
    std::vector<CServerIndexColumn> columns;  // key columns in index order
    char tablespaceName[256] = {};
};
