// The identity of a server cursor: what its statement is for. The cursor
// pool finds a prepared statement again by it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class CFieldValueList;

// What a cursor's statement is. 1 to 8 are the find kinds (the same numbers
// as FindStatementKind).
enum CursorKind : int32_t {
    kCursorNone = 0,
    kCursorFindLT = 1,
    kCursorFindLE = 2,
    kCursorFindEQ = 3,
    kCursorFindGE = 4,
    kCursorFindGT = 5,
    kCursorFindFirst = 6,
    kCursorFindLast = 7,
    kCursorFindRefresh = 8,
    kCursorInsert = 10,
    kCursorUpdate = 11,
    kCursorDelete = 13,
    kCursorRowByVersion = 14,  // the record's row read again by its version
    kCursorKeyGroup = 15,      // the rows sharing the record's key, in a fixed order
    kCursorKeyGroupBlocks = 16,  // such rows held by a server cursor, a block at a time
    kCursorSelectByKey = 17,
    kCursorResultSet = 18,   // numbered result set of the statement pool
    kCursorStatement = 19,   // ad-hoc statement
};

// Prepared-statement names are at most this long.
constexpr size_t kMaxStatementName = 99;

class CCursorKey {
public:
    // The unkeyed state: kind 0, table and index -1, row limit 0, no lock,
    // database -1, no constraint, no name, no parameters.
    void Clear();

    // The pool's equality: every number and the flag equal, and either both
    // without a constraint or both with byte-equal texts. Table number,
    // index and row limit compare as unsigned numbers, so -1 matches -1.
    // Inline: every find and every value read of a statement asks it.
    bool Matches(int32_t database, int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                 int32_t rowLimit, bool forUpdate, const char* constraint) const {
        if (this->database != database || this->tableNumber != static_cast<uint32_t>(tableNumber) ||
            this->kind != kind || this->index != static_cast<uint32_t>(index) ||
            this->parameterCount != parameterCount || this->rowLimit != static_cast<uint32_t>(rowLimit) ||
            (this->forUpdate != 0) != forUpdate)
            return false;
        if (!this->constraint || !constraint) return !this->constraint && !constraint;
        return *this->constraint == constraint;
    }
    bool Matches(const CCursorKey& other) const;

    // A copy of the text; null for none.
    void SetConstraint(const char* text);
    const char* Constraint() const { return constraint ? constraint->c_str() : nullptr; }
    // Keeps at most kMaxStatementName characters; null empties it.
    void SetStatementName(const char* name);
    bool HasStatementName() const { return statementName[0] != '\0'; }

    int32_t kind = kCursorNone;
    uint32_t tableNumber = static_cast<uint32_t>(-1);  // -1 for statements of no table
    uint32_t index = static_cast<uint32_t>(-1);        // DataFlex index, -1 none
    uint32_t rowLimit = 0;
    uint8_t forUpdate = 0;
    int32_t database = -1;                             // connection entry
    std::optional<std::string> constraint;
    int32_t parameterCount = 0;
    char statementName[kMaxStatementName + 1] = {};
    // Bound after the main parameter list (a find's index key). Not owned:
    // the cursor forgets it after each execution.
    CFieldValueList* keyParameters = nullptr;
};
