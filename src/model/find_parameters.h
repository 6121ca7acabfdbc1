// The parameters of a table's last find; the cursor pool finds a prepared
// statement again by them.
#pragma once
#include <cstdint>

class FindParameters {
public:
    FindParameters() { Reset(); }
    FindParameters(const FindParameters& source);
    FindParameters& operator=(const FindParameters& source);
    ~FindParameters();

    // Defaults: no find yet.
    void Reset();
    // Every number zero and no condition (the static-mode copy starts so).
    void Zero();
    // Keeps a copy of text (null: none).
    void SetCondition(const char* text);

    uint32_t statementKind;
    int32_t findType;           // 0-9, -1 none
    uint8_t lock;               // for update
    int32_t indexNumber;
    uint32_t keyParameterCount;
    uint32_t rowCount;
    char* condition = nullptr;  // owned; null when none
};
