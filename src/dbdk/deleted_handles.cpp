#include "dbdk/deleted_handles.h"

#include <set>

namespace {

// Every caller holds the entry lock.
std::set<int32_t>& Deleted() {
    static auto* deleted = new std::set<int32_t>;  // outlives every static object
    return *deleted;
}

}  // namespace

void NoteDeletedHandle(int32_t handle) {
    if (handle > 0) Deleted().insert(handle);
}

bool TakeDeletedHandle(int32_t handle) { return Deleted().erase(handle) > 0; }
