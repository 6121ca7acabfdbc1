/*
 * Copies, resets and frees the remembered parameters of a table's find. The condition text is a
 * malloc copy the object owns: the destructor frees it, and SetCondition replaces it. Copying goes
 * through SetCondition, so each copy holds its own text.
 */
#include "model/find_parameters.h"

#include <cstdlib>
#include <cstring>

namespace {

char* Duplicate(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

}  // namespace

FindParameters::FindParameters(const FindParameters& source) { *this = source; }

FindParameters& FindParameters::operator=(const FindParameters& source) {
    if (this != &source) {
        statementKind = source.statementKind;
        findType = source.findType;
        lock = source.lock;
        indexNumber = source.indexNumber;
        keyParameterCount = source.keyParameterCount;
        rowCount = source.rowCount;
        SetCondition(source.condition);
    }
    return *this;
}

FindParameters::~FindParameters() { std::free(condition); }

// Reset marks "no find yet" with -1 for findType and indexNumber and a row count of 1. Zero leaves
// every number at 0.
void FindParameters::Reset() {
    statementKind = 0;
    findType = -1;
    lock = 0;
    indexNumber = -1;
    keyParameterCount = 0;
    rowCount = 1;
    SetCondition(nullptr);
}

void FindParameters::Zero() {
    statementKind = 0;
    findType = 0;
    lock = 0;
    indexNumber = 0;
    keyParameterCount = 0;
    rowCount = 0;
    SetCondition(nullptr);
}

void FindParameters::SetCondition(const char* text) {
    // Returning on the same pointer keeps the text from being freed before it is copied. A null
    // text, or a copy malloc cannot make, leaves no condition.
    if (text == condition) return;
    char* copy = Duplicate(text);
    std::free(condition);
    condition = copy;
}
