// The statement parameters of the embedded-SQL driver commands: made empty
// at initialisation, released at de-initialisation.
#pragma once
#include "model/field_value_buffer.h"

struct CDriverCommandParameters {
    CFieldValueList parameters;
};

// Null before initialisation and after de-initialisation.
extern CDriverCommandParameters* DriverCommandParameters;

// Makes the record with an empty list (replacing one left from before);
// false when it cannot be allocated.
bool CreateDriverCommandParameters();
void ReleaseDriverCommandParameters();
