#include "pg/inherited_leftovers.h"

#include <vector>

void KeepInheritedUnfreed(const void* object) {
    if (!object) return;
    // Never destroyed: what it holds must stay reachable past the static
    // destructors, to the process's end.
    static auto* kept = new std::vector<const void*>();
    kept->push_back(object);
}
