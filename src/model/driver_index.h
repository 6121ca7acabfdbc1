// The index array of an open file: the DataFlex indexes with their declared
// segments, the segments the SQL uses (an overlap stands for the fields it
// covers, field 0 of a table without RECNUM for the primary index's key),
// the server index each is tied to, the primary index and the server's
// primary key.
//
// Like the field array the index array is malloc'd plain data; a zeroed
// entry is an index without segments.
#pragma once
#include <cstdint>
#include <type_traits>

struct CDriverFile;

struct CDriverSegment {
    int32_t segmentCase;      // 1 case-insensitive (".int" IGNORED), 0 USED
    int32_t segmentDirection; // 1 descending
    int32_t segmentField;     // 0 is RECNUM, or the primary key in a table without RECNUM
    char* keyBuffer;          // owned, expanded segments only: the field's bufferLength + 2 bytes
};

// Sorted key list of an in-memory static table. Nodes and their key texts
// are malloc'd blocks.
struct StaticKeyNode {
    char* keyText;
    uint32_t row;
    StaticKeyNode* previousNode;
    StaticKeyNode* nextNode;
};

struct StaticKeyList {
    StaticKeyNode* firstNode;
    StaticKeyNode* lastNode;
    StaticKeyNode* currentNode;
    int32_t keysBuilt;        // the list is built: the index owns every node
};

struct CDriverIndex {
    int32_t numIndexSegments;     // declared segments
    int32_t nativeIndex;          // matching server index, -1 none
    int32_t numDescending;
    int32_t numSegments;          // expanded segments
    CDriverSegment* indexSegments; // owned: the declared segments
    CDriverSegment* segments;     // owned: the expanded segments
    char* nativeName;             // owned: name of the server index
    StaticKeyList staticKeys;
    int32_t nativeCreated;        // ".int" INDEX_NATIVE_CREATED; 1 taken from the server
    char changeMarks[24];
    // Used by the structure edits.
    int32_t segmentsBuilt;
    int32_t nonUnique;
    char* tablespaceName;         // owned
    int32_t sqlIndexExists;
};

static_assert(std::is_trivially_copyable_v<CDriverIndex> && std::is_standard_layout_v<CDriverIndex>);

// Entries of the array built from the server's indexes (index numbers 0 to 32).
constexpr int32_t kServerIndexArrayEntries = 33;
// Highest DataFlex index number a server index can get.
constexpr int32_t kHighestServerIndexNumber = 31;

// ".int" index lines. Errors: 77 without fields, 4278 for a bad value (with
// the text), 4281 for a segment beyond the declared ones (with numIndexes).
// Makes the array reach indexNumber and, when the runtime has no pending
// error and count >= 1, gives that index count fresh segments on field 1.
void AllocateIndexArray(CDriverFile* file, int32_t count, int32_t indexNumber);
// Applies a segment line to segment segmentCount (1-based, the segments
// opened so far): property 0 field number, 1 case (USED, IGNORED),
// 2 direction (ASCENDING, DESCENDING).
void SetIndexSegmentFromInt(CDriverFile* file, int32_t segmentCount, int32_t property, const char* text,
                            int32_t indexNumber);

// Makes index 0 the single RECNUM segment (allocating the array when there
// is none). No memory: DataFlex error 10.
void ResetRecnumIndex(CDriverFile* file);

// One expanded segment: the field it stands on, with the declared
// segment's case and direction.
struct ExpandedSegment {
    int32_t field;
    int32_t segmentCase;
    int32_t segmentDirection;
};
// The expanded segments of an index, written to out (at most capacity of
// them); the result is their number, whatever capacity is.
int32_t ExpandIndexSegments(const CDriverFile* file, int32_t indexNumber, ExpandedSegment* out, int32_t capacity);
// The n-th (from 0) field that field stands for: an overlap's covered
// fields, the primary key behind field 0 of a table without RECNUM, else
// the field itself; -1 past the last.
int32_t NextOverlapSubfield(const CDriverFile* file, int32_t field, int32_t n);
int32_t CountExpandedSegments(const CDriverFile* file, int32_t indexNumber);
// Rebuilds the index's expanded list with zeroed key buffers: 0, or -1
// after error 4122 (fewer than declared) or a failed allocation (code 10).
int32_t BuildExpandedSegments(CDriverFile* file, int32_t indexNumber);
// Both for every index; 0 or the first failure. Also refreshes
// primaryIndexNotUnique.
int32_t RecomputeIndexes(CDriverFile* file);

// 1 when the field is part of the index's key in this record (an overlap
// when a segment names it or a field it covers); 0 also for no record.
int32_t IndexHasField(CDriverFile* file, int32_t indexNumber, int32_t fieldNum);

// Builds the index array from the server indexes of the table definition
// and installs it in the file (the old one is released). Returns it, or
// none when memory runs out (code 10; the file keeps its array).
CDriverIndex* BuildIndexesFromServer(CDriverFile* file);
// Ties the declared indexes to server indexes (nativeIndex, nativeName,
// primaryKey).
void MatchIndexesToServer(CDriverFile* file);
// The index number for primaryIndex: the RECNUM index, else the DataFlex
// index of the first unique server index on numeric fields only, else of
// the first unique server index, else 1. Sets primaryIndexNotUnique for the
// index it answers.
int32_t ChoosePrimaryIndex(CDriverFile* file);
// Sets the file's primaryIndexNotUnique for its primaryIndex and returns
// it: 1 unless a unique server index guarantees that the primary index's
// key identifies one row.
int32_t UpdatePrimaryIndexUniqueness(CDriverFile* file);
// The inverse-key kind the segment needs (-1 none, 0, 1, 2). Mode 1 plans
// new columns (asConstraint: the index becomes the primary key, or
// inverse-key columns are forced); other modes read the field's columns.
int32_t ClassifyIndexForPrimaryKey(CDriverFile* file, int32_t field, const CDriverSegment* segment, int32_t mode,
                                   bool asConstraint);

// Releases every node of a built key list and empties it.
void FreeStaticKeyList(StaticKeyList& list);
// Releases the index array and everything its entries own; numIndexes = 0.
void FreeIndexArray(CDriverFile* file);
