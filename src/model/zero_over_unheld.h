// A 0 put over a number the runtime's number cannot hold (NaN, an infinity,
// 1e+300): the save keeps the server's value, for the 0 is what the read
// gave, but a find by the field keys on the 0 the program put. So with an
// empty date put over a day the runtime cannot hold (infinity, a year past
// 9999): a find keys on the empty date. The mark
// lives in the field's readGivenLength, which the put of a number or a
// date never uses otherwise, as a negative value; any other put, a clear or a row's values
// drop it.
#pragma once

#include "model/driver_field.h"

inline void MarkZeroOverUnheld(CDriverField& field, bool on) {
    if (on)
        field.readGivenLength = -1;
    else if (field.readGivenLength < 0)
        field.readGivenLength = 0;
}

inline bool HoldsZeroOverUnheld(const CDriverField& field) { return field.readGivenLength < 0; }
