// How many bytes a field takes in the DataFlex record.
#pragma once
#include <cstdint>

struct CDriverField;

// Numbers and dates are packed BCD, two digits a byte, so an odd number of
// digits takes the byte its last digit needs. The one size of the record
// offsets, DF_FIELD_NATIVE_LENGTH and the key lengths.
int32_t FieldRecordLength(const CDriverField& field);
