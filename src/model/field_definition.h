// One DataFlex field as the open path copies it from the driver's field
// record; the members carry the field record's names.
#pragma once
#include <cstdint>

class CFieldDefinition {
public:
    CFieldDefinition() = default;
    CFieldDefinition(const CFieldDefinition&) = default;
    CFieldDefinition& operator=(const CFieldDefinition&) = default;
    virtual ~CFieldDefinition() = default;

    char fieldName[256] = {};   // column name
    uint32_t fieldNum = 0;
    uint32_t bufferLength = 0;
    uint32_t fieldLength = 0;
    uint32_t nativeLength = 0;
    uint32_t dataType = 8;      // DataFlexType
    uint32_t dfPrecision = 0;
    uint32_t dfScale = 0;
    uint32_t relatedFile = 0;
    uint32_t relatedField = 0;
    uint32_t fieldIndex = 0;
    uint32_t offset = 0;
    uint8_t partialOverlap = 0;
    uint32_t startOverlap = 0;
    uint32_t endOverlap = 0;
    uint8_t nullable = 0;
    uint32_t startOffSet = 0;
    uint32_t endOffSet = 0;
    int32_t nativeField = -1;   // server column position
    uint8_t hasInverseKey = 0;
    // Inverse-key entries and their server columns, by kind: case-insensitive,
    // descending, both.
    int32_t inverseKey[3] = {-1, -1, -1};
    int32_t inverseKeyColumn[3] = {-1, -1, -1};
    uint8_t isComputed = 0;
    uint8_t isIdentity = 0;
    uint8_t isAutonumber = 0;
};
