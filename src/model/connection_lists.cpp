#include "model/connection_lists.h"

#include <cstring>

// Names match only by exact, case-sensitive comparison.
bool CSchemaList::Contains(const char* name) const {
    for (const CSchemaName& schema : names)
        if (std::strcmp(schema.name, name) == 0) return true;
    return false;
}

// Null text gives an empty name.
void CopyName512(char (&target)[512], const char* text) {
    size_t length = text ? strnlen(text, sizeof(target) - 1) : 0;
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}
