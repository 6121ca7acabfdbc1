// Find types, the statement kind each one's SQL runs with, and the find
// statement that one DataFlex index keeps per find type: the last SQL of that
// type split into a head, a chain of key conditions and a tail, so that the
// next find of the same type can run it again.
#pragma once
#include <cstdint>

#include "model/byte_block.h"

// Find types as the whole driver numbers them.
enum FindType : int32_t {
    kFindLT = 0,
    kFindLE = 1,
    kFindEQ = 2,
    kFindGE = 3,
    kFindGT = 4,
    kFindRefresh = 5,
    kFindPrevious = 6,
    kFindNext = 7,
    kFindFirst = 8,
    kFindLast = 9,
};
constexpr int32_t eFIND_TYPES = 10;

// Statement kinds of the finds; the cursor pool keys prepared statements by
// them. PREVIOUS and NEXT have no statement of their own (kind 0): NEXT
// continues the result set of an earlier find.
enum FindStatementKind : uint32_t {
    kFindKindNone = 0,
    kFindKindLT = 1,
    kFindKindLE = 2,
    kFindKindEQ = 3,
    kFindKindGE = 4,
    kFindKindGT = 5,
    kFindKindFirst = 6,
    kFindKindLast = 7,
    kFindKindRefresh = 8,
};

// The statement kind of a find type; 0 for PREVIOUS, NEXT and any number
// outside 0 to 9.
uint32_t StatementKindForFindType(int32_t findType);

// The DataFlex error a find of this type raises when it finds nothing: 41
// for a find going back (LT, LE, LAST), 25 for EQ, 42 for a find going on
// (GE, GT, FIRST); 0 for the others, which never report one.
int32_t NotFoundErrorForFindType(int32_t findType);

// One key condition of a find statement.
struct FindCondition {
    char* condition = nullptr;       // owned WHERE text, without "where"
    uint32_t keyParameterCount = 0;  // key parameters "$1" onwards it binds
    uint32_t rowCount = 0;           // rows to fetch; 0 the find's default
    uint32_t statementKind = 0;      // FindStatementKind
    // Over a nullable key column the order depends on the condition (the
    // columns it pins are ordered as the server index holds them): the
    // owned tail the condition runs with in place of the statement's.
    char* order = nullptr;
    // What tells this condition's text apart from the other texts of its
    // kind and key width (the NULL keys it is written for); 0 for every
    // condition of an index without nullable key columns.
    uint64_t shape = 0;
};

class CFindStatement {
public:
    static constexpr int32_t kMaxConditions = 32;

    CFindStatement();
    CFindStatement(const CFindStatement& source);
    CFindStatement& operator=(const CFindStatement& source);
    CFindStatement(CFindStatement&& source) noexcept;
    CFindStatement& operator=(CFindStatement&& source) noexcept;
    virtual ~CFindStatement();

    // Drops the head, the tail and every condition; count and next back to
    // 0; the column bitmap keeps its size with every byte zeroed.
    void Clear();
    // Appends a condition with the kind of the find type. A 33rd condition
    // is not stored; it is reported as an assertion and false is answered.
    bool AddStatement(const char* text, uint32_t keyParameterCount, uint32_t rowCount, int32_t findType);
    // The same with the condition's own tail (null: the statement's) and shape.
    bool AddStatement(const char* text, uint32_t keyParameterCount, uint32_t rowCount, int32_t findType,
                      const char* order, uint64_t shape);
    // The tail the condition at position runs with.
    const char* OrderOf(int32_t position) const;

    // Keep copies of the texts (null: none).
    void SetSelectText(const char* text);
    void SetOrder(const char* text);

    char* selectText = nullptr;  // "select " + select list + " from " + table
    FindCondition conditions[kMaxConditions];
    char* m_lpszOrder = nullptr;  // ORDER BY, " for update", the row limit
    int32_t count = 0;            // conditions held
    int32_t next = 0;             // the condition the next run takes
    ByteBlock columnBitmap;       // ICF columns the head's select list fetches (owned)
    uint64_t keyFormMask = 0;     // the NULL and empty keys the conditions were written for (CDFIndex::KeyFormMask)

private:
    void ReleaseAll();
    void CopyFromOther(const CFindStatement& source);
    void TakeFrom(CFindStatement& source);
};
