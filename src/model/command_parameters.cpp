/*
 * Owns the one global parameters record. Creating it first releases any earlier record, and
 * releasing it leaves the pointer null.
 */
#include "model/command_parameters.h"

#include <new>

CDriverCommandParameters* DriverCommandParameters = nullptr;

bool CreateDriverCommandParameters() {
    ReleaseDriverCommandParameters();
    DriverCommandParameters = new (std::nothrow) CDriverCommandParameters();
    return DriverCommandParameters != nullptr;
}

void ReleaseDriverCommandParameters() {
    delete DriverCommandParameters;
    DriverCommandParameters = nullptr;
}
