// Attribute ids as a DataFlex program names them, for the structure-edit
// tests that set and read them through the test host.
#pragma once
#include <cstdint>

namespace kvx_test {

enum : int32_t {
    kNumberFields = 111,      // DF_FILE_NUMBER_FIELDS
    kPhysicalName = 120,      // DF_FILE_PHYSICAL_NAME
    kFieldType = 202,         // DF_FIELD_TYPE
    kFieldLength = 203,       // DF_FIELD_LENGTH
    kFieldPrecision = 204,    // DF_FIELD_PRECISION
    kFieldName = 207,         // DF_FIELD_NAME
    kIndexSegments = 301,     // DF_INDEX_NUMBER_SEGMENTS
    kIndexUnique = 311,       // DF_INDEX_UNIQUE
    kSegmentDirection = 401,  // DF_INDEX_SEG_DIRECTION
    kSegmentCase = 402,       // DF_INDEX_SEG_CASE
    kSegmentField = 403,      // DF_INDEX_SEG_FIELD
};

}  // namespace kvx_test
