/*
 * Resets, fills and compares cursor keys; one key is compared with another by passing its fields
 * to the inline Matches.
 */
#include "pg/cursor_key.h"

#include <cstring>

void CCursorKey::Clear() {
    kind = kCursorNone;
    tableNumber = static_cast<uint32_t>(-1);
    index = static_cast<uint32_t>(-1);
    rowLimit = 0;
    forUpdate = 0;
    database = -1;
    constraint.reset();
    parameterCount = 0;
    statementName[0] = '\0';
    // The parameters are not owned, so they are only forgotten, not freed.
    keyParameters = nullptr;
}

bool CCursorKey::Matches(const CCursorKey& other) const {
    return Matches(other.database, static_cast<int32_t>(other.tableNumber), other.kind,
                   static_cast<int32_t>(other.index), other.parameterCount, static_cast<int32_t>(other.rowLimit),
                   other.forUpdate != 0, other.Constraint());
}

void CCursorKey::SetConstraint(const char* text) {
    if (text)
        constraint = text;
    else
        constraint.reset();
}

void CCursorKey::SetStatementName(const char* name) {
    // strnlen stops at 99, and the buffer holds 100, so the terminator always fits: a
    // 120-character name keeps its first 99.
    size_t length = name ? strnlen(name, kMaxStatementName) : 0;
    if (length) std::memcpy(statementName, name, length);
    statementName[length] = '\0';
}
